#include "cdp/browser_connection.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/error.h"
#include "util/log.h"
#include "util/stop.h"

namespace norva::cdp {

namespace {

const std::shared_ptr<spdlog::logger>& lifecycle_log() {
  static const auto logger = log::logger("norva_core::cdp::lifecycle");
  return logger;
}

constexpr const char* kTabClosedByUser = "chrome tab was closed by user";
constexpr const char* kRemoteLeaseExpired = "remote browser lease expired";

std::vector<TargetInfo> only_pages(std::vector<TargetInfo> targets) {
  std::erase_if(targets, [](const TargetInfo& target) { return target.type != "page"; });
  return targets;
}

}  // namespace

struct BrowserConnection::State {
  Broadcast<BrowserStatusEvent> events{kStatusCapacity};

  // Guards everything down to the page registry. Status items are published while
  // it is held, so subscribers see them in the order the state changed.
  mutable std::mutex mutex;
  BrowserStatusPayload status = BrowserStatusPayload::disconnected(kNotYetConnected);
  std::optional<RawCdpClient> client;
  std::vector<TargetInfo> tracked;  // page targets
  std::optional<Deadline::Clock::time_point> lease_end;
  std::function<void(std::stop_token)> release_lease;
  std::set<std::string> closed_by_us;  // since the watchdog last asked
  bool drawing_failure_reported = false;  // since the last set_connected

  mutable std::mutex pages_mutex;
  std::map<std::string, RegisteredPage> pages;  // guarded by pages_mutex

  mutable std::mutex backoff_mutex;
  std::optional<Deadline> backoff;  // guarded by backoff_mutex

  mutable std::mutex pacer_mutex;
  std::shared_ptr<ActionPacer> pacer;  // guarded by pacer_mutex

  std::mutex release_mutex;
  std::jthread release_thread;  // guarded by release_mutex: the last lease release, possibly still running

  // Watchdogs that ended on their own thread and wait to be joined from another.
  std::vector<std::unique_ptr<TargetWatchdog>> retired;  // guarded by mutex
  std::unique_ptr<TargetWatchdog> watchdog;               // guarded by mutex; last: joined first

  ~State() {
    // Join the watchdogs before the members their hooks use go away.
    watchdog.reset();
    retired.clear();
  }

  BrowserStatusPayload status_locked() const {
    BrowserStatusPayload current = status;
    if (auto* connected = std::get_if<BrowserConnected>(&current.state)) {
      connected->page_count = tracked.size();
      if (lease_end) {
        const auto left = *lease_end - Deadline::Clock::now();
        connected->remote_remaining_seconds =
            left <= Deadline::Clock::duration::zero()
                ? 0
                : static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(left).count());
      }
    }
    return current;
  }

  void publish_status_locked() { events.send(BrowserStatusEvent{status_locked()}); }

  bool is_current_locked(const RawCdpClient& client_of_watchdog) const {
    return client && client->same_client(client_of_watchdog);
  }

  // Moves the watchdog out so it can be joined without the lock.
  std::unique_ptr<TargetWatchdog> take_watchdog_locked() {
    if (watchdog && watchdog->runs_on_this_thread()) {
      retired.push_back(std::move(watchdog));
      return nullptr;
    }
    return std::move(watchdog);
  }

  std::vector<std::unique_ptr<TargetWatchdog>> take_retired_locked() {
    std::vector<std::unique_ptr<TargetWatchdog>> out;
    std::erase_if(retired, [&](std::unique_ptr<TargetWatchdog>& dog) {
      if (dog->runs_on_this_thread()) return false;
      out.push_back(std::move(dog));
      return true;
    });
    return out;
  }

  // The transport or the lease of the watchdog's client is gone.
  void lose_connection(const RawCdpClient& lost_client, std::string reason, BrowserDisconnectReason kind) {
    std::optional<RawCdpClient> dropped;
    {
      std::lock_guard lock(mutex);
      if (!is_current_locked(lost_client)) return;
      dropped = std::move(client);
      client.reset();
      status = BrowserStatusPayload::disconnected(reason);
      tracked.clear();
      lease_end.reset();
      lifecycle_log()->warn("browser connection lost reason={} kind={}", reason, to_string(kind));
      events.send(BrowserStatusEvent{BrowserLost{status.disconnect_reason().value_or(""), std::nullopt, kind}});
      publish_status_locked();
      events.send(BrowserStatusEvent{std::vector<TargetInfo>{}});
    }
    if (kind == BrowserDisconnectReason::RemoteLeaseExpired) dropped->close();
  }
};

BrowserConnection::BrowserConnection() : state_(std::make_shared<State>()) {}

BrowserStatusPayload BrowserConnection::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status_locked();
}

Broadcast<BrowserStatusEvent>::Receiver BrowserConnection::subscribe_status() const {
  return state_->events.subscribe();
}

void BrowserConnection::publish(BrowserStatusEvent event) const { state_->events.send(std::move(event)); }

RawCdpClient BrowserConnection::client() const {
  if (auto client = try_client()) return *client;
  throw Error("CDP browser websocket is not connected");
}

std::optional<RawCdpClient> BrowserConnection::try_client() const {
  std::lock_guard lock(state_->mutex);
  return state_->client;
}

void BrowserConnection::set_connecting(std::uint8_t attempt) const {
  std::lock_guard lock(state_->mutex);
  state_->status = BrowserStatusPayload::connecting(attempt);
  state_->publish_status_locked();
}

void BrowserConnection::set_connected(RawCdpClient client, ConnectedInfo info) const {
  std::unique_ptr<TargetWatchdog> old;
  std::vector<std::unique_ptr<TargetWatchdog>> retired;
  {
    std::lock_guard lock(state_->mutex);
    old = state_->take_watchdog_locked();
    retired = state_->take_retired_locked();
    state_->client = std::move(client);
    state_->tracked = only_pages(std::move(info.targets));
    state_->closed_by_us.clear();
    state_->drawing_failure_reported = false;
    state_->lease_end.reset();
    if (info.remote && info.remote_remaining_seconds) {
      state_->lease_end = Deadline::Clock::now() + std::chrono::seconds(*info.remote_remaining_seconds);
    }
    state_->status = BrowserStatusPayload::connected(BrowserConnected{
        info.endpoint, info.browser_version, 0, info.source, info.managed, info.remote,
        info.remote_timeout_seconds, info.remote_remaining_seconds, info.user_data_dir});
    lifecycle_log()->info("browser connected endpoint={} source={} version={}", info.endpoint, info.source,
                          info.browser_version);
    state_->publish_status_locked();
  }
}

void BrowserConnection::set_disconnected(std::string reason) const {
  std::unique_ptr<TargetWatchdog> old;
  std::vector<std::unique_ptr<TargetWatchdog>> retired;
  {
    std::lock_guard lock(state_->mutex);
    old = state_->take_watchdog_locked();
    retired = state_->take_retired_locked();
    state_->client.reset();
    state_->tracked.clear();
    state_->lease_end.reset();
    state_->status = BrowserStatusPayload::disconnected(std::move(reason));
    state_->publish_status_locked();
  }
}

void BrowserConnection::update_remote_lease(std::optional<std::uint64_t> timeout_seconds,
                                            std::uint64_t remaining_seconds) const {
  std::lock_guard lock(state_->mutex);
  auto* connected = std::get_if<BrowserConnected>(&state_->status.state);
  if (connected == nullptr || !connected->remote) return;
  connected->remote_timeout_seconds = timeout_seconds;
  connected->remote_remaining_seconds = remaining_seconds;
  state_->lease_end = Deadline::Clock::now() + std::chrono::seconds(remaining_seconds);
}

void BrowserConnection::set_remote_lease_release(std::function<void(std::stop_token)> release) const {
  std::lock_guard lock(state_->mutex);
  state_->release_lease = std::move(release);
}

void BrowserConnection::start_target_watchdog(TargetWatchdogOptions options) const {
  std::unique_ptr<TargetWatchdog> old;
  std::vector<std::unique_ptr<TargetWatchdog>> retired;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->client) return;
    old = state_->take_watchdog_locked();
    retired = state_->take_retired_locked();
    state_->closed_by_us.clear();
    State* self = state_.get();  // the State owns the watchdog and joins it before it dies
    const RawCdpClient watched = *state_->client;
    TargetWatchdogHooks hooks;
    hooks.on_pages = [self, watched](const std::vector<TargetInfo>& pages) {
      std::lock_guard hook_lock(self->mutex);
      if (self->is_current_locked(watched)) self->tracked = pages;
    };
    hooks.on_closed_by_user = [self, watched](const std::vector<std::string>& closed,
                                              const std::vector<TargetInfo>& remaining) {
      std::lock_guard hook_lock(self->mutex);
      if (!self->is_current_locked(watched)) return;
      for (const std::string& id : closed) {
        self->events.send(BrowserStatusEvent{
            BrowserLost{kTabClosedByUser, id, BrowserDisconnectReason::TargetClosedByUser}});
      }
      self->events.send(BrowserStatusEvent{remaining});
    };
    hooks.on_transport_lost = [self, watched](const std::string& reason) {
      self->lose_connection(watched, fmt::format("browser connection lost: {}", reason),
                            BrowserDisconnectReason::TransportDisconnected);
    };
    hooks.lease_expired = [self, watched] {
      std::lock_guard hook_lock(self->mutex);
      return self->is_current_locked(watched) && self->lease_end && Deadline::Clock::now() >= *self->lease_end;
    };
    hooks.on_lease_expired = [self, watched] {
      self->lose_connection(watched, kRemoteLeaseExpired, BrowserDisconnectReason::RemoteLeaseExpired);
    };
    hooks.take_closed_by_us = [self] {
      std::lock_guard hook_lock(self->mutex);
      return std::exchange(self->closed_by_us, {});
    };
    hooks.is_managed = [self](const std::string& target_id) {
      std::lock_guard hook_lock(self->pages_mutex);
      return std::any_of(self->pages.begin(), self->pages.end(), [&](const auto& entry) {
        return entry.first == target_id || entry.second.target_id == target_id;
      });
    };
    hooks.managed_ids = [self] {
      std::lock_guard hook_lock(self->pages_mutex);
      std::set<std::string> ids;
      for (const auto& entry : self->pages) {
        if (!entry.second.target_id.empty()) ids.insert(entry.second.target_id);
      }
      return ids;
    };
    state_->watchdog = std::make_unique<TargetWatchdog>(watched, std::move(hooks), options, state_->tracked);
  }
}

void BrowserConnection::disconnect() const {
  std::optional<RawCdpClient> client;
  std::unique_ptr<TargetWatchdog> old;
  std::vector<std::unique_ptr<TargetWatchdog>> retired;
  std::function<void(std::stop_token)> release;
  {
    std::lock_guard lock(state_->mutex);
    client = std::move(state_->client);
    state_->client.reset();
    old = state_->take_watchdog_locked();
    retired = state_->take_retired_locked();
    const bool was_remote = [&] {
      const auto* connected = std::get_if<BrowserConnected>(&state_->status.state);
      return connected != nullptr && connected->remote;
    }();
    if (was_remote) release = state_->release_lease;
    state_->tracked.clear();
    state_->lease_end.reset();
    state_->status = BrowserStatusPayload::disconnected(kUserDisconnected);
    lifecycle_log()->info("browser disconnected by user");
    state_->publish_status_locked();
  }
  old.reset();
  retired.clear();

  std::map<std::string, RegisteredPage> pages;
  {
    std::lock_guard lock(state_->pages_mutex);
    pages.swap(state_->pages);
  }
  if (client) {
    const Deadline all_pages = Deadline::in(kPageCloseDeadline);
    for (const auto& [key, page] : pages) {
      if (client->is_closed() || client->is_unhealthy() || all_pages.expired()) break;
      try {
        // No stop: the tabs close while the connection shuts down, within all_pages.
        client->call_with_timeout("Target.closeTarget", {{"targetId", page.target_id}}, std::nullopt,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(all_pages.remaining()),
                                  kNoStop);
      } catch (const Error& e) {
        lifecycle_log()->warn("closing managed tab failed target_id={} error={}", page.target_id, e.what());
      }
    }
    // Page sessions may hold copies of the client: closing the socket makes
    // them fail at once instead of driving a browser the user let go.
    client->close();
  }
  pages.clear();

  if (release) {
    std::lock_guard lock(state_->release_mutex);
    state_->release_thread = {};  // asks an earlier release to stop and joins it
    auto [done_tx, done_rx] = make_oneshot<std::string>();  // empty text: released
    state_->release_thread = std::jthread([release, tx = std::move(done_tx)](std::stop_token stop) mutable {
      try {
        release(stop);
        tx.send(std::string());
      } catch (const std::exception& e) {
        tx.send(e.what()[0] == '\0' ? std::string("release failed") : std::string(e.what()));
      } catch (const Cancelled& e) {
        // Every ending of the release reaches its waiter, a stopped one too.
        tx.send(e.what()[0] == '\0' ? std::string("release stopped") : std::string(e.what()));
      }
    });
    // No stop: a disconnect has none; the wait for the release is bounded.
    auto outcome = done_rx.recv(Deadline::in(kRemoteReleaseWait), kNoStop);
    if (!outcome.ok()) {
      state_->release_thread.request_stop();
      lifecycle_log()->warn("remote browser session release timed out; server-side timeout will reap it");
    } else if (!outcome.value->empty()) {
      lifecycle_log()->warn("remote browser session release failed; server-side timeout will reap it error={}",
                            *outcome.value);
    } else {
      lifecycle_log()->info("remote browser session released");
    }
  }
}

void BrowserConnection::register_page(std::string page_key, RegisteredPage page) const {
  std::lock_guard lock(state_->pages_mutex);
  state_->pages.insert_or_assign(std::move(page_key), std::move(page));
}

void BrowserConnection::forget_page(const std::string& page_key) const {
  std::optional<RegisteredPage> removed;  // released after the locks
  {
    std::lock_guard lock(state_->pages_mutex);
    auto it = state_->pages.find(page_key);
    if (it == state_->pages.end()) return;
    removed = std::move(it->second);
    state_->pages.erase(it);
  }
  std::lock_guard lock(state_->mutex);
  if (state_->watchdog) {
    state_->closed_by_us.insert(page_key);
    state_->closed_by_us.insert(removed->target_id);
  }
}

void BrowserConnection::closing_unregistered_page(const std::string& target_id) const {
  std::lock_guard lock(state_->mutex);
  if (state_->watchdog) state_->closed_by_us.insert(target_id);
}

std::optional<RegisteredPage> BrowserConnection::find_page(const std::string& page_key) const {
  std::lock_guard lock(state_->pages_mutex);
  auto it = state_->pages.find(page_key);
  if (it == state_->pages.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> BrowserConnection::page_keys() const {
  std::lock_guard lock(state_->pages_mutex);
  std::vector<std::string> keys;
  for (const auto& [key, page] : state_->pages) keys.push_back(key);
  return keys;
}

std::vector<TargetInfo> BrowserConnection::tracked_targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->tracked;
}

std::optional<std::vector<TargetInfo>> BrowserConnection::list_page_targets(std::chrono::milliseconds deadline,
                                                                            std::stop_token stop) const {
  const std::optional<RawCdpClient> client = try_client();
  if (!client) return std::nullopt;
  try {
    // A slow answer is no sign of a dead browser: the tabs' own commands judge that.
    return only_pages(parse_target_infos(client->call_with_timeout(
        "Target.getTargets", nlohmann::json::object(), std::nullopt, deadline, stop, MissedDeadline::kFailOnly)));
  } catch (const Error&) {
    return std::nullopt;
  }
}

void BrowserConnection::set_action_pacer(std::shared_ptr<ActionPacer> pacer) const {
  std::lock_guard lock(state_->pacer_mutex);
  state_->pacer = std::move(pacer);
}

std::shared_ptr<ActionPacer> BrowserConnection::action_pacer() const {
  std::lock_guard lock(state_->pacer_mutex);
  return state_->pacer;
}

std::optional<Deadline> BrowserConnection::connect_backoff() const {
  std::lock_guard lock(state_->backoff_mutex);
  return state_->backoff;
}

void BrowserConnection::set_connect_backoff(Deadline until) const {
  std::lock_guard lock(state_->backoff_mutex);
  state_->backoff = until;
}

void BrowserConnection::clear_connect_backoff() const {
  std::lock_guard lock(state_->backoff_mutex);
  state_->backoff.reset();
}

bool BrowserConnection::first_background_drawing_failure() const {
  std::lock_guard lock(state_->mutex);
  return !std::exchange(state_->drawing_failure_reported, true);
}

}  // namespace norva::cdp
