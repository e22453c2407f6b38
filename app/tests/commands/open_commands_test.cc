#include "commands/open_commands.h"

#include <gtest/gtest.h>

#include "artifact_tool/desktop_launcher.h"
#include "testing/error_text.h"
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
  exit_code_ = 3;
  EXPECT_EQ(testing::error_of([] { open_external_url("https://example.test"); }),
            "failed to open https://example.test: exit code: 3");
  fail_start_ = true;
  EXPECT_EQ(testing::error_of([] { open_external_url("https://example.test"); }),
            "failed to open https://example.test: No such file or directory");
}

}  // namespace
}  // namespace norva::commands
