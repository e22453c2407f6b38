#pragma once

#include <stop_token>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "sites/xhs/publish/creator_page.h"
#include "sites/xhs/publish/media_staging.h"

// Puts the staged images into the creator's image-note editor and proves
// that they arrived intact: the page hashes the files the browser holds, and
// that list must equal the one built from the staged copies.
namespace norva::sites::xhs::publish {

struct CreatorUpload {
  nlohmann::json file_signature;  // the bound in-page upload signature
  CreatorEditorState state;       // the editor once it showed every image
};

// Opens the image-note editor afresh, checks the login, selects image-note
// mode, waits for the image input, selects the staged files, binds and
// compares their in-page signature, and waits until the editor shows every
// image. Throws "CDP file input did not retain the selected upload long
// enough to verify it", "selected upload files do not match the staged media
// hashes", the waits' "creator image input did not become ready; last
// state: ..." and "uploaded media did not reach the creator editor; last
// state: ...", or the page's errors.
CreatorUpload upload_creator_media(const cdp::PageSession& page, const std::vector<StagedMedia>& staged,
                                   std::stop_token stop);

// Runs the image-tab script until the editor is in image-note mode; throws
// "could not select Xiaohongshu image-note mode; last state: <last result>".
void select_image_note_mode(const cdp::PageSession& page, std::stop_token stop);

// Hashes the image input's files in the page and binds the list as the
// frozen __norvaXhsUploadBinding; returns the list.
nlohmann::json bind_upload_signature(const cdp::PageSession& page, std::stop_token stop);

}  // namespace norva::sites::xhs::publish
