#include "sites/xhs/publish/publish_intent.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "sites/kit/page_reply.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"

namespace norva::sites::xhs::publish {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kIntentTag = "norva-xhs-image-note-v1";
constexpr std::string_view kZeroByte("\0", 1);

std::string intent_signature_of(std::string_view title, std::string_view text, const std::vector<std::string>& hashes) {
  crypto::Sha256 digest;
  digest.update(kIntentTag);
  digest.update(kZeroByte);
  digest.update(title);
  digest.update(kZeroByte);
  digest.update(text);
  for (const std::string& hash : hashes) {
    digest.update(kZeroByte);
    digest.update(hash);
  }
  return "xhs-note:" + digest.finish_hex();
}

std::vector<nlohmann::json> intent_elements(const nlohmann::json& array) {
  return std::vector<nlohmann::json>(array.begin(), array.end());
}

}  // namespace

std::string publish_intent_signature(std::string_view title, std::string_view text,
                                     const std::vector<StagedMedia>& media) {
  std::vector<std::string> hashes;
  hashes.reserve(media.size());
  for (const StagedMedia& entry : media) hashes.push_back(entry.sha256);
  return intent_signature_of(title, text, hashes);
}

std::string creator_state_intent_signature(const CreatorEditorState& state) {
  const std::string* title = kit::find_text(state, "title");
  if (!title) throw Error("creator state is missing the title");
  const std::string* text = kit::find_text(state, "text");
  if (!text) throw Error("creator state is missing the body");
  const nlohmann::json* files = kit::member(state, "file_signature");
  if (!files || !files->is_array()) throw Error("creator state is missing upload-file identity");
  return intent_signature_of(*title, *text, upload_signature_hashes(intent_elements(*files)));
}

std::vector<std::string> upload_signature_hashes(const std::vector<nlohmann::json>& entries) {
  std::vector<std::string> hashes;
  hashes.reserve(entries.size());
  for (const nlohmann::json& entry : entries) {
    const std::string* hash = kit::find_text(entry, "sha256");
    if (!hash) throw Error("upload-file identity is missing sha256");
    hashes.push_back(*hash);
  }
  return hashes;
}

std::vector<std::string> collect_sha256_fields(const std::vector<nlohmann::json>& entries) {
  std::vector<std::string> hashes;
  hashes.reserve(entries.size());
  for (const nlohmann::json& entry : entries) {
    const std::string* hash = kit::find_text(entry, "sha256");
    hashes.push_back(hash ? *hash : std::string());
  }
  return hashes;
}

void verify_staged_media(const actions::ActionReceipt& receipt, const actions::ActionStore& store) {
  std::error_code ec;
  const stdfs::path evidence_dir = stdfs::canonical(store.evidence_dir(receipt.action_id), ec);
  if (ec) throw Error(ec.message());
  const nlohmann::json* media = kit::member(receipt.preview.evidence, "media");
  if (!media || !media->is_array()) throw Error("publish receipt is missing media evidence");
  if (media->empty()) throw Error("publish receipt contains no staged media");
  for (const nlohmann::json& entry : *media) {
    const std::string* staged_path = kit::find_text(entry, "staged_path");
    if (!staged_path) throw Error("publish receipt is missing staged media path");
    const std::string* sha256 = kit::find_text(entry, "sha256");
    if (!sha256) throw Error("publish receipt is missing staged media hash");
    const nlohmann::json* bytes = kit::member(entry, "bytes");
    const bool size_ok = bytes && (bytes->is_number_unsigned() ||
                                   (bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0));
    if (!size_ok) throw Error("publish receipt is missing staged media size");
    const std::uint64_t expected_bytes = bytes->get<std::uint64_t>();
    const stdfs::path staged = stdfs::canonical(stdfs::path(*staged_path), ec);
    if (ec) throw Error(ec.message());
    if (!fs::lies_within(staged, evidence_dir)) throw Error("staged media escaped its action evidence directory");
    const std::uintmax_t size = stdfs::file_size(staged, ec);
    if (ec) throw Error(ec.message());
    if (size != expected_bytes || sha256_file_hex(staged) != *sha256) {
      throw Error("staged media changed after prepare: " + path_to_string(staged));
    }
  }
}

void check_creator_state(const CreatorEditorState& state, std::string_view actor_id, std::string_view title,
                         std::string_view text, std::size_t media_count, const nlohmann::json& file_signature,
                         const nlohmann::json& media_signature) {
  const actions::ActionActor actor = creator_actor(state);
  if (actor.id != actor_id) throw Error("creator account changed after prepare; refusing to continue");
  const std::string* shown_title = kit::find_text(state, "title");
  if (!shown_title || *shown_title != title) throw Error("visible title does not match the prepared receipt");
  const std::string* shown_text = kit::find_text(state, "text");
  if (!shown_text || *shown_text != text) throw Error("visible body does not match the prepared receipt");
  const nlohmann::json* count = kit::member(state, "media_count");
  const bool count_ok = count && count->is_number_integer() &&
                        (count->is_number_unsigned() || count->get<std::int64_t>() >= 0) &&
                        count->get<std::uint64_t>() == media_count;
  if (!count_ok) throw Error("visible media count does not match the prepared receipt");
  const nlohmann::json* files = kit::member(state, "file_signature");
  if (!files || !actions::evidence_equal(*files, file_signature)) {
    throw Error("selected upload files do not match the staged media hashes");
  }
  const nlohmann::json* previews = kit::member(state, "media_signature");
  if (!previews || !actions::evidence_equal(*previews, media_signature)) {
    throw Error("visible media previews changed after prepare");
  }
}

void check_creator_state_against_receipt(const CreatorEditorState& state, const actions::ActionReceipt& receipt) {
  const nlohmann::json& evidence = receipt.preview.evidence;
  const std::string* title = kit::find_text(evidence, "title");
  if (!title) throw Error("publish receipt is missing title");
  const std::string* text = kit::find_text(evidence, "text");
  if (!text) throw Error("publish receipt is missing text");
  const nlohmann::json* media = kit::member(evidence, "media");
  if (!media || !media->is_array()) throw Error("publish receipt is missing media evidence");
  const nlohmann::json* media_signature = kit::member(evidence, "media_signature");
  if (!media_signature) throw Error("publish receipt is missing media preview identity");
  const nlohmann::json* file_signature = kit::member(evidence, "file_signature");
  if (!file_signature) throw Error("publish receipt is missing upload-file identity");
  check_creator_state(state, receipt.actor.id, *title, *text, media->size(), *file_signature, *media_signature);
}

void check_final_publish_control(const nlohmann::json& control) {
  const bool usable = kit::flag(control, "ok") && !kit::flag(control, "disabled") && kit::flag(control, "hit_owned");
  if (!usable) throw Error("final publish control is not enabled or is obscured");
  const nlohmann::json* node = kit::member(control, "backend_node_id");
  const bool node_ok =
      node && node->is_number_integer() &&
      (!node->is_number_unsigned() || node->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
  const nlohmann::json* x = kit::member(control, "x");
  const nlohmann::json* y = kit::member(control, "y");
  if (!node_ok || !x || !x->is_number() || !y || !y->is_number()) {
    throw Error("final publish control is missing stable CDP identity or coordinates");
  }
}

void check_existing_publish_action(const actions::ActionReceipt& receipt, std::string_view actor_id,
                                   std::string_view signature, std::string_view title, std::string_view text,
                                   const std::vector<StagedMedia>& media) {
  if (receipt.platform != "xhs" || receipt.action != actions::SocialActionKind::kPublish) {
    throw Error("action receipt is not an XHS publish action");
  }
  if (receipt.actor.id != actor_id || receipt.target.id != signature) {
    throw Error("existing action belongs to a different actor or publish target");
  }
  const nlohmann::json& evidence = receipt.preview.evidence;
  const std::string* stored_title = kit::find_text(evidence, "title");
  if (!stored_title) throw Error("publish receipt is missing title");
  if (*stored_title != title) throw Error("existing action content does not match the requested publish intent");
  const std::string* stored_text = kit::find_text(evidence, "text");
  if (!stored_text) throw Error("publish receipt is missing text");
  if (*stored_text != text) throw Error("existing action content does not match the requested publish intent");
  const nlohmann::json* stored_media = kit::member(evidence, "media");
  if (!stored_media || !stored_media->is_array()) throw Error("existing action is missing media evidence");
  std::vector<std::string> requested;
  requested.reserve(media.size());
  for (const StagedMedia& entry : media) requested.push_back(entry.sha256);
  if (collect_sha256_fields(intent_elements(*stored_media)) != requested) {
    throw Error("existing action media hashes do not match the requested images");
  }
}

nlohmann::json media_preview_identity(const CreatorEditorState& state, std::size_t images) {
  const nlohmann::json* previews = kit::member(state, "media_signature");
  if (!previews || !previews->is_array()) throw Error("creator editor did not expose media preview identity");
  if (previews->size() < images) {
    throw Error(fmt::format("creator media preview identity is incomplete: expected at least {}, found {}", images,
                            previews->size()));
  }
  return *previews;
}

}  // namespace norva::sites::xhs::publish
