#include "util/config.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/json.h"

namespace norva {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempHome;

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

json::Json stored(const TempHome& home) {
  return json::parse_strict(read_text(home.home() / ".norva" / "config.json"));
}

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(ConfigSetValue, StoresEveryKeyAndAliasUnderItsCanonicalPath) {
  TempHome home;
  const stdfs::path cwd = stdfs::current_path();
  struct Case {
    std::string key, value, pointer, expected;
  };
  const std::vector<Case> cases = {
      {"browser.action_speeds.xhs", "Normal", "/browser/action_speeds/xhs", "normal"},
      {"  browser.action_speeds.my_site-2 ", " SLOW ", "/browser/action_speeds/my_site-2", "slow"},
      {"chrome.profile", "MANAGED", "/chrome/profile", "managed"},
      {"chrome.profile", "auto", "/chrome/profile", "auto"},
      {"chrome.profile", "Remote", "/chrome/profile", "remote"},
      {"chrome.profile", "existing", "/chrome/profile", "existing"},
      {"chrome.profile_dir", "~/Profiles/A", "/chrome/profile_dir", "~/Profiles/A"},
      {"chrome.profile-dir", "/opt/p", "/chrome/profile_dir", "/opt/p"},
      {"runs.dir", "~", "/runs/dir", home.home().string()},
      {"runs_dir", "~/out", "/runs/dir", (home.home() / "out").string()},
      {"runs-dir", "/abs/runs", "/runs/dir", "/abs/runs"},
      {"output.dir", "rel/dir", "/runs/dir", (cwd / "rel/dir").string()},
      {"output_dir", "~user/x", "/runs/dir", (cwd / "~user/x").string()},
      {"output-dir", "/o", "/runs/dir", "/o"},
      {"cloud.base_url", " https://cloud.example.com/// ", "/cloud/base_url", "https://cloud.example.com"},
      {"cloud.base-url", "http://h", "/cloud/base_url", "http://h"},
      {"cloud.url", "http://127.0.0.1:8080/api/", "/cloud/base_url", "http://127.0.0.1:8080/api"},
      {"server.url", "https://x", "/cloud/base_url", "https://x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    config_set_value(c.key, c.value);
    EXPECT_EQ(stored(home).at(json::Json::json_pointer(c.pointer)), c.expected);
  }
  // Every value set above survives, side by side, and loads back typed.
  const NorvaConfig config = NorvaConfig::load();
  EXPECT_EQ(config.chrome_profile, ChromeProfile::kExisting);
  EXPECT_EQ(config.chrome_profile_dir, "/opt/p");
  EXPECT_EQ(config.runs_dir, "/o");
  EXPECT_EQ(config.cloud_base_url, "https://x");
  EXPECT_EQ(config.action_speeds.at("xhs"), BrowserActionSpeed::kNormal);
  EXPECT_EQ(config.action_speeds.at("my_site-2"), BrowserActionSpeed::kSlow);
}

TEST(ConfigSetValue, RefusesBadKeysAndValuesWithoutTouchingTheFile) {
  TempHome home;
  const stdfs::path file = home.home() / ".norva" / "config.json";
  const std::string original = "{\"keep\": {\"me\": 1}}";
  write_text(file, original);
  const std::string supported =
      "; supported keys: browser.action_speeds.<platform>, chrome.profile, chrome.profile_dir, runs.dir, cloud.base_url";
  struct Case {
    std::string key, value, error;
  };
  const std::vector<Case> cases = {
      {"chrome.profiles", "managed", "unknown config key chrome.profiles" + supported},
      {"browser.action_speeds", "slow", "unknown config key browser.action_speeds" + supported},
      {"Chrome.Profile", "managed", "unknown config key Chrome.Profile" + supported},
      {"browser.action_speeds.", "slow", "invalid platform id in config key browser.action_speeds."},
      {"browser.action_speeds.XHS", "slow", "invalid platform id in config key browser.action_speeds.XHS"},
      {"browser.action_speeds.a.b", "slow", "invalid platform id in config key browser.action_speeds.a.b"},
      {"chrome.profile", "  ", "config value cannot be empty; use `norva config unset chrome.profile` to clear it"},
      {" runs_dir ", "", "config value cannot be empty; use `norva config unset runs_dir` to clear it"},
      {"chrome.profile", "default", "invalid chrome profile default; expected existing, managed, auto, or remote"},
      {"browser.action_speeds.xhs", "fast", "invalid browser action speed fast; expected instant, normal, or slow"},
      {"cloud.base_url", "///", "cloud.base_url cannot be empty"},
      {"cloud.url", "ftp://host", "cloud.base_url must start with http:// or https:// and name a host"},
      {"cloud.url", "https://", "cloud.base_url must start with http:// or https:// and name a host"},
      {"cloud.url", "http:///", "cloud.base_url must start with http:// or https:// and name a host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    EXPECT_EQ(error_of([&] { config_set_value(c.key, c.value); }), c.error);
  }
  EXPECT_EQ(read_text(file), original);
  EXPECT_EQ(error_of([] { config_unset_value("nope"); }), "unknown config key nope" + supported);
  EXPECT_EQ(error_of([] { config_unset_value("browser.action_speeds.A"); }),
            "invalid platform id in config key browser.action_speeds.A");
  EXPECT_EQ(read_text(file), original);
}

TEST(ConfigUnsetValue, RemovesKeysThroughAliasesAndKeepsUnknownContent) {
  TempHome home;
  write_text(home.home() / ".norva" / "config.json",
             R"({"extra": [1, 2], "chrome": {"profile": "managed", "profile_dir": "/p", "zoom": 2},
                 "runs": {"dir": "/r"}})");
  config_set_value("browser.action_speeds.xhs", "slow");
  config_unset_value("chrome.profile-dir");
  config_unset_value("output-dir");
  config_unset_value("cloud.url");  // not present: no failure
  config_unset_value("browser.action_speeds.xhs");
  const json::Json doc = stored(home);
  EXPECT_EQ(doc, json::parse_strict(R"({"extra": [1, 2], "chrome": {"profile": "managed", "zoom": 2}})"));

  // Unsetting with no file at all is no failure either.
  TempHome empty_home;
  EXPECT_NO_THROW(config_unset_value("runs.dir"));
}

TEST(NorvaConfigLoad, MissingFileGivesDefaultsAndBadFilesGiveTheirErrors) {
  TempHome home;
  const NorvaConfig empty = NorvaConfig::load();
  EXPECT_FALSE(empty.chrome_profile || empty.chrome_profile_dir || empty.runs_dir || empty.cloud_base_url);
  EXPECT_TRUE(empty.action_speeds.empty());
  EXPECT_TRUE(empty.shell_readable.empty());
  write_text(home.home() / ".norva" / "config.json", R"({"shell": {"readable": ["~/Documents", "/srv/data"]}})");
  EXPECT_EQ(NorvaConfig::load().shell_readable, (std::vector<std::string>{"~/Documents", "/srv/data"}));

  const stdfs::path file = home.home() / ".norva" / "config.json";
  struct Case {
    std::string content, error_prefix;
  };
  const std::vector<Case> cases = {
      {"{not json", "failed to parse " + file.string() + ": invalid JSON"},
      {R"({"a": 1, "a": 2})", "failed to parse " + file.string() + ": invalid JSON"},
      {"[1, 2]", file.string() + " must contain a JSON object"},
      {R"({"chrome": "managed"})", "failed to parse ~/.norva/config.json: chrome"},
      {R"({"chrome": {"profile": "firefox"}})", "failed to parse ~/.norva/config.json: chrome.profile"},
      {R"({"chrome": {"profile_dir": 5}})", "failed to parse ~/.norva/config.json: chrome.profile_dir"},
      {R"({"runs": {"dir": true}})", "failed to parse ~/.norva/config.json: runs.dir"},
      {R"({"cloud": {"base_url": {}}})", "failed to parse ~/.norva/config.json: cloud.base_url"},
      {R"({"browser": {"action_speeds": ["slow"]}})", "failed to parse ~/.norva/config.json: browser.action_speeds"},
      {R"({"browser": {"action_speeds": {"xhs": "warp"}}})",
       "failed to parse ~/.norva/config.json: browser.action_speeds.xhs"},
      {R"({"shell": {"readable": "~/Documents"}})", "failed to parse ~/.norva/config.json: shell.readable"},
      {R"({"shell": {"readable": ["~/Documents", 3]}})", "failed to parse ~/.norva/config.json: shell.readable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_text(file, c.content);
    EXPECT_THAT(error_of([] { NorvaConfig::load(); }), ::testing::StartsWith(c.error_prefix));
  }

  // A setter refuses to rewrite a file whose root is not an object, and keeps it.
  write_text(file, "[1]");
  EXPECT_EQ(error_of([] { config_set_value("runs.dir", "/x"); }), "norva config root must be a JSON object");
  EXPECT_EQ(read_text(file), "[1]");

  // Nulls and unknown members are tolerated.
  write_text(file, R"({"chrome": {"profile": null}, "runs": null, "future": {"x": 1}})");
  EXPECT_FALSE(NorvaConfig::load().chrome_profile);
}

TEST(NorvaConfigLoad, NoHomeDirectoryIsAnError) {
  TempHome home;
  ScopedEnv no_home("HOME");
  // Without HOME the password database is asked; only when that also has no
  // entry is there no home. Either way the message names the file.
  const std::string error = error_of([] { NorvaConfig::load(); });
  if (!error.empty()) {
    EXPECT_EQ(error, "could not resolve $HOME for ~/.norva/config.json");
  }
}

TEST(ConfigSetValue, ReplacesTheFileWholeAndLeavesNoTemporaryFiles) {
  TempHome home;
  const stdfs::path dir = home.home() / ".norva";
  config_set_value("chrome.profile", "managed");

  // Concurrent writers: every change lands (the read-modify-write is locked),
  // and readers never see a half-written file.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([i] { config_set_value("browser.action_speeds.p" + std::to_string(i), "slow"); });
  }
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      try {
        NorvaConfig::load();
      } catch (const Error&) {
        ++bad_reads;
      }
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(NorvaConfig::load().action_speeds.size(), 8u);
  EXPECT_EQ(NorvaConfig::load().chrome_profile, ChromeProfile::kManaged);

  for (const auto& entry : stdfs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "config.json" || name == "config.json.lock") << name;
  }
}

TEST(ConfigSetValue, AWriterKilledMidWriteLeavesAWholeFile) {
  TempHome home;
  config_set_value("chrome.profile", "managed");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Large values make every rewrite take long enough to be interrupted.
    for (int i = 0;; ++i) {
      config_set_value("runs.dir", "/" + std::string(200000, static_cast<char>('a' + i % 26)));
      if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    }
  }
  ::close(ready[1]);
  // Kill right after the third complete rewrite: the child is then inside the fourth.
  int completed = 0;
  char byte;
  while (completed < 3 && ::read(ready[0], &byte, 1) == 1) ++completed;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ASSERT_EQ(completed, 3);

  const NorvaConfig config = NorvaConfig::load();
  EXPECT_EQ(config.chrome_profile, ChromeProfile::kManaged);
  ASSERT_TRUE(config.runs_dir.has_value());
  EXPECT_EQ(config.runs_dir->size(), 200001u);
  // The next writer goes ahead although the killed one held the lock.
  config_set_value("chrome.profile", "remote");
  EXPECT_EQ(NorvaConfig::load().chrome_profile, ChromeProfile::kRemote);
}

TEST(ConfigSetValue, AnUnwritableDirectoryFailsAndKeepsTheOldFile) {
  // A home so deep that the config file and its lock have paths the system
  // takes, but the temporary file beside them does not: the write fails
  // there, whoever runs the test.
  TempHome home;
  std::string deep = home.home().string();
  // + "/.norva/config.json.lock" (24) fits in 4095; + "/.norva/config.json.tmp-XXXXXX" (30) does not.
  constexpr std::size_t kLength = 4068;
  while (kLength - deep.size() > 250) deep += "/" + std::string(200, 'd');
  deep += "/" + std::string(kLength - deep.size() - 1, 'd');
  ASSERT_EQ(deep.size(), kLength);
  ScopedEnv home_env("HOME", deep);
  const stdfs::path dir = stdfs::path(deep) / ".norva";
  stdfs::create_directories(dir);
  const std::string before = "{\n  \"chrome\": {\n    \"profile\": \"managed\"\n  }\n}\n";
  { std::ofstream(dir / "config.json") << before; }
  const std::string error = error_of([] { config_set_value("chrome.profile", "remote"); });
  EXPECT_THAT(error, HasSubstr("config.json"));
  EXPECT_THAT(error, HasSubstr("File name too long"));
  EXPECT_EQ(read_text(dir / "config.json"), before);
}

TEST(Paths, HomeTildeAndManagedProfile) {
  TempHome home;
  EXPECT_EQ(norva_home(), home.norva_home());
  {
    ScopedEnv unset("NORVA_HOME");
    EXPECT_EQ(norva_home(), home.home() / ".norva");
    EXPECT_EQ(managed_profile_dir(), home.home() / ".norva" / "chrome-profile");
  }
  EXPECT_EQ(managed_profile_dir(), home.norva_home() / "chrome-profile");
  {
    ScopedEnv blank("NORVA_CHROME_PROFILE_DIR", "   ");
    EXPECT_EQ(managed_profile_dir(), home.norva_home() / "chrome-profile");
  }
  {
    ScopedEnv set("NORVA_CHROME_PROFILE_DIR", "/tmp/own-profile");
    EXPECT_EQ(managed_profile_dir(), stdfs::path("/tmp/own-profile"));
  }

  struct Case {
    std::string in;
    stdfs::path out;
  };
  const std::vector<Case> cases = {
      {"~", home.home()},
      {"~/a/b", home.home() / "a/b"},
      {"~a", "~a"},
      {"/x/~/y", "/x/~/y"},
      {"rel", "rel"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expand_tilde(c.in), c.out);
  }
}

TEST(SanitizeName, KeepsLettersDigitsAndDashOfAnyScript) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Find posts: café & tea!", "Find_posts__café___tea_"},
      {"小红书-笔记 2024", "小红书-笔记_2024"},
      {"a_b.c/d\\e", "a_b_c_d_e"},
      {"  ", "__"},
      {"", ""},
      {"٣½Ⅻ", "٣½Ⅻ"},   // digits and numbers of other scripts
      {"😀x", "_x"},      // one character in, one out
      {"\xff" "a", "_a"},  // a stray byte counts as one character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_name(c.in), c.out);
  }
}

TEST(FailedToCreateContext, NamesThePathOverTheCause) {
  const Error from_code = failed_to_create_context("/a/b", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(from_code.chain().front(), "failed to create /a/b");
  EXPECT_THAT(from_code.what(), HasSubstr("failed to create /a/b: "));
  const Error from_error = failed_to_create_context("/a", Error("disk full"));
  EXPECT_STREQ(from_error.what(), "failed to create /a: disk full");
}

}  // namespace
}  // namespace norva
