#include "runtime/browser_launcher.h"

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::runtime {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

void write_file(const stdfs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in browser: a script that records its arguments and then acts as
// the test tells it.
stdfs::path fake_browser(const stdfs::path& dir, const std::string& body) {
  const stdfs::path script = dir / "fake-chrome";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "args").string() + "\"\n" + body + "\n");
  stdfs::permissions(script, stdfs::perms::owner_all);
  return script;
}

TEST(ActivePort, ReadsPortAndPathAndRefusesMalformedFiles) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> ws_url;
  };
  const std::vector<Case> cases = {
      {"9222\n/devtools/browser/abc\n", "ws://127.0.0.1:9222/devtools/browser/abc"},
      {" +35000 \r\n /devtools/browser/x \r\n", "ws://127.0.0.1:35000/devtools/browser/x"},
      {"9222\n", std::nullopt},
      {"9222\n\n", std::nullopt},
      {"70000\n/p\n", std::nullopt},
      {"-1\n/p\n", std::nullopt},
      {"port\n/p\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(dir.path() / "DevToolsActivePort", c.content);
    const auto port = read_active_port(dir.path());
    ASSERT_EQ(port.has_value(), c.ws_url.has_value());
    if (port) {
      EXPECT_EQ(port->ws_url(), *c.ws_url);
    }
  }
  EXPECT_FALSE(read_active_port(dir.path() / "missing").has_value());
}

TEST(BrowserExecutable, AConfiguredBrowserIsTheOnlyOneTried) {
  testing::TempDir dir;
  const stdfs::path script = fake_browser(dir.path(), "exit 0");
  {
    testing::ScopedEnv configured("NORVA_CHROME_EXECUTABLE", " " + script.string() + " ");
    EXPECT_EQ(find_browser_executable(), script);
    EXPECT_EQ(browser_executable_candidates().front(), script);
  }
  testing::ScopedEnv missing("NORVA_CHROME_EXECUTABLE", (dir.path() / "nope").string());
  try {
    find_browser_executable();
    ADD_FAILURE() << "found a browser";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("chrome not found"));
  }
}

TEST(LaunchBrowser, ReportsABrowserThatExitsOrNeverAnnouncesItsPort) {
  testing::TempDir dir;
  const stdfs::path profile = dir.path() / "profile";
  // Exits at once without a port.
  LaunchOptions options{fake_browser(dir.path(), "exit 3"), profile, {"--extra"},
                        Deadline::in(std::chrono::seconds(30))};
  try {
    launch_browser(options, kNoStop);
    ADD_FAILURE() << "launched";
  } catch (const Error& e) {
    // It names the program that exited.
    EXPECT_THAT(e.what(), HasSubstr("isolated profile browser launch failed: the browser " +
                                    options.executable.string() + " exited before it opened its debugging port"));
  }
  const std::string args = read_file(dir.path() / "args");
  EXPECT_THAT(args, HasSubstr("--remote-debugging-port=0\n"));
  EXPECT_THAT(args, HasSubstr("--user-data-dir=" + profile.string() + "\n"));
  EXPECT_THAT(args, HasSubstr("--extra\nabout:blank\n"));

  // Announces its port: the launch returns it. A stale file from before is not taken.
  write_file(profile / "DevToolsActivePort", "1\n/stale\n");
  options.executable = fake_browser(
      dir.path(), "printf '4567\\n/devtools/browser/fresh\\n' > \"" + (profile / "DevToolsActivePort").string() +
                      "\"\nsleep 30");
  const LaunchedBrowser launched = launch_browser(options, kNoStop);
  EXPECT_EQ(launched.endpoint.ws_url(), "ws://127.0.0.1:4567/devtools/browser/fresh");
  ::kill(-::getpgid(launched.pid), SIGKILL);

  // Never announces: the deadline ends the wait.
  options.executable = fake_browser(dir.path(), "sleep 30");
  options.deadline = Deadline::in(std::chrono::milliseconds(300));
  EXPECT_THROW(launch_browser(options, kNoStop), Error);
}

// A browser killed without its clean-up leaves the profile's lock behind:
// judged as Chromium judges its own (this host, a process that is gone), it
// is cleared before the launch; a lock someone still holds is reported as
// such. The stand-in hands over to the lock's owner (exits) while the lock is
// there, as Chromium does.
TEST(LaunchBrowser, ClearsAStaleProfileLockAndNamesALiveOne) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    const char* name;
    std::string lock;
    std::string error;  // empty: the launch succeeds
  };
  const Case cases[] = {
      {"a killed browser's lock", fmt::format("{}-{}", host, gone), ""},
      {"a live owner on this host", fmt::format("{}-{}", host, ::getpid()), "is already in use by another browser"},
      {"an owner on another computer", "far-away-host-4242",
       "is locked by a browser on another computer (far-away-host); close it there and retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const stdfs::path profile = dir.path() / "profile";
    stdfs::create_directories(profile);
    stdfs::create_symlink(c.lock, profile / "SingletonLock");
    const std::string lock = (profile / "SingletonLock").string();
    const LaunchOptions options{
        fake_browser(dir.path(), "[ -L \"" + lock + "\" ] && exit 0\nprintf '4567\\n/devtools/browser/b\\n' > \"" +
                                     (profile / "DevToolsActivePort").string() + "\"\nsleep 30"),
        profile, {}, Deadline::in(std::chrono::seconds(30))};
    try {
      const LaunchedBrowser launched = launch_browser(options, kNoStop);
      ::kill(-::getpgid(launched.pid), SIGKILL);
      EXPECT_EQ(c.error, "") << "launched";
      EXPECT_FALSE(stdfs::is_symlink(profile / "SingletonLock"));
    } catch (const Error& e) {
      EXPECT_NE(c.error, "") << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      EXPECT_EQ(stdfs::read_symlink(profile / "SingletonLock").string(), c.lock);
    }
  }
}

TEST(OpenRemoteDebuggingPage, StartsTheBrowserOnTheInspectPage) {
  testing::TempDir dir;
  testing::ScopedEnv configured("NORVA_CHROME_EXECUTABLE", fake_browser(dir.path(), "exit 0").string());
  open_remote_debugging_page();
  // The browser runs detached: wait (bounded) for its record.
  for (int i = 0; i < 200 && read_file(dir.path() / "args").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_file(dir.path() / "args"), "chrome://inspect/#remote-debugging\n");
}

}  // namespace
}  // namespace norva::runtime
