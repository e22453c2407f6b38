// A stand-in for the Feishu command-line client `lark-cli`, answering the
// command lines the Feishu connector runs, for tests.
//
// Its state is a folder: FAKE_LARK_CLI_HOME, else $HOME/.fake-lark-cli.
//   store.json   the configuration; absent: "not configured". An object:
//                  "active": name or null,
//                  "profiles": [{"name", "app_id", "app_secret", "brand",
//                               "user" (null until signed in), "token_status"
//                               ("valid", "needs_refresh" or "none"),
//                               "scopes": [...], "identity": {user-info data}}],
//                  "login": {"stream": "stdout"|"stderr", "link": "...",
//                            "user": "..."} (how "auth login" behaves),
//                  "chats": [...] (the chat list: {"chat_id", "name",
//                  "description"}), "messages": [...] and "documents": [...]
//                  (what was sent and created), "docs_url": the address
//                  documents get (a prefix of their id).
//                The title of "docs +create" and the text of "im
//                +messages-send" are accepted only as one "--title=<text>" /
//                "--markdown=<text>" argument.
//   script.json  scripted answers, an array of rules tried in order:
//                  "match"   words that must appear in the arguments, in order
//                  "times"   how many runs the rule answers (then it is used up)
//                  "close_stdin" true: close the input at once, unread
//                  "delay_ms" wait first
//                  "wait_file" then wait (up to 60 s) until this file of the
//                            state folder exists
//                  "stdout", "stderr"  texts written as they are
//                  "exit"    the exit code (default 0)
//                  "pass"    true: after the delay and texts, go on as usual
//   log.jsonl    one line per run: {"argv": [...], "cwd": "...", "cwd_mode":
//                <permission bits of the working folder>, "stdin": ...}
//                where "stdin" is "read" when the run read its input (never
//                what it read) and "unread" otherwise.
//   login-<profile>  written by a test to end a waiting "auth login":
//                "approve" signs the user in, anything else fails it.
//
// Every change of the folder's files happens under an flock of "lock".
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

fs::path home_dir() {
  if (const char* dir = std::getenv("FAKE_LARK_CLI_HOME"); dir != nullptr && *dir != '\0') return dir;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/tmp") / ".fake-lark-cli";
}

class FolderLock {
 public:
  FolderLock() {
    fs::create_directories(home_dir());
    fd_ = ::open((home_dir() / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

std::optional<json> read_json_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

void write_json_file(const fs::path& path, const json& value) {
  const fs::path temp = path.string() + ".tmp";
  std::ofstream(temp) << value.dump(2);
  fs::rename(temp, path);
}

void log_run(const std::vector<std::string>& args, bool read_stdin) {
  FolderLock lock;
  const auto cwd_mode = static_cast<int>(fs::status(fs::current_path()).permissions() & fs::perms::mask);
  json entry = {{"argv", args},
                {"cwd", fs::current_path().string()},
                {"cwd_mode", cwd_mode},
                {"stdin", read_stdin ? "read" : "unread"}};
  std::ofstream(home_dir() / "log.jsonl", std::ios::app) << entry.dump() << "\n";
}

bool subsequence(const std::vector<std::string>& args, const json& words) {
  std::size_t at = 0;
  for (const auto& word : words) {
    while (at < args.size() && args[at] != word.get<std::string>()) ++at;
    if (at == args.size()) return false;
    ++at;
  }
  return true;
}

// The scripted rule for this run, used up by one.
std::optional<json> take_rule(const std::vector<std::string>& args) {
  FolderLock lock;
  const fs::path path = home_dir() / "script.json";
  auto script = read_json_file(path);
  if (!script || !script->is_array()) return std::nullopt;
  for (auto& rule : *script) {
    if (!subsequence(args, rule.value("match", json::array()))) continue;
    if (rule.contains("times")) {
      const int times = rule["times"].get<int>();
      if (times <= 0) continue;
      rule["times"] = times - 1;
      write_json_file(path, *script);
    }
    return rule;
  }
  return std::nullopt;
}

int fail(const std::string& message, const std::string& type = "validation") {
  std::cout << json{{"ok", false}, {"error", {{"type", type}, {"message", message}}}}.dump() << "\n";
  return 1;
}

std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    if (args[i].rfind(name + "=", 0) == 0) return args[i].substr(name.size() + 1);
  }
  return {};
}

// The value of a "--name=value" argument; a "--name" followed by a separate
// value doesn't count.
std::optional<std::string> joined_option(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args) {
    if (a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool has(const std::vector<std::string>& args, const std::string& word) {
  for (const auto& a : args) {
    if (a == word) return true;
  }
  return false;
}

std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

struct Store {
  fs::path path = home_dir() / "store.json";
  std::optional<json> value = read_json_file(path);

  bool configured() const { return value && value->is_object(); }
  json* profile(const std::string& name) {
    if (!configured()) return nullptr;
    for (auto& p : (*value)["profiles"]) {
      if (p.value("name", "") == name) return &p;
    }
    return nullptr;
  }
  void save() { write_json_file(path, *value); }
};

int profile_not_found(const std::string& name) {
  std::cerr << "Error: profile \"" << name << "\" not found\n";
  return 1;
}

int not_configured() {
  std::cerr << "Error: not configured; run `lark-cli config init` first\n";
  return 1;
}

// auth login: prints the device link, then waits for the test's verdict.
int auth_login(const std::string& name, const std::vector<std::string>& args) {
  json login;
  {
    FolderLock lock;
    Store store;
    if (!store.configured()) return not_configured();
    if (store.profile(name) == nullptr) return profile_not_found(name);
    login = store.value->value("login", json::object());
  }
  const std::string link =
      login.value("link", "https://accounts.feishu.cn/oauth/v1/device/verify?flow_id=fake&user_code=ABCD-EFGH");
  const std::string printed = json{{"user_code", "ABCD-EFGH"}, {"verification_uri_complete", link}}.dump(2);
  (login.value("stream", "stdout") == "stderr" ? std::cerr : std::cout) << printed << std::endl;
  const fs::path verdict_file = home_dir() / ("login-" + name);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(verdict_file)) {
    if (std::chrono::steady_clock::now() > give_up) return fail("device code expired", "auth");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string verdict;
  std::getline(std::ifstream(verdict_file), verdict);
  fs::remove(verdict_file);
  if (verdict != "approve") return fail("authorization denied by the user", "auth");
  FolderLock lock;
  Store store;
  json* profile = store.profile(name);
  if (profile == nullptr) return profile_not_found(name);
  (*profile)["user"] = login.value("user", "测试用户");
  (*profile)["token_status"] = "valid";
  (*profile)["scopes"] = split_blanks(option(args, "--scope"));
  store.save();
  std::cout << json{{"ok", true}, {"identity", "user"}}.dump() << "\n";
  return 0;
}

// The chat list, a message to a chat and a new document, as the signed-in
// user of the profile.
int im_or_docs(const std::string& profile_name, const std::vector<std::string>& args) {
  FolderLock lock;
  Store store;
  if (!store.configured()) return not_configured();
  json* profile = store.profile(profile_name);
  if (profile == nullptr) return profile_not_found(profile_name);
  if (profile->value("token_status", "none") == "none" || !profile->value("user", json()).is_string()) {
    return fail("user access token missing; run auth login", "auth");
  }
  const json granted = profile->value("scopes", json::array());
  auto granted_scope = [&](const std::string& scope) {
    return std::find(granted.begin(), granted.end(), scope) != granted.end();
  };
  json& state = *store.value;
  if (args[1] == "+chat-list") {
    const json chats = state.value("chats", json::array());
    const std::string page_text = option(args, "--page-size");
    const std::size_t page = page_text.empty() ? 20 : std::stoul(page_text);
    json listed = json::array();
    for (std::size_t i = 0; i < chats.size() && i < page; ++i) listed.push_back(chats[i]);
    std::cout << json{{"ok", true}, {"data", {{"chats", listed}, {"has_more", chats.size() > page}}}}.dump() << "\n";
    return 0;
  }
  if (args[1] == "+messages-send") {
    if (!granted_scope("im:message.send_as_user") || !granted_scope("im:message")) {
      return fail("missing required scope(s): im:message.send_as_user", "permission");
    }
    const auto markdown = joined_option(args, "--markdown");
    if (!markdown) return fail("the message must be one --markdown=<text> argument");
    const std::string chat_id = option(args, "--chat-id");
    bool known = false;
    for (const auto& chat : state.value("chats", json::array())) known = known || chat.value("chat_id", "") == chat_id;
    if (!known) return fail("chat " + chat_id + " not found", "not_found");
    if (!state.contains("messages")) state["messages"] = json::array();
    const std::string message_id = "om_" + std::to_string(state["messages"].size() + 1);
    state["messages"].push_back(
        {{"message_id", message_id}, {"chat_id", chat_id}, {"markdown", *markdown}, {"profile", profile_name}});
    store.save();
    std::cout << json{{"ok", true}, {"data", {{"message_id", message_id}, {"chat_id", chat_id}}}}.dump() << "\n";
    return 0;
  }
  const auto title = joined_option(args, "--title");
  if (!title) return fail("the title must be one --title=<text> argument");
  const std::string content = option(args, "--content");
  if (content.rfind("@", 0) != 0) return fail("--content must name a file as @<path>");
  std::ifstream file(fs::current_path() / content.substr(1), std::ios::binary);
  if (!file) return fail("cannot read " + content.substr(1));
  std::stringstream markdown;
  markdown << file.rdbuf();
  if (!state.contains("documents")) state["documents"] = json::array();
  const std::string document_id = "doxcn" + std::to_string(state["documents"].size() + 1);
  const std::string url = state.value("docs_url", "https://norva-test.feishu.cn/docx/") + document_id;
  state["documents"].push_back({{"document_id", document_id}, {"url", url}, {"title", *title},
                                {"markdown", markdown.str()}, {"profile", profile_name}});
  store.save();
  std::cout << json{{"ok", true}, {"data", {{"document", {{"document_id", document_id}, {"url", url}}}}}}.dump() << "\n";
  return 0;
}

int run(std::vector<std::string> args) {
  std::string profile_name;
  if (args.size() >= 2 && args[0] == "--profile") {
    profile_name = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  auto is = [&](std::initializer_list<const char*> words) {
    std::size_t i = 0;
    for (const char* w : words) {
      if (i >= args.size() || args[i] != w) return false;
      ++i;
    }
    return true;
  };

  if (is({"profile", "list"})) {
    FolderLock lock;
    Store store;
    if (!store.configured()) return not_configured();
    json list = json::array();
    for (const auto& p : (*store.value)["profiles"]) {
      list.push_back({{"name", p["name"]},
                      {"user", p.value("user", json())},
                      {"tokenStatus", p.value("token_status", "none")},
                      {"active", store.value->value("active", json()) == p["name"]}});
    }
    std::cout << list.dump(2) << "\n";
    return 0;
  }
  if (is({"profile", "use"}) && args.size() == 3) {
    FolderLock lock;
    Store store;
    if (!store.configured()) return not_configured();
    if (store.profile(args[2]) == nullptr) return profile_not_found(args[2]);
    (*store.value)["active"] = args[2];
    store.save();
    std::cout << json{{"ok", true}, {"active", args[2]}}.dump() << "\n";
    return 0;
  }
  if (is({"profile", "add"})) {
    const std::string name = option(args, "--name");
    const std::string app_id = option(args, "--app-id");
    std::string secret;
    if (has(args, "--app-secret-stdin")) std::getline(std::cin, secret);
    if (name.empty() || app_id.empty() || secret.empty()) return fail("profile add needs --name, --app-id and a secret");
    FolderLock lock;
    Store store;
    if (!store.configured()) store.value = json{{"active", nullptr}, {"profiles", json::array()}};
    if (store.profile(name) != nullptr) return fail("profile \"" + name + "\" already exists");
    (*store.value)["profiles"].push_back({{"name", name},
                                          {"app_id", app_id},
                                          {"app_secret", secret},
                                          {"brand", option(args, "--brand")},
                                          {"user", nullptr},
                                          {"token_status", "none"},
                                          {"scopes", json::array()}});
    if (has(args, "--use")) (*store.value)["active"] = name;
    store.save();
    std::cout << json{{"ok", true}, {"name", name}}.dump() << "\n";
    return 0;
  }
  if (is({"profile", "remove"}) && args.size() == 3) {
    FolderLock lock;
    Store store;
    if (!store.configured()) return not_configured();
    if (store.profile(args[2]) == nullptr) return profile_not_found(args[2]);
    auto& profiles = (*store.value)["profiles"];
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
      if ((*it)["name"] == args[2]) {
        profiles.erase(it);
        break;
      }
    }
    if ((*store.value)["active"] == args[2]) {
      (*store.value)["active"] = profiles.empty() ? json() : profiles[0]["name"];
    }
    store.save();
    return 0;
  }
  if (is({"config", "remove"})) {
    FolderLock lock;
    fs::remove(home_dir() / "store.json");
    return 0;
  }
  if (is({"auth", "login"})) return auth_login(profile_name, args);
  if (is({"auth"}) || is({"api"})) {
    FolderLock lock;
    Store store;
    if (!store.configured()) return not_configured();
    json* profile = store.profile(profile_name);
    if (profile == nullptr) return profile_not_found(profile_name);
    const bool signed_in = profile->value("token_status", "none") != "none" && profile->value("user", json()).is_string();
    if (is({"auth", "status"})) {
      if (!signed_in) {
        std::cout << json{{"identity", "bot"},
                          {"userName", nullptr},
                          {"error", {{"type", "auth"}, {"message", "user not logged in; run auth login"}}}}
                         .dump()
                  << "\n";
        return 1;
      }
      std::cout << json{{"identity", "user"}, {"userName", (*profile)["user"]}, {"tokenStatus", (*profile)["token_status"]}}
                       .dump()
                << "\n";
      return 0;
    }
    const json granted = profile->value("scopes", json::array());
    if (is({"auth", "check"})) {
      json missing = json::array();
      for (const auto& scope : split_blanks(option(args, "--scope"))) {
        if (std::find(granted.begin(), granted.end(), scope) == granted.end()) missing.push_back(scope);
      }
      std::cout << json{{"ok", signed_in && missing.empty()}, {"missing", missing}}.dump() << "\n";
      return signed_in && missing.empty() ? 0 : 1;
    }
    if (is({"auth", "scopes"})) {
      std::cout << json{{"userScopes", granted}}.dump() << "\n";
      return 0;
    }
    if (is({"api", "GET", "/open-apis/authen/v1/user_info"})) {
      if (!signed_in) return fail("user access token missing; run auth login", "auth");
      std::cout << json{{"code", 0}, {"data", profile->value("identity", json::object())}}.dump() << "\n";
      return 0;
    }
  }
  if (is({"im", "+chat-list"}) || is({"im", "+messages-send"}) || is({"docs", "+create"})) {
    return im_or_docs(profile_name, args);
  }
  std::cerr << "Error: unknown command\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool reads_stdin = std::find(args.begin(), args.end(), "--app-secret-stdin") != args.end();
  log_run(args, reads_stdin);
  if (auto rule = take_rule(args)) {
    if (rule->value("close_stdin", false)) ::close(STDIN_FILENO);
    if (rule->contains("delay_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rule->at("delay_ms").get<int>()));
    }
    if (rule->contains("wait_file")) {
      const fs::path awaited = home_dir() / rule->at("wait_file").get<std::string>();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(awaited) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (rule->contains("stdout")) std::cout << rule->at("stdout").get<std::string>() << std::flush;
    if (rule->contains("stderr")) std::cerr << rule->at("stderr").get<std::string>() << std::flush;
    if (!rule->value("pass", false)) return rule->value("exit", 0);
  }
  return run(std::move(args));
}
