// Files of ~/.norva read at start-up: config.json (NorvaConfig::load),
// auth.json (the credentials reader) and the task list tasks.json. The first
// byte chooses the file; the rest is its content, written where the
// application looks for it (HOME and NORVA_HOME point into a scratch folder).
//
// Invariants: a bad file gives norva::Error (config.json) or reads as empty
// (auth.json, tasks.json), as each reader promises; no reader rewrites the
// file; a task list that reads is written by serialize_tasks into text that
// reads and writes again unchanged (the stored form is stable).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <spdlog/spdlog.h>

#include "agent/llm/auth_store.h"
#include "fuzz_support.h"
#include "tasks/task_snapshot.h"
#include "util/config.h"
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

  stdfs::path path;
  switch (selector % 3) {
    case 0: {
      path = norva::config_file_path();
      write_file(path, content);
      try {
        (void)norva::NorvaConfig::load();
      } catch (const norva::Error&) {
      }
      break;
    }
    case 1: {
      path = *norva::llm::auth_file_path();
      write_file(path, content);
      const auto members = norva::llm::read_auth_file(path);
      const auto files = norva::llm::load_auth_files();
      NORVA_FUZZ_CHECK(files.size() == 1 && files.front().second == members);
      break;
    }
    case 2: {
      path = norva::tasks::tasks_file_path();
      write_file(path, content);
      const auto loaded = norva::tasks::load_tasks_file();
      std::vector<norva::tasks::AgentTaskSnapshot> parsed;
      bool parses = true;
      try {
        parsed = norva::tasks::parse_tasks(content);
      } catch (const norva::Error&) {
        parses = false;
      }
      NORVA_FUZZ_CHECK(loaded == parsed);
      if (parses) {
        const std::string written = norva::tasks::serialize_tasks(parsed);
        std::vector<norva::tasks::AgentTaskSnapshot> again;
        try {
          again = norva::tasks::parse_tasks(written);
        } catch (const norva::Error& e) {
          norva::fuzz::fail(__FILE__, __LINE__, "a written task list does not read", std::string(e.what()) + "\n" + written);
        }
        NORVA_FUZZ_CHECK(norva::tasks::serialize_tasks(again) == written, written);
      }
      break;
    }
  }
  NORVA_FUZZ_CHECK(read_file(path) == content, "the file was rewritten by its reader");
  return 0;
}
