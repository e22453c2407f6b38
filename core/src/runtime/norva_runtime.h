#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/browser_connection.h"
#include "cdp/browser_status.h"
#include "cdp/page_session.h"
#include "runtime/browser_sources.h"
#include "runtime/run_limit.h"
#include "util/channel.h"
#include "util/deadline.h"

namespace norva::runtime {

// Durations and knobs of the runtime, in one place so that tests can scale the
// long waits down.
struct RuntimeSettings {
  // The browser-run limit; nothing: NORVA_MAX_BROWSER_RUNS (default 3).
  std::optional<std::uint64_t> run_limit;
  // Where the limit's slot files are, so that it counts the runs of every
  // process of one data folder; nothing: the runs of this process alone.
  std::optional<std::filesystem::path> run_slot_folder;
  std::chrono::milliseconds connect_backoff = kConnectBackoff;
  // A hosted browser nobody used for this long is given back.
  std::chrono::milliseconds idle_remote_release{90'000};
  std::chrono::milliseconds maintenance_interval{5'000};
  // A hosted browser whose lease has less than this left is reopened for a new run.
  std::chrono::seconds remote_reopen_margin{60};
  double dom_ready_timeout_secs = 15.0;
  // How long a caller waits for a connect attempt another caller started.
  std::chrono::milliseconds connect_wait{120'000};
  // The start's try for the tabs an earlier run left open is made again this
  // often, for this long, until a browser first answers.
  std::chrono::milliseconds stale_retry_pause{1'000};
  std::chrono::milliseconds stale_retry_window{600'000};
  BrowserSourceSettings sources;
  cdp::TargetWatchdogOptions watchdog;
};

class NorvaRuntime;

// Closes a run's tab when dropped, in the background; dropping never waits.
class RunPageGuard {
 public:
  RunPageGuard() = default;
  RunPageGuard(std::string target_id, std::shared_ptr<const NorvaRuntime> runtime);
  RunPageGuard(RunPageGuard&& other) noexcept = default;
  RunPageGuard& operator=(RunPageGuard&& other) noexcept;
  RunPageGuard(const RunPageGuard&) = delete;
  RunPageGuard& operator=(const RunPageGuard&) = delete;
  ~RunPageGuard();

  const std::optional<std::string>& target_id() const { return target_id_; }
  // Keeps the tab open: the guard forgets it.
  std::optional<std::string> disarm() { return std::exchange(target_id_, std::nullopt); }

 private:
  void close_in_background();
  std::optional<std::string> target_id_;
  std::shared_ptr<const NorvaRuntime> runtime_;
};

// A tab handed to a run.
struct PageLease {
  std::string page_key;
  std::string target_id;
  std::shared_ptr<cdp::PageSession> session;
  RunPageGuard guard;
};

// A tab opened for internal use.
struct OpenedPage {
  std::shared_ptr<cdp::PageSession> session;
  std::string target_id;
};

enum class BackgroundFlag : bool { kForeground = false, kBackground = true };

// The read side of the run lock, held by a run for its whole length. Giving it
// back records the runtime's last browser activity.
class RunLockReadGuard {
 public:
  RunLockReadGuard() = default;
  RunLockReadGuard(RunLockReadGuard&& other) noexcept : runtime_(std::move(other.runtime_)) {}
  RunLockReadGuard& operator=(RunLockReadGuard&&) noexcept;
  RunLockReadGuard(const RunLockReadGuard&) = delete;
  RunLockReadGuard& operator=(const RunLockReadGuard&) = delete;
  ~RunLockReadGuard();
  void release();

 private:
  friend class NorvaRuntime;
  explicit RunLockReadGuard(std::shared_ptr<const NorvaRuntime> runtime) : runtime_(std::move(runtime)) {}
  std::shared_ptr<const NorvaRuntime> runtime_;
};

// The process-wide runtime: the browser connection, the pages handed to runs,
// the browser-run admission state, the run lock and the lifecycle bookkeeping.
// Held by std::shared_ptr; every holder shares all state.
class NorvaRuntime : public std::enable_shared_from_this<NorvaRuntime> {
 public:
  // Starts no thread, opens no file, cannot fail.
  static std::shared_ptr<NorvaRuntime> create(RuntimeSettings settings = {});
  ~NorvaRuntime();
  NorvaRuntime(const NorvaRuntime&) = delete;
  NorvaRuntime& operator=(const NorvaRuntime&) = delete;

  const cdp::BrowserConnection& connection() const { return connection_; }
  const std::shared_ptr<BrowserRunLimit>& run_limit() const { return run_limit_; }
  const RuntimeSettings& settings() const { return settings_; }
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }

  // ---- status ----
  cdp::BrowserStatusPayload browser_status() const;
  // The browser source the last failed connect attempt was asked for; none
  // once an attempt succeeded.
  std::optional<ChromeConnectOptions> failed_connect_options() const;
  // Whether the browser program a launch would start now is another than
  // the one the last failed connect attempt would have started, or the same
  // file changed since (its identity or modification time): a program
  // mended in place. False when no attempt failed.
  bool browser_executable_changed_since_failure() const;
  Broadcast<cdp::BrowserStatusEvent>::Receiver subscribe_status() const;
  // Whether the browser in use is the hosted remote browser.
  bool uses_hosted_browser() const { return hosted_browser_.load(); }

  // ---- lifecycle bookkeeping ----
  // The instant of the last connection request, behind the lifecycle mutex.
  void record_connection_request();
  std::optional<std::chrono::steady_clock::time_point> last_connection_request() const;
  void touch_browser_activity();
  std::chrono::steady_clock::time_point last_browser_activity() const;
  // Starts runtime_maintenance_loop unless it was started before; true for the
  // caller that started it.
  bool start_maintenance();

  // ---- runs ----
  // Takes the read side of the run lock; throws Error "timed out waiting for
  // the run lock" / Cancelled.
  RunLockReadGuard lock_run(const Deadline& deadline, std::stop_token stop) const;
  std::shared_timed_mutex& run_lock() const { return run_lock_; }

  // Makes sure the browser is connected as the options say, then opens a
  // background tab at `start_url`, attaches and waits for it to be DOM-ready.
  // Throws BrowserBusyError (kConnect during a connect back-off; kCapacity when
  // the browser must be reopened while other runs still use it), "page key is
  // empty", "new browser page did not become DOM-ready after 15s", and the
  // connection's and the protocol's errors.
  PageLease acquire_browser_run(const BrowserRunSlot& slot, const std::string& page_key, std::string_view start_url,
                                const ChromeConnectOptions& options, std::stop_token stop);

  // Re-binds a run's page session after a lost connection: reconnects (with
  // back-off), opens a background tab at `url` and points `session` at it.
  // Throws Error "browser reconnect cancelled by user" after the user's own
  // disconnect, and Cancelled when `stop` fires before or during the reconnect.
  PageLease recover_run_page(const ChromeConnectOptions& options, const std::string& session_id,
                             const std::string& site_id, std::string_view url,
                             const std::shared_ptr<cdp::PageSession>& session, std::stop_token stop);

  // ---- pages ----
  OpenedPage open_page(std::string_view address, BackgroundFlag background, std::stop_token stop);
  OpenedPage open_background_page(std::string_view url, std::stop_token stop);
  // Target.closeTarget, then the page leaves the connection's registry.
  void close_page(const std::string& target_id, std::stop_token stop) const;
  // As close_page for a run's tab (trimmed id; empty does nothing).
  void close_run_page(const std::string& target_id, std::stop_token stop) const;
  // Closes every tab handed to a run; throws the first failure after trying all.
  void close_all_run_pages(std::stop_token stop);
  // Tabs that runs of an earlier process had open when it died: each is
  // closed as soon as a browser that lists it answers: at once when one is
  // connected; else, when a browser endpoint is configured (NORVA_CDP_WS,
  // NORVA_CDP_URL, or the isolated profile's browser that announced itself),
  // over a short connection of its own in the background, tried again every
  // stale_retry_pause until a browser first answers (one may come up after
  // the start), for stale_retry_window at most; and at every connection. Ids a browser does not list wait for the next one (the run
  // may have used another browser). `settled` is told each id once it is
  // closed. Failures are only logged.
  using StaleTabSettled = std::function<void(const std::string& target_id)>;
  void close_stale_run_pages(const std::vector<std::string>& target_ids, StaleTabSettled settled = {});

  // ---- connecting ----
  // Starts one connect attempt in the background and returns at once.
  void spawn_connect(const ChromeConnectOptions& options);
  // One attempt, on the caller's thread. A request while another attempt runs
  // is ignored (logged). Publishes every status change. Throws the failure.
  void run_connect_attempt(const ChromeConnectOptions& options, std::stop_token stop);
  // The user's disconnect: pages closed, socket dropped, hosted lease released.
  void disconnect();

 private:
  explicit NorvaRuntime(RuntimeSettings settings);
  struct Shared;
  void ensure_connected(const ChromeConnectOptions& options, std::stop_token stop);
  // Takes over from a running attempt or makes one; false when another
  // caller's attempt was running and this one only waited for it.
  bool connect_or_wait(const ChromeConnectOptions& options, std::stop_token stop);
  void do_connect(const ChromeConnectOptions& options, std::stop_token stop);
  bool begin_attempt();
  void end_attempt();
  PageLease open_run_tab(const std::string& page_key, std::string_view url, std::stop_token stop);
  void maintenance_tick();
  // Closes the stale run pages the connected browser lists.
  void close_listed_stale_pages(std::stop_token stop);
  // The same over `client`.
  void close_stale_pages_on(const cdp::RawCdpClient& client, std::stop_token stop);
  // The start's tries of a configured browser endpoint, before any connection.
  void close_stale_pages_at_once(std::stop_token stop);
  friend void runtime_maintenance_loop(std::weak_ptr<NorvaRuntime> runtime, std::stop_token stop);
  friend class RunLockReadGuard;

  const RuntimeSettings settings_;
  const std::chrono::steady_clock::time_point started_at_;
  cdp::BrowserConnection connection_;
  std::shared_ptr<BrowserRunLimit> run_limit_;
  mutable std::shared_timed_mutex run_lock_;
  std::atomic<bool> hosted_browser_{false};
  std::atomic<bool> maintenance_started_{false};
  std::unique_ptr<Shared> shared_;
};

// The runtime's maintenance task: releases a hosted browser once nobody has
// used it for the idle time. Ends when the runtime goes away or on stop.
void runtime_maintenance_loop(std::weak_ptr<NorvaRuntime> runtime, std::stop_token stop);

}  // namespace norva::runtime
