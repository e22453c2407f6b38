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
};
TikTokTiming& tiktok_timing();

}  // namespace norva::sites::tiktok
