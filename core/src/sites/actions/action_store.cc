#include "sites/actions/action_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "util/config.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/file_lock.h"
#include "util/fs.h"
#include "util/unicode.h"

namespace norva::sites::actions {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::system_clock;

[[noreturn]] void fail_store(std::string message) { throw Error(std::move(message)); }
[[noreturn]] void fail_errno(int error) { throw Error(std::strerror(error)); }

Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

void expect_status(const ActionReceipt& receipt, SocialActionStatus expected) {
  if (receipt.status != expected) {
    fail_store(fmt::format("invalid action transition: expected {}, found {}", to_string(expected),
                     to_string(receipt.status)));
  }
}

void expect_actor_and_target(const ActionReceipt& receipt, std::string_view actor_id, std::string_view target_id) {
  if (receipt.actor.id != actor_id) fail_store("actor changed after prepare; refusing to submit");
  if (receipt.target.id != target_id) fail_store("publish target changed after prepare; refusing to submit");
}

// Closes a descriptor on every path out of a write.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_folder(const stdfs::path& folder) {
  Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) fail_errno(errno);
  if (::fsync(dir.fd) != 0) fail_errno(errno);
}

std::string read_whole(const Descriptor& file) {
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > (16u << 20)) fail_store("action receipt file is too large");
  }
  return out;
}

}  // namespace

stdfs::path actions_root() { return norva_home() / "actions"; }

ActionStore::ActionStore(stdfs::path root, std::stop_token stop) : root_(std::move(root)), stop_(std::move(stop)) {}

stdfs::path ActionStore::receipt_path(std::string_view action_id) const {
  check_action_id(action_id);
  return root_ / "receipts" / (std::string(action_id) + ".json");
}

stdfs::path ActionStore::evidence_dir(std::string_view action_id) const {
  check_action_id(action_id);
  const stdfs::path dir = root_ / "evidence" / std::string(action_id);
  std::error_code ec;
  fs::create_folders(dir, ec);
  if (ec) fail_store(ec.message());
  return dir;
}

template <typename Work>
auto ActionStore::locked(Work&& work) const {
  std::error_code ec;
  fs::create_folders(root_ / "receipts", ec);
  if (ec) fail_store(ec.message());
  fs::FileLock lock = fs::FileLock::acquire(root_ / "actions.lock", std::nullopt, stop_);
  return work();  // the lock is released when `lock` goes out of scope
}

ActionReceipt ActionStore::read_receipt(std::string_view action_id) const {
  const stdfs::path path = receipt_path(action_id);
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  const int open_error = errno;
  if (file.fd < 0 && open_error == ENOENT) fail_errno(open_error);
  // A receipt that is there but unreadable may belong to an action that was
  // sent: nothing may be done again until someone has looked.
  try {
    if (file.fd < 0) fail_errno(open_error);
    ActionReceipt receipt = ActionReceipt::from_json_text(read_whole(file));
    receipt.validate();
    if (receipt.action_id != action_id) fail_store("receipt action_id does not match its filename");
    return receipt;
  } catch (const std::exception& e) {
    throw Error(fmt::format("action receipt {} cannot be read ({}); the action may already have been sent: "
                            "check the site, then remove the file to try again",
                            path.string(), e.what()));
  }
}

void ActionStore::write_receipt(const ActionReceipt& receipt) const {
  receipt.validate();
  const stdfs::path folder = root_ / "receipts";
  const stdfs::path temp = folder / fmt::format(".{}.{}.tmp", receipt.action_id, crypto::uuid_v4());
  const std::string text = receipt.to_json_text();
  try {
    Descriptor file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (file.fd < 0) fail_errno(errno);
    write_all(file.fd, text);
    if (::fsync(file.fd) != 0) fail_errno(errno);
    if (::rename(temp.c_str(), receipt_path(receipt.action_id).c_str()) != 0) fail_errno(errno);
    sync_folder(folder);
  } catch (const Error&) {
    std::error_code ignored;
    stdfs::remove(temp, ignored);
    throw;
  }
}

ActionReceipt ActionStore::draft(std::string_view idempotency_key, std::string_view platform, SocialActionKind kind,
                                 const ActionTarget& target, const ActionActor& actor,
                                 const ActionPreview& preview) const {
  const std::string normalized_platform = [&] {
    std::string out(unicode::trim_white_space(platform));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
  }();
  const std::string action_id = action_id_for_key(idempotency_key);
  validate_action_intent(normalized_platform, kind, target, actor, preview);
  return locked([&] {
    std::error_code ec;
    if (!stdfs::exists(receipt_path(action_id), ec)) {
      ActionReceipt receipt;
      receipt.action_id = action_id;
      receipt.platform = normalized_platform;
      receipt.action = kind;
      receipt.target = target;
      receipt.actor = actor;
      receipt.preview = preview;
      receipt.created_at = receipt.expires_at = now();
      receipt.status = SocialActionStatus::kDraft;
      write_receipt(receipt);
      return receipt;
    }
    ActionReceipt receipt = read_receipt(action_id);
    if (!receipt.matches_intent(normalized_platform, kind, target, actor, preview)) {
      fail_store("idempotency key is bound to a different action intent");
    }
    return receipt;
  });
}

std::optional<ActionReceipt> ActionStore::find(std::string_view action_id) const {
  check_action_id(action_id);
  return locked([&]() -> std::optional<ActionReceipt> {
    std::error_code ec;
    if (!stdfs::exists(receipt_path(action_id), ec) && !ec) return std::nullopt;
    return read_receipt(action_id);
  });
}

ActionReceipt ActionStore::load(std::string_view action_id) const {
  check_action_id(action_id);
  return locked([&] { return read_receipt(action_id); });
}

ActionReceipt ActionStore::update_draft(std::string_view action_id, std::string_view actor_id,
                                        std::string_view target_id, const ActionPreview& preview) const {
  check_action_id(action_id);
  return locked([&] {
    ActionReceipt receipt = read_receipt(action_id);
    expect_status(receipt, SocialActionStatus::kDraft);
    expect_actor_and_target(receipt, actor_id, target_id);
    validate_action_intent(receipt.platform, receipt.action, receipt.target, receipt.actor, preview);
    receipt.preview = preview;
    write_receipt(receipt);
    return receipt;
  });
}

ActionReceipt ActionStore::prepare(std::string_view action_id, std::string_view actor_id, std::string_view target_id,
                                   std::int64_t ttl_seconds) const {
  check_action_id(action_id);
  return locked([&] {
    ActionReceipt receipt = read_receipt(action_id);
    expect_status(receipt, SocialActionStatus::kDraft);
    expect_actor_and_target(receipt, actor_id, target_id);
    receipt.expires_at = now() + std::chrono::seconds(std::clamp<std::int64_t>(ttl_seconds, 1, 600));
    receipt.status = SocialActionStatus::kPrepared;
    write_receipt(receipt);
    return receipt;
  });
}

ActionReceipt ActionStore::unprepare(std::string_view action_id, std::string_view actor_id,
                                     std::string_view target_id) const {
  check_action_id(action_id);
  return locked([&] {
    ActionReceipt receipt = read_receipt(action_id);
    expect_status(receipt, SocialActionStatus::kPrepared);
    expect_actor_and_target(receipt, actor_id, target_id);
    receipt.status = SocialActionStatus::kDraft;
    receipt.expires_at = receipt.created_at;
    write_receipt(receipt);
    return receipt;
  });
}

ActionReceipt ActionStore::begin_commit(std::string_view action_id, std::string_view actor_id,
                                        std::string_view target_id,
                                        const std::vector<std::string>& precommit_target_ids) const {
  for (const std::string& id : precommit_target_ids) {
    if (unicode::trim_white_space(id).empty()) fail_store("precommit target IDs must not contain empty values");
  }
  check_action_id(action_id);
  return locked([&] {
    ActionReceipt receipt = read_receipt(action_id);
    expect_status(receipt, SocialActionStatus::kPrepared);
    const Timestamp at = now();
    if (at > receipt.expires_at) fail_store("prepared action expired; run prepare-publish again");
    expect_actor_and_target(receipt, actor_id, target_id);
    receipt.status = SocialActionStatus::kCommitting;
    receipt.commit_started_at = at;
    receipt.precommit_target_ids = precommit_target_ids;
    write_receipt(receipt);
    return receipt;
  });
}

ActionReceipt ActionStore::finish_commit(std::string_view action_id, bool submitted) const {
  check_action_id(action_id);
  return locked([&] {
    ActionReceipt receipt = read_receipt(action_id);
    expect_status(receipt, SocialActionStatus::kCommitting);
    if (submitted) {
      receipt.status = SocialActionStatus::kCommitted;
      receipt.committed_at = now();
    } else {
      receipt.status = SocialActionStatus::kCommitUnknown;
    }
    write_receipt(receipt);
    return receipt;
  });
}

ActionReceipt ActionStore::reconcile(std::string_view action_id, std::string_view found_target_id) const {
  const std::string found(unicode::trim_white_space(found_target_id));
  if (found.empty()) fail_store("reconciled_target_id must not be empty");
  check_action_id(action_id);
  return locked([&] {
    ActionReceipt receipt = read_receipt(action_id);
    if (receipt.status != SocialActionStatus::kCommitting && receipt.status != SocialActionStatus::kCommitted &&
        receipt.status != SocialActionStatus::kCommitUnknown) {
      fail_store("action is not eligible for reconciliation");
    }
    if (receipt.precommit_target_ids &&
        std::find(receipt.precommit_target_ids->begin(), receipt.precommit_target_ids->end(), found) !=
            receipt.precommit_target_ids->end()) {
      fail_store("reconciliation target existed before the submit reservation");
    }
    receipt.status = SocialActionStatus::kReconciled;
    receipt.reconciled_committed = true;
    receipt.reconciled_target_id = found;
    if (!receipt.committed_at) receipt.committed_at = now();
    write_receipt(receipt);
    return receipt;
  });
}

}  // namespace norva::sites::actions
