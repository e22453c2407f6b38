#include "runner/run_usage.h"

#include <cmath>

#include "util/fs.h"

namespace norva::runner {

namespace {

nlohmann::json cost_value(double cost) {
  if (!std::isfinite(cost)) return nullptr;
  return cost;
}

}  // namespace

nlohmann::json usage_cost_json(nlohmann::json value, const llm::TokenUsage* usage) {
  if (!value.is_object() || usage == nullptr) return value;
  value["input_tokens"] = usage->input_tokens;
  value["uncached_input_tokens"] = usage->uncached_input_tokens;
  value["output_tokens"] = usage->output_tokens;
  if (usage->reasoning_output_tokens) value["reasoning_output_tokens"] = *usage->reasoning_output_tokens;
  value["cached_input_tokens"] = usage->cache_read_input_tokens;
  value["cache_creation_input_tokens"] = usage->cache_creation_input_tokens;
  // Some reply came without usage: the counts are a floor, not the total.
  if (usage->incomplete) value["usage_incomplete"] = true;
  if (const auto& cost = usage->cost) {
    value["estimated_input_cost"] = cost_value(cost->input);
    value["estimated_output_cost"] = cost_value(cost->output);
    value["estimated_cache_read_cost"] = cost_value(cost->cache_read);
    value["estimated_cache_creation_cost"] = cost_value(cost->cache_creation);
    value["estimated_cost"] = cost_value(cost->total);
    value["cost_currency"] = cost->currency;
    value["cost_estimated"] = cost->estimated;
    value["cost_pricing_source"] = cost->pricing_source;
  }
  return value;
}

void set_trace_root_status(const std::filesystem::path& run_dir, std::string_view status) {
  const std::filesystem::path path = run_dir / "trace.json";
  const std::optional<std::string> text = fs::read_file_if_exists(path);
  if (!text) throw TraceFileMissing("cannot read " + path.string() + ": no such file");
  // The run's start leaves "{}" there (an earlier norva left it empty); its
  // recorder has not written yet.
  const auto unwritten = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\n')) t.remove_prefix(1);
    return t.empty() || t == "{}";
  };
  if (unwritten(*text)) throw TraceFileMissing("cannot read " + path.string() + ": not written yet");
  // The recorder writes keys in its own order; keep it.
  nlohmann::ordered_json document;
  try {
    document = nlohmann::ordered_json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what()).add_context("cannot parse " + path.string());
  }
  static const nlohmann::ordered_json::json_pointer kSpans("/resourceSpans/0/scopeSpans/0/spans");
  nlohmann::ordered_json* spans = nullptr;
  try {
    if (document.contains(kSpans)) spans = &document.at(kSpans);
  } catch (const nlohmann::json::exception&) {
    // A member on the way of another type holds no spans either.
  }
  if (spans == nullptr || !spans->is_array()) throw Error("trace.json has no spans");
  nlohmann::ordered_json* root = nullptr;
  for (auto& span : *spans) {
    if (!span.is_object() || !span.contains("parentSpanId")) {
      root = &span;
      break;
    }
  }
  if (root == nullptr) throw Error("trace.json has no root span");
  if (!root->is_object() || !root->contains("attributes") || !(*root)["attributes"].is_array()) {
    throw Error("root span has no attributes");
  }
  for (auto& attribute : (*root)["attributes"]) {
    if (attribute.is_object() && attribute.value("key", nlohmann::ordered_json()) == "norva.status") {
      attribute["value"] = nlohmann::ordered_json{{"stringValue", status}};
    }
  }
  std::string compact;
  try {
    compact = document.dump();
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what()).add_context("cannot serialise " + path.string());
  }
  fs::write_file_atomic(path, compact);
}

}  // namespace norva::runner
