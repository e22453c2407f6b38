#include "agent/runs/run_record.h"

#include <fmt/format.h>

#include "agent/runs/record_json.h"
#include "agent/runs/run_dir.h"
#include "agent/runs/run_folder.h"
#include "agent/runs/utf8_text.h"
#include "util/beneath.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace norva::agent {
namespace {

constexpr const char* kRunFile = "run.json";
constexpr const char* kToolFile = "tool.json";
constexpr std::string_view kResponseSuffix = ".response.json";
constexpr std::size_t kMinResponseNameBytes = 14;
// The records of each step are many and each is cheap to lose in a power cut;
// flushing every one of them to disk would dominate the step's cost.
constexpr fs::Durability kStepRecord = fs::Durability::ProgramCrash;

std::filesystem::path response_path(const RunRecord& run, std::uint32_t step) {
  return run.dir() / "llm" / (step_number(step) + std::string(kResponseSuffix));
}

nlohmann::json read_json_record(const std::filesystem::path& path) {
  const std::string text = fs::read_file(path);
  try {
    return json::parse_strict(text);
  } catch (Error& e) {
    e.add_context(fmt::format("failed to parse {}", path.string()));
    throw;
  }
}

RunRecord open_tool_record(const std::filesystem::path& folder, nlohmann::json document) {
  try {
    fs::create_folders(folder);
  } catch (const std::filesystem::filesystem_error& e) {
    throw Error(fmt::format("failed to create {}: {}", folder.string(), e.what()));
  }
  const auto path = folder / kToolFile;
  write_record_json(path, document, kStepRecord);
  return RunRecord(folder, path, std::move(document));
}

}  // namespace

RunRecord::RunRecord(std::filesystem::path dir, std::filesystem::path path, nlohmann::json document,
                     fs::Durability final_durability)
    : state_(std::make_unique<State>()) {
  state_->dir = std::move(dir);
  state_->path = std::move(path);
  state_->final_durability = final_durability;
  state_->opened = std::chrono::steady_clock::now();
  state_->document = std::move(document);
}

RunRecord& RunRecord::operator=(RunRecord&& other) noexcept {
  if (this != &other) {
    close_if_unfinished();
    state_ = std::move(other.state_);
  }
  return *this;
}

RunRecord::~RunRecord() { close_if_unfinished(); }

void RunRecord::close_if_unfinished() noexcept {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->finished) return;
  state_->document["status"] = "interrupted";
  state_->document["duration_ms"] = elapsed_ms();
  if (state_->interruption_reason) state_->document["error"] = *state_->interruption_reason;
  try {
    write_record_json(state_->path, state_->document, state_->final_durability);
  } catch (const std::exception& e) {
    log::logger("norva_core::agent::run_logging")
        ->warn("failed to mark record interrupted path={} error={}", state_->path.string(), e.what());
  }
}

bool RunRecord::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

nlohmann::json RunRecord::document() const {
  std::lock_guard lock(state_->mutex);
  return state_->document;
}

std::uint64_t RunRecord::elapsed_ms() const {
  const auto elapsed = std::chrono::steady_clock::now() - state_->opened;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void RunRecord::update(const std::function<void(nlohmann::json&)>& change, Finish finish) {
  std::lock_guard lock(state_->mutex);
  change(state_->document);
  write_record_json(state_->path, state_->document,
                    finish == Finish::Yes ? state_->final_durability : fs::Durability::ProgramCrash);
  if (finish == Finish::Yes) state_->finished = true;
}

void RunRecord::set_interruption_reason(std::string reason) {
  std::lock_guard lock(state_->mutex);
  state_->interruption_reason = std::move(reason);
}

std::string step_number(std::uint32_t step) { return fmt::format("{:03}", step); }

RunRecord write_run_json(const std::filesystem::path& run_dir, std::string_view run_id,
                         const std::optional<std::string>& session_id, std::string_view task,
                         std::string_view provider, std::string_view model) {
  const auto llm_dir = run_dir / "llm";
  try {
    fs::create_folders(llm_dir);
  } catch (const std::filesystem::filesystem_error& e) {
    throw Error(fmt::format("failed to create {}: {}", llm_dir.string(), e.what()));
  }
  nlohmann::json document = {{"id", run_id},         {"model", model},
                             {"provider", provider}, {"started_at", now_rfc3339()},
                             {"status", "running"},  {"task", task}};
  if (session_id) document["session_id"] = *session_id;
  // A folder reused from an earlier, crashed run may hold its leftovers.
  fs::remove_stale_temp_files(run_dir);
  fs::remove_stale_temp_files(llm_dir);
  const auto path = run_dir / kRunFile;
  write_record_json(path, document, kStepRecord);
  return RunRecord(run_dir, path, std::move(document), fs::Durability::PowerLoss);
}

void write_llm_request(const RunRecord& run, std::uint32_t step, const nlohmann::json& body) {
  write_record_json(run.dir() / "llm" / (step_number(step) + ".request.json"), body, kStepRecord);
}

void write_llm_record(RunRecord& run, std::uint32_t step, const llm::LLMResponse& reply,
                      std::uint64_t duration_ms, UserVisible visible) {
  nlohmann::json record = reply.serialize();
  record["duration_ms"] = duration_ms;
  record["completed_at"] = now_rfc3339();
  record["user_visible"] = visible == UserVisible::Yes;
  write_record_json(response_path(run, step), record, kStepRecord);

  run.update(
      [&](nlohmann::json& document) {
        llm::TokenUsage total;
        if (const auto it = document.find("usage"); it != document.end()) {
          try {
            total = llm::TokenUsage::from_json(*it);
          } catch (const std::exception&) {
            total = llm::TokenUsage{};  // an unreadable total starts again from zero
          }
        }
        total.accumulate(reply.usage);
        document["usage"] = total.to_json();
        document["steps"] = step;
      },
      RunRecord::Finish::No);
}

void write_llm_error_record(const RunRecord& run, std::uint32_t step, std::string_view error,
                            std::uint64_t duration_ms, const std::optional<Coded>& coded) {
  nlohmann::json record = {{"completed_at", now_rfc3339()}, {"duration_ms", duration_ms}, {"error", error}};
  if (coded) record["error_coded"] = coded->to_json();
  write_record_json(response_path(run, step), record, kStepRecord);
}

void set_llm_response_visibility(const RunRecord& run, std::uint32_t step, UserVisible visible) {
  const auto path = response_path(run, step);
  nlohmann::json record = read_json_record(path);
  record["user_visible"] = visible == UserVisible::Yes;
  write_record_json(path, record, kStepRecord);
}

void replace_llm_response_text(const RunRecord& run, std::uint32_t step, std::string_view text) {
  const auto path = response_path(run, step);
  nlohmann::json record = read_json_record(path);
  record["text_blocks"] = nlohmann::json::array({text});
  record["tool_calls"] = nlohmann::json::array();
  record["reasoning_content"] = "";
  record["thinking_blocks"] = nlohmann::json::array();
  record["reasoning_items"] = nlohmann::json::array();
  record.erase("reasoning_details");
  record["user_visible"] = true;
  write_record_json(path, record, kStepRecord);
}

void finish_run_record(RunRecord& run, std::string_view status, std::uint32_t steps,
                       const llm::TokenUsage& usage, const std::optional<std::string>& error,
                       const std::optional<std::string>& degraded_reason, const std::optional<Coded>& error_coded) {
  const std::uint64_t duration = run.elapsed_ms();
  run.update(
      [&](nlohmann::json& document) {
        document["status"] = status;
        document["duration_ms"] = duration;
        document["steps"] = steps;
        document["usage"] = usage.to_json();
        if (error) document["error"] = *error;
        if (error && error_coded) document["error_coded"] = error_coded->to_json();
        if (degraded_reason) {
          document["partial"] = true;
          document["degraded_reason"] = *degraded_reason;
        }
      },
      RunRecord::Finish::Yes);
}

RunRecord start_tool_call_record(const RunRecord& run, std::uint32_t step, std::uint32_t call,
                                 std::string_view tool_name, const nlohmann::json& input) {
  const auto folder = run.dir() / "tools" /
                      fmt::format("step-{}-call-{:02}-{}", step_number(step), call,
                                  safe_dir_label(tool_name, "tool"));
  return open_tool_record(folder, {{"input", input},
                                   {"started_at", now_rfc3339()},
                                   {"status", "running"},
                                   {"tool", tool_name}});
}

RunRecord record_tool_call_start(const std::filesystem::path& folder, std::string_view ns,
                                 std::string_view command, std::string_view implementation,
                                 const nlohmann::json& input) {
  nlohmann::json document = {{"input", input},
                             {"started_at", now_rfc3339()},
                             {"status", "running"},
                             {"tool", fmt::format("{}.{}", ns, command)}};
  if (implementation != command) document["implementation"] = implementation;
  return open_tool_record(folder, std::move(document));
}

void write_tool_output_json(RunRecord& record, const nlohmann::json& output,
                            std::uint64_t duration_ms, const std::optional<std::string>& error,
                            const ToolRecordCodes& codes) {
  try {
    write_record_json(record.dir() / "output.json", output, kStepRecord);
  } catch (const std::exception& e) {
    // The call ended, but what it gave could not be kept (a full disk): its
    // record is closed as failed, saying why, rather than left "running" or
    // made "interrupted" as if norva had stopped; a restart's repair leaves
    // a closed record as it is.
    const std::string reason = fmt::format("the call's output could not be written: {}", e.what());
    record.set_interruption_reason(reason);
    try {
      finish_tool_record(record, duration_ms, reason);
    } catch (const std::exception& also) {
      log::logger("norva_core::agent::run_logging")
          ->warn("tool record not closed path={} error={}", record.path().string(), also.what());
    }
    throw;
  }
  finish_tool_record(record, duration_ms, error, codes);
}

void finish_tool_record(RunRecord& record, std::uint64_t duration_ms,
                        const std::optional<std::string>& error, const ToolRecordCodes& codes) {
  record.update(
      [&](nlohmann::json& document) {
        document["status"] = error ? "failed" : "completed";
        document["duration_ms"] = duration_ms;
        if (error) document["error"] = *error;
        if (error && codes.error) document["error_coded"] = codes.error->to_json();
        if (!codes.notes.empty()) {
          nlohmann::json notes = nlohmann::json::array();
          for (const CodedText& note : codes.notes) notes.push_back(nlohmann::json(note.to_json()));
          document["coded_notes"] = std::move(notes);
        }
      },
      RunRecord::Finish::Yes);
}

std::size_t interrupt_running_tool_records(const std::filesystem::path& run_dir, std::string_view reason,
                                           const std::optional<Coded>& coded) {
  constexpr int kMaxDepth = 6;
  const auto guard = guard_run_folder(run_dir);
  std::size_t repaired = 0;
  // The tool records live under tools/ (a site command's own calls deeper
  // down); what the commands wrote elsewhere in the run is not walked.
  std::vector<std::pair<std::filesystem::path, int>> folders = {{run_dir / "tools", 0}};
  while (!folders.empty()) {
    const auto [folder, depth] = folders.back();
    folders.pop_back();
    std::optional<std::vector<fs::FolderEntry>> entries;
    try {
      entries = fs::list_folder(folder);
    } catch (const std::exception& e) {
      log::logger("norva_core::agent::run_logging")
          ->debug("tool records not listed path={} error={}", folder.string(), e.what());
    }
    if (!entries) continue;
    for (const fs::FolderEntry& entry : *entries) {
      const std::filesystem::path path = folder / entry.name;
      if (entry.type == fs::EntryType::Folder && depth + 1 < kMaxDepth) folders.emplace_back(path, depth + 1);
      if (entry.type != fs::EntryType::File || entry.name != kToolFile) continue;
      try {
        nlohmann::json document = read_json_record(path);
        const auto status = document.is_object() ? document.find("status") : document.end();
        if (status == document.end() || *status != "running") continue;
        document["status"] = "interrupted";
        document["error"] = reason;
        if (coded) document["error_coded"] = coded->to_json();
        write_record_json(path, document, fs::Durability::ProgramCrash);
        ++repaired;
      } catch (const std::exception& e) {
        log::logger("norva_core::agent::run_logging")
            ->debug("tool record not repaired path={} error={}", path.string(), e.what());
      }
    }
  }
  return repaired;
}

std::vector<std::filesystem::path> read_run_llm_responses(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> paths;
  std::optional<std::vector<fs::FolderEntry>> entries;
  try {
    entries = fs::list_folder(dir);  // beneath a guarded run folder, no link followed
  } catch (const std::exception&) {
    return paths;
  }
  if (!entries) return paths;
  for (const fs::FolderEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (!utf8::is_valid(name) || name.size() < kMinResponseNameBytes) continue;
    if (!name.ends_with(kResponseSuffix)) continue;
    paths.push_back(dir / name);
  }
  return paths;
}

std::optional<llm::TokenUsage> read_run_token_usage(const std::filesystem::path& run_dir) {
  try {
    const auto text = fs::read_file_if_exists(run_dir / kRunFile);
    if (!text) return std::nullopt;
    const nlohmann::json document = json::parse_strict(*text);
    if (!document.is_object()) return std::nullopt;
    const auto it = document.find("usage");
    if (it == document.end() || it->is_null()) return std::nullopt;
    return llm::TokenUsage::from_json(*it);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace norva::agent
