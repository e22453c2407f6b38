#include "commands/open_commands.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "artifact_tool/desktop_launcher.h"
#include "testing/error_text.h"
#include "testing/norva_app.h"
#include "util/fs.h"
#include "util/error.h"

namespace norva::commands {
namespace {

// Records every program start instead of running it.
class OpenCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = artifact_tool::set_program_launcher([this](const std::vector<std::string>& argv) {
      started_.push_back(argv);
      if (fail_start_) throw Error("No such file or directory");
      return artifact_tool::LaunchResult{exit_code_, ""};
    });
  }
  void TearDown() override { artifact_tool::set_program_launcher(previous_); }

  std::vector<std::vector<std::string>> started_;
  int exit_code_ = 0;
  bool fail_start_ = false;
  artifact_tool::ProgramLauncher previous_;
};

TEST_F(OpenCommandsTest, OnlyWebAddressesReachTheOpener) {
  for (const std::string url : {"HTTPS://example.test", " https://example.test", "file:///etc/passwd",
                                "mailto:a@example.test", "/usr/bin/xterm", "javascript:alert(1)", ""}) {
    EXPECT_EQ(testing::error_of([&] { open_external_url(url); }), "refusing to open non-web url: " + url);
  }
  EXPECT_TRUE(started_.empty());

  open_external_url("http://");
  open_external_url("https://example.test/a b?q=\"x\"&y='z'");
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(started_[0], (std::vector<std::string>{"xdg-open", "http://"}));
  EXPECT_EQ(started_[1], (std::vector<std::string>{"xdg-open", "https://example.test/a b?q=\"x\"&y='z'"}));
}

TEST_F(OpenCommandsTest, OpenerFailuresNameTheUrl) {
  // The opener is not waited for: how it ends is not the command's outcome.
  exit_code_ = 3;
  open_external_url("https://example.test");
  fail_start_ = true;
  EXPECT_EQ(testing::error_of([] { open_external_url("https://example.test"); }),
            "failed to open https://example.test: No such file or directory");
}

// The opener may stay in the foreground for as long as the browser it
// starts: the command answers once it runs, and the other commands of the
// main worker go on meanwhile.
TEST(OpenExternalAppTest, AnOpenerThatStaysRunningHoldsUpNoCommand) {
  testing::TempDir bin;
  const std::filesystem::path pid_file = bin.path() / "opener.pid";
  const std::filesystem::path opener = bin.path() / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".part'\nmv '" << pid_file.string()
                        << ".part' '" << pid_file.string() << "'\nexec sleep 60\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  testing::NorvaApp app(testing::NorvaApp::Options{
      .env = {{"PATH", bin.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}}});

  const auto opened = app.invoke("open_external", {{"url", "https://example.test/"}});
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(app.invoke("config_get").status, 200);

  for (int i = 0; i < 600 && !std::filesystem::exists(pid_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  const pid_t pid = std::stoi(fs::read_file(pid_file));
  EXPECT_EQ(::kill(pid, 0), 0) << "the opener was waited for";
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace norva::commands
