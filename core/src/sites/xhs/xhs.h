#pragma once

#include <chrono>
#include <string_view>

// Xiaohongshu's addresses and the waits of the Xiaohongshu code.
namespace norva::sites::xhs {

inline constexpr std::string_view kXhsSiteId = "xhs";
// The web domain: a page is on the site when its host is this domain or lies
// below it.
inline constexpr std::string_view kXhsDomain = "xiaohongshu.com";
// The web origin that navigation targets and built addresses use.
inline constexpr std::string_view kXhsOrigin = "https://www.xiaohongshu.com";
// The domain of the site's short share links.
inline constexpr std::string_view kXhsShortLinkDomain = "xhslink.com";

// Every wait and pause of the Xiaohongshu code, in one place so that tests
// can shorten them.
struct XhsTiming {
  // How long xhs_login_state keeps asking while the sidebar is not rendered,
  // and the pause between two asks.
  std::chrono::milliseconds login_state_wait{6000};
  std::chrono::milliseconds login_state_poll{200};
  // The site guard's navigation to the explore page.
  std::chrono::milliseconds guard_navigation{15000};

  // Search submission: the pauses between its steps, the poll of the search
  // state, the least wait for it and the direct navigation's limit.
  std::chrono::milliseconds search_step_pause{150};
  std::chrono::milliseconds search_state_poll{150};
  std::chrono::milliseconds search_state_min_wait{12000};
  std::chrono::milliseconds search_navigation{15000};
  // Card collection: the pause before a feed scroll, the poll and the wait
  // for more cards.
  std::chrono::milliseconds feed_scroll_pause{1500};
  std::chrono::milliseconds more_cards_poll{400};
  std::chrono::milliseconds more_cards_wait{5000};
  // The search tool's browse phase: its budget and the poll of the feed when
  // no further card is visible.
  std::chrono::milliseconds search_browse_budget{720000};
  std::chrono::milliseconds search_card_poll{800};
  // Filters: the pause before the panel opens, its poll, the pauses after a
  // close by click and by pointer move, and the most settling after changes.
  std::chrono::milliseconds filter_open_pause{1000};
  std::chrono::milliseconds filter_panel_poll{120};
  std::chrono::milliseconds filter_close_click_pause{180};
  std::chrono::milliseconds filter_close_move_pause{120};
  std::chrono::milliseconds filter_settle_cap{4000};
  // Own profile and albums.
  std::chrono::milliseconds script_target_recheck{150};
  std::chrono::milliseconds url_poll{300};
  std::chrono::milliseconds profile_url_wait{8000};
  std::chrono::milliseconds tab_url_wait{3000};
  std::chrono::milliseconds stable_poll{400};
  std::chrono::milliseconds stable_wait{6000};
  std::chrono::milliseconds album_read_poll{400};
  std::chrono::milliseconds album_collect_read_wait{4000};
  std::chrono::milliseconds album_find_read_wait{6000};
  std::chrono::milliseconds album_scroll_pause{700};
  std::chrono::milliseconds album_open_wait{8000};
  std::chrono::milliseconds album_notes_poll{300};
  std::chrono::milliseconds album_empty_grace{1500};
  std::chrono::milliseconds album_notes_scroll_pause{900};
  // Another author's profile: the navigation's limit, the wait for the
  // profile page and its poll. The profile grid: the pause after each scroll
  // of extract_profile and of author_scan. author_scan's browse phase (card
  // collection and note reading) ends after its budget, like search's.
  std::chrono::milliseconds profile_navigation{60000};
  std::chrono::milliseconds profile_page_wait{8000};
  std::chrono::milliseconds profile_page_poll{300};
  std::chrono::milliseconds profile_scroll_pause{800};
  std::chrono::milliseconds author_grid_scroll_pause{900};
  std::chrono::milliseconds author_browse_budget{720000};
  // A note opened by its address: the wait for the detail page and its poll,
  // and the extractor's wait for the note's body.
  std::chrono::milliseconds note_detail_wait{8000};
  std::chrono::milliseconds note_detail_poll{300};
  std::chrono::milliseconds direct_extract_wait{8000};
  // The read step of search and author_scan: the wait for a clicked card's
  // note overlay (the click is tried twice).
  std::chrono::milliseconds note_open_wait{6000};
  // wait_for_login: the pause between two sign-in checks, the pause after
  // the shared login-wait channel closed, and the length of one second of
  // the caller's time limit.
  std::chrono::milliseconds login_wait_pause{2000};
  std::chrono::milliseconds login_wait_closed_pause{100};
  std::chrono::milliseconds login_wait_second{1000};
  // wait_for_rate_limit: the length of one second of the drawn cooldown.
  std::chrono::milliseconds rate_limit_second{1000};

  // Publishing: the creator pages' navigation limit, the poll of a wait on
  // the creator page, the creator login wait, the image-note tab's tries and
  // their pause, the waits for the image input and for the uploaded images,
  // and the pause after a field was filled.
  std::chrono::milliseconds creator_navigation{60000};
  std::chrono::milliseconds creator_state_poll{500};
  std::chrono::milliseconds creator_login_wait{30000};
  std::chrono::milliseconds image_mode_wait{20000};
  std::chrono::milliseconds image_mode_pause{500};
  std::chrono::milliseconds image_input_wait{20000};
  std::chrono::milliseconds media_arrival_wait{90000};
  std::chrono::milliseconds field_fill_pause{150};
  // Committing and reconciling: the note-manager scan window before the
  // click, the watch for the publish result after it, and the reconcile
  // scan's window and pause between passes.
  std::chrono::milliseconds precommit_scan_window{45000};
  std::chrono::milliseconds publish_observation{45000};
  std::chrono::milliseconds reconcile_scan_window{45000};
  std::chrono::milliseconds reconcile_pass_pause{750};
};
XhsTiming& xhs_timing();

}  // namespace norva::sites::xhs
