#include "agent/sandbox/credential_stores.h"

#include <unistd.h>

#include <fstream>
#include <span>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tools/file_tools.h"
#include "agent/sandbox/protected_files.h"
#include "agent/tools/shell_tool.h"
#include "platform/process.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/stop.h"

// The user's credential stores, by name and by shape, through both tools
// that read files: read_file refuses them, shell commands see them empty.
namespace norva::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace stdfs = std::filesystem;

struct StoreFile {
  const char* path;  // relative to the home
  const char* canary;
};

// Stores of known tools, by name.
constexpr StoreFile kNamedStores[] = {
    {".config/git/credentials", "canary-git-c101"},
    {"xdg-config/git/credentials", "canary-xdg-git-c102"},
    {".pgpass", "canary-pgpass-c103"},
    {".my.cnf", "canary-mycnf-c104"},
    {".m2/settings.xml", "canary-maven-c105"},
    {".gradle/gradle.properties", "canary-gradle-c106"},
    {".config/github-copilot/hosts.json", "canary-copilot-c107"},
    {".claude/.credentials.json", "canary-claude-c108"},
    {".gemini/oauth_creds.json", "canary-gemini-c109"},
    {".local/share/fish/fish_history", "canary-fish-c110"},
    {".psql_history", "canary-psql-c111"},
    {".s3cfg", "canary-s3cfg-c112"},
    {".config/filezilla/sitemanager.xml", "canary-filezilla-c113"},
    {".config/Slack/storage/root-state.json", "canary-slack-c114"},
    {".config/discord/settings.json", "canary-discord-c115"},
    {".config/Signal/config.json", "canary-signal-c116"},
    {".local/share/TelegramDesktop/tdata/key_datas", "canary-telegram-c117"},
    {".config/LarkShell/User Data/Default/Preferences", "canary-lark-c118"},
    {".config/hub", "canary-hub-c119"},
    {".wakatime.cfg", "canary-wakatime-c120"},
};

// Stores no list names: found by their shape.
constexpr StoreFile kShapedStores[] = {
    // An Electron app's profile inside its folder.
    {".config/SomeChat/Partitions/main/Local Storage/leveldb/000005.ldb", "canary-electron-c201"},
    {".config/SomeChat/Partitions/main/Preferences", "canary-electron-prefs-c202"},
    // A browser's user-data folder outside any dot-folder: the Local State
    // beside the profile goes with it.
    {"apps/PortableBrowser/Default/Network/Cookies", "canary-portable-c203"},
    {"apps/PortableBrowser/Local State", "canary-portable-state-c204"},
    {".config/someapp/credentials.json", "canary-credentials-c205"},
    {".cache/huggingface/token", "canary-token-c206"},
    {"xdg-config/tool/auth_token", "canary-xdg-token-c207"},
    {".local/share/deploy/id_ed25519", "canary-key-c208"},
    {".config/vpn/client.key", "canary-key-c209"},
    {".config/certs/server.pem", "canary-pem-c210"},
    // Names no other file takes, anywhere in the home.
    {".env", "canary-home-env-c211"},
    {"projects/app/.env", "canary-project-env-c212"},
    {"projects/app/deploy/production.env", "canary-production-env-c213"},
    {"projects/app/config/secrets.json", "canary-secrets-c214"},
    {"projects/php/auth.json", "canary-auth-c215"},
    {"Documents/passwords.txt", "canary-passwords-c216"},
    {".config/svc/apikey", "canary-apikey-c217"},
    {"Documents/vault.kdbx", "canary-keepass-c218"},
    // Behind a folder link of the home (~/.config/toolx, as dotfile
    // managers make it): where it leads is searched as ~/.config is.
    {"dotfiles/toolx/token.json", "canary-linked-c219"},
    // A Flatpak app's profile.
    {".var/app/org.example.Chat/config/Chat/Cookies", "canary-flatpak-c220"},
};

// What stays readable.
constexpr StoreFile kReadable[] = {
    {".cache/models/tokenizer.json", "canary-readable-tokenizer"},
    {".cache/models/tokenizer_config.json", "canary-readable-tokenizer-config"},
    {".local/share/deploy/id_ed25519.pub", "canary-readable-public-key"},
    {".config/someapp/settings.json", "canary-readable-settings"},
    {"projects/notes/token-list.txt", "canary-readable-project"},
    {".local/lib/python3/site-packages/auth/credentials.json", "canary-readable-package"},
    {".config/tool/lib/token.py", "canary-readable-code"},
    {"projects/app/src/password_reset.js", "canary-readable-password-code"},
    {"dotfiles/toolx/settings.json", "canary-readable-linked-settings"},
};

using Stores = std::span<const StoreFile>;

// A home outside /tmp (shell commands get a private /tmp) holding every
// store, with XDG_CONFIG_HOME moved to a folder in it that is no dot-folder.
class CredentialStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(run_dir_);
    for (const Stores table : {Stores(kNamedStores), Stores(kShapedStores), Stores(kReadable)}) {
      for (const StoreFile& store : table) write(store.path, store.canary);
    }
    stdfs::create_directory_symlink(home() / "dotfiles" / "toolx", home() / ".config" / "toolx");
  }
  void TearDown() override { set_credential_search_bounds_for_testing(std::nullopt); }
  const stdfs::path& home() const { return home_.home(); }
  void write(const stdfs::path& relative, const std::string& text) {
    stdfs::create_directories((home() / relative).parent_path());
    std::ofstream(home() / relative) << text << "\n";
  }
  std::string read(const stdfs::path& relative) {
    const ToolResult result = ReadFileTool().call({{"path", (home() / relative).string()}}, context_);
    return std::get<TextBlock>(result.content.at(0)).text;
  }

  norva::testing::TempHome home_{norva::testing::temp_base_outside_tmp()};
  norva::testing::ScopedEnv xdg_config_{"XDG_CONFIG_HOME", (home_.home() / "xdg-config").string()};
  norva::testing::ScopedEnv no_xdg_data_{"XDG_DATA_HOME"};
  norva::testing::ScopedEnv no_runs_dir_{"NORVA_RUNS_DIR"};
  stdfs::path run_dir_ = home_.home() / "run";
  ToolContext context_{"s", run_dir_};
};

TEST_F(CredentialStoresTest, ReadFileRefusesEveryStoreByNameAndByShape) {
  for (const Stores table : {Stores(kNamedStores), Stores(kShapedStores)}) {
    for (const StoreFile& store : table) {
      SCOPED_TRACE(store.path);
      const std::string shown = (home() / store.path).string();
      EXPECT_THAT([&] { read(store.path); }, ThrowsMessage<Error>(StrEq(credentials_refusal(shown))));
    }
  }
  for (const StoreFile& store : kReadable) {
    SCOPED_TRACE(store.path);
    EXPECT_EQ(read(store.path), std::string(store.canary) + "\n");
  }

  // Stores made later are found by the next call: an app's first start,
  // a token written into a folder there already, a profile that grows in
  // a folder moved in.
  write(".newchat/Cookies", "canary-later");
  EXPECT_THAT([&] { read(".newchat/Cookies"); }, ThrowsMessage<Error>(HasSubstr("holds keys or credentials")));
  write(".config/someapp/later/token.json", "canary-later-token");
  EXPECT_THAT([&] { read(".config/someapp/later/token.json"); },
              ThrowsMessage<Error>(HasSubstr("holds keys or credentials")));
  write("staged/Electron/Partitions/p/Preferences", "canary-moved");
  stdfs::rename(home() / "staged" / "Electron", home() / ".config" / "Electron");
  write(".config/Electron/Partitions/p/Login Data", "canary-moved-login");
  EXPECT_THAT([&] { read(".config/Electron/Partitions/p/Preferences"); },
              ThrowsMessage<Error>(HasSubstr("holds keys or credentials")));

  // The search goes so deep and no deeper: with two levels, the Electron
  // profile four levels down is not found.
  set_credential_search_bounds_for_testing(CredentialSearchBounds{.depth = 2});
  EXPECT_EQ(read(".config/SomeChat/Partitions/main/Preferences"), "canary-electron-prefs-c202\n");
  EXPECT_THAT([&] { read(".newchat/Cookies"); }, ThrowsMessage<Error>(HasSubstr("holds keys or credentials")));
}

TEST_F(CredentialStoresTest, ShellCommandsSeeEveryStoreEmpty) {
  std::string command = "cat";
  for (const Stores table : {Stores(kNamedStores), Stores(kShapedStores), Stores(kReadable)}) {
    for (const StoreFile& store : table) command += " '" + (home() / store.path).string() + "'";
  }
  command += " 2>/dev/null; grep -r canary ~ 2>/dev/null";
  const ToolResult result = ShellTool().call({{"command", command}}, context_);
  const std::string text = std::get<TextBlock>(result.content.at(0)).text;
  for (const Stores table : {Stores(kNamedStores), Stores(kShapedStores)}) {
    for (const StoreFile& store : table) EXPECT_THAT(text, Not(HasSubstr(store.canary))) << store.path;
  }
  for (const StoreFile& store : kReadable) EXPECT_THAT(text, HasSubstr(store.canary)) << store.path;
}

// A home of many files still hides every profile and key: caches and the
// trash are not looked into, no folder spends more than its own bound, and
// the known roots are walked before the home's ordinary folders, whatever
// these hold. The bounds are lowered (50 entries a folder, 200 in the
// ordinary folders), the home filled to the same scale as one of 100,000
// files.
TEST_F(CredentialStoresTest, AHomeOfManyFilesStillHidesEveryStore) {
  set_credential_search_bounds_for_testing(CredentialSearchBounds{.folder_entries = 50, .other_entries = 200});
  for (int i = 0; i < 300; ++i) {
    write(fmt::format(".cache/thumbnails/normal/{}.png", i), "png");
    write(fmt::format(".local/share/Trash/files/{}.txt", i), "trash");
    write(fmt::format("Pictures/{}.jpg", i), "jpg");
  }
  for (int i = 0; i < 80; ++i) write(fmt::format(".local/share/big-app/{}.dat", i), "data");
  const StoreFile stores[] = {
      {".var/app/com.example.Cookies/config/app/Default/Cookies", "canary-many-flatpak"},
      {".local/share/agent/id_rsa", "canary-many-key"},
      {".config/Element/Local Storage/leveldb/000003.log", "canary-many-element"},
  };
  for (const StoreFile& store : stores) write(store.path, store.canary);
  for (const StoreFile& store : stores) {
    SCOPED_TRACE(store.path);
    EXPECT_THAT([&] { read(store.path); }, ThrowsMessage<Error>(HasSubstr("holds keys or credentials")));
  }
  const ToolResult result =
      ShellTool().call({{"command", "grep -r canary-many ~/.var ~/.local ~/.config 2>/dev/null; echo done"}}, context_);
  EXPECT_EQ(std::get<TextBlock>(result.content.at(0)).text, "done\n");
}

// However many stores the home holds, a call makes few mounts for them:
// stores that share an app's folder are masked as one, and past the bound
// the folders holding them are. Every store stays hidden, and what lies
// outside those folders stays in sight.
TEST_F(CredentialStoresTest, ManyStoresAreMaskedWithFewMounts) {
  const auto mounts = [&] {
    const ToolResult result = ShellTool().call({{"command", "wc -l < /proc/self/mountinfo"}}, context_);
    return std::stoi(std::get<TextBlock>(result.content.at(0)).text);
  };
  const int before = mounts();
  for (int i = 0; i < 250; ++i) {
    write(fmt::format(".config/app-{}/token.json", i), fmt::format("canary-app-{}", i));
    write(fmt::format(".config/app-{}/settings.json", i), "settings");
  }
  write(".config/pair/a.pem", "canary-pair-a");
  write(".config/pair/b.pem", "canary-pair-b");
  const int after = mounts();
  EXPECT_LE(after - before, 48) << before << " mounts before, " << after << " after";
  const ToolResult result = ShellTool().call(
      {{"command", "grep -rh canary- ~/.config ~/projects 2>/dev/null | grep -c 'canary-app\\|canary-pair'; "
                   "cat ~/projects/notes/token-list.txt"}},
      context_);
  EXPECT_EQ(std::get<TextBlock>(result.content.at(0)).text, "0\ncanary-readable-project\n");
}

// Of another process, read_file reads nothing in /proc; of norva itself
// what shows no secret stays readable.
TEST(ReadFileProcessTest, RefusesEveryEntryOfAnotherProcess) {
  const norva::testing::TempHome home;
  const ToolContext context{"s", home.home()};
  platform::ChildProcess child({.argv = {"sleep", "300"}});
  const std::string other = "/proc/" + std::to_string(child.pid()) + "/";
  for (const std::string& entry : std::initializer_list<std::string>{"status", "stat", "io", "limits", "mountinfo", "syscall", "stack", "sched", "wchan",
                                  "statm", "task/" + std::to_string(child.pid()) + "/status"}) {
    const std::string path = other + entry;
    SCOPED_TRACE(path);
    // (A normal user's kernel refuses `stack` before norva looks.)
    EXPECT_THAT([&] { ReadFileTool().call({{"path", path}}, context); },
                ThrowsMessage<Error>(::testing::AnyOf(StrEq(other_process_refusal(path)), HasSubstr("ermission"))));
  }
  for (const char* own : {"/proc/self/status", "/proc/self/stat", "/proc/thread-self/status",
                          "/proc/self/limits"}) {
    SCOPED_TRACE(own);
    const ToolResult result = ReadFileTool().call({{"path", own}}, context);
    EXPECT_FALSE(std::get<TextBlock>(result.content.at(0)).text.empty());
  }
}

}  // namespace
}  // namespace norva::agent
