#include "commands/codex_login.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/norva_app.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A stand-in `codex` that first floods its output (starting with a byte that
// is not UTF-8), then appends its program path and arguments to `log`: a line
// appears only when the output was drained.
void write_codex_stand_in(const std::filesystem::path& program, const std::filesystem::path& log) {
  fs::write_file_atomic(program,
                        "#!/bin/sh\nprintf '\\377'\nhead -c 1048576 /dev/zero\nprintf '%s %s\\n' \"$0\" \"$*\" >> '" +
                            log.string() + "'\n");
  ::chmod(program.c_str(), 0755);
}

std::vector<std::string> codex_log_lines(const std::filesystem::path& log, std::size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 150; ++i) {
    lines.clear();
    const std::string text = fs::read_file_if_exists(log).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(100ms);
  }
  return lines;
}

TEST(CodexLoginTest, TheFirstRegularFileNamedCodexWins) {
  testing::TempDir root;
  const auto with_directory = root.path() / "a";
  const auto with_program = root.path() / "b";
  const auto home = root.path() / "home";
  std::filesystem::create_directories(with_directory / "codex");
  std::filesystem::create_directories(with_program);
  std::filesystem::create_directories(home / ".cargo" / "bin");
  fs::write_file_atomic(with_program / "codex", "");
  fs::write_file_atomic(home / ".cargo" / "bin" / "codex", "");
  // Only the exact name counts.
  fs::write_file_atomic(with_directory / "codex.exe", "");

  const std::string path_list = with_directory.string() + ":" + with_program.string();
  EXPECT_EQ(find_codex_program(path_list, home.string()), with_program / "codex");
  EXPECT_EQ(find_codex_program(with_directory.string(), home.string()), home / ".cargo" / "bin" / "codex");
  EXPECT_EQ(find_codex_program(std::nullopt, home.string()), home / ".cargo" / "bin" / "codex");
  EXPECT_EQ(find_codex_program(with_directory.string(), std::nullopt), std::nullopt);
  EXPECT_EQ(find_codex_program(std::nullopt, std::nullopt), std::nullopt);
}

TEST(CodexLoginTest, EachCallStartsCodexLoginAndAnswersAtOnce) {
  testing::TempDir bin;
  std::filesystem::create_directories(bin.path() / "shadow" / "codex");
  std::filesystem::create_directories(bin.path() / "real");
  const auto log = bin.path() / "codex.log";
  write_codex_stand_in(bin.path() / "real" / "codex", log);
  testing::NorvaApp app(testing::NorvaApp::Options{
      .env = {{"PATH", (bin.path() / "shadow").string() + ":" + (bin.path() / "real").string() + ":/usr/bin:/bin"}}});

  const json expected{{"message", "Browser opened. Finish signing in to ChatGPT, then return to norva."}};
  for (int i = 0; i < 2; ++i) {
    const auto reply = app.invoke("agent_open_codex_login");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), expected);
  }
  const auto lines = codex_log_lines(log, 2);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line, (bin.path() / "real" / "codex").string() + " login");
}

TEST(CodexLoginTest, MissingOrBrokenProgramsAreReported) {
  testing::TempDir bin;
  testing::NorvaApp missing(testing::NorvaApp::Options{.env = {{"PATH", bin.path().string()}}});
  EXPECT_EQ(missing.invoke("agent_open_codex_login").json(),
            "could not find `codex`. Install Codex CLI or paste an OpenAI API key.");

  // A file that is no program: found, but it cannot start.
  fs::write_file_atomic(bin.path() / "codex", "not a program");
  ::chmod((bin.path() / "codex").c_str(), 0644);
  testing::NorvaApp broken(testing::NorvaApp::Options{.env = {{"PATH", bin.path().string()}}});
  EXPECT_EQ(broken.invoke("agent_open_codex_login").json(), "failed to start `codex login`: Permission denied");
}

}  // namespace
}  // namespace norva::commands
