#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The durable receipt that guards one social write action (publish, comment,
// reply, like, follow): it binds an idempotency key to exactly one intent and
// records how far the action got, so that a repeated request finds the same
// receipt and never submits twice.
namespace norva::sites::actions {

using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum class SocialActionKind { kPublish, kComment, kReply, kLike, kFollow };
enum class SocialActionStatus { kDraft, kPrepared, kCommitting, kCommitted, kCommitUnknown, kReconciled };

// "publish", ... and "draft", ... (also the display form in messages).
std::string_view to_string(SocialActionKind kind);
std::string_view to_string(SocialActionStatus status);
std::optional<SocialActionKind> parse_action_kind(std::string_view text);
std::optional<SocialActionStatus> parse_action_status(std::string_view text);
inline nlohmann::json to_json(SocialActionKind kind) { return std::string(to_string(kind)); }
inline nlohmann::json to_json(SocialActionStatus status) { return std::string(to_string(status)); }

struct ActionTarget {
  std::string id;
  std::string url;  // absolute https
  bool operator==(const ActionTarget&) const = default;
};

struct ActionActor {
  std::string id;
  std::string display_name;
  bool operator==(const ActionActor&) const = default;
};

struct ActionPreview {
  std::optional<std::string> text;
  nlohmann::json evidence;  // null when absent
};

// Equal JSON values, with integers and floating-point numbers never equal to
// each other (1 and 1.0 differ).
bool evidence_equal(const nlohmann::json& a, const nlohmann::json& b);

inline constexpr std::uint32_t kActionReceiptSchemaVersion = 2;

struct ActionReceipt {
  std::uint32_t schema_version = kActionReceiptSchemaVersion;
  std::string action_id;
  std::string platform;
  SocialActionKind action = SocialActionKind::kPublish;
  ActionTarget target;
  ActionActor actor;
  ActionPreview preview;
  Timestamp created_at;
  Timestamp expires_at;
  SocialActionStatus status = SocialActionStatus::kDraft;
  std::optional<Timestamp> commit_started_at;
  std::optional<std::vector<std::string>> precommit_target_ids;
  std::optional<Timestamp> committed_at;
  std::optional<bool> reconciled_committed;
  std::optional<std::string> reconciled_target_id;

  // Reads one receipt file's text. Throws Error naming the field or type at
  // fault: missing required field, repeated key, wrong type, unknown word.
  // Unknown keys are skipped at every level.
  static ActionReceipt from_json_text(std::string_view text);

  // The receipt's consistency rules. Throws Error with the rule's message.
  void validate() const;
  // True when the receipt was made for exactly this intent (byte-equal texts,
  // evidence equal as JSON with integers and floats kept apart).
  bool matches_intent(std::string_view platform, SocialActionKind kind, const ActionTarget& target,
                      const ActionActor& actor, const ActionPreview& preview) const;
  // Keys in declaration order; absent optionals are left out.
  nlohmann::ordered_json to_json() const;
  // The file form: two-space indentation, no final line feed.
  std::string to_json_text() const;
};

// SHA-256 (lower-case hex) of "norva-social-action-v1", a zero byte and the key.
std::string derive_action_id(std::string_view key);
// Trims the key; throws "idempotency_key must not be empty" when nothing is left.
std::string action_id_for_key(std::string_view key);
// Throws "invalid action_id" unless the id is 64 lower-case hex digits.
void check_action_id(std::string_view action_id);
// The intent rules; throws the first failing rule's message.
void validate_action_intent(std::string_view platform, SocialActionKind kind, const ActionTarget& target,
                            const ActionActor& actor, const ActionPreview& preview);

// RFC 3339 in UTC with "Z" and a fraction of 3, 6 or 9 digits only when needed.
std::string format_receipt_time(Timestamp t);

}  // namespace norva::sites::actions
