#include "cdp/target_watchdog.h"

#include <algorithm>
#include <iterator>

#include "util/error.h"
#include "util/log.h"
#include "util/sync.h"

namespace norva::cdp {

namespace {

const std::shared_ptr<spdlog::logger>& watchdog_log() {
  static const auto logger = log::logger("norva_core::cdp::watchdog");
  return logger;
}

std::vector<TargetInfo> watched_pages_only(std::vector<TargetInfo> targets) {
  std::erase_if(targets, [](const TargetInfo& target) { return target.type != "page"; });
  return targets;
}

std::string lost_reason(const RawCdpClient& client) {
  if (client.is_closed()) {
    const std::string reason = client.close_reason();
    return reason.empty() ? "CDP session is closed" : reason;
  }
  return "CDP transport is unhealthy after a command timeout";
}

}  // namespace

std::vector<std::string> vanished_pages(const std::vector<TargetInfo>& before, const std::vector<TargetInfo>& now,
                                        const std::set<std::string>& closed_by_us) {
  std::vector<std::string> vanished;
  for (const TargetInfo& old : before) {
    if (old.type != "page" || closed_by_us.contains(old.target_id)) continue;
    const bool alive = std::any_of(now.begin(), now.end(),
                                   [&](const TargetInfo& target) { return target.target_id == old.target_id; });
    if (!alive) vanished.push_back(old.target_id);
  }
  return vanished;
}

TargetWatchdog::TargetWatchdog(RawCdpClient client, TargetWatchdogHooks hooks, TargetWatchdogOptions options,
                               std::vector<TargetInfo> initial_pages)
    : client_(std::move(client)),
      hooks_(std::move(hooks)),
      options_(options),
      initial_pages_(watched_pages_only(std::move(initial_pages))) {
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

TargetWatchdog::~TargetWatchdog() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void TargetWatchdog::run(std::stop_token stop) {
  std::vector<TargetInfo> previous = std::move(initial_pages_);
  std::vector<std::string> suspects;  // managed tabs that vanished at the last poll
  std::set<std::string> ours;         // closed by norva, still listed at the last poll
  // Tabs managed before the watchdog started, and those already judged once.
  std::set<std::string> judged = hooks_.managed_ids ? hooks_.managed_ids() : std::set<std::string>{};
  bool first = true;
  for (;;) {
    if (!first && !sleep_for(options_.interval, stop)) return;
    first = false;
    if (hooks_.lease_expired && hooks_.lease_expired()) {
      watchdog_log()->info("remote browser lease expired");
      if (hooks_.on_lease_expired) hooks_.on_lease_expired();
      return;
    }
    if (client_.is_closed() || client_.is_unhealthy()) {
      const std::string reason = lost_reason(client_);
      watchdog_log()->warn("browser transport lost reason={}", reason);
      if (hooks_.on_transport_lost) hooks_.on_transport_lost(reason);
      return;
    }
    // Asked before the poll: a tab norva manages now was made before the poll
    // was sent, so a poll that does not list it means the tab is gone.
    std::set<std::string> managed_now = hooks_.managed_ids ? hooks_.managed_ids() : std::set<std::string>{};
    std::vector<TargetInfo> pages;
    try {
      pages = watched_pages_only(parse_target_infos(
          client_.call_with_timeout("Target.getTargets", nlohmann::json::object(), std::nullopt,
                                    options_.command_deadline, stop, MissedDeadline::kFailOnly)));
    } catch (const Cancelled&) {
      return;
    } catch (const Error& e) {
      // A dead or wedged transport is reported on the next round; anything else
      // (an error reply, a slow answer) only skips this round. A slow poll never
      // condemns the client by itself: the commands of the tabs judge that.
      watchdog_log()->debug("target poll failed error={}", e.what());
      if (client_.is_closed() || client_.is_unhealthy()) {
        const std::string reason = lost_reason(client_);
        watchdog_log()->warn("browser transport lost reason={}", reason);
        if (hooks_.on_transport_lost) hooks_.on_transport_lost(reason);
        return;
      }
      continue;
    }
    if (hooks_.on_pages) hooks_.on_pages(pages);
    // A closed tab stays listed for a moment after Target.closeTarget returns, so
    // norva's own closes are remembered until the tab is gone from the list.
    if (hooks_.take_closed_by_us) ours.merge(hooks_.take_closed_by_us());
    std::vector<std::string> closed;
    for (const std::string& id : suspects) {
      if (!ours.contains(id)) closed.push_back(id);
    }
    suspects.clear();
    for (const std::string& id : managed_now) {
      if (!judged.insert(id).second) continue;
      const auto listed = [&](const TargetInfo& page) { return page.target_id == id; };
      if (std::none_of(previous.begin(), previous.end(), listed)) previous.push_back({id, "page", "", ""});
    }
    for (std::string& id : vanished_pages(previous, pages, ours)) {
      if (hooks_.is_managed && hooks_.is_managed(id)) {
        suspects.push_back(std::move(id));
      } else {
        closed.push_back(std::move(id));
      }
    }
    std::erase_if(ours, [&](const std::string& id) {
      return std::none_of(pages.begin(), pages.end(), [&](const TargetInfo& page) { return page.target_id == id; });
    });
    if (!closed.empty()) {
      watchdog_log()->info("tabs closed by user count={}", closed.size());
      // Tabs norva closed itself are gone for every purpose but Chromium's list.
      std::vector<TargetInfo> remaining;
      std::copy_if(pages.begin(), pages.end(), std::back_inserter(remaining),
                   [&](const TargetInfo& page) { return !ours.contains(page.target_id); });
      if (hooks_.on_closed_by_user) hooks_.on_closed_by_user(closed, remaining);
    }
    previous = std::move(pages);
  }
}

}  // namespace norva::cdp
