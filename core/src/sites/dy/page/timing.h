#pragma once

#include <chrono>

// Every wait and pause of the Douyin page driver and tools, in one place so
// that tests can shorten them.
namespace norva::sites::dy {

struct DyTiming {
  // The page-state wait polls once a second.
  std::chrono::milliseconds page_state_poll{1000};
  // The login wait: its fixed length, its poll, and the extra pause once the
  // registry's change channel has closed.
  std::chrono::milliseconds login_wait{600'000};
  std::chrono::milliseconds login_poll{2000};
  std::chrono::milliseconds login_closed_pause{100};
  // The least wait of a search transition (and of the page-state read before
  // a search), whatever the tool was given.
  std::chrono::milliseconds min_transition_wait{20'000};
  // Search transition polls, and the pause after a failed poll.
  std::chrono::milliseconds transition_poll{400};
  std::chrono::milliseconds transition_retry{200};
  // The pauses after the box click and after typing.
  std::chrono::milliseconds search_step_pause{150};
  // Card collection: after a scroll down and after the upward nudge.
  std::chrono::milliseconds feed_scroll_pause{1200};
  std::chrono::milliseconds feed_nudge_pause{700};
  // The identity wait of a work or profile page: its poll, and the pause
  // after a failed state call.
  std::chrono::milliseconds identity_poll{400};
  std::chrono::milliseconds identity_retry{200};
  // How long a login wall must persist before the identity wait reports it
  // (more than this many whole seconds).
  std::chrono::seconds login_persistence{2};
  // The work's detail wait: its poll and the grace for an audio URL once the
  // rest is ready (more than this many whole seconds).
  std::chrono::milliseconds detail_poll{250};
  std::chrono::seconds audio_grace{2};
  // After each comment scroll.
  std::chrono::milliseconds comment_scroll_pause{650};
  // The author scan: after the first-screen scroll to the top, after a
  // scroll between passes, between passes with no card, after a refresh.
  std::chrono::milliseconds author_top_pause{350};
  std::chrono::milliseconds author_scroll_pause{900};
  std::chrono::milliseconds author_empty_pause{1000};
  std::chrono::milliseconds author_refresh_pause{2000};
};
DyTiming& dy_timing();

}  // namespace norva::sites::dy
