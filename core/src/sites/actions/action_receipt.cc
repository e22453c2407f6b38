#include "sites/actions/action_receipt.h"

#include <array>

#include <fmt/format.h>

#include "util/crypto.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::sites::actions {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 5> kKindNames = {"publish", "comment", "reply", "like", "follow"};
constexpr std::array<std::string_view, 6> kStatusNames = {"draft",     "prepared",       "committing",
                                                          "committed", "commit_unknown", "reconciled"};

[[noreturn]] void fail_receipt(std::string message) { throw Error(std::move(message)); }

bool blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// Reads the members of one object by the field table; unknown keys are
// skipped. Duplicate keys never get here: the strict parser refuses them.
class FieldReader {
 public:
  FieldReader(const Json& object, std::string_view where) : object_(object), where_(where) {
    if (!object.is_object()) fail_receipt(fmt::format("invalid type for {}: expected an object", where));
  }

  const Json* find(std::string_view key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  const Json& required(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) fail_receipt(fmt::format("missing field `{}`", key));
    return *value;
  }
  // An optional field: missing or null gives nothing.
  const Json* optional(std::string_view key) const {
    const Json* value = find(key);
    return value == nullptr || value->is_null() ? nullptr : value;
  }

 private:
  const Json& object_;
  std::string_view where_;
};

std::string text_field(const Json& value, std::string_view key) {
  if (!value.is_string()) fail_receipt(fmt::format("invalid type for field `{}`: expected a string", key));
  return value.get<std::string>();
}

Timestamp time_field(const Json& value, std::string_view key) {
  const std::string text = text_field(value, key);
  const auto parsed = time_util::parse_rfc3339(text);
  if (!parsed) fail_receipt(fmt::format("invalid date-time for field `{}`: {}", key, text));
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(*parsed);
}

// Required fields are checked in declaration order after the whole object
// was looked at, so the first missing one is named.
void require_all(const Json& object, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (!object.contains(key)) fail_receipt(fmt::format("missing field `{}`", key));
  }
}

bool same_intent_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

std::string_view to_string(SocialActionKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view to_string(SocialActionStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

std::optional<SocialActionKind> parse_action_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == text) return static_cast<SocialActionKind>(i);
  }
  return std::nullopt;
}

std::optional<SocialActionStatus> parse_action_status(std::string_view text) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == text) return static_cast<SocialActionStatus>(i);
  }
  return std::nullopt;
}

bool evidence_equal(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer();
  const bool b_int = b.is_number_integer();
  if (a.is_number() && b.is_number()) {
    if (a_int != b_int) return false;
    if (!a_int) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!evidence_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !evidence_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

ActionReceipt ActionReceipt::from_json_text(std::string_view text) {
  const Json root = json::parse_strict(text);
  const FieldReader r(root, "receipt");
  ActionReceipt receipt;

  if (const Json* v = r.find("schema_version")) {
    if (!v->is_number_integer() || v->get<std::int64_t>() < 0 ||
        (v->is_number_unsigned() ? v->get<std::uint64_t>() : static_cast<std::uint64_t>(v->get<std::int64_t>())) >
            0xFFFFFFFFull) {
      fail_receipt("invalid value for field `schema_version`: expected an integer from 0 to 4294967295");
    }
    receipt.schema_version = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  if (const Json* v = r.find("action_id")) receipt.action_id = text_field(*v, "action_id");
  if (const Json* v = r.find("platform")) receipt.platform = text_field(*v, "platform");
  if (const Json* v = r.find("action")) {
    const auto kind = v->is_string() ? parse_action_kind(v->get<std::string>()) : std::nullopt;
    if (!kind) fail_receipt("invalid value for field `action`: expected one of publish, comment, reply, like, follow");
    receipt.action = *kind;
  }
  if (const Json* v = r.find("target")) {
    const FieldReader t(*v, "target");
    require_all(*v, {"id", "url"});
    receipt.target = {text_field(t.required("id"), "id"), text_field(t.required("url"), "url")};
  }
  if (const Json* v = r.find("actor")) {
    const FieldReader a(*v, "actor");
    require_all(*v, {"id", "display_name"});
    receipt.actor = {text_field(a.required("id"), "id"), text_field(a.required("display_name"), "display_name")};
  }
  if (const Json* v = r.find("preview")) {
    const FieldReader p(*v, "preview");
    if (const Json* t = p.optional("text")) receipt.preview.text = text_field(*t, "text");
    if (const Json* e = p.find("evidence")) receipt.preview.evidence = *e;
  }
  if (const Json* v = r.find("created_at")) receipt.created_at = time_field(*v, "created_at");
  if (const Json* v = r.find("expires_at")) receipt.expires_at = time_field(*v, "expires_at");
  if (const Json* v = r.find("status")) {
    const auto status = v->is_string() ? parse_action_status(v->get<std::string>()) : std::nullopt;
    if (!status) {
      fail_receipt("invalid value for field `status`: expected one of draft, prepared, committing, committed, "
           "commit_unknown, reconciled");
    }
    receipt.status = *status;
  }
  if (const Json* v = r.optional("commit_started_at")) receipt.commit_started_at = time_field(*v, "commit_started_at");
  if (const Json* v = r.optional("precommit_target_ids")) {
    if (!v->is_array()) fail_receipt("invalid type for field `precommit_target_ids`: expected an array of strings");
    std::vector<std::string> ids;
    for (const Json& id : *v) ids.push_back(text_field(id, "precommit_target_ids"));
    receipt.precommit_target_ids = std::move(ids);
  }
  if (const Json* v = r.optional("committed_at")) receipt.committed_at = time_field(*v, "committed_at");
  if (const Json* v = r.optional("reconciled_committed")) {
    if (!v->is_boolean()) fail_receipt("invalid type for field `reconciled_committed`: expected a boolean");
    receipt.reconciled_committed = v->get<bool>();
  }
  if (const Json* v = r.optional("reconciled_target_id")) {
    receipt.reconciled_target_id = text_field(*v, "reconciled_target_id");
  }
  require_all(root, {"schema_version", "action_id", "platform", "action", "target", "actor", "preview", "created_at",
                     "expires_at", "status"});
  return receipt;
}

void check_action_id(std::string_view action_id) {
  bool ok = action_id.size() == 64;
  for (const char c : action_id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) fail_receipt("invalid action_id");
}

std::string derive_action_id(std::string_view key) {
  std::string data = "norva-social-action-v1";
  data.push_back('\0');
  data.append(key);
  return crypto::sha256_hex(data);
}

std::string action_id_for_key(std::string_view key) {
  const std::string_view trimmed = unicode::trim_white_space(key);
  if (trimmed.empty()) fail_receipt("idempotency_key must not be empty");
  return derive_action_id(trimmed);
}

void validate_action_intent(std::string_view platform, SocialActionKind kind, const ActionTarget& target,
                            const ActionActor& actor, const ActionPreview& preview) {
  const std::pair<std::string_view, std::string_view> required[] = {
      {"platform", platform}, {"target.id", target.id}, {"target.url", target.url}, {"actor.id", actor.id}};
  for (const auto& [name, value] : required) {
    if (blank(value)) fail_receipt(fmt::format("{} must not be empty", name));
  }
  const auto parsed = url::parse_with_reason(unicode::trim_white_space(target.url));
  if (!parsed.url) fail_receipt(parsed.error);
  if (parsed.url->scheme != "https" || !parsed.url->host || parsed.url->host->empty()) {
    fail_receipt("target.url must be an absolute HTTPS URL");
  }
  const bool needs_text =
      kind == SocialActionKind::kPublish || kind == SocialActionKind::kComment || kind == SocialActionKind::kReply;
  if (needs_text && (!preview.text || blank(*preview.text))) fail_receipt("preview.text must not be empty");
}

void ActionReceipt::validate() const {
  if (schema_version != kActionReceiptSchemaVersion) fail_receipt("unsupported action receipt schema");
  check_action_id(action_id);
  validate_action_intent(platform, action, target, actor, preview);
  if (expires_at < created_at) fail_receipt("action receipt expires before it was created");

  const bool started = commit_started_at.has_value();
  const bool ids = precommit_target_ids.has_value();
  const bool committed = committed_at.has_value();
  const bool reconciled = reconciled_committed.has_value();
  const bool target_found = reconciled_target_id.has_value();
  switch (status) {
    case SocialActionStatus::kDraft:
    case SocialActionStatus::kPrepared:
      if (started || ids || committed || reconciled || target_found) {
        fail_receipt("uncommitted action contains terminal evidence");
      }
      break;
    case SocialActionStatus::kCommitting:
      if (!started || !ids || committed || reconciled || target_found) {
        fail_receipt("committing action contains inconsistent evidence");
      }
      break;
    case SocialActionStatus::kCommitted:
      if (!started || !ids || !committed || reconciled || target_found) {
        fail_receipt("committed action contains inconsistent evidence");
      }
      break;
    case SocialActionStatus::kCommitUnknown:
      if (!started || !ids || committed || reconciled || target_found) {
        fail_receipt("commit_unknown action contains inconsistent evidence");
      }
      break;
    case SocialActionStatus::kReconciled:
      if (!started || !ids || !committed || reconciled_committed != true || !target_found ||
          reconciled_target_id->empty()) {
        fail_receipt("reconciled action must contain positive commit evidence");
      }
      break;
  }
}

bool ActionReceipt::matches_intent(std::string_view platform_name, SocialActionKind kind,
                                   const ActionTarget& intent_target, const ActionActor& intent_actor,
                                   const ActionPreview& intent_preview) const {
  return platform == platform_name && action == kind && target == intent_target && actor == intent_actor &&
         same_intent_text(preview.text, intent_preview.text) &&
         evidence_equal(preview.evidence, intent_preview.evidence);
}

std::string format_receipt_time(Timestamp t) {
  return time_util::format_rfc3339_z(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

OrderedJson ActionReceipt::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["schema_version"] = schema_version;
  out["action_id"] = action_id;
  out["platform"] = platform;
  out["action"] = std::string(to_string(action));
  out["target"] = {{"id", target.id}, {"url", target.url}};
  out["actor"] = {{"id", actor.id}, {"display_name", actor.display_name}};
  OrderedJson preview_json = OrderedJson::object();
  if (preview.text) preview_json["text"] = *preview.text;
  if (!preview.evidence.is_null()) preview_json["evidence"] = OrderedJson::parse(json::dump_lossy(preview.evidence));
  out["preview"] = std::move(preview_json);
  out["created_at"] = format_receipt_time(created_at);
  out["expires_at"] = format_receipt_time(expires_at);
  out["status"] = std::string(to_string(status));
  if (commit_started_at) out["commit_started_at"] = format_receipt_time(*commit_started_at);
  if (precommit_target_ids) out["precommit_target_ids"] = *precommit_target_ids;
  if (committed_at) out["committed_at"] = format_receipt_time(*committed_at);
  if (reconciled_committed) out["reconciled_committed"] = *reconciled_committed;
  if (reconciled_target_id) out["reconciled_target_id"] = *reconciled_target_id;
  return out;
}

std::string ActionReceipt::to_json_text() const { return json::dump_lossy(to_json(), 2); }

}  // namespace norva::sites::actions
