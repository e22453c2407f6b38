#include "runtime/norva_runtime.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cdp/endpoint.h"
#include "cdp/focus_emulation.h"
#include "cdp/page_background.h"
#include "runtime/browser_launcher.h"
#include "runtime/pacing.h"
#include "util/error.h"
#include "util/log.h"
#include "util/stop.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::runtime {

namespace {

constexpr const char* kLifecycleLogTarget = "norva_core::cdp::lifecycle";
constexpr std::string_view kAboutBlank = "about:blank";

std::shared_ptr<spdlog::logger> lifecycle_log() { return log::logger(kLifecycleLogTarget); }

// The setting in seconds as the page session takes it.
std::chrono::nanoseconds dom_ready_timeout(const RuntimeSettings& settings) {
  return cdp::duration_from_secs(settings.dom_ready_timeout_secs);
}

std::string dom_ready_error(double timeout_secs) {
  return fmt::format("new browser page did not become DOM-ready after {}s", static_cast<long long>(timeout_secs));
}

// Stops a thread and waits for it, unless it is the calling thread itself
// (the last handle on the runtime may be dropped by one of its own tasks).
void stop_and_join(std::jthread& thread) {
  if (!thread.joinable()) return;
  thread.request_stop();
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

bool client_healthy(const std::optional<cdp::RawCdpClient>& client) {
  return client && !client->is_closed() && !client->is_unhealthy();
}

std::string required_string(const nlohmann::json& reply, const char* key, const char* error) {
  const auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) throw Error(error);
  return it->get<std::string>();
}

}  // namespace

struct NorvaRuntime::Shared {
  mutable std::mutex lifecycle_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_connection_request;  // guarded by lifecycle_mutex

  mutable std::mutex activity_mutex;
  std::chrono::steady_clock::time_point last_activity;  // guarded by activity_mutex

  // Pages handed to runs: page key -> target id.
  mutable std::mutex pages_mutex;
  std::map<std::string, std::string> run_pages;  // guarded by pages_mutex

  // One connect attempt at a time.
  std::mutex connect_mutex;
  std::condition_variable_any connect_cv;
  bool connect_running = false;                          // guarded by connect_mutex
  std::uint8_t attempts = 0;                             // guarded by connect_mutex
  std::optional<ChromeConnectOptions> connected_options;  // guarded by connect_mutex
  // What the last connect attempt that failed was asked for, until one succeeds.
  std::optional<ChromeConnectOptions> failed_options;  // guarded by connect_mutex
  // The browser program that attempt would have started, as it was then.
  std::optional<ExecutableStamp> failed_executable;  // guarded by connect_mutex
  std::optional<RemoteBrowserLease> lease;               // guarded by connect_mutex
  std::optional<std::string> lease_base_url;             // guarded by connect_mutex

  // Tab ids of an earlier process's runs, to close once a browser lists them.
  std::mutex stale_mutex;
  std::set<std::string> stale_pages;  // guarded by stale_mutex
  NorvaRuntime::StaleTabSettled stale_settled;  // guarded by stale_mutex

  std::mutex threads_mutex;
  std::jthread connect_thread;      // guarded by threads_mutex
  std::jthread maintenance_thread;  // guarded by threads_mutex
  std::jthread stale_thread;        // guarded by threads_mutex
};

// ---- RunPageGuard ------------------------------------------------------------

RunPageGuard::RunPageGuard(std::string target_id, std::shared_ptr<const NorvaRuntime> runtime)
    : target_id_(std::move(target_id)), runtime_(std::move(runtime)) {}

RunPageGuard& RunPageGuard::operator=(RunPageGuard&& other) noexcept {
  if (this != &other) {
    close_in_background();
    target_id_ = std::exchange(other.target_id_, std::nullopt);
    runtime_ = std::move(other.runtime_);
  }
  return *this;
}

RunPageGuard::~RunPageGuard() { close_in_background(); }

void RunPageGuard::close_in_background() {
  if (!target_id_ || !runtime_) {
    target_id_.reset();
    return;
  }
  std::string target_id = std::move(*target_id_);
  target_id_.reset();
  std::shared_ptr<const NorvaRuntime> runtime = std::move(runtime_);
  cdp::spawn_page_background_task([runtime, target_id](std::stop_token stop) {
    try {
      runtime->close_run_page(target_id, stop);
    } catch (const std::exception& e) {
      lifecycle_log()->debug("closing a dropped run tab failed target_id={} error={}", target_id, e.what());
    }
  });
}

// ---- RunLockReadGuard ----------------------------------------------------------

RunLockReadGuard& RunLockReadGuard::operator=(RunLockReadGuard&& other) noexcept {
  if (this != &other) {
    release();
    runtime_ = std::move(other.runtime_);
  }
  return *this;
}

RunLockReadGuard::~RunLockReadGuard() { release(); }

void RunLockReadGuard::release() {
  if (!runtime_) return;
  // The activity is recorded before the lock is given back, so an idle check
  // that takes the lock next sees it.
  runtime_->shared_->activity_mutex.lock();
  runtime_->shared_->last_activity = std::chrono::steady_clock::now();
  runtime_->shared_->activity_mutex.unlock();
  runtime_->run_lock_.unlock_shared();
  runtime_.reset();
}

// ---- NorvaRuntime --------------------------------------------------------------

std::shared_ptr<NorvaRuntime> NorvaRuntime::create(RuntimeSettings settings) {
  return std::shared_ptr<NorvaRuntime>(new NorvaRuntime(std::move(settings)));
}

NorvaRuntime::NorvaRuntime(RuntimeSettings settings)
    : settings_(std::move(settings)),
      started_at_(std::chrono::steady_clock::now()),
      run_limit_(std::make_shared<BrowserRunLimit>(settings_.run_limit.value_or(browser_run_limit_from_env()),
                                                   settings_.connect_backoff, settings_.run_slot_folder)),
      shared_(std::make_unique<Shared>()) {
  shared_->last_activity = started_at_;
  connection_.set_action_pacer(site_action_pacer());
}

NorvaRuntime::~NorvaRuntime() {
  std::jthread connect;
  std::jthread maintenance;
  std::jthread stale;
  {
    std::lock_guard lock(shared_->threads_mutex);
    connect = std::move(shared_->connect_thread);
    maintenance = std::move(shared_->maintenance_thread);
    stale = std::move(shared_->stale_thread);
  }
  stop_and_join(connect);
  stop_and_join(maintenance);
  stop_and_join(stale);
}

cdp::BrowserStatusPayload NorvaRuntime::browser_status() const { return connection_.status(); }

std::optional<ChromeConnectOptions> NorvaRuntime::failed_connect_options() const {
  std::lock_guard lock(shared_->connect_mutex);
  return shared_->failed_options;
}

bool NorvaRuntime::browser_executable_changed_since_failure() const {
  std::optional<ExecutableStamp> failed;
  {
    std::lock_guard lock(shared_->connect_mutex);
    if (!shared_->failed_options) return false;
    failed = shared_->failed_executable;
  }
  return browser_executable_stamp() != failed;
}

Broadcast<cdp::BrowserStatusEvent>::Receiver NorvaRuntime::subscribe_status() const {
  return connection_.subscribe_status();
}

void NorvaRuntime::record_connection_request() {
  std::lock_guard lock(shared_->lifecycle_mutex);
  shared_->last_connection_request = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> NorvaRuntime::last_connection_request() const {
  std::lock_guard lock(shared_->lifecycle_mutex);
  return shared_->last_connection_request;
}

void NorvaRuntime::touch_browser_activity() {
  std::lock_guard lock(shared_->activity_mutex);
  shared_->last_activity = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point NorvaRuntime::last_browser_activity() const {
  std::lock_guard lock(shared_->activity_mutex);
  return shared_->last_activity;
}

bool NorvaRuntime::start_maintenance() {
  bool expected = false;
  if (!maintenance_started_.compare_exchange_strong(expected, true)) return false;
  std::weak_ptr<NorvaRuntime> weak = weak_from_this();
  std::lock_guard lock(shared_->threads_mutex);
  shared_->maintenance_thread =
      std::jthread([weak](std::stop_token stop) { runtime_maintenance_loop(weak, std::move(stop)); });
  return true;
}

RunLockReadGuard NorvaRuntime::lock_run(const Deadline& deadline, std::stop_token stop) const {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    if (stop.stop_requested()) throw Cancelled("run lock wait cancelled");
    const auto until = std::min(deadline.time_point(), std::chrono::steady_clock::now() + kSlice);
    if (run_lock_.try_lock_shared_until(until)) return RunLockReadGuard(shared_from_this());
    if (deadline.expired()) throw Error("timed out waiting for the run lock");
  }
}

// ---- connecting ----------------------------------------------------------------

bool NorvaRuntime::begin_attempt() {
  std::lock_guard lock(shared_->connect_mutex);
  if (shared_->connect_running) {
    lifecycle_log()->info("connect already in progress; ignoring duplicate request");
    return false;
  }
  shared_->connect_running = true;
  return true;
}

void NorvaRuntime::end_attempt() {
  {
    std::lock_guard lock(shared_->connect_mutex);
    shared_->connect_running = false;
  }
  shared_->connect_cv.notify_all();
}

void NorvaRuntime::spawn_connect(const ChromeConnectOptions& options) {
  // The attempt counts as running from here, so a request that arrives before
  // the new thread gets going is ignored too.
  if (!begin_attempt()) return;
  std::shared_ptr<NorvaRuntime> self = shared_from_this();
  std::lock_guard lock(shared_->threads_mutex);
  // The previous attempt's thread has finished its attempt; only its exit is left.
  if (shared_->connect_thread.joinable()) shared_->connect_thread.join();
  shared_->connect_thread = std::jthread([self = std::move(self), options](std::stop_token stop) mutable {
    try {
      self->do_connect(options, stop);
    } catch (const std::exception& e) {
      lifecycle_log()->warn("browser connect failed error={}", e.what());
    } catch (const Cancelled&) {
      // A stopped attempt has simply ended; its thread still ends the attempt.
    }
    self->end_attempt();
    self.reset();  // may run ~NorvaRuntime here; it detaches this thread then
  });
}

void NorvaRuntime::run_connect_attempt(const ChromeConnectOptions& options, std::stop_token stop) {
  if (!begin_attempt()) return;
  try {
    do_connect(options, stop);
  } catch (...) {
    end_attempt();
    throw;
  }
  end_attempt();
}

bool NorvaRuntime::connect_or_wait(const ChromeConnectOptions& options, std::stop_token stop) {
  {
    std::unique_lock lock(shared_->connect_mutex);
    if (shared_->connect_running) {
      const WaitStatus waited = wait_until(shared_->connect_cv, lock, Deadline::in(settings_.connect_wait), stop,
                                           [&] { return !shared_->connect_running; });
      if (waited == WaitStatus::Stopped) throw Cancelled("browser connect wait cancelled");
      if (waited == WaitStatus::TimedOut) throw Error("timed out waiting for the browser connection");
      return false;
    }
  }
  run_connect_attempt(options, stop);
  return true;
}

void NorvaRuntime::do_connect(const ChromeConnectOptions& options, std::stop_token stop) {
  std::uint8_t attempt;
  {
    std::lock_guard lock(shared_->connect_mutex);
    if (shared_->attempts < 255) ++shared_->attempts;
    attempt = shared_->attempts;
  }
  connection_.set_connecting(attempt);
  ResolvedBrowser browser = [&] {
    try {
      return connect_browser_source(options, settings_.sources, stop);
    } catch (const Cancelled& e) {
      connection_.set_disconnected(e.what());
      throw;
    } catch (const Error& e) {
      lifecycle_log()->warn("browser connect failed attempt={} error={}", attempt, e.what());
      std::optional<ExecutableStamp> executable = browser_executable_stamp();
      {
        std::lock_guard lock(shared_->connect_mutex);
        shared_->failed_options = options;
        shared_->failed_executable = std::move(executable);
      }
      connection_.set_disconnected(e.what());
      run_limit_->set_connect_backoff();
      connection_.set_connect_backoff(Deadline::in(settings_.connect_backoff));
      throw;
    }
  }();

  std::optional<RemoteBrowserLease> previous_lease;
  std::optional<std::string> previous_base;
  {
    std::lock_guard lock(shared_->connect_mutex);
    previous_lease = std::exchange(shared_->lease, browser.lease);
    previous_base = std::exchange(shared_->lease_base_url, browser.cloud_base_url);
    shared_->connected_options = options;
    shared_->failed_options.reset();
    shared_->failed_executable.reset();
    shared_->attempts = 0;
  }
  if (previous_lease && previous_base) {
    // The new browser replaced a hosted session: nobody uses the old one now.
    const RemoteBrowserClient cloud(*previous_base, settings_.sources.cloud_token);
    log_release_outcome(cloud.release(previous_lease->session_id), previous_lease->session_id);
  }
  hosted_browser_.store(browser.lease.has_value());
  if (browser.lease && browser.cloud_base_url) {
    const RemoteBrowserClient cloud(*browser.cloud_base_url, settings_.sources.cloud_token);
    const std::string session_id = browser.lease->session_id;
    std::weak_ptr<NorvaRuntime> weak = weak_from_this();
    connection_.set_remote_lease_release([cloud, session_id, weak](std::stop_token) {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->shared_->connect_mutex);
        if (self->shared_->lease && self->shared_->lease->session_id == session_id) self->shared_->lease.reset();
        self->hosted_browser_.store(false);
      }
      const ReleaseOutcome outcome = cloud.release(session_id, kReleaseTimeout);
      if (outcome == ReleaseOutcome::kTimedOut) throw Error("remote browser release timed out");
      if (outcome == ReleaseOutcome::kFailed) throw Error("remote browser release failed");
    });
  } else {
    connection_.set_remote_lease_release({});
  }
  connection_.set_connected(browser.client, browser.info);
  connection_.start_target_watchdog(settings_.watchdog);
  close_listed_stale_pages(stop);
  run_limit_->clear_connect_backoff();
  connection_.clear_connect_backoff();
  touch_browser_activity();
}

void NorvaRuntime::ensure_connected(const ChromeConnectOptions& options, std::stop_token stop) {
  for (int round = 0; round < 3; ++round) {
    std::optional<ChromeConnectOptions> current;
    std::optional<RemoteBrowserLease> lease;
    {
      std::lock_guard lock(shared_->connect_mutex);
      current = shared_->connected_options;
      lease = shared_->lease;
    }
    if (client_healthy(connection_.try_client()) && browser_status().is_connected()) {
      const bool same_source = current == options;
      const bool lease_ending =
          lease && lease->remaining_seconds() < static_cast<std::uint64_t>(settings_.remote_reopen_margin.count());
      if (same_source && !lease_ending) return;
      // The browser must be reopened; only when nobody else is on it.
      if (run_limit_->in_flight() > 1) {
        run_limit_->set_reopen_pending(true);
        throw BrowserBusyError(BrowserBusy{
            same_source ? "the hosted browser session is about to expire while other runs are still on it"
                        : "the browser source changed while other runs are still on the previous browser",
            kCapacityRetry, BrowserBusyKind::kCapacity});
      }
      lifecycle_log()->info("reopening the browser reason={}", same_source ? "hosted lease ending" : "source changed");
      if (lease) {
        std::optional<std::string> base;
        {
          std::lock_guard lock(shared_->connect_mutex);
          shared_->lease.reset();
          base = std::exchange(shared_->lease_base_url, std::nullopt);
        }
        connection_.set_remote_lease_release({});
        connection_.set_disconnected("browser reopened for a new run");
        if (base) {
          const RemoteBrowserClient cloud(*base, settings_.sources.cloud_token);
          log_release_outcome(cloud.release(lease->session_id), lease->session_id);
        }
        hosted_browser_.store(false);
      } else {
        connection_.set_disconnected("browser reopened for a new run");
      }
    }
    if (const auto left = run_limit_->connect_backoff_remaining()) {
      throw BrowserBusyError(BrowserBusy{"waiting out the backoff from a failed browser connect",
                                         std::chrono::duration_cast<std::chrono::nanoseconds>(*left),
                                         BrowserBusyKind::kConnect});
    }
    if (connect_or_wait(options, stop)) {
      run_limit_->set_reopen_pending(false);
      return;
    }
    // Another caller's attempt finished: look at its outcome.
  }
  throw Error("CDP browser websocket is not connected");
}

void NorvaRuntime::disconnect() {
  connection_.disconnect();
  {
    std::lock_guard lock(shared_->connect_mutex);
    shared_->lease.reset();
    shared_->lease_base_url.reset();
    shared_->connected_options.reset();
  }
  hosted_browser_.store(false);
  std::lock_guard lock(shared_->pages_mutex);
  shared_->run_pages.clear();
}

// ---- pages ---------------------------------------------------------------------

PageLease NorvaRuntime::open_run_tab(const std::string& page_key, std::string_view url, std::stop_token stop) {
  const cdp::RawCdpClient client = connection_.client();
  // The tab starts blank and is navigated once attached: a readiness check on
  // a tab created at the URL can see the initial blank document and pass
  // before the real one has loaded.
  const nlohmann::json created = client.call_with_timeout("Target.createTarget", cdp::background_tab_params(),
                                                          std::nullopt, cdp::default_command_deadline(), stop);
  const std::string target_id = required_string(created, "targetId", "Target.createTarget missing targetId");
  auto close_quietly = [&] {
    try {
      // No stop: the tab must go even when the opening was stopped; the close is bounded.
      client.call_with_timeout("Target.closeTarget", {{"targetId", target_id}}, std::nullopt,
                               std::chrono::seconds(5), kNoStop);
    } catch (const std::exception&) {
    }
    connection_.forget_page(target_id);
  };
  std::shared_ptr<cdp::PageSession> session;
  try {
    const nlohmann::json attached = client.call_with_timeout(
        "Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, std::nullopt,
        cdp::default_command_deadline(), stop);
    const std::string session_id =
        required_string(attached, "sessionId", "Target.attachToTarget missing sessionId");
    cdp::emulate_page_focus(connection_, client, session_id, stop);
    session = cdp::PageSession::create(connection_, target_id, session_id, client,
                                       uses_hosted_browser() ? cdp::RemoteBrowser::Yes : cdp::RemoteBrowser::No,
                                       cdp::BackgroundTab::No);
    session->keep_drawn(stop);
    connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
    if (url != kAboutBlank) cdp::PageSession::navigate_via(cdp::PageClient{session_id, client}, url, stop);
    if (!session->wait_for_ready_state("domcontentloaded", dom_ready_timeout(settings_), stop)) {
      throw Error(dom_ready_error(settings_.dom_ready_timeout_secs));
    }
  } catch (...) {
    close_quietly();
    throw;
  }
  {
    std::lock_guard lock(shared_->pages_mutex);
    shared_->run_pages[page_key] = target_id;
  }
  return PageLease{page_key, target_id, std::move(session), RunPageGuard(target_id, shared_from_this())};
}

PageLease NorvaRuntime::acquire_browser_run(const BrowserRunSlot& slot, const std::string& page_key,
                                            std::string_view start_url, const ChromeConnectOptions& options,
                                            std::stop_token stop) {
  if (!slot.held()) throw Error("browser run slot is not held");
  if (unicode::trim_white_space(page_key).empty()) throw Error("page key is empty");
  ensure_connected(options, stop);
  std::string url(unicode::trim_white_space(start_url));
  if (url.empty()) url = kAboutBlank;
  PageLease lease = open_run_tab(page_key, url, stop);
  touch_browser_activity();
  return lease;
}

PageLease NorvaRuntime::recover_run_page(const ChromeConnectOptions& options, const std::string& session_id,
                                         const std::string& site_id, std::string_view url,
                                         const std::shared_ptr<cdp::PageSession>& session, std::stop_token stop) {
  if (unicode::trim_white_space(session_id).empty()) throw Error("session_id is empty");
  if (unicode::trim_white_space(site_id).empty()) throw Error("site_id is empty");
  // A stop is the run's own ending, not a failed recovery: it leaves as Cancelled.
  if (stop.stop_requested()) throw Cancelled("browser reconnect stopped");
  const auto reason = browser_status().disconnect_reason();
  if (reason && *reason == cdp::kUserDisconnected) throw Error("browser reconnect cancelled by user");
  ensure_connected(options, stop);
  {
    std::lock_guard lock(shared_->connect_mutex);
    if (shared_->connected_options != options) throw Error("the reconnected browser does not match the configured profile");
  }
  if (!client_healthy(connection_.try_client())) throw Error("CDP command transport became unhealthy");
  std::string target(unicode::trim_white_space(url));
  if (target.empty()) target = kAboutBlank;
  PageLease lease = open_run_tab(session_id, target, stop);
  if (session) {
    session->rebind(lease.session);
    lease.session = session;
  }
  lifecycle_log()->info("run page recovered session_id={} site_id={} target_id={}", session_id, site_id,
                        lease.target_id);
  return lease;
}

namespace {

// Closes a tab that was opened for a caller who will never get it, and drops
// it from the page registry; failures to close are of no further use.
void close_unclaimed_tab(const cdp::RawCdpClient& client, const cdp::BrowserConnection& connection,
                         const std::string& target_id) {
  try {
    // No stop: the tab must go even when its caller was stopped; the close is bounded.
    client.call_with_timeout("Target.closeTarget", {{"targetId", target_id}}, std::nullopt, std::chrono::seconds(5),
                             kNoStop);
  } catch (const std::exception&) {
  }
  connection.forget_page(target_id);
}

}  // namespace

OpenedPage NorvaRuntime::open_page(std::string_view address, BackgroundFlag background, std::stop_token stop) {
  std::string url(unicode::trim_white_space(address));
  if (url.empty()) url = kAboutBlank;
  const cdp::RawCdpClient client = connection_.client();
  const bool real_address = url != kAboutBlank;
  std::optional<PacingPermit> permit;
  if (real_address) permit.emplace(pace_action(url, stop));

  nlohmann::json params = {{"url", url}};
  if (background == BackgroundFlag::kBackground) params["background"] = true;
  const nlohmann::json created =
      client.call_with_timeout("Target.createTarget", params, std::nullopt, cdp::default_command_deadline(), stop);
  const std::string target_id = required_string(created, "targetId", "Target.createTarget missing targetId");
  std::string session_id;
  try {
    const nlohmann::json attached = client.call_with_timeout(
        "Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, std::nullopt,
        cdp::default_command_deadline(), stop);
    session_id = required_string(attached, "sessionId", "Target.attachToTarget missing sessionId");
    cdp::emulate_page_focus(connection_, client, session_id, stop);
  } catch (...) {
    try {
      // No stop: the tab must go even when the opening was stopped; the close is bounded.
      client.call_with_timeout("Target.closeTarget", {{"targetId", target_id}}, std::nullopt,
                               std::chrono::seconds(5), kNoStop);
    } catch (const std::exception&) {
    }
    throw;
  }
  auto session = cdp::PageSession::create(connection_, target_id, session_id, client,
                                          uses_hosted_browser() ? cdp::RemoteBrowser::Yes : cdp::RemoteBrowser::No,
                                          cdp::BackgroundTab::No);
  connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
  try {
    session->keep_drawn(stop);
  } catch (...) {
    close_unclaimed_tab(client, connection_, target_id);
    throw;
  }
  if (permit && permit->speed() != BrowserActionSpeed::kInstant) {
    try {
      if (!session->wait_for_ready_state("domcontentloaded", dom_ready_timeout(settings_), stop)) {
        throw Error(dom_ready_error(settings_.dom_ready_timeout_secs));
      }
    } catch (...) {
      // Nobody gets the session: a tab left open here would belong to no run.
      close_unclaimed_tab(client, connection_, target_id);
      throw;
    }
    sleep_pacing_delay(std::move(*permit), stop);
  }
  touch_browser_activity();
  return OpenedPage{std::move(session), target_id};
}

OpenedPage NorvaRuntime::open_background_page(std::string_view url, std::stop_token stop) {
  const cdp::RawCdpClient client = connection_.client();
  const std::string address(unicode::trim_white_space(url));
  const nlohmann::json created = client.call_with_timeout("Target.createTarget", cdp::background_tab_params(),
                                                          std::nullopt, cdp::default_command_deadline(), stop);
  const std::string target_id = required_string(created, "targetId", "Target.createTarget missing targetId");
  try {
    const nlohmann::json attached = client.call_with_timeout(
        "Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, std::nullopt,
        cdp::default_command_deadline(), stop);
    const std::string session_id =
        required_string(attached, "sessionId", "Target.attachToTarget missing sessionId");
    cdp::emulate_page_focus(connection_, client, session_id, stop);
    auto session = cdp::PageSession::create(connection_, target_id, session_id, client,
                                            uses_hosted_browser() ? cdp::RemoteBrowser::Yes : cdp::RemoteBrowser::No,
                                            cdp::BackgroundTab::Yes);
    connection_.register_page(target_id, cdp::RegisteredPage{target_id, nullptr});
    session->keep_drawn(stop);
    if (!address.empty() && address != kAboutBlank) {
      try {
        session->navigate(address, dom_ready_timeout(settings_), stop);
      } catch (const Error& e) {
        if (std::string_view(e.what()).find("did not become DOM-ready") != std::string_view::npos) {
          throw Error(dom_ready_error(settings_.dom_ready_timeout_secs));
        }
        throw;
      }
    }
    touch_browser_activity();
    return OpenedPage{std::move(session), target_id};
  } catch (...) {
    close_unclaimed_tab(client, connection_, target_id);
    throw;
  }
}

void NorvaRuntime::close_page(const std::string& target_id, std::stop_token stop) const {
  const cdp::RawCdpClient client = connection_.client();
  cdp::close_target(client, target_id, stop);
  connection_.forget_page(target_id);
}

void NorvaRuntime::close_run_page(const std::string& target_id, std::stop_token stop) const {
  const std::string id(unicode::trim_white_space(target_id));
  if (id.empty()) return;
  close_page(id, stop);
  std::lock_guard lock(shared_->pages_mutex);
  std::erase_if(shared_->run_pages, [&](const auto& entry) { return entry.second == id; });
}

void NorvaRuntime::close_stale_run_pages(const std::vector<std::string>& target_ids, StaleTabSettled settled) {
  {
    std::lock_guard lock(shared_->stale_mutex);
    for (const std::string& id : target_ids) {
      const std::string trimmed(unicode::trim_white_space(id));
      if (!trimmed.empty()) shared_->stale_pages.insert(trimmed);
    }
    if (settled) shared_->stale_settled = std::move(settled);
    if (shared_->stale_pages.empty()) return;
  }
  if (connection_.try_client()) {
    // No stop: this runs at start-up, before anything could ask for one, and
    // each command it sends is bounded by the command deadline.
    close_listed_stale_pages(kNoStop);
    return;
  }
  std::weak_ptr<NorvaRuntime> weak = weak_from_this();
  std::lock_guard lock(shared_->threads_mutex);
  if (shared_->stale_thread.joinable()) return;
  shared_->stale_thread = std::jthread([weak](std::stop_token stop) {
    if (auto self = weak.lock()) self->close_stale_pages_at_once(stop);
  });
}

namespace {

// The browser a start may reach without launching or leasing one: an
// endpoint named in the environment (for the user's own browser), else the
// isolated profile's browser when it announced a port. Nothing otherwise:
// the user's browser found by searching is left to the next connection, as
// that may ask the user to allow it.
std::optional<std::string> configured_browser_endpoint(std::stop_token stop) {
  ChromeConnectOptions options;
  try {
    options = ChromeConnectOptions::from_config();
  } catch (const std::exception&) {
    return std::nullopt;  // the connection will report the configuration
  }
  const bool named = [] {
    for (const char* name : {"NORVA_CDP_WS", "NORVA_CDP_URL"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') return true;
    }
    return false;
  }();
  if (named && (options.profile == ChromeProfile::kExisting || options.profile == ChromeProfile::kAuto)) {
    cdp::EndpointSearchOptions search;
    search.probe_ports.clear();
    if (auto endpoint = cdp::find_debugging_endpoint(search, stop)) return endpoint->ws_url;
  }
  if (options.profile == ChromeProfile::kManaged || options.profile == ChromeProfile::kAuto) {
    if (auto running = read_active_port(options.managed_dir())) return running->ws_url();
  }
  return std::nullopt;
}

}  // namespace

void NorvaRuntime::close_stale_pages_at_once(std::stop_token stop) {
  // Until a browser first answers: the one the tabs are in may come up, or
  // announce itself, a while after the start.
  const Deadline window = Deadline::in(settings_.stale_retry_window);
  bool told = false;
  for (;;) {
    {
      std::lock_guard lock(shared_->stale_mutex);
      if (shared_->stale_pages.empty()) return;
    }
    if (connection_.try_client()) {
      close_listed_stale_pages(stop);
      return;
    }
    try {
      if (const std::optional<std::string> ws_url = configured_browser_endpoint(stop)) {
        cdp::RawCdpClient client =
            cdp::RawCdpClient::connect(*ws_url, Deadline::in(settings_.sources.socket_connect_timeout), stop);
        close_stale_pages_on(client, stop);
        client.close();
        return;
      }
    } catch (const Cancelled&) {
      return;  // stopped: what is left is tried at the next connection
    } catch (const std::exception& e) {
      if (!told) lifecycle_log()->info("no browser answered yet for the tabs an earlier run left open error={}", e.what());
      told = true;
    }
    if (window.expired() || !sleep_for(settings_.stale_retry_pause, stop)) return;
  }
}

void NorvaRuntime::close_listed_stale_pages(std::stop_token stop) {
  const std::optional<cdp::RawCdpClient> client = connection_.try_client();
  if (!client) return;
  close_stale_pages_on(*client, stop);
}

void NorvaRuntime::close_stale_pages_on(const cdp::RawCdpClient& client, std::stop_token stop) {
  constexpr std::chrono::seconds kStaleListDeadline{10};
  std::set<std::string> stale;
  StaleTabSettled settled;
  {
    std::lock_guard lock(shared_->stale_mutex);
    stale = shared_->stale_pages;
    settled = shared_->stale_settled;
  }
  if (stale.empty()) return;
  const auto settle = [&](const std::string& id) {
    {
      std::lock_guard lock(shared_->stale_mutex);
      shared_->stale_pages.erase(id);
    }
    if (settled) settled(id);
  };
  try {
    const nlohmann::json listed = client.call_with_timeout("Target.getTargets", nlohmann::json::object(), std::nullopt,
                                                           kStaleListDeadline, stop);
    for (const nlohmann::json& target : listed.value("targetInfos", nlohmann::json::array())) {
      const std::string id = target.value("targetId", "");
      if (target.value("type", "") != "page" || !stale.contains(id)) continue;
      // Told first: a poll between the close and a later note would report the
      // tab as closed by the user.
      connection_.closing_unregistered_page(id);
      cdp::close_target(client, id, stop);
      lifecycle_log()->info("closed a tab an earlier run left open target_id={}", id);
      settle(id);
    }
  } catch (const Cancelled&) {
    // Stopped: what is left is tried at the next connection.
  } catch (const std::exception& e) {
    lifecycle_log()->warn("closing the tabs an earlier run left open failed error={}", e.what());
  }
}

void NorvaRuntime::close_all_run_pages(std::stop_token stop) {
  std::map<std::string, std::string> pages;
  {
    std::lock_guard lock(shared_->pages_mutex);
    pages.swap(shared_->run_pages);
  }
  std::optional<Error> first_failure;
  std::optional<Cancelled> stopped;
  for (const auto& [key, target_id] : pages) {
    try {
      close_page(target_id, stop);
    } catch (const Error& e) {
      if (!first_failure) first_failure = e;
    } catch (const Cancelled& e) {
      // Every page is still tried: the list was taken over above.
      if (!stopped) stopped = e;
    }
  }
  if (stopped) throw *stopped;
  if (first_failure) throw *first_failure;
}

// ---- maintenance -----------------------------------------------------------------

void NorvaRuntime::maintenance_tick() {
  if (!uses_hosted_browser() || !browser_status().is_connected()) return;
  if (std::chrono::steady_clock::now() - last_browser_activity() < settings_.idle_remote_release) return;
  // A run holding the read side of the run lock keeps the browser busy.
  std::unique_lock run_lock(run_lock_, std::try_to_lock);
  if (!run_lock.owns_lock() || run_limit_->in_flight() > 0) return;

  std::optional<RemoteBrowserLease> lease;
  std::optional<std::string> base;
  {
    std::lock_guard lock(shared_->connect_mutex);
    lease = std::exchange(shared_->lease, std::nullopt);
    base = std::exchange(shared_->lease_base_url, std::nullopt);
    shared_->connected_options.reset();
  }
  hosted_browser_.store(false);
  connection_.set_remote_lease_release({});
  lifecycle_log()->info("releasing idle hosted browser idle_seconds={}",
                        std::chrono::duration_cast<std::chrono::seconds>(settings_.idle_remote_release).count());
  connection_.set_disconnected("remote browser session released after being idle");
  if (lease && base) {
    const RemoteBrowserClient cloud(*base, settings_.sources.cloud_token);
    log_release_outcome(cloud.release(lease->session_id), lease->session_id);
  }
}

void runtime_maintenance_loop(std::weak_ptr<NorvaRuntime> weak, std::stop_token stop) {
  std::chrono::milliseconds interval;
  {
    auto runtime = weak.lock();
    if (!runtime) return;
    interval = runtime->settings_.maintenance_interval;
  }
  while (sleep_for(interval, stop)) {
    auto runtime = weak.lock();
    if (!runtime) return;
    try {
      runtime->maintenance_tick();
    } catch (const std::exception& e) {
      lifecycle_log()->warn("runtime maintenance failed error={}", e.what());
    }
  }
}

}  // namespace norva::runtime
