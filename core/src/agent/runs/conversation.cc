#include "agent/runs/conversation.h"

#include <fmt/format.h>

#include "agent/runs/record_json.h"
#include "agent/runs/run_dir.h"
#include "agent/runs/run_folder.h"
#include "agent/runs/utf8_text.h"
#include "util/error.h"
#include "util/beneath.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace norva::agent {
namespace {

// How old a temporary file beside a conversation must be before a load takes
// it for the leftover of a crashed save rather than a save in progress.
constexpr std::chrono::seconds kTempLeftoverAge{600};

constexpr const char* kConversationFile = "conversation.json";
constexpr const char* kLegacyFile = "session.json";
constexpr std::size_t kMaxSlugChars = 40;

const nlohmann::json& required(const nlohmann::json& object, const char* key, const char* record) {
  const auto it = object.find(key);
  if (it == object.end()) throw Error(fmt::format("{}: missing field `{}`", record, key));
  return *it;
}

std::string read_string(const nlohmann::json& object, const char* key, const char* record) {
  const auto& value = required(object, key, record);
  if (!value.is_string()) throw Error(fmt::format("{}: `{}` must be a string", record, key));
  return value.get<std::string>();
}

std::uint64_t read_millis(const nlohmann::json& object, const char* key, const char* record) {
  const auto& value = required(object, key, record);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  throw Error(fmt::format("{}: `{}` must be a non-negative integer", record, key));
}

std::optional<std::string> read_optional_string(const nlohmann::json& object, const char* key,
                                                const char* record) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error(fmt::format("{}: `{}` must be a string", record, key));
  return it->get<std::string>();
}

std::string message_slug(std::string_view message) {
  const std::string safe = safe_name(utf8::trim(message), "");
  if (safe.empty()) return "message";
  return std::string(utf8::take_chars(safe, kMaxSlugChars));
}

}  // namespace

std::string serialize_conversation(const Conversation& conversation) {
  nlohmann::ordered_json runs = nlohmann::ordered_json::array();
  for (const auto& run : conversation.runs) {
    nlohmann::ordered_json entry;
    entry["user"] = run.user;
    entry["run_dir"] = run.run_dir;
    entry["status"] = run.status;
    entry["timestamp_ms"] = run.timestamp_ms;
    if (run.assistant_fallback) entry["assistant_fallback"] = *run.assistant_fallback;
    runs.push_back(std::move(entry));
  }
  nlohmann::ordered_json record;
  record["model"] = conversation.model ? nlohmann::ordered_json(*conversation.model)
                                       : nlohmann::ordered_json(nullptr);
  record["created_at_ms"] = conversation.created_at_ms;
  record["updated_at_ms"] = conversation.updated_at_ms;
  record["runs"] = std::move(runs);
  return json::dump_lossy(record, 2);
}

Conversation parse_conversation(std::string_view text) {
  constexpr const char* kRecord = "struct Conversation";
  constexpr const char* kRunRecord = "struct Run";
  const nlohmann::json value = json::parse_strict(text);
  if (!value.is_object()) throw Error(fmt::format("invalid type: expected {}", kRecord));
  Conversation conversation;
  conversation.model = read_optional_string(value, "model", kRecord);
  conversation.created_at_ms = read_millis(value, "created_at_ms", kRecord);
  conversation.updated_at_ms = read_millis(value, "updated_at_ms", kRecord);
  const auto& runs = required(value, "runs", kRecord);
  if (!runs.is_array()) throw Error(fmt::format("{}: `runs` must be an array", kRecord));
  for (const auto& entry : runs) {
    if (!entry.is_object()) throw Error(fmt::format("invalid type: expected {}", kRunRecord));
    Run run;
    run.user = read_string(entry, "user", kRunRecord);
    run.run_dir = read_string(entry, "run_dir", kRunRecord);
    run.status = read_string(entry, "status", kRunRecord);
    run.timestamp_ms = read_millis(entry, "timestamp_ms", kRunRecord);
    run.assistant_fallback = read_optional_string(entry, "assistant_fallback", kRunRecord);
    conversation.runs.push_back(std::move(run));
  }
  return conversation;
}

std::string session_path_string(const std::filesystem::path& path) {
  std::string name;
  for (const auto& part : path) {
    const std::string text = part.string();
    // A trailing separator shows up as an empty element, "." steps name
    // nothing, and the root resets what came before it.
    if (text.empty() || text == ".") continue;
    name = part == path.root_directory() || part == path.root_name() ? std::string() : text;
  }
  if (name.empty() || name == ".." || !utf8::is_valid(name)) return "session";
  return name;
}

std::string conversation_id_from_dir(const std::filesystem::path& dir) { return session_path_string(dir); }

void Conversation::save() const {
  try {
    save_checked();
  } catch (const std::exception& e) {
    log::logger("norva_core::agent::conversation")
        ->warn("failed to persist conversation.json error={} dir={}", e.what(), dir.string());
  }
}

void Conversation::save_checked() const {
  write_record_bytes(dir / kConversationFile, serialize_conversation(*this));
  std::error_code ignored;
  std::filesystem::remove(dir / kLegacyFile, ignored);
}

std::filesystem::path Conversation::next_run_dir(std::string_view message) const {
  const std::string base = fmt::format("turn-{:02}_{}", runs.size() + 1, message_slug(message));
  for (unsigned k = 1;; ++k) {
    const auto candidate = dir / (k == 1 ? base : fmt::format("{}_{}", base, k));
    std::error_code ec;
    (void)std::filesystem::symlink_status(candidate, ec);
    if (ec) return candidate;
  }
}

std::filesystem::path Conversation::start_run(std::string_view message) const {
  const std::filesystem::path run_dir = next_run_dir(message);
  std::error_code ec;
  fs::create_folders(run_dir, ec);
  if (ec) throw Error(fmt::format("cannot create {}: {}", run_dir.string(), ec.message()));
  record_run_folder_identity(run_dir, fs::Folder::open(run_dir).identity());
  return run_dir;
}

void Conversation::finish_run(std::string_view user, std::string_view fallback,
                              const std::filesystem::path& run_dir, std::string_view status) {
  std::optional<std::string> stored;
  // The run makes report.md empty at its start: only its final write fills
  // it. Looked at in the folder norva made, the name not followed.
  bool has_report = false;
  try {
    const auto guard = guard_run_folder(run_dir);
    const auto report = fs::stat_entry(run_dir / "report.md");
    has_report = report && report->type == fs::EntryType::File && report->links == 1 && report->size > 0;
  } catch (const std::exception&) {
  }
  if (!(status == "completed" && has_report) && !fallback.empty()) stored = std::string(fallback);
  runs.push_back(Run{std::string(user), run_dir.string(), std::string(status), unix_millis_now(),
                     std::move(stored)});
  updated_at_ms = unix_millis_now();
  save();
}

Conversation create_conversation_session(const std::filesystem::path& dir,
                                         const std::optional<std::string>& model) {
  std::error_code ec;
  fs::create_folders(dir, ec);
  if (ec) throw Error(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
  fs::remove_stale_temp_files(dir);
  Conversation conversation;
  conversation.model = model;
  conversation.created_at_ms = unix_millis_now();
  conversation.updated_at_ms = conversation.created_at_ms;
  conversation.id = conversation_id_from_dir(dir);
  conversation.dir = dir;
  conversation.save_checked();
  return conversation;
}

Conversation load_conversation_session(const std::filesystem::path& dir) {
  const auto read_utf8 = [](const std::filesystem::path& path) {
    std::string text = fs::read_file(path);
    if (!utf8::is_valid(text)) {
      throw Error(fmt::format("cannot read {}: stream did not contain valid UTF-8", path.string()));
    }
    return text;
  };
  std::string text;
  try {
    text = read_utf8(dir / kConversationFile);
  } catch (const Error&) {
    text = read_utf8(dir / kLegacyFile);
  }
  Conversation conversation = parse_conversation(text);
  conversation.id = conversation_id_from_dir(dir);
  conversation.dir = dir;
  // Left by a save cut off by a crash. Readers load a conversation while its
  // one writer may be saving it, so a temporary file is only taken for a
  // leftover once it is old enough that no save can still be writing it.
  fs::remove_stale_temp_files(dir, kTempLeftoverAge);
  return conversation;
}

}  // namespace norva::agent
