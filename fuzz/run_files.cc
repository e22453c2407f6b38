// Files of a run directory and a conversation, read on demand: run.json
// (the run summary, its token usage and the run's timeline), the step
// records llm/<N>.response.json the timeline replays, conversation.json and
// notes.json. The first byte chooses the file; the rest is its content.
//
// Invariants: each reader gives norva::Error or skips the file as it
// promises (the summary, the timeline and the notes never fail); no reader
// rewrites the file; a conversation that reads is written into text that
// reads back as the same conversation.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <spdlog/spdlog.h>

#include "agent/runs/conversation.h"
#include "agent/runs/notes.h"
#include "agent/runs/run_record.h"
#include "fuzz_support.h"
#include "tasks/run_summary.h"
#include "tasks/task_snapshot.h"
#include "timeline/run_timeline.h"
#include "util/error.h"

namespace {

namespace stdfs = std::filesystem;

void write_file(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A run directory as the agent leaves it, for the file under test to join.
const char kRunJson[] =
    R"({"run_id":"run-1","task":"summarise","status":"completed","started_at":"2026-01-05T10:00:00Z",)"
    R"("steps":1,"usage":{"input_tokens":10,"output_tokens":5}})";
const char kStepRecord[] =
    R"({"text_blocks":["done"],"tool_calls":[],"stop_reason":"end_turn","usage":{"input_tokens":10,)"
    R"("uncached_input_tokens":10,"output_tokens":5,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},)"
    R"("reasoning_content":"","thinking_blocks":[],"reasoning_items":[]})";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& home = norva::fuzz::scratch_dir();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("NORVA_HOME", (home / ".norva").c_str(), 1);
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, content] = norva::fuzz::select(data, size);
  norva::fuzz::empty_scratch_dir();
  const stdfs::path run_dir = norva::fuzz::scratch_dir() / "runs" / "run-1";

  norva::tasks::AgentTaskSnapshot snapshot;
  snapshot.task_id = "task-1";
  snapshot.status = "completed";
  snapshot.run_dir = run_dir.string();

  stdfs::path path;
  switch (selector % 4) {
    case 0:  // run.json
      path = run_dir / "run.json";
      write_file(path, content);
      write_file(run_dir / "llm" / "1.response.json", kStepRecord);
      (void)norva::tasks::read_run_summary(snapshot);
      (void)norva::agent::read_run_token_usage(run_dir);
      (void)norva::timeline::timeline_from_run_dir(snapshot, run_dir);
      break;
    case 1:  // a step record of the event log
      path = run_dir / "llm" / ((selector & 0x80) ? "2.response.json" : "+1.response.json");
      write_file(run_dir / "run.json", kRunJson);
      write_file(path, content);
      (void)norva::timeline::llm_response_records(run_dir / "llm");
      (void)norva::timeline::timeline_from_run_dir(snapshot, run_dir);
      (void)norva::tasks::read_run_summary(snapshot);
      break;
    case 2: {  // conversation.json
      const stdfs::path dir = norva::fuzz::scratch_dir() / "conversations" / "c-1";
      path = dir / "conversation.json";
      write_file(path, content);
      try {
        (void)norva::agent::load_conversation_session(dir);
      } catch (const norva::Error&) {
      }
      norva::agent::Conversation parsed;
      try {
        parsed = norva::agent::parse_conversation(content);
      } catch (const norva::Error&) {
        break;
      }
      const std::string written = norva::agent::serialize_conversation(parsed);
      try {
        const auto again = norva::agent::parse_conversation(written);
        NORVA_FUZZ_CHECK(again.model == parsed.model && again.runs == parsed.runs &&
                             again.created_at_ms == parsed.created_at_ms && again.updated_at_ms == parsed.updated_at_ms,
                         written);
      } catch (const norva::Error& e) {
        norva::fuzz::fail(__FILE__, __LINE__, "a written conversation does not read", std::string(e.what()) + "\n" + written);
      }
      break;
    }
    case 3: {  // notes.json
      path = run_dir / "notes.json";
      write_file(path, content);
      const auto notes = norva::agent::load_notes_json(run_dir);
      const auto keyed = norva::agent::load_run_notes(run_dir);
      NORVA_FUZZ_CHECK(keyed.size() <= notes.size());
      for (const auto& [key, note] : keyed) NORVA_FUZZ_CHECK(!key.empty() && norva::agent::note_key(note) == key);
      break;
    }
  }
  NORVA_FUZZ_CHECK(read_file(path) == content, "the file was rewritten by its reader");
  return 0;
}
