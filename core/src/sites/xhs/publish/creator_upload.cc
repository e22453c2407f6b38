#include "sites/xhs/publish/creator_upload.h"

#include <filesystem>
#include <string>

#include "sites/actions/action_receipt.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/xhs/publish/publish.h"
#include "cdp/page_scripts.h"
#include "sites/xhs/publish/scripts/embedded.h"
#include "sites/xhs/xhs.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/json.h"
#include "util/sync.h"

namespace norva::sites::xhs::publish {

CreatorUpload upload_creator_media(const cdp::PageSession& page, const std::vector<StagedMedia>& staged,
                                   std::stop_token stop) {
  const XhsTiming& timing = xhs_timing();
  page.navigate(kCreatorImageEditorUrl, timing.creator_navigation, stop);
  ensure_creator_login(page, timing.creator_login_wait, stop);
  select_image_note_mode(page, stop);
  wait_for_creator_state(
      page, timing.image_input_wait, "creator image input did not become ready",
      [](const CreatorEditorState& state) { return kit::flag(state, "image_input_ready"); },
      stop);

  std::vector<std::filesystem::path> files;
  files.reserve(staged.size());
  for (const StagedMedia& media : staged) files.push_back(media.staged_path);
  page.set_file_input_files(kImageInputSelector, files, stop);

  nlohmann::json signature = bind_upload_signature(page, stop);
  if (!signature.is_array() || signature.empty()) {
    throw Error("CDP file input did not retain the selected upload long enough to verify it");
  }
  if (!actions::evidence_equal(signature, collect_media_entries(staged))) {
    throw Error("selected upload files do not match the staged media hashes");
  }

  const std::uint64_t expected = staged.size();
  CreatorEditorState state = wait_for_creator_state(
      page, timing.media_arrival_wait, "uploaded media did not reach the creator editor",
      [expected](const CreatorEditorState& state) {
        const auto count = state.find("media_count");
        return kit::flag(state, "editor_ready") && count != state.end() && count->is_number_unsigned() &&
               count->get<std::uint64_t>() == expected;
      },
      stop);
  return CreatorUpload{std::move(signature), std::move(state)};
}

void select_image_note_mode(const cdp::PageSession& page, std::stop_token stop) {
  const XhsTiming& timing = xhs_timing();
  const Deadline deadline = Deadline::in(timing.image_mode_wait);
  nlohmann::json last = nullptr;
  for (;;) {
    if (deadline.expired()) {
      throw Error("could not select Xiaohongshu image-note mode; last state: " + json::dump_lossy(last));
    }
    last = page.run_paced_action(cdp::scripts::call(scripts::kImageTab), stop);
    if (kit::flag(last, "ok")) return;
    kit::pause(timing.image_mode_pause, stop, "cancelled: select image-note mode");
  }
}

nlohmann::json bind_upload_signature(const cdp::PageSession& page, std::stop_token stop) {
  return page.evaluate(cdp::scripts::call(scripts::kUploadBinding), stop);
}

}  // namespace norva::sites::xhs::publish
