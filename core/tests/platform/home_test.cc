#include "platform/home.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"

namespace norva::platform {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

TEST(HomeDirTest, HomeVariableThenPasswordDatabase) {
  {
    testing::ScopedEnv home("HOME", "/tmp/somewhere");
    EXPECT_EQ(home_dir(), stdfs::path("/tmp/somewhere"));
  }
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  for (const char* unset_or_empty : {"empty", "unset"}) {
    SCOPED_TRACE(unset_or_empty);
    auto home = std::string(unset_or_empty) == "empty" ? testing::ScopedEnv("HOME", "") : testing::ScopedEnv("HOME");
    EXPECT_EQ(home_dir(), stdfs::path(entry->pw_dir));
  }
}

TEST(KnownFoldersTest, XdgVariablesWinOnlyWhenAbsolute) {
  testing::TempHome home;
  testing::ScopedEnv relative_config("XDG_CONFIG_HOME", "relative/config");
  testing::ScopedEnv cache("XDG_CACHE_HOME", "/var/tmp/cache");
  testing::ScopedEnv data("XDG_DATA_HOME");
  EXPECT_EQ(config_dir(), home.home() / ".config");
  EXPECT_EQ(cache_dir(), stdfs::path("/var/tmp/cache"));
  EXPECT_EQ(data_dir(), home.home() / ".local/share");
}

TEST(KnownFoldersTest, UserDirsFileThenDefaults) {
  testing::TempHome home;
  testing::ScopedEnv config("XDG_CONFIG_HOME");
  testing::ScopedEnv download_env("XDG_DOWNLOAD_DIR");
  testing::ScopedEnv desktop_env("XDG_DESKTOP_DIR");
  EXPECT_EQ(downloads_dir(), home.home() / "Downloads");
  EXPECT_EQ(desktop_dir(), home.home() / "Desktop");

  fs::write_file_atomic(home.home() / ".config" / "user-dirs.dirs",
                        "# written by xdg-user-dirs-update\n"
                        "XDG_DESKTOP_DIR=\"/srv/desk\"\n"
                        "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n"
                        "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  EXPECT_EQ(downloads_dir(), home.home() / "Téléchargements");
  EXPECT_EQ(desktop_dir(), stdfs::path("/srv/desk"));

  testing::ScopedEnv download_override("XDG_DOWNLOAD_DIR", "/data/dl");
  EXPECT_EQ(downloads_dir(), stdfs::path("/data/dl"));
}

// A stand-in xdg-open on PATH reports the argument it got through a FIFO.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    fs::write_file_atomic(dir_.path() / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$NORVA_OPEN_TEST_FIFO\"\n",
                          stdfs::perms::owner_all);
  }

  // What the opener received, or "" when nothing came within 10 s.
  std::string received() {
    int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[512];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 && !out.empty()) break;
    }
    ::close(fd);
    return out;
  }

  testing::TempDir dir_;
  stdfs::path fifo_ = dir_.path() / "opened";
  testing::ScopedEnv path_{"PATH", dir_.path().string() + ":/usr/bin:/bin"};
  testing::ScopedEnv fifo_env_{"NORVA_OPEN_TEST_FIFO", fifo_.string()};
};

TEST_F(OpenTest, PathsGoOutAbsoluteSoTheyCantReadAsOptions) {
  const stdfs::path cwd = stdfs::current_path();
  open_path("-x report.md");
  EXPECT_EQ(received(), (cwd / "-x report.md").string());
  open_url("HTTPS://Example.com/a b");
  EXPECT_EQ(received(), "https://example.com/a%20b");
}

TEST_F(OpenTest, RefusesUrlsThatAreNotWebOrMail) {
  for (const char* text : {"javascript:alert(1)", "file:///etc/passwd", "not a url", "-x"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { open_url(text); }, ThrowsMessage<Error>(HasSubstr("cannot open ")));
  }
}

}  // namespace
}  // namespace norva::platform
