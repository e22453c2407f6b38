#pragma once

#include <chrono>

// Every wait and pause of the TikTok page driver and its waits, in one place
// so that tests can shorten them.
namespace norva::sites::tiktok {

struct TikTokTiming {
  // The page-state wait's pause between two reads of pageState.
  std::chrono::milliseconds page_state_poll{500};
  // The identity wait: the pause between passes, the extra pause after a
  // failing state call, and how long a login wall must stay before it is
  // reported.
  std::chrono::milliseconds identity_poll{400};
  std::chrono::milliseconds identity_failed_call_pause{200};
  std::chrono::milliseconds login_wall_persistence{3000};
  // The login wait: its pause between reads, the pause after the login-wait
  // registry's channel closed, and how long one second of its time-out lasts.
  std::chrono::milliseconds login_poll{2000};
  std::chrono::milliseconds login_closed_pause{100};
  std::chrono::milliseconds login_timeout_second{1000};
  // The search: the transition wait's pause between passes and after a
  // failing state call, and the pause after each scroll of the result feed.
  std::chrono::milliseconds search_poll{400};
  std::chrono::milliseconds search_failed_call_pause{200};
  std::chrono::milliseconds search_scroll_pause{1100};
  // The author scan: the pause after scrolling the grid to its top, and after
  // each scroll between card passes.
  std::chrono::milliseconds author_to_top_pause{350};
  std::chrono::milliseconds author_scroll_pause{900};
  // The video reader: the detail poll, the pause after the play click, the
  // comment panel's activation (its deadline, its poll and the least spacing
  // of two open clicks) and the pause after each comment scroll.
  std::chrono::milliseconds detail_poll{250};
  std::chrono::milliseconds play_click_pause{750};
  std::chrono::milliseconds comment_activation_deadline{8000};
  std::chrono::milliseconds comment_activation_poll{500};
  std::chrono::milliseconds open_comments_spacing{2000};
  std::chrono::milliseconds comment_scroll_pause{650};
  // The video reader's page-identity wait lasts at least this long, and its
  // wait for the post's detail at most this long, whatever the caller's
  // wait_seconds.
  std::chrono::milliseconds video_identity_min_wait{20000};
  std::chrono::milliseconds video_detail_max_wait{12000};
};
TikTokTiming& tiktok_timing();

}  // namespace norva::sites::tiktok
