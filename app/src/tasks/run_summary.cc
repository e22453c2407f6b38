#include "tasks/run_summary.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "agent/runs/conversation.h"
#include "agent/runs/record_json.h"
#include "agent/runs/run_folder.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/time.h"
#include "util/unicode.h"

namespace norva::tasks {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

auto summary_logger() { return log::logger("norva_app::tasks"); }

// A JSON number written without fraction or exponent and not negative.
std::optional<std::uint64_t> non_negative_integer(const json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

const json* at_pointer(const json& document, const char* pointer) {
  const json::json_pointer ptr(pointer);
  if (!document.contains(ptr)) return nullptr;
  return &document.at(ptr);
}

const json* member(const json& document, const char* key) {
  if (!document.is_object()) return nullptr;
  const auto it = document.find(key);
  return it == document.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> read_utf8_file(const stdfs::path& path) {
  try {
    std::string text = fs::read_file(path);
    if (!unicode::is_valid_utf8(text)) return std::nullopt;
    return text;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

AgentTaskSnapshot read_run_summary(AgentTaskSnapshot snapshot) {
  return read_run_summary_held(std::move(snapshot)).snapshot;
}

RunSummaryRead read_run_summary_held(AgentTaskSnapshot stored) {
  RunSummaryRead out{std::move(stored), std::nullopt, false};
  AgentTaskSnapshot& snapshot = out.snapshot;
  if (!snapshot.run_dir) return out;
  const stdfs::path dir(*snapshot.run_dir);
  // The folder is found at its path once, here (by its guard's open, when
  // no record names it); both files are read beneath the descriptor its
  // guard holds.
  const fs::FolderCheckScope reading;
  // Its records are read in the folder norva made for the run, as its
  // conversation recorded it: one put in its place shows nothing of its own.
  const auto guard = agent::guard_run_folder(dir);
  if (guard) out.folder = guard->identity();
  if (const auto replaced = replaced_run_folder(dir)) {
    out.replaced = true;
    snapshot.status = std::string(kStatusFailed);
    snapshot.error = *replaced;
    snapshot.error_coded.reset();
    snapshot.final_text.reset();
    snapshot.partial = false;
    snapshot.degraded_reason.reset();
    return out;
  }

  auto report = read_utf8_file(dir / "report.md");
  if (report && !unicode::trim_white_space(*report).empty()) {
    snapshot.final_text = std::move(report);
  } else {
    snapshot.final_text.reset();
  }

  const auto text = read_utf8_file(dir / "run.json");
  if (!text) return out;
  json document;
  try {
    document = norva::json::parse_strict(*text);
  } catch (const Error&) {
    return out;
  }
  // A top level that is not an object accepts nothing: every lookup misses.
  const bool object = document.is_object();
  const auto pointer = [&](const char* p) { return object ? at_pointer(document, p) : nullptr; };

  snapshot.run_id = text_of(member(document, "id"));
  // A run.json still open under a task that ended is one whose closing could
  // not be written (a full disk): the task's own error says how it ended.
  const std::optional<std::string> run_status = text_of(member(document, "status"));
  out.left_open = run_status && is_unfinished_status(*run_status) && !is_unfinished_status(snapshot.status);
  if (!out.left_open) {
    snapshot.error = text_of(member(document, "error"));
    const json* coded = member(document, "error_coded");
    snapshot.error_coded = snapshot.error && coded ? Coded::from_json(*coded) : std::nullopt;
  }
  const json* steps = member(document, "steps");
  if (steps == nullptr) steps = member(document, "turns");
  const auto step_count = non_negative_integer(steps);
  snapshot.steps = step_count && *step_count <= std::numeric_limits<std::uint32_t>::max()
                       ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*step_count))
                       : std::nullopt;
  snapshot.input_tokens = non_negative_integer(pointer("/usage/input_tokens"));
  snapshot.output_tokens = non_negative_integer(pointer("/usage/output_tokens"));
  snapshot.cached_input_tokens = non_negative_integer(pointer("/usage/cache_read_input_tokens"));
  snapshot.cache_creation_input_tokens = non_negative_integer(pointer("/usage/cache_creation_input_tokens"));
  const json* cost = pointer("/usage/cost/total");
  snapshot.estimated_cost = cost && cost->is_number() ? std::optional<double>(cost->get<double>()) : std::nullopt;
  snapshot.cost_currency = text_of(pointer("/usage/cost/currency"));
  if (const json* partial = member(document, "partial"); partial && partial->is_boolean()) {
    snapshot.partial = partial->get<bool>();
  }
  if (auto reason = text_of(member(document, "degraded_reason"))) snapshot.degraded_reason = std::move(reason);
  return out;
}

std::optional<std::string> replaced_run_folder(const std::filesystem::path& run_dir) {
  try {
    agent::check_run_folder(run_dir);
  } catch (const Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void close_left_open_failure(const AgentTaskSnapshot& task) {
  if (task.status != kStatusFailed || !task.run_dir) return;
  const stdfs::path run_dir(*task.run_dir);
  std::string user = task.current_message.value_or(task.task);
  try {
    const auto guard = agent::guard_run_folder(run_dir);
    if (replaced_run_folder(run_dir)) return;
    const auto text = fs::read_file_if_exists(run_dir / "run.json");
    if (!text) return;
    const json document = norva::json::parse_strict(*text);
    const auto status = text_of(member(document, "status"));
    if (!status || !is_unfinished_status(*status)) return;
    if (!task.current_message) {
      if (auto asked = text_of(member(document, "task")); asked && !unicode::trim_white_space(*asked).empty()) {
        user = std::string(unicode::trim_white_space(*asked));
      }
    }
    update_run_status(run_dir, kStatusFailed, task.error, task.error_coded);
  } catch (const std::exception& e) {
    summary_logger()->debug("run.json of a failed task not closed task_id={} error={}", task.task_id, e.what());
    return;
  }
  if (!task.session_dir) return;
  try {
    auto conversation = agent::load_conversation_session(*task.session_dir);
    const bool recorded = std::any_of(conversation.runs.begin(), conversation.runs.end(),
                                      [&](const agent::Run& run) { return stdfs::path(run.run_dir) == run_dir; });
    if (!recorded) {
      conversation.finish_run(user, "[task failed: " + task.error.value_or("task failed") + "]", run_dir,
                              kStatusFailed);
    }
  } catch (const std::exception& e) {
    summary_logger()->debug("conversation of a failed task not updated task_id={} error={}", task.task_id, e.what());
  }
}

void update_run_status(const std::filesystem::path& run_dir, std::string_view status,
                       const std::optional<std::string>& error, const std::optional<Coded>& error_coded) {
  const auto guard = agent::guard_run_folder(run_dir);
  const auto path = run_dir / "run.json";
  std::string text = fs::read_file(path);
  if (!unicode::is_valid_utf8(text)) {
    throw Error(fmt::format("cannot read {}: stream did not contain valid UTF-8", path.string()));
  }
  json document;
  try {
    document = norva::json::parse_strict(text);
  } catch (Error& e) {
    e.add_context(fmt::format("failed to parse {}", path.string()));
    throw;
  }
  if (document.is_null()) document = json::object();
  if (!document.is_object()) throw Error(fmt::format("{} does not hold a JSON object", path.string()));

  std::optional<std::uint64_t> duration;
  if (const auto it = document.find("started_at"); it != document.end() && it->is_string()) {
    if (const auto started = time_util::parse_rfc3339(it->get<std::string>())) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - *started).count();
      duration = elapsed < 1 ? 0 : static_cast<std::uint64_t>(elapsed);
    }
  }
  document["status"] = std::string(status);
  if (duration) document["duration_ms"] = *duration;
  if (error) {
    document["error"] = *error;
    // The code goes with the error it words, and never outlives it.
    if (error_coded) {
      document["error_coded"] = error_coded->to_json();
    } else {
      document.erase("error_coded");
    }
  }
  agent::write_record_json(path, document);
}

}  // namespace norva::tasks
