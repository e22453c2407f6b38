#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sites/actions/action_receipt.h"

namespace norva::sites::actions {

// The data directory's "actions" folder.
std::filesystem::path actions_root();

// The only writer of action receipts: one JSON file per action under
// root/receipts, every state change a read-check-modify-write under an
// exclusive flock on root/actions.lock (one descriptor per operation, so
// threads of one process exclude each other too). A receipt file is replaced
// by rename, so a reader sees the old or the new receipt, never a torn one.
//
// The actor and target ids passed to the transitions are the ones the
// calling tool sees on the live page; a mismatch refuses the step, which is
// what stops a submit after the account or the target changed.
class ActionStore {
 public:
  explicit ActionStore(std::filesystem::path root, std::stop_token stop);

  const std::filesystem::path& root() const { return root_; }
  // root/receipts/<id>.json; throws "invalid action_id" for a malformed id.
  std::filesystem::path receipt_path(std::string_view action_id) const;
  // root/evidence/<id>, created with its parents (no lock).
  std::filesystem::path evidence_dir(std::string_view action_id) const;

  // The receipt bound to the key, created as a draft when there is none.
  ActionReceipt draft(std::string_view idempotency_key, std::string_view platform, SocialActionKind kind,
                      const ActionTarget& target, const ActionActor& actor, const ActionPreview& preview) const;
  std::optional<ActionReceipt> find(std::string_view action_id) const;
  ActionReceipt load(std::string_view action_id) const;
  ActionReceipt update_draft(std::string_view action_id, std::string_view actor_id, std::string_view target_id,
                             const ActionPreview& preview) const;
  ActionReceipt prepare(std::string_view action_id, std::string_view actor_id, std::string_view target_id,
                        std::int64_t ttl_seconds) const;
  ActionReceipt unprepare(std::string_view action_id, std::string_view actor_id, std::string_view target_id) const;
  ActionReceipt begin_commit(std::string_view action_id, std::string_view actor_id, std::string_view target_id,
                             const std::vector<std::string>& precommit_target_ids) const;
  ActionReceipt finish_commit(std::string_view action_id, bool submitted) const;
  ActionReceipt reconcile(std::string_view action_id, std::string_view found_target_id) const;

  // Used inside the locked operations. A missing receipt throws the system's
  // "No such file or directory"; one that is there but can't be read, parsed
  // or checked throws "action receipt <path> cannot be read (<cause>); the
  // action may already have been sent: check the site, then remove the file
  // to try again", and the file is left as it is.
  ActionReceipt read_receipt(std::string_view action_id) const;
  void write_receipt(const ActionReceipt& receipt) const;

 private:
  template <typename Work>
  auto locked(Work&& work) const;

  std::filesystem::path root_;
  std::stop_token stop_;
};

}  // namespace norva::sites::actions
