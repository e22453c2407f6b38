#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cdp/browser_status.h"
#include "cdp/raw_cdp_client.h"

namespace norva::cdp {

// What the watchdog reports; every hook runs on the watchdog's thread.
struct TargetWatchdogHooks {
  // After every successful poll: the live page targets in the browser's order.
  std::function<void(const std::vector<TargetInfo>& pages)> on_pages;
  // Page targets that vanished since the previous poll and were not closed by
  // norva itself, with the pages that remain.
  std::function<void(const std::vector<std::string>& closed_ids, const std::vector<TargetInfo>& remaining)>
      on_closed_by_user;
  // The client's socket is gone or the client went unhealthy. The watchdog ends after it.
  std::function<void(const std::string& reason)> on_transport_lost;
  // Asked before each poll; when it answers true, on_lease_expired runs and the watchdog ends.
  std::function<bool()> lease_expired;
  std::function<void()> on_lease_expired;
  // Target ids (and page keys) norva closed since the last call.
  std::function<std::set<std::string>()> take_closed_by_us;
  // True for a tab norva manages. Such a tab may vanish a moment before norva
  // forgets it after closing it itself, so it is reported only when it is still
  // not forgotten at the next poll.
  std::function<bool(const std::string& target_id)> is_managed;
  // The target ids of the tabs norva manages now. A tab made after the
  // watchdog started and closed before any poll listed it (a slow or failed
  // poll between) never shows as vanished from the previous list; asked just
  // before each poll, this lets such a tab count as vanished when the poll
  // does not list it. Tabs managed already when the watchdog started are
  // judged by the lists alone: they may belong to an earlier browser.
  std::function<std::set<std::string>()> managed_ids;
};

struct TargetWatchdogOptions {
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds command_deadline{5000};
};

// The page targets of `before` missing from `now`, in `before`'s order, less those
// in `closed_by_us`.
std::vector<std::string> vanished_pages(const std::vector<TargetInfo>& before, const std::vector<TargetInfo>& now,
                                        const std::set<std::string>& closed_by_us);

// Polls Target.getTargets on one client: the connection subscribes to no protocol
// events, so closed tabs and a dead transport are noticed by polling.
class TargetWatchdog {
 public:
  // `initial_pages`: the page targets known when watching starts, so that a tab
  // closed before the first poll is reported too.
  TargetWatchdog(RawCdpClient client, TargetWatchdogHooks hooks, TargetWatchdogOptions options = {},
                 std::vector<TargetInfo> initial_pages = {});
  // Stops the loop and joins it; never call from one of the hooks.
  ~TargetWatchdog();
  TargetWatchdog(const TargetWatchdog&) = delete;
  TargetWatchdog& operator=(const TargetWatchdog&) = delete;

  const RawCdpClient& client() const { return client_; }
  bool runs_on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run(std::stop_token stop);

  RawCdpClient client_;
  TargetWatchdogHooks hooks_;
  TargetWatchdogOptions options_;
  std::vector<TargetInfo> initial_pages_;
  std::jthread thread_;  // last: stopped and joined before the hooks it calls go away
};

}  // namespace norva::cdp
