#include "sites/xhs/publish/prepare.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "sites/actions/action_store.h"
#include "sites/kit/receipt_replay.h"
#include "sites/xhs/publish/creator_page.h"
#include "sites/xhs/publish/creator_upload.h"
#include "sites/xhs/publish/field_fill.h"
#include "sites/xhs/publish/media_staging.h"
#include "sites/xhs/publish/publish.h"
#include "sites/xhs/publish/publish_intent.h"
#include "sites/xhs/xhs.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::xhs::publish {
namespace {

using actions::ActionReceipt;
using actions::SocialActionStatus;

// The page is somewhere on the creator site, or it is taken to the publish
// page. A page whose address can't be read counts as elsewhere.
void reach_creator_site(const cdp::PageSession& page, std::stop_token stop) {
  std::string url;
  try {
    const nlohmann::json info = page.page_info(stop);
    if (info.is_object() && info.contains("url") && info["url"].is_string()) url = info["url"].get<std::string>();
  } catch (const Error&) {
    url.clear();
  }
  if (url.starts_with(std::string(kCreatorOrigin) + "/")) return;
  page.navigate(kCreatorPublishUrl, xhs_timing().creator_navigation, stop);
}

// A prepared receipt is still good when it has not expired, its staged copies
// are intact and the page still shows exactly what it records. Why it is not
// does not matter: a stale one is prepared again.
bool prepared_receipt_valid(const cdp::PageSession& page, const ActionReceipt& receipt,
                            const actions::ActionStore& store, std::stop_token stop) {
  if (receipt.expires_at < std::chrono::system_clock::now()) return false;
  try {
    verify_staged_media(receipt, store);
    check_creator_state_against_receipt(probe_creator_page(page, stop), receipt);
  } catch (const Error&) {
    return false;
  }
  return true;
}

}  // namespace

std::string commit_action_hint(std::string_view action_id) {
  return "norva xhs commit-action --action-id " + std::string(action_id);
}

nlohmann::json prepare_xhs_publish(const cdp::PageSession& page, const XhsPublishInput& input, std::stop_token stop) {
  // 1. Everything about the input, before any page or file work.
  const std::string title(unicode::trim_white_space(input.title));
  const std::string text(unicode::trim_white_space(input.text));
  const std::size_t title_chars = unicode::char_count(title);
  if (title_chars < 1 || title_chars > kMaxTitleChars) throw Error("title must contain 1 to 20 characters");
  const std::size_t text_chars = unicode::char_count(text);
  if (text_chars < 1 || text_chars > kMaxBodyChars) throw Error("text must contain 1 to 1000 characters");
  if (input.media.empty() || input.media.size() > kMaxImages) {
    throw Error(fmt::format("prepare-publish requires between 1 and {} images", kMaxImages));
  }
  const std::vector<StagedMedia> checked = check_media_files(input.media);

  // 2-3. The creator site and who is signed in there.
  const XhsTiming& timing = xhs_timing();
  reach_creator_site(page, stop);
  const CreatorEditorState login_state = ensure_creator_login(page, timing.creator_login_wait, stop);
  const actions::ActionActor actor = creator_actor(login_state);

  // 4-5. The publication's identity, and what an earlier attempt left.
  const std::string signature = publish_intent_signature(title, text, checked);
  const std::string idempotency_key = "xhs:publish:" + signature;
  const std::string action_id = actions::action_id_for_key(idempotency_key);
  const actions::ActionStore store(actions::actions_root(), stop);
  bool draft_exists = false;
  if (const std::optional<ActionReceipt> existing = store.find(action_id)) {
    check_existing_publish_action(*existing, actor.id, signature, title, text, checked);
    const kit::ReceiptReplay replay = kit::replay_receipt(store, *existing);
    if (replay.step != kit::ReplayStep::kGoOn) return kit::replay_answer(replay);
    if (existing->status == SocialActionStatus::kPrepared) {
      if (prepared_receipt_valid(page, *existing, store, stop)) {
        return {{"ok", true},
                {"status", "prepared"},
                {"action_id", action_id},
                {"idempotent_replay", true},
                {"next", commit_action_hint(action_id)},
                {"receipt", kit::receipt_json(*existing)}};
      }
      store.unprepare(action_id, actor.id, signature);
    }
    draft_exists = true;
  }

  // 6-7. Staged copies into the editor.
  const std::filesystem::path evidence_dir = store.evidence_dir(action_id);
  const std::vector<StagedMedia> staged = stage_media_files(evidence_dir, checked);
  const CreatorUpload upload = upload_creator_media(page, staged, stop);

  // 8-9. The texts, then the whole editor against what was asked for.
  xhs_fill_editable(page, kTitleSelector, title, stop);
  xhs_fill_editable(page, kBodySelector, text, stop);
  const CreatorEditorState filled = probe_creator_page(page, stop);
  const nlohmann::json media_signature = media_preview_identity(filled, staged.size());
  check_creator_state(filled, actor.id, title, text, staged.size(), upload.file_signature, media_signature);

  // 10-11. The final control is located and checked, never clicked.
  const nlohmann::json control = page.locate_button_by_text(kPublishButtonText, kPublishButtonClass, stop);
  check_final_publish_control(control);
  const std::filesystem::path screenshot = evidence_dir / "prepared-before-submit.png";
  page.save_screenshot(screenshot, stop);

  // 12. The receipt.
  nlohmann::json staged_json = nlohmann::json::array();
  for (const StagedMedia& media : staged) staged_json.push_back(media.to_json());
  actions::ActionPreview preview;
  preview.text = text;
  preview.evidence = {{"title", title},
                      {"text", text},
                      {"media", staged_json},
                      {"file_signature", upload.file_signature},
                      {"media_signature", media_signature},
                      {"transport", kPublishTransport},
                      {"submit_policy", kSubmitPolicy}};
  if (draft_exists) {
    store.update_draft(action_id, actor.id, signature, preview);
  } else {
    store.draft(idempotency_key, kPublishPlatform, actions::SocialActionKind::kPublish,
                actions::ActionTarget{signature, std::string(kCreatorPublishUrl)}, actor, preview);
  }
  const ActionReceipt prepared = store.prepare(action_id, actor.id, signature, kPreparedTtlSeconds);

  // 13. The record.
  const nlohmann::json record = {{"ok", true},
                                 {"status", "prepared"},
                                 {"action_id", action_id},
                                 {"actor", {{"id", actor.id}, {"display_name", actor.display_name}}},
                                 {"media_count", staged.size()},
                                 {"upload_state", upload.state},
                                 {"publish_control", control},
                                 {"evidence", {{"prepared_screenshot", path_to_string(screenshot)}}},
                                 {"next", commit_action_hint(action_id)},
                                 {"receipt", kit::receipt_json(prepared)}};
  write_evidence_json(evidence_dir, "prepare.json", record);
  return record;
}

}  // namespace norva::sites::xhs::publish
