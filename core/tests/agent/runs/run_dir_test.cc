#include "agent/runs/run_dir.h"

#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace norva::agent {
namespace {

namespace stdfs = std::filesystem;
using norva::testing::ScopedEnv;
using norva::testing::TempHome;

void write_config(const TempHome& home, const std::string& runs_dir) {
  stdfs::create_directories(home.home() / ".norva");
  std::ofstream(home.home() / ".norva" / "config.json")
      << nlohmann::json{{"runs", {{"dir", runs_dir}}}}.dump();
}

TEST(RunsRootDirTest, EnvironmentThenConfigurationThenHome) {
  TempHome home;
  {
    ScopedEnv unset("NORVA_RUNS_DIR");
    EXPECT_EQ(runs_root_dir(), home.home() / ".norva" / "runs");
  }
  write_config(home, "  ~/runs  ");
  const struct {
    const char* name;
    std::optional<std::string> env;
    std::string config;
    stdfs::path expected;
  } kCases[] = {
      {"environment wins", " /data/runs ", "~/runs", "/data/runs"},
      {"blank environment is ignored", "   ", "~/runs", home.home() / "runs"},
      {"tilde alone is home", std::nullopt, "~", home.home()},
      {"tilde-x is literal", std::nullopt, "~x", "~x"},
      {"blank configuration uses the default", std::nullopt, "  ", home.home() / ".norva/runs"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_config(home, c.config);
    std::optional<ScopedEnv> env;
    if (c.env) {
      env.emplace("NORVA_RUNS_DIR", *c.env);
    } else {
      env.emplace("NORVA_RUNS_DIR");
    }
    EXPECT_EQ(runs_root_dir(), c.expected);
  }
}

TEST(RunsRootDirTest, UnreadableConfigurationFallsBackToTheDefault) {
  TempHome home;
  ScopedEnv unset("NORVA_RUNS_DIR");
  stdfs::create_directories(home.home() / ".norva");
  std::ofstream(home.home() / ".norva" / "config.json") << "{not json";
  EXPECT_EQ(runs_root_dir(), home.home() / ".norva" / "runs");
}

TEST(SafeDirLabelTest, Cases) {
  const struct {
    const char* name;
    std::string label;
    std::string expected;
  } kCases[] = {
      {"example", "  Find posts: café & tea!  ", "Find_posts__café___tea"},
      {"punctuation only", "!!!", "run"},
      {"slash", "a/b", "a_b"},
      {"underscores trimmed", "__x__", "x"},
      {"60 letters cut to 48", std::string(60, 'a'), std::string(48, 'a')},
      {"other scripts kept", "上海 咖啡", "上海_咖啡"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_dir_label(c.label, "run"), c.expected);
  }
}

TEST(NewRunDirTest, RunsStartedTogetherNeverShareADirectory) {
  norva::testing::TempDir root;
  ScopedEnv env("NORVA_RUNS_DIR", root.path().string());
  constexpr int kRuns = 8;
  std::mutex mutex;
  std::vector<stdfs::path> dirs;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&] {
        auto dir = new_run_dir("!!!");
        std::lock_guard lock(mutex);
        dirs.push_back(std::move(dir));
      });
    }
  }
  const std::set<stdfs::path> unique(dirs.begin(), dirs.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kRuns));
  const std::regex name(R"(\d{8}_\d{6}_run(_\d+)?)");
  for (const auto& dir : dirs) {
    EXPECT_EQ(dir.parent_path(), root.path());
    EXPECT_TRUE(std::regex_match(dir.filename().string(), name)) << dir;
    EXPECT_TRUE(stdfs::is_directory(dir));
  }
}

TEST(NewRunDirTest, TakenNamesGetNumberedSuffixes) {
  // Retry until all three land in the same second, which nearly always
  // happens on the first attempt. Each attempt takes a root of its own: a
  // name a failed attempt left in the next second would number the next
  // attempt's first directory.
  for (int attempt = 0; attempt < 5; ++attempt) {
    norva::testing::TempDir root;
    ScopedEnv env("NORVA_RUNS_DIR", root.path().string());
    const auto first = new_run_dir("label");
    const auto second = new_run_dir("label");
    const auto third = new_run_dir("label");
    const std::string base = first.filename().string();
    if (second.filename().string().substr(0, 15) != base.substr(0, 15) ||
        third.filename().string().substr(0, 15) != base.substr(0, 15)) {
      continue;
    }
    EXPECT_EQ(second.filename().string(), base + "_2");
    EXPECT_EQ(third.filename().string(), base + "_3");
    return;
  }
  FAIL() << "could not create three run directories within one second";
}

}  // namespace
}  // namespace norva::agent
