#include "timeline/run_timeline.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "agent/runs/run_dir.h"
#include "agent/runs/run_folder.h"
#include "agent/runs/utf8_text.h"
#include "timeline/event_builders.h"
#include "timeline/sign_in_record.h"
#include "util/beneath.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/unicode.h"

namespace norva::timeline {
namespace {

namespace stdfs = std::filesystem;
namespace k = tasks::event_kinds;
using nlohmann::json;

constexpr std::string_view kResponseSuffix = ".response.json";
constexpr std::size_t kSummaryChars = 240;

const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const json* pointer(const json& value, const char* ptr) {
  if (!value.is_object()) return nullptr;
  const json::json_pointer p(ptr);
  return value.contains(p) ? &value.at(p) : nullptr;
}

std::optional<std::string> text_at(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> count_at(const json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

bool has_visible_char(std::string_view text) { return !unicode::trim_white_space(text).empty(); }

// The notes a call's record keeps with their codes; what is not one is left.
std::vector<CodedText> coded_notes_of(const json& tool) {
  std::vector<CodedText> notes;
  const json* kept = member(tool, "coded_notes");
  if (kept == nullptr || !kept->is_array()) return notes;
  for (const json& item : *kept) {
    if (std::optional<CodedText> note = CodedText::from_json(item)) notes.push_back(std::move(*note));
  }
  return notes;
}

// The call directory of the k-th call of step N: "step-NNN-call-KK-<name>",
// or the "turn-" form when only that one exists.
std::string call_dir_name(const stdfs::path& tools, std::uint32_t step, std::size_t call, std::string_view name) {
  const std::string rest = fmt::format("{:03}-call-{:02}-{}", step, call, agent::safe_dir_label(name, "tool"));
  const std::string step_name = "step-" + rest;
  const auto is_folder = [](const stdfs::path& path) {
    try {
      const auto entry = fs::stat_entry(path);
      return entry && entry->type == fs::EntryType::Folder;
    } catch (const std::exception&) {
      return false;
    }
  };
  if (is_folder(tools / step_name)) return step_name;
  const std::string turn_name = "turn-" + rest;
  if (is_folder(tools / turn_name)) return turn_name;
  return step_name;
}

std::string summary_of(const json& output) {
  const auto result = tool_output_result(output);
  std::string text;
  if (!result || result->is_null()) {
    text.clear();
  } else if (result->is_string()) {
    text = result->get<std::string>();
  } else {
    text = norva::json::dump_lossy(*result);
  }
  return std::string(agent::utf8::take_chars(text, kSummaryChars));
}

k::Done done_from_run(const json& run, const std::string& run_id) {
  k::Done done;
  done.run_id = run_id;
  const json* steps = member(run, "steps");
  if (steps == nullptr) steps = member(run, "turns");
  const auto count = count_at(steps);
  done.steps = count && *count <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(*count) : 0;
  done.duration_ms = count_at(member(run, "duration_ms"));
  done.input_tokens = count_at(pointer(run, "/usage/input_tokens"));
  done.output_tokens = count_at(pointer(run, "/usage/output_tokens"));
  done.cached_input_tokens = count_at(pointer(run, "/usage/cache_read_input_tokens"));
  done.cache_creation_input_tokens = count_at(pointer(run, "/usage/cache_creation_input_tokens"));
  if (const json* cost = pointer(run, "/usage/cost/total"); cost && cost->is_number()) {
    done.estimated_cost = cost->get<double>();
  }
  done.cost_currency = text_at(pointer(run, "/usage/cost/currency"));
  if (const json* partial = member(run, "partial"); partial && partial->is_boolean()) done.partial = partial->get<bool>();
  done.degraded_reason = text_at(member(run, "degraded_reason"));
  done.text = "done";
  return done;
}

}  // namespace

std::optional<json> read_json_file(const stdfs::path& path) {
  try {
    return norva::json::parse_strict(fs::read_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<tasks::event_kinds::Failed> run_failure(const stdfs::path& run_dir) {
  const fs::FolderCheckScope reading;
  const auto guard = agent::guard_run_folder(run_dir);
  const auto run = read_json_file(run_dir / "run.json");
  if (!run || text_at(member(*run, "status")) != tasks::kStatusFailed) return std::nullopt;
  const auto error = text_at(member(*run, "error"));
  if (!error || !has_visible_char(*error)) return std::nullopt;
  const json* coded = member(*run, "error_coded");
  return k::Failed{*error, coded ? Coded::from_json(*coded) : std::nullopt};
}

std::optional<std::uint32_t> response_record_step(std::string_view name) {
  if (name.size() <= kResponseSuffix.size() || !name.ends_with(kResponseSuffix)) return std::nullopt;
  std::string_view number = name.substr(0, name.size() - kResponseSuffix.size());
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<std::pair<std::uint32_t, json>> llm_response_records(const stdfs::path& llm_dir) {
  std::vector<std::pair<std::uint32_t, json>> records;
  std::optional<std::vector<fs::FolderEntry>> entries;
  try {
    entries = fs::list_folder(llm_dir);  // beneath a guarded run folder, no link followed
  } catch (const std::exception&) {
    return records;
  }
  if (!entries) return records;
  // By name, so that records of one step ("001", "1") come in the same order
  // whatever order the file system lists them in.
  std::sort(entries->begin(), entries->end(),
            [](const fs::FolderEntry& a, const fs::FolderEntry& b) { return a.name < b.name; });
  for (const fs::FolderEntry& entry : *entries) {
    const auto step = response_record_step(entry.name);
    if (!step || entry.type != fs::EntryType::File) continue;
    if (auto value = read_json_file(llm_dir / entry.name)) records.emplace_back(*step, std::move(*value));
  }
  return records;
}

std::vector<tasks::AgentTaskEvent> timeline_from_run_dir(const tasks::AgentTaskSnapshot& snapshot,
                                                         const stdfs::path& run_dir) {
  std::vector<tasks::AgentTaskEvent> events;
  // Found at its path once (by its guard's open, when no record names it,
  // else at the first read); every record is read beneath the descriptor
  // its guard holds.
  const fs::FolderCheckScope reading;
  // Read in the folder norva made for the run: one put in its place shows
  // nothing (the task says why).
  const auto guard = agent::guard_run_folder(run_dir);
  const auto run = read_json_file(run_dir / "run.json");
  if (!run) return events;
  const auto add = [&](tasks::AgentTaskEventKind kind) {
    events.push_back(tasks::AgentTaskEvent{snapshot.task_id, std::move(kind), std::nullopt, 0, 0});
  };

  const std::string task = text_at(member(*run, "task")).value_or(snapshot.task);
  const std::string model =
      text_at(member(*run, "model")).value_or(snapshot.model.value_or("unknown model"));
  const std::string run_id = text_at(member(*run, "id")).value_or(snapshot.run_id.value_or(""));
  add(k::Started{run_id, task, model, started_text(task, run_id, model)});

  auto records = llm_response_records(run_dir / "llm");
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  const stdfs::path tools = run_dir / "tools";
  // Each sign-in request follows the call that waits for it; one whose call
  // is not in the records comes last.
  std::vector<SignInRecord> sign_ins = read_sign_in_records(run_dir);
  // So does each step of a browser recovery during a call, as it was shown live.
  std::vector<RecoveryRecord> recoveries = read_recovery_records(run_dir);
  const auto add_sign_ins_of = [&](std::string_view call_id) {
    std::erase_if(sign_ins, [&](const SignInRecord& record) {
      if (record.id != call_id) return false;
      add(sign_in_kind(record));
      return true;
    });
    std::erase_if(recoveries, [&](const RecoveryRecord& record) {
      if (record.id != call_id) return false;
      add(recovery_kind(record));
      return true;
    });
  };
  std::optional<std::uint32_t> last_step;
  for (const auto& [step, record] : records) {
    if (const json* visible = member(record, "user_visible"); visible && visible->is_boolean() && !visible->get<bool>()) continue;
    if (step != 0 && last_step != step) {
      add(k::Step{step, ""});
      last_step = step;
    }
    if (const auto error = text_at(member(record, "error"))) {
      const json* coded = member(record, "error_coded");
      add(k::ApiError{step, *error, *error, coded ? Coded::from_json(*coded) : std::nullopt});
      continue;
    }
    if (const auto reasoning = text_at(member(record, "reasoning_content")); reasoning && has_visible_char(*reasoning)) {
      add(k::Reasoning{step, clip_event_text(*reasoning)});
    }
    if (const json* blocks = member(record, "text_blocks"); blocks && blocks->is_array()) {
      for (const auto& block : *blocks) {
        if (block.is_string() && has_visible_char(block.get_ref<const std::string&>())) {
          add(k::Assistant{step, clip_event_text(block.get_ref<const std::string&>())});
        }
      }
    }
    const json* calls = member(record, "tool_calls");
    if (calls == nullptr || !calls->is_array()) continue;
    std::uint32_t position = 0;
    for (const auto& call : *calls) {
      ++position;
      const std::string name = text_at(member(call, "name")).value_or("tool");
      const std::string id = text_at(member(call, "id")).value_or("tool-call");
      const std::string dir_name = call_dir_name(tools, step, position, name);
      const json tool = read_json_file(tools / dir_name / "tool.json").value_or(json(nullptr));
      json input = nullptr;
      if (const json* recorded = member(tool, "input")) {
        input = *recorded;
      } else if (const json* given = member(call, "input")) {
        input = *given;
      }
      add(tool_call_kind(id, step, position, name, input, 0));
      add_sign_ins_of(id);
      // A call still under way has no result yet.
      if (text_at(member(tool, "status")) == "running") continue;
      const json output = read_json_file(tools / dir_name / "output.json").value_or(json(nullptr));
      const auto error = text_at(member(tool, "error"));
      const std::uint64_t duration = count_at(member(tool, "duration_ms")).value_or(0);
      const json* coded = member(tool, "error_coded");
      add(tool_result_kind(id, step, position, name, std::move(input), summary_of(output), duration, error, output,
                           fmt::format("tools/{}/output.json", dir_name),
                           coded ? Coded::from_json(*coded) : std::nullopt, coded_notes_of(tool)));
    }
  }

  for (const auto& record : sign_ins) add(sign_in_kind(record));
  for (const auto& record : recoveries) add(recovery_kind(record));
  if (const auto status = text_at(member(*run, "status")); status == "completed") add(done_from_run(*run, run_id));
  return events;
}

}  // namespace norva::timeline
