#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_lock.h"

namespace norva::shell {

// One norva runs per application data folder. The running one holds an
// exclusive lock there ("instance.lock"), and the same lock on the folder
// itself (a lock file can be deleted under its holder, the folder it is in
// can't), and writes beside it what a later start needs to reach it
// ("instance.json", readable by the user only): its process id, its loopback
// port and the session key of its window.
//
// The port and the key outlive the process on purpose: the next start binds
// the same port and keeps the key, so the window's origin (and with it its web
// storage) stays the same, and a page left open across a restart reconnects
// by itself.
inline constexpr std::string_view kInstanceLockFile = "instance.lock";
inline constexpr std::string_view kInstanceRecordFile = "instance.json";

struct InstanceRecord {
  int pid = 0;
  int port = 0;
  std::string session_key;  // 64 hex digits, or empty
};

// The record in `dir`; nothing when it is missing or malformed (a port out of
// range or a key that is not 64 hex digits counts as malformed).
std::optional<InstanceRecord> read_instance_record(const std::filesystem::path& dir);
// Replaces the record crash-safely, with mode 0600. Throws Error.
void write_instance_record(const std::filesystem::path& dir, const InstanceRecord& record);

// What the running instance answered a later start: it opened its window, or
// here is a fresh one-time launch address to print.
struct Handover {
  bool window_opened = false;
  std::string launch_url;
};

// The handover request a later start sends to the running instance:
// POST /instance/handover with {"window": <want_window>} and the session
// key. Throws Error when the instance does not answer or refuses.
inline constexpr std::string_view kHandoverPath = "/instance/handover";
Handover request_handover(const InstanceRecord& record, bool want_window);

// The two locks of the instance, held for the life of the process.
struct InstanceLock {
  fs::FileLock file;
  fs::FileLock folder;

  void release() {
    folder.release();
    file.release();
  }
};

// The outcome of a start: either this process now holds the lock (and is the
// instance of `dir`), or the running instance answered the handover.
struct InstanceClaim {
  std::optional<InstanceLock> lock;
  std::optional<Handover> handover;
};

// Takes the lock of `dir`, or hands over to the process that holds it. A lock
// whose holder is gone is free (the lock dies with its process), so a stale
// lock file is simply taken over. While the holder is still starting (no
// record of a live process yet) or does not answer, the lock is tried again
// until `patience` runs out; then Error "norva is already running for <dir>
// but does not answer".
InstanceClaim claim_instance(const std::filesystem::path& dir, bool want_window,
                             std::chrono::milliseconds patience = std::chrono::seconds(30));

}  // namespace norva::shell
