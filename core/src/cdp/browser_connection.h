#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cdp/action_pacing.h"
#include "cdp/browser_status.h"
#include "cdp/raw_cdp_client.h"
#include "cdp/target_watchdog.h"
#include "util/channel.h"
#include "util/deadline.h"

namespace norva::cdp {

// What the browser lifecycle knows once a browser socket is up.
struct ConnectedInfo {
  std::string endpoint;
  std::string browser_version;
  std::string source;
  bool managed = false;
  bool remote = false;
  std::optional<std::uint64_t> remote_timeout_seconds;
  std::optional<std::uint64_t> remote_remaining_seconds;
  std::optional<std::string> user_data_dir;
  // The browser's targets at connect time (Target.getTargets), when known; the
  // page count starts from them until the watchdog's first poll.
  std::vector<TargetInfo> targets;
};

// A tab the connection manages. `held` is released when the page is forgotten.
struct RegisteredPage {
  std::string target_id;
  std::shared_ptr<void> held;
};

// The browser connection: its status and status broadcast, the live protocol
// client, the registry of open pages, the connect back-off and the target
// watchdog. A cheap handle: copies (and clone()) share one connection.
//
// Connecting, launching and reconnecting belong to the browser lifecycle, which
// drives this object through set_connecting / set_connected / set_disconnected and
// start_target_watchdog. Every status change is published on the broadcast.
class BrowserConnection {
 public:
  static constexpr std::size_t kStatusCapacity = 64;
  static constexpr auto kRemoteReleaseWait = std::chrono::seconds(5);
  static constexpr auto kPageCloseDeadline = std::chrono::seconds(5);

  // Disconnected with the reason "not_yet_connected".
  BrowserConnection();

  BrowserConnection clone() const { return *this; }

  // The current status; a connected status carries the current page count and,
  // for a remote browser, the lease's remaining seconds as of now.
  BrowserStatusPayload status() const;
  // A receiver of every status item sent from now on.
  Broadcast<BrowserStatusEvent>::Receiver subscribe_status() const;
  // Sends one item; dropped when nobody subscribes.
  void publish(BrowserStatusEvent event) const;

  // The live client. Throws Error "CDP browser websocket is not connected".
  RawCdpClient client() const;
  std::optional<RawCdpClient> try_client() const;

  // Lifecycle seam.
  void set_connecting(std::uint8_t attempt) const;
  // Keeps the client and publishes the connected status. A previous client and
  // its watchdog are let go.
  void set_connected(RawCdpClient client, ConnectedInfo info) const;
  // Drops the client, stops the watchdog and publishes the disconnected status.
  void set_disconnected(std::string reason) const;
  // Updates the hosted browser lease (for example after it was extended).
  void update_remote_lease(std::optional<std::uint64_t> timeout_seconds, std::uint64_t remaining_seconds) const;
  // Called by disconnect() to give a hosted remote browser lease back.
  void set_remote_lease_release(std::function<void(std::stop_token)> release) const;
  // Starts polling the live client's targets; a running watchdog is replaced.
  // Does nothing without a live client.
  void start_target_watchdog(TargetWatchdogOptions options = {}) const;

  // The user's disconnect: publishes disconnected "user_disconnected", closes the
  // managed pages with Target.closeTarget, closes the socket for every copy of the
  // client, and releases a hosted lease, waiting at most kRemoteReleaseWait. Never
  // fails; what goes wrong is logged.
  void disconnect() const;

  // Page registry, keyed by page key (the tab's target id).
  void register_page(std::string page_key, RegisteredPage page) const;
  // Removes the page; a key not in the registry changes nothing.
  void forget_page(const std::string& page_key) const;
  // A tab norva is about to close that it never registered (one an earlier
  // run left open): the watchdog does not count its going as the user's.
  void closing_unregistered_page(const std::string& target_id) const;
  std::optional<RegisteredPage> find_page(const std::string& page_key) const;
  std::vector<std::string> page_keys() const;
  // The page targets seen by the last watchdog poll.
  std::vector<TargetInfo> tracked_targets() const;
  // The page targets as the browser lists them now; none when no browser is
  // connected or it did not answer within `deadline`.
  std::optional<std::vector<TargetInfo>> list_page_targets(std::chrono::milliseconds deadline,
                                                           std::stop_token stop) const;

  // How page actions on this browser are paced; none paces nothing. The
  // runtime installs its site pacer when it creates the connection.
  void set_action_pacer(std::shared_ptr<ActionPacer> pacer) const;
  std::shared_ptr<ActionPacer> action_pacer() const;

  // Connect back-off: no new connect attempt before this deadline.
  std::optional<Deadline> connect_backoff() const;
  void set_connect_backoff(Deadline until) const;
  void clear_connect_backoff() const;

  // True for the first call since the browser (re)connected, false after: a
  // browser that refuses to emulate focus on a background tab, or to draw it,
  // refuses it for every tab, and one warning per connection says so.
  bool first_background_drawing_failure() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace norva::cdp
