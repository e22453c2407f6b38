#include "platform/home.h"

#include <pwd.h>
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

TEST(OpenTest, RefusesUrlsThatAreNotWebOrMail) {
  for (const char* text : {"javascript:alert(1)", "file:///etc/passwd", "not a url", "-x"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { open_url(text); }, ThrowsMessage<Error>(HasSubstr("cannot open ")));
  }
}

}  // namespace
}  // namespace norva::platform
