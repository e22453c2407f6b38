#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "cdp/page_session.h"
#include "sites/site_definitions.h"

// The handlers of the xhs site commands that are more than the generic run:
// get-notes, search, author and comment check and shape their arguments and
// run their tool through the site tool runner; albums and album call the
// page driver directly in a run directory of their own.
namespace norva::sites::xhs {

// "NOTE_ID=XSEC_TOKEN" to {note_id, xsec_token}: split at the first "=",
// both parts trimmed and non-empty. A non-string element reads as "".
nlohmann::json parse_note_ref(const nlohmann::json& element);

struct XhsScanSwitches {
  bool download_media = false;
  bool ocr = false;
  bool transcribe_audio = false;
  bool preview = false;
};

// The search tool's input: query, filters when given, num_notes,
// num_comments when given, and each switch only when on.
nlohmann::json build_search_input(const std::string& query, const std::optional<nlohmann::json>& filters,
                                  std::int64_t num_notes, std::optional<std::int64_t> num_comments,
                                  const XhsScanSwitches& switches);
// The author_scan tool's input, in the same way.
nlohmann::json build_author_scan_input(const std::string& author_id, std::int64_t num_notes,
                                       std::optional<std::int64_t> num_comments, const XhsScanSwitches& switches);

// The tool inputs the runner commands hand on; throw their argument errors.
nlohmann::json xhs_get_notes_input(const nlohmann::json& args);
nlohmann::json xhs_search_input(const nlohmann::json& args);
nlohmann::json xhs_author_scan_input(const nlohmann::json& args);

// Closes an open note (overlay or detail route) when the page shows one;
// never fails.
void close_open_xhs_note(const std::shared_ptr<cdp::PageSession>& page, std::stop_token stop);
// close_open_xhs_note as a page step.
void close_xhs_note_overlay(const std::shared_ptr<cdp::PageSession>& page, std::stop_token stop);
// Closes an open note, then opens the explore page unless the tab already
// shows a Xiaohongshu page other than a note. Throws the navigation's error.
void prepare_xhs_explore_page(const std::shared_ptr<cdp::PageSession>& page, std::stop_token stop);

SiteToolRun xhs_subcommand_get_notes(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                     SiteToolRunOptions options);
SiteToolRun xhs_subcommand_search(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                  SiteToolRunOptions options);
SiteToolRun xhs_subcommand_author_scan(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                       SiteToolRunOptions options);
SiteToolRun xhs_subcommand_comment(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                   SiteToolRunOptions options);
SiteToolRun xhs_subcommand_albums(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                  SiteToolRunOptions options);
SiteToolRun xhs_subcommand_album(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                 SiteToolRunOptions options);

// Binds the six handlers above into the xhs site definition.
void bind_xhs_commands();

}  // namespace norva::sites::xhs
