#include "sites/browser_script/override_contracts.h"

#include <set>

#include <fmt/format.h>

#include "sites/browser_script/site_overrides.h"
#include "util/error.h"
#include "util/json.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::sites::browser_script {
namespace {

nlohmann::json local_override_block(const ActiveOverride& record, const std::filesystem::path& script_path,
                                    const std::optional<std::string>& artifact_path,
                                    const std::optional<std::string>& canary_failure) {
  nlohmann::json block = override_summary_json(record, script_path);
  block["status_reason"] = record.status_reason;
  block["artifact_path"] = artifact_path ? nlohmann::json(*artifact_path) : nlohmann::json();
  if (canary_failure) {
    block["builtin_attempt"] = {
        {"status", "repairable_failure"},
        {"summary", *canary_failure},
        {"side_effects",
         "The failed built-in attempt may already have changed the tab, written partial artifacts/history, or "
         "started requested host enrichment."},
    };
    block["host_enrichment"] = "built_in_attempt_may_have_partially_run";
    block["note"] =
        "The override result is authoritative for this call, but a preceding failed built-in revalidation attempt "
        "may have produced partial local side effects.";
  } else {
    block["builtin_attempt"] = nullptr;
    block["host_enrichment"] = "not_run";
    block["note"] =
        "The browser override preserves JSON evidence and a run artifact, but built-in media download, OCR, ASR, and "
        "cross-run history hooks are not available.";
  }
  return block;
}

}  // namespace

// A JSON string whose trimmed text is not empty.
bool non_empty_string(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && !unicode::trim_white_space(it->get_ref<const std::string&>()).empty();
}

void require_string_field(const nlohmann::json& object, std::string_view field, const std::string& path) {
  if (!non_empty_string(object, field)) {
    throw Error(fmt::format("{} requires non-empty string field '{}'", path, field));
  }
}

const nlohmann::json* array_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

const nlohmann::json& require_array(const nlohmann::json& result, std::string_view key) {
  const nlohmann::json* list = array_member(result, key);
  if (list == nullptr) throw Error(fmt::format("override result requires array field '{}'", key));
  return *list;
}

void require_non_empty_at_activation(const nlohmann::json& list, std::string_view key, bool activation) {
  if (activation && list.empty()) {
    throw Error(fmt::format("override result needs a non-empty '{}' array before activation", key));
  }
}

std::string trimmed_string(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(unicode::trim_white_space(it->get_ref<const std::string&>()));
}

nlohmann::json override_summary_json(const ActiveOverride& record, const std::filesystem::path& script_path) {
  return {
      {"active", true},
      {"site", record.site},
      {"tool", record.tool},
      {"path", script_path.string()},
      {"source_version", record.source_version},
      {"validated_with_version", record.validated_with_version},
      {"tool_contract_version", record.tool_contract_version},
      {"tool_impl_revision", record.tool_impl_revision},
      {"created_at", record.created_at},
      {"last_validated_at", record.last_validated_at},
      {"status_changed_at", record.status_changed_at},
      {"status", std::string(to_string(record.status))},
  };
}

void require_any_string(const nlohmann::json& object, const std::vector<std::string>& keys, const std::string& path) {
  for (const auto& key : keys) {
    if (non_empty_string(object, key)) return;
  }
  throw Error(fmt::format("{} requires a non-empty string in one of: {}", path, text::join(keys, ", ")));
}

void check_input_echo(const nlohmann::json& input, const nlohmann::json& result, std::string_view key) {
  if (!non_empty_string(input, key)) throw Error(fmt::format("override input requires string field '{}'", key));
  const auto it = result.is_object() ? result.find(key) : result.end();
  if (it == result.end() || !it->is_string() ||
      unicode::trim_white_space(it->get_ref<const std::string&>()) != trimmed_string(input, key)) {
    throw Error(fmt::format("override result '{}' does not match the original input", key));
  }
}

void check_note_entry(const nlohmann::json& value, const std::string& path) {
  if (!value.is_object()) throw Error(path + " must be an object");
  if (value.value("ok", nlohmann::json()) != true) throw Error(path + " must explicitly return ok:true");
  const auto entity_it = value.find("entity");
  const nlohmann::json& entity = entity_it != value.end() && entity_it->is_object() ? *entity_it : value;
  const std::string entity_path = path + ".entity";
  require_string_field(entity, "note_id", entity_path);
  require_string_field(entity, "url", entity_path);
  require_any_string(entity, {"title", "content", "author", "author_id", "cover_url"}, entity_path);
}

void check_note_card(const nlohmann::json& value, const std::string& path) {
  if (!value.is_object()) throw Error(path + " must be an object");
  require_string_field(value, "note_id", path);
  require_any_string(value, {"link", "url", "xsec_token"}, path);
  require_any_string(value, {"title", "author", "cover_url"}, path);
}

std::vector<std::string> collect_note_ids(const nlohmann::json& notes) {
  std::vector<std::string> ids;
  if (!notes.is_array()) return ids;
  for (const auto& note : notes) {
    if (!note.is_object()) continue;
    std::string id;
    const auto it = note.find("note_id");
    if (it != note.end() && it->is_string()) {
      id = std::string(unicode::trim_white_space(it->get_ref<const std::string&>()));
    } else if (const auto entity = note.find("entity"); entity != note.end() && entity->is_object()) {
      id = trimmed_string(*entity, "note_id");
    }
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

void check_override_contract(std::string_view site, std::string_view tool, const nlohmann::json& input,
                             const nlohmann::json& result, bool activation) {
  if (!result.is_object()) throw Error(fmt::format("{}.{} override must return a JSON object", site, tool));
  if (result.value("ok", nlohmann::json()) != true) {
    throw Error(fmt::format("{}.{} override must explicitly return ok:true", site, tool));
  }
  const std::shared_ptr<const OverrideContract> contract = override_contract(site, tool);
  if (contract == nullptr || !contract->check) {
    throw Error(fmt::format("{}.{} does not support persistent local overrides", site, tool));
  }
  contract->check(input, result, activation);
}

bool builtin_result_satisfies_contract(std::string_view site, std::string_view tool, const nlohmann::json& input,
                                       const agent::ToolResult& output) {
  if (output.content.empty()) return false;
  const auto* text = std::get_if<agent::TextBlock>(&output.content.front());
  if (text == nullptr) return false;
  nlohmann::json value;
  try {
    value = json::parse_strict(text->text);
  } catch (const std::exception&) {
    return false;
  }
  if (const std::shared_ptr<const OverrideContract> contract = override_contract(site, tool);
      contract != nullptr && contract->complete_builtin) {
    contract->complete_builtin(input, value);
  }
  try {
    check_override_contract(site, tool, input, value, false);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

agent::ToolResult mark_override_result(const agent::ToolContext& context, nlohmann::json result,
                                       const ActiveOverride& record, const std::filesystem::path& script_path,
                                       const std::optional<std::string>& canary_failure) {
  if (const nlohmann::json* notes = array_member(result, "notes")) {
    const std::vector<std::string> ids = collect_note_ids(*notes);
    if (!ids.empty()) context.record_entity(ids);
  }
  std::optional<std::string> artifact_path;
  try {
    const std::string relative = context.write_json_artifact(
        record.tool + "_local_override", result, "artifacts", record.tool, "json",
        record.tool + " result from a local browser override",
        {{"local_override", true}, {"site", record.site}, {"tool", record.tool}});
    artifact_path = (context.run_dir() / relative).string();
  } catch (const std::exception&) {
    // The result stands without its artifact.
  }
  if (result.is_object()) {
    result["_norva_local_override"] = local_override_block(record, script_path, artifact_path, canary_failure);
  }
  return agent::tool_result_json(result);
}

}  // namespace norva::sites::browser_script
