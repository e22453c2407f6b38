#include "agent/tools/runtime_environment.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/machine_info.h"
#include "testing/test_env.h"

namespace norva::agent {
namespace {

TEST(RuntimeEnvironmentTest, DescribesLinuxAndTheShShell) {
  const std::string prompt = runtime_environment_prompt();
  const auto& machine = platform::machine_info();
  EXPECT_TRUE(prompt.starts_with("Runtime environment: os=Linux")) << prompt;
  EXPECT_NE(prompt.find("; arch=" + machine.arch), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("; shell=sh; shell_path=/"), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.ends_with(
      ". Use POSIX `sh` syntax for `shell` commands; commands are executed with `sh -c`. Do not "
      "assume Bash-only syntax unless `bash` is explicitly invoked and available."))
      << prompt;
}

TEST(FindOnPathTest, FindsRegularFilesInPathOrder) {
  norva::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "first" / "tool");  // a folder does not count
  std::filesystem::create_directories(dir.path() / "second");
  { std::ofstream(dir.path() / "second" / "tool") << "#!/bin/sh\n"; }
  norva::testing::ScopedEnv path("PATH", (dir.path() / "first").string() + ":" +
                                             (dir.path() / "second").string());
  EXPECT_EQ(find_on_path("tool"), std::filesystem::canonical(dir.path() / "second" / "tool"));
  EXPECT_EQ(find_on_path("absent"), std::nullopt);
}

}  // namespace
}  // namespace norva::agent
