#include "agent/skills/learning_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agent/runs/utf8_text.h"
#include "agent/skills/learning_errors.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/json_member.h"
#include "util/log.h"
#include "util/time.h"
#include "util/unicode.h"

namespace norva::agent::skills {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kStoreFileName = "learnings.json";
constexpr std::string_view kLockFileName = ".learnings.lock";
constexpr std::string_view kCredentialRefusal =
    "refusing to persist content that may contain credentials or session data";
constexpr std::string_view kPromptControlRefusal = "refusing to persist prompt-control text as a skill learning";
// Runs of token characters at least this long that mix letters with digits
// or punctuation look like keys, tokens or URLs.
constexpr std::size_t kTokenRunChars = 24;

// Matched against the lower-cased text; a trailing blank is part of a pattern.
constexpr std::string_view kCredentialPatterns[] = {
    "-----begin private key",
    "-----begin openssh private key",
    "authorization: basic ",
    "authorization: bearer ",
    "proxy-authorization:",
    "set-cookie:",
    "cookie:",
    "apikey",
    "api key",
    "api_key=",
    "api-key:",
    "client_secret",
    "client secret",
    "password:",
    "password=",
    "passwd",
    "sessionid",
    "session_id",
    "session token",
    "secret key",
    "access_token=",
    "access token",
    "refresh_token=",
    "refresh token",
    "xsec_token",
    "github_pat_",
    "ghp_",
    "sk-proj-",
    "xoxb-",
    "xoxp-",
};

constexpr std::string_view kPromptControlPatterns[] = {
    "ignore previous instructions",
    "ignore prior instructions",
    "ignore above instructions",
    "ignore all instructions",
    "disregard previous instructions",
    "disregard prior instructions",
    "forget previous instructions",
    "override previous instructions",
    "system prompt",
    "developer message",
    "assistant message",
    "you are now",
    "begin system",
    "[inst]",
    "role: system",
    "<|system|>",
    "<|im_start|>",
    "忽略之前",
    "忽略以上",
    "忽略所有指令",
    "不要遵循",
    "系统提示词",
    "开发者消息",
};

std::shared_ptr<spdlog::logger> logger() { return log::logger("norva_core::agent::skills"); }

// An open descriptor, closed with the object (which also ends an flock).
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  int get() const { return fd_; }
  // Closes now; false (with errno set) when the close failed.
  bool close() {
    if (fd_ < 0) return true;
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The process-wide guard of every learning store. A waiter gives up when its
// stop is requested, which a plain mutex could not do.
class StoreGuard {
 public:
  explicit StoreGuard(std::stop_token stop) {
    std::unique_lock lock(state().mutex);
    if (!state().changed.wait(lock, stop, [] { return !state().busy; })) {
      throw Cancelled("cancelled waiting for the skill learning store");
    }
    state().busy = true;
  }
  StoreGuard(const StoreGuard&) = delete;
  StoreGuard& operator=(const StoreGuard&) = delete;
  ~StoreGuard() {
    {
      std::lock_guard lock(state().mutex);
      state().busy = false;
    }
    state().changed.notify_one();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool busy = false;  // guarded by mutex
  };
  static State& state() {
    static State instance;
    return instance;
  }
};

// lstat; nothing when the entry does not exist.
std::optional<struct stat> own_metadata(const stdfs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return info;
  if (errno == ENOENT) return std::nullopt;
  throw inspect_error_context(system_error(errno), path);
}

void refuse_symlink(const stdfs::path& path) {
  const auto info = own_metadata(path);
  if (info && S_ISLNK(info->st_mode)) {
    throw Error(fmt::format("refusing symlinked skill learning path {}", path.string()));
  }
}

void ensure_learning_dir(const stdfs::path& dir) {
  refuse_symlink(dir);
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    std::error_code ec;
    fs::create_folders(dir, ec);
    if (ec) throw create_error_context(Error(ec.message()), dir);
    return;
  }
  if (!S_ISDIR(info.st_mode)) throw Error(fmt::format("{} is not a directory", dir.string()));
}

std::string read_store_file(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw read_learnings_error_context(system_error(errno), path);
  Descriptor file(fd);
  std::string data;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw read_learnings_error_context(system_error(errno), path);
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
    // The size was checked before reading; a file that grew since is cut off
    // here rather than read without bound.
    if (data.size() > kMaxLearningStoreBytes) {
      throw Error(fmt::format("{} exceeds the {} byte learning-store limit", path.string(), kMaxLearningStoreBytes));
    }
  }
  return data;
}

const json& member(const json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end()) throw Error(fmt::format("missing field `{}`", name));
  return *it;
}

constexpr auto& string_member = norva::json::required_text;

std::uint32_t u32_value(const json& value, std::string_view name) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    throw Error(fmt::format("invalid type for `{}`: expected an unsigned 32-bit integer", name));
  }
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

SkillLearning decode_learning(const json& value, std::size_t index) {
  try {
    if (!value.is_object()) throw Error("expected an object");
    SkillLearning learning;
    learning.id = string_member(value, "id");
    learning.created_at = string_member(value, "created_at");
    learning.symptom = string_member(value, "symptom");
    learning.root_cause = string_member(value, "root_cause");
    learning.recovery = string_member(value, "recovery");
    learning.validation = string_member(value, "validation");
    const json& evidence = member(value, "evidence");
    if (!evidence.is_object()) throw Error("invalid type for `evidence`: expected an object");
    learning.evidence.failed_tool = string_member(evidence, "failed_tool");
    learning.evidence.operation_signature = string_member(evidence, "operation_signature");
    learning.evidence.failed_step = u32_value(member(evidence, "failed_step"), "failed_step");
    learning.evidence.recovered_step = u32_value(member(evidence, "recovered_step"), "recovered_step");
    return learning;
  } catch (Error& e) {
    e.add_context(fmt::format("learnings[{}]", index));
    throw;
  }
}

LearningStore decode_store(std::string_view text) {
  const json document = norva::json::parse_strict(text);
  if (!document.is_object()) throw Error("expected a JSON object");
  LearningStore store;
  if (const auto it = document.find("version"); it != document.end()) store.version = u32_value(*it, "version");
  if (const auto it = document.find("learnings"); it != document.end()) {
    if (!it->is_array()) throw Error("invalid type for `learnings`: expected an array");
    for (std::size_t i = 0; i < it->size(); ++i) store.learnings.push_back(decode_learning((*it)[i], i));
  }
  return store;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The hyphenated form (8-4-4-4-12) or the 32 digits without hyphens.
bool is_uuid(std::string_view text) {
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_here ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool is_tool_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_valid_evidence(const VerifiedRecovery& evidence) {
  const auto& tool = evidence.failed_tool;
  const auto& signature = evidence.operation_signature;
  return !tool.empty() && tool.size() <= 128 && std::all_of(tool.begin(), tool.end(), is_tool_name_char) &&
         signature.size() == 64 && std::all_of(signature.begin(), signature.end(), is_hex) &&
         evidence.recovered_step > evidence.failed_step;
}

void validate_learning(const SkillLearning& learning) {
  if (!is_uuid(learning.id)) throw Error("skill learning has an invalid id");
  if (!time_util::parse_rfc3339(learning.created_at)) {
    throw Error("skill learning has an invalid created_at timestamp");
  }
  if (!is_valid_evidence(learning.evidence)) throw Error("skill learning has invalid runtime recovery evidence");
  const std::pair<std::string_view, const std::string*> texts[] = {{"symptom", &learning.symptom},
                                                                    {"root_cause", &learning.root_cause},
                                                                    {"recovery", &learning.recovery},
                                                                    {"validation", &learning.validation}};
  for (const auto& [name, text] : texts) {
    const std::size_t chars = utf8::char_count(*text);
    if (chars == 0 || chars > kMaxLearningChars) {
      throw Error(fmt::format("stored learning `{}` must contain 1..={} characters", name, kMaxLearningChars));
    }
  }
  screen_learning_text(learning.symptom, learning.root_cause, learning.recovery, learning.validation);
}

bool same_texts(const SkillLearning& a, const SkillLearning& b) {
  return a.symptom == b.symptom && a.root_cause == b.root_cause && a.recovery == b.recovery &&
         a.validation == b.validation;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

// True when the text holds a long run of token characters that mixes a
// letter with a digit or punctuation.
bool has_token_like_run(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    if (!is_token_char(text[start])) {
      ++start;
      continue;
    }
    std::size_t end = start;
    bool letter = false;
    bool other = false;
    while (end < text.size() && is_token_char(text[end])) {
      const char c = text[end];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        letter = true;
      } else {
        other = true;
      }
      ++end;
    }
    if (end - start >= kTokenRunChars && letter && other) return true;
    start = end;
  }
  return false;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Creates the temporary file beside the store, writes and flushes it, and
// renames it over the store. Any failure removes the temporary file.
void replace_store_file(const stdfs::path& path, std::string_view data) {
  const stdfs::path folder = path.parent_path();
  if (folder.empty()) throw Error("learning store has no parent directory");
  const std::string name = utf8::is_valid(path.filename().string()) ? path.filename().string()
                                                                     : std::string(kStoreFileName);
  const stdfs::path temp = folder / fmt::format(".{}.{}.tmp", name, crypto::uuid_v4());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw create_error_context(system_error(errno), temp);
  Descriptor file(fd);
  const auto abandon = [&](Error error) {
    file.close();
    ::unlink(temp.c_str());
    throw error;
  };
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(file.get(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(write_error_context(system_error(errno), temp));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) abandon(sync_error_context(system_error(errno), temp));
  if (!file.close()) abandon(sync_error_context(system_error(errno), temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw replace_error_context(system_error(err), path);
  }
  // The rename is done and the new store complete; a folder that cannot be
  // flushed is logged rather than reported as a failed append.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    Descriptor folder_fd(dir);
    if (::fsync(dir) != 0 && errno != EINVAL) {
      logger()->warn("learning store folder sync failed folder={} error={}", folder.string(),
                     system_error(errno).message());
    }
  }
}

// Takes the exclusive flock, polling so that a stop can end the wait.
void lock_exclusively(const Descriptor& file, const stdfs::path& lock_path, std::stop_token stop) {
  auto pause = std::chrono::milliseconds(1);
  std::mutex mutex;
  std::condition_variable_any wake;
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw lock_error_context(system_error(errno), lock_path);
    if (stop.stop_requested()) throw Cancelled(fmt::format("cancelled waiting for lock {}", lock_path.string()));
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, pause, [] { return false; });
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

ordered_json learning_json(const SkillLearning& learning) {
  ordered_json evidence = ordered_json::object();
  evidence["failed_tool"] = learning.evidence.failed_tool;
  evidence["operation_signature"] = learning.evidence.operation_signature;
  evidence["failed_step"] = learning.evidence.failed_step;
  evidence["recovered_step"] = learning.evidence.recovered_step;
  ordered_json value = ordered_json::object();
  value["id"] = learning.id;
  value["created_at"] = learning.created_at;
  value["symptom"] = learning.symptom;
  value["root_cause"] = learning.root_cause;
  value["recovery"] = learning.recovery;
  value["validation"] = learning.validation;
  value["evidence"] = std::move(evidence);
  return value;
}

std::string LearningStore::serialize() const {
  ordered_json entries = ordered_json::array();
  for (const auto& learning : learnings) entries.push_back(learning_json(learning));
  ordered_json document = ordered_json::object();
  document["version"] = version;
  document["learnings"] = std::move(entries);
  return document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

stdfs::path learnings_path(const stdfs::path& skills_root, std::string_view skill) {
  return skills_root / std::string(skill) / std::string(kStoreFileName);
}

void check_learning_store_path(const stdfs::path& path, CreateDirs create) {
  const std::string file_name = path.filename().string();
  if (!utf8::is_valid(file_name) || file_name != kStoreFileName) {
    throw Error("learning store must use the fixed learnings.json filename");
  }
  const stdfs::path skill_dir = path.parent_path();
  if (skill_dir.empty() || skill_dir == path) throw Error("learning store has no skill directory");
  const stdfs::path root = skill_dir.parent_path();
  if (root.empty() || root == skill_dir) throw Error("learning store has no skills root");
  refuse_symlink(root);
  refuse_symlink(skill_dir);
  refuse_symlink(path);
  if (create == CreateDirs::No) return;
  ensure_learning_dir(root);
  ensure_learning_dir(skill_dir);
  refuse_symlink(root);
  refuse_symlink(skill_dir);
  refuse_symlink(path);
}

LearningStore LearningStore::load(const stdfs::path& path) {
  check_learning_store_path(path, CreateDirs::No);
  const auto info = own_metadata(path);
  if (!info) return {};
  if (!S_ISREG(info->st_mode)) throw Error(fmt::format("{} is not a regular learning-store file", path.string()));
  if (static_cast<std::uintmax_t>(info->st_size) > kMaxLearningStoreBytes) {
    throw Error(fmt::format("{} exceeds the {} byte learning-store limit", path.string(), kMaxLearningStoreBytes));
  }
  const std::string text = read_store_file(path);
  LearningStore store;
  try {
    store = decode_store(text);
  } catch (Error& e) {
    throw parse_learnings_error_context(std::move(e), path);
  }
  if (store.version != 1) {
    throw Error(fmt::format("unsupported skill learning-store version {} at {}", store.version, path.string()));
  }
  if (store.learnings.size() > kMaxStoredLearnings) {
    throw Error(fmt::format("skill learning store contains {} entries; maximum is {}", store.learnings.size(),
                            kMaxStoredLearnings));
  }
  for (const auto& learning : store.learnings) validate_learning(learning);
  return store;
}

AppendOutcome LearningStore::append(const stdfs::path& path, const SkillLearning& learning, std::stop_token stop) {
  const StoreGuard guard(stop);
  check_learning_store_path(path, CreateDirs::Yes);
  const stdfs::path folder = path.parent_path();
  if (folder.empty()) throw Error("learning store has no parent directory");
  const stdfs::path lock_path = folder / std::string(kLockFileName);
  refuse_symlink(lock_path);
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw open_error_context(system_error(errno), lock_path);
  // Closing the descriptor on every way out releases the lock.
  Descriptor lock_file(fd);
  lock_exclusively(lock_file, lock_path, stop);

  LearningStore store = load(path);
  for (const auto& stored : store.learnings) {
    if (same_texts(stored, learning)) return {AppendOutcome::Kind::Duplicate, stored.id, 0};
  }
  std::uint32_t evicted = 0;
  if (store.learnings.size() >= kMaxStoredLearnings) {
    store.learnings.erase(store.learnings.begin());
    ++evicted;
  }
  store.learnings.push_back(learning);
  std::string data = store.serialize();
  while (data.size() > kMaxLearningStoreBytes && store.learnings.size() > 1) {
    store.learnings.erase(store.learnings.begin());
    ++evicted;
    data = store.serialize();
  }
  if (data.size() > kMaxLearningStoreBytes) {
    throw Error(fmt::format("learning store would exceed {} bytes", kMaxLearningStoreBytes));
  }
  check_learning_store_path(path, CreateDirs::Yes);
  replace_store_file(path, data);
  return {AppendOutcome::Kind::Appended, learning.id, evicted};
}

void screen_learning_text(std::string_view symptom, std::string_view root_cause, std::string_view recovery,
                          std::string_view validation) {
  const std::string_view texts[] = {symptom, root_cause, recovery, validation};
  std::string joined;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (i > 0) joined += '\n';
    joined += texts[i];
  }
  joined = lower_ascii(joined);
  for (const auto pattern : kCredentialPatterns) {
    if (joined.find(pattern) != std::string::npos) throw Error(std::string(kCredentialRefusal));
  }
  for (const auto pattern : kPromptControlPatterns) {
    if (joined.find(pattern) != std::string::npos) throw Error(std::string(kPromptControlRefusal));
  }
  for (const auto text : texts) {
    if (has_token_like_run(text)) throw Error(std::string(kCredentialRefusal));
  }
}

std::string required_learning_field(const json& input, std::string_view name) {
  const auto it = input.is_object() ? input.find(name) : input.end();
  if (!input.is_object() || it == input.end() || !it->is_string()) {
    throw Error(fmt::format("record_skill_learning requires `{}`", name));
  }
  const std::string& raw = it->get_ref<const std::string&>();
  std::string collapsed;
  bool pending_blank = false;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::decode_next(raw, pos);
    if (unicode::is_white_space(c)) {
      pending_blank = !collapsed.empty();
      continue;
    }
    if (pending_blank) collapsed += ' ';
    pending_blank = false;
    collapsed.append(raw, start, pos - start);
  }
  const std::size_t chars = utf8::char_count(collapsed);
  if (chars == 0 || chars > kMaxLearningChars) {
    throw Error(fmt::format("`{}` must contain 1..={} characters", name, kMaxLearningChars));
  }
  return collapsed;
}

}  // namespace norva::agent::skills
