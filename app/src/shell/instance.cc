#include "shell/instance.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "shell/http_server.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace norva::shell {

namespace {

auto instance_log() { return log::logger("norva_app::shell::instance"); }

bool is_hex_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool process_alive(int pid) {
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Both locks, or neither: a fresh lock file beside a folder still locked by
// the running instance (its lock file was deleted) does not make a second one.
std::optional<InstanceLock> try_lock_instance(const std::filesystem::path& dir) {
  auto file = fs::FileLock::try_acquire(dir / kInstanceLockFile);
  if (!file) return std::nullopt;
  auto folder = fs::FileLock::try_acquire_directory(dir);
  if (!folder) return std::nullopt;
  return InstanceLock{std::move(*file), std::move(*folder)};
}

}  // namespace

std::optional<InstanceRecord> read_instance_record(const std::filesystem::path& dir) {
  try {
    const auto value = json::parse_strict(fs::read_file(dir / kInstanceRecordFile, 4096));
    InstanceRecord record;
    record.pid = value.at("pid").get<int>();
    record.port = value.at("port").get<int>();
    record.session_key = value.value("session_key", "");
    if (record.port < 1 || record.port > 65535) return std::nullopt;
    if (!record.session_key.empty() && !is_hex_key(record.session_key)) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;  // missing, unreadable or not a record: start afresh
  }
}

void write_instance_record(const std::filesystem::path& dir, const InstanceRecord& record) {
  nlohmann::ordered_json value;
  value["pid"] = record.pid;
  value["port"] = record.port;
  value["session_key"] = record.session_key;
  fs::write_file_atomic(dir / kInstanceRecordFile, value.dump(2) + "\n", fs::kPrivateFileMode);
}

Handover request_handover(const InstanceRecord& record, bool want_window) {
  const std::string origin = fmt::format("http://127.0.0.1:{}", record.port);
  httplib::Client client("127.0.0.1", record.port);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(20));
  const httplib::Headers headers{{"Origin", origin},
                                 {"Cookie", fmt::format("{}={}", key_cookie_name(record.port), record.session_key)},
                                 {std::string(kKeyHeader), record.session_key}};
  const std::string body = nlohmann::json{{"window", want_window}}.dump();
  const auto res = client.Post(std::string(kHandoverPath), headers, body, "application/json");
  if (!res) throw Error(fmt::format("no answer on port {}", record.port));
  if (res->status != 200) throw Error(fmt::format("handover refused with status {}", res->status));
  try {
    const auto reply = json::parse_strict(res->body);
    Handover handover;
    handover.window_opened = reply.value("window_opened", false);
    handover.launch_url = reply.value("launch_url", "");
    if (!handover.window_opened && handover.launch_url.rfind(origin + "/launch?k=", 0) != 0) {
      throw Error("no launch address");
    }
    return handover;
  } catch (const std::exception& e) {
    throw Error(fmt::format("unreadable handover reply: {}", e.what()));
  }
}

InstanceClaim claim_instance(const std::filesystem::path& dir, bool want_window,
                             std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::string last_problem = "it has not written where it listens yet";
  while (true) {
    if (auto lock = try_lock_instance(dir)) {
      return InstanceClaim{std::move(*lock), std::nullopt};
    }
    // The holder writes its record once it listens; a record of a process
    // that is gone is the previous run's.
    if (const auto record = read_instance_record(dir); record && process_alive(record->pid)) {
      try {
        return InstanceClaim{std::nullopt, request_handover(*record, want_window)};
      } catch (const Error& e) {
        last_problem = e.what();
        instance_log()->debug("handover failed port={} error={}", record->port, e.what());
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error(fmt::format("norva is already running for {} but does not answer: {}", dir.string(), last_problem));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace norva::shell
