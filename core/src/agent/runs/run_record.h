#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/types.h"
#include "agent/llm/usage.h"
#include "util/coded.h"
#include "util/fs.h"

// The records of a run directory:
//   run.json                                   summary of the run
//   llm/NNN.request.json, llm/NNN.response.json  one pair per model call
//   tools/step-NNN-call-NN-LABEL/tool.json, output.json  one folder per tool call
// Every record is replaced atomically (record_json.h); only the final run.json
// is also flushed to disk.
namespace norva::agent {

// An open record file (run.json of a run, tool.json of a tool call) with its
// document in memory. Every update sets members and rewrites the whole file
// under the record's mutex. A record dropped before it was finished is
// written one last time with status "interrupted", so a run or call cut off
// by cancellation or an error never stays "running" on disk.
class RunRecord {
 public:
  // Updates along the way survive a crash of the program; the last write
  // (finished or interrupted) has `final_durability`.
  RunRecord(std::filesystem::path dir, std::filesystem::path path, nlohmann::json document,
            fs::Durability final_durability = fs::Durability::ProgramCrash);
  RunRecord(RunRecord&&) noexcept = default;
  // The record assigned over is closed first, as if it were dropped.
  RunRecord& operator=(RunRecord&& other) noexcept;
  ~RunRecord();

  // The run directory, or the tool call's folder.
  const std::filesystem::path& dir() const { return state_->dir; }
  const std::filesystem::path& path() const { return state_->path; }
  bool finished() const;
  nlohmann::json document() const;
  // Milliseconds since the record was opened (monotonic).
  std::uint64_t elapsed_ms() const;

  // Sets members through `change` and rewrites the file, all under the lock.
  // `finish` marks the record finished once the write succeeded.
  enum class Finish { No, Yes };
  void update(const std::function<void(nlohmann::json&)>& change, Finish finish);

  // The reason an unfinished record gives as its "error" when it is closed as
  // "interrupted"; nothing is written now.
  void set_interruption_reason(std::string reason);

 private:
  void close_if_unfinished() noexcept;

  struct State {
    std::filesystem::path dir;
    std::filesystem::path path;
    std::chrono::steady_clock::time_point opened;
    mutable std::mutex mutex;
    fs::Durability final_durability = fs::Durability::ProgramCrash;
    nlohmann::json document;  // guarded by mutex: always what was last written (or is about to be)
    bool finished = false;    // guarded by mutex
    std::optional<std::string> interruption_reason;  // guarded by mutex
  };
  std::unique_ptr<State> state_;
};

// "007" for 7, "1234" for 1234.
std::string step_number(std::uint32_t step);

// Creates <run_dir>/llm (with missing parents) and writes the first run.json:
// id, model, provider, started_at, status "running", task and, when given,
// session_id. Throws Error.
RunRecord write_run_json(const std::filesystem::path& run_dir, std::string_view run_id,
                         const std::optional<std::string>& session_id, std::string_view task,
                         std::string_view provider, std::string_view model);

void write_llm_request(const RunRecord& run, std::uint32_t step, const nlohmann::json& body);

enum class UserVisible { No, Yes };

// Writes llm/NNN.response.json (the reply plus duration_ms, completed_at and
// user_visible), then adds the reply's usage to run.json's running total and
// sets its steps. run.json is left alone when the reply record fails.
void write_llm_record(RunRecord& run, std::uint32_t step, const llm::LLMResponse& reply,
                      std::uint64_t duration_ms, UserVisible visible = UserVisible::Yes);
// A failed model call: {completed_at, duration_ms, error} and, when given,
// error_coded (the failure as the window words it, util/coded.h); run.json
// untouched.
void write_llm_error_record(const RunRecord& run, std::uint32_t step, std::string_view error,
                            std::uint64_t duration_ms, const std::optional<Coded>& coded = std::nullopt);
void set_llm_response_visibility(const RunRecord& run, std::uint32_t step, UserVisible visible);
// Makes the reply of a step show `text` alone (no tool calls or reasoning)
// and visible; usage, timing and stop reason stay.
void replace_llm_response_text(const RunRecord& run, std::uint32_t step, std::string_view text);

// The final record of the run: status, duration_ms, steps, usage and, when
// given, error (with error_coded) and partial/degraded_reason. Marks the
// record finished once written.
void finish_run_record(RunRecord& run, std::string_view status, std::uint32_t steps,
                       const llm::TokenUsage& usage, const std::optional<std::string>& error,
                       const std::optional<std::string>& degraded_reason,
                       const std::optional<Coded>& error_coded = std::nullopt);

// Opens tools/step-NNN-call-NN-LABEL/tool.json of the step loop's call.
RunRecord start_tool_call_record(const RunRecord& run, std::uint32_t step, std::uint32_t call,
                                 std::string_view tool_name, const nlohmann::json& input);
// Opens <folder>/tool.json of a site-tool runner call; `implementation` is
// recorded only when it differs from the command.
RunRecord record_tool_call_start(const std::filesystem::path& folder, std::string_view ns,
                                 std::string_view command, std::string_view implementation,
                                 const nlohmann::json& input);
// What a call's record keeps of the window's words for it (util/coded.h):
// its error's code, as error_coded, and the notes its answer holds, as
// coded_notes ({code, params, text} each). Neither is written when empty.
struct ToolRecordCodes {
  std::optional<Coded> error;
  std::vector<CodedText> notes;
};

// Writes output.json, then finishes the call record.
void write_tool_output_json(RunRecord& record, const nlohmann::json& output,
                            std::uint64_t duration_ms, const std::optional<std::string>& error,
                            const ToolRecordCodes& codes = {});
// status "failed" with an error text, else "completed"; duration as given.
void finish_tool_record(RunRecord& record, std::uint64_t duration_ms,
                        const std::optional<std::string>& error, const ToolRecordCodes& codes = {});

// The tool.json records under a run directory (at any depth up to a few
// folders) still "running" — their process died with them — become
// "interrupted" with `reason` as their error (and `coded`, when given, as its
// error_coded). Returns how many. Unreadable records are left alone.
std::size_t interrupt_running_tool_records(const std::filesystem::path& run_dir, std::string_view reason,
                                           const std::optional<Coded>& coded = std::nullopt);

// The model reply records (names of at least 14 bytes ending in
// ".response.json") of a folder, in listing order. A missing folder gives none.
std::vector<std::filesystem::path> read_run_llm_responses(const std::filesystem::path& dir);

// The token usage in a run directory's run.json; nothing on any problem.
std::optional<llm::TokenUsage> read_run_token_usage(const std::filesystem::path& run_dir);

}  // namespace norva::agent
