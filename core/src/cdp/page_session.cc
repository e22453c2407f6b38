#include "cdp/page_session.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "cdp/page_background.h"
#include "cdp/page_navigation.h"
#include "cdp/page_session_internal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::cdp {

namespace {

const std::shared_ptr<spdlog::logger>& session_log() {
  static const auto logger = log::logger("norva_core::cdp::session");
  return logger;
}

// The innermost cap of the running thread's CommandDeadlineScopes.
thread_local Deadline t_command_cap = Deadline::never();

}  // namespace

CommandDeadlineScope::CommandDeadlineScope(Deadline deadline) : outer_(t_command_cap) {
  t_command_cap = deadline.capped_by(outer_);
}

CommandDeadlineScope::~CommandDeadlineScope() { t_command_cap = outer_; }

Deadline command_deadline_cap() { return t_command_cap; }

Deadline wait_command_cap(const Deadline& wait) {
  if (wait.is_never()) return wait;
  return Deadline::at(wait.time_point() + std::chrono::duration_cast<Deadline::Clock::duration>(kReadingGrace));
}

std::chrono::milliseconds command_deadline_ms(std::chrono::nanoseconds deadline) {
  if (!t_command_cap.is_never()) {
    deadline = std::min(deadline, std::chrono::duration_cast<std::chrono::nanoseconds>(t_command_cap.remaining()));
    // A spent cap must stay spent: the transport refuses a zero budget at once.
    if (deadline <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds::zero();
  }
  // Rounded up, so a deadline never shrinks to zero on the way to the transport.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline);
}

namespace {

// A JavaScript dialog blocks the page's scripts, and so every evaluation, until it
// is answered. Nobody is there to answer it, so the page gets the answer that lets
// it go on quietly: alerts and leave-page prompts are accepted, questions refused.
void answer_javascript_dialogs(const RawCdpClient& client, const std::optional<std::string>& session_id) {
  if (!session_id) return;
  client.set_event_handler("Page.javascriptDialogOpening", [](const IncomingMessage& event,
                                                              RawCdpClient::DetachedSender& sender) {
    if (!event.session_id) return;
    std::string type;
    if (event.params && event.params->is_object()) {
      const auto it = event.params->find("type");
      if (it != event.params->end() && it->is_string()) type = it->get<std::string>();
    }
    const bool accept = type == "alert" || type == "beforeunload";
    sender.send_detached("Page.handleJavaScriptDialog", {{"accept", accept}}, event.session_id);
    session_log()->info("answered javascript dialog type={} accepted={} session_id={}", type, accept,
                        *event.session_id);
  });
  // Dialog events come only to sessions with the Page domain on.
  client.send_detached("Page.enable", nlohmann::json::object(), session_id);
}

}  // namespace

std::shared_ptr<PageSession> PageSession::create(BrowserConnection connection, std::string target_id,
                                                 std::optional<std::string> session_id, RawCdpClient client,
                                                 RemoteBrowser remote, BackgroundTab background) {
  answer_javascript_dialogs(client, session_id);
  State state{std::move(target_id), std::move(session_id), std::move(client)};
  return std::shared_ptr<PageSession>(new PageSession(std::move(connection), std::move(state), remote, background));
}

PageSession::PageSession(BrowserConnection connection, State state, RemoteBrowser remote, BackgroundTab background)
    : connection_(std::move(connection)),
      state_(std::move(state)),
      remote_(remote == RemoteBrowser::Yes),
      background_(background) {}

PageSession::~PageSession() {
  if (background_ != BackgroundTab::Yes) return;
  std::shared_lock lock(state_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // a rebind holds it: the tab is being handed over
  std::string target_id = state_.target_id;
  if (target_id.empty()) return;
  RawCdpClient client = state_.client;
  BrowserConnection connection = connection_.clone();
  lock.unlock();
  spawn_page_background_task([target_id = std::move(target_id), client = std::move(client),
                              connection = std::move(connection)](std::stop_token stop) mutable {
    try {
      close_target(client, target_id, stop);
    } catch (const std::exception& e) {
      session_log()->warn("failed to close dropped page session error={} target_id={}", e.what(), target_id);
      return;
    }
    connection.forget_page(target_id);
  });
}

PageClient PageSession::copy_client() const {
  std::shared_lock lock(state_mutex_);
  return PageClient{state_.session_id, state_.client};
}

std::chrono::milliseconds page_command_deadline() { return default_command_deadline(); }

nlohmann::json PageSession::send(std::string_view method, nlohmann::json params, std::stop_token stop) const {
  return send_with_timeout(method, std::move(params), page_command_deadline(), std::move(stop));
}

nlohmann::json PageSession::send_with_timeout(std::string_view method, nlohmann::json params,
                                              std::chrono::nanoseconds deadline, std::stop_token stop,
                                              MissedDeadline on_missed) const {
  const PageClient handle = copy_client();
  return handle.client.call_with_timeout(method, std::move(params), handle.session_id, command_deadline_ms(deadline),
                                         std::move(stop), on_missed);
}

nlohmann::json PageSession::send_via(const PageClient& client, std::string_view method, nlohmann::json params,
                                     std::stop_token stop) {
  return client.client.call_with_timeout(method, std::move(params), client.session_id,
                                         command_deadline_ms(page_command_deadline()), std::move(stop));
}

PageClient PageSession::client(std::stop_token stop) const {
  debug_snapshot(stop);
  return copy_client();
}

std::string PageSession::target_id() const {
  std::shared_lock lock(state_mutex_);
  return state_.target_id;
}

bool PageSession::is_disconnected() const {
  std::shared_lock lock(state_mutex_);
  return state_.client.is_closed() || state_.client.is_unhealthy();
}

void PageSession::terminate_execution(const PageClient& client, std::stop_token stop) {
  send_via(client, "Runtime.terminateExecution", nlohmann::json::object(), std::move(stop));
}

std::int64_t PageSession::create_isolated_world(const PageClient& client, std::stop_token stop) {
  const nlohmann::json tree = send_via(client, "Page.getFrameTree", nlohmann::json::object(), stop);
  const auto frame_id_ptr = nlohmann::json::json_pointer("/frameTree/frame/id");
  if (!tree.contains(frame_id_ptr) || !tree.at(frame_id_ptr).is_string()) {
    throw Error("Page.getFrameTree missing main frame id");
  }
  // Without universal access: the world sees the page's DOM like the page's own
  // scripts do, but gets no cross-origin reach that page content could steer.
  const nlohmann::json world = send_via(client, "Page.createIsolatedWorld",
                                        {{"frameId", tree.at(frame_id_ptr).get<std::string>()},
                                         {"worldName", "norva-browser-script"},
                                         {"grantUniveralAccess", false}},
                                        stop);
  const auto it = world.is_object() ? world.find("executionContextId") : world.end();
  if (it == world.end() || !(it->is_number_integer())) {
    throw Error("Page.createIsolatedWorld missing executionContextId");
  }
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw Error("Page.createIsolatedWorld missing executionContextId");
  }
  return it->get<std::int64_t>();
}

void PageSession::stop_loading(const PageClient& client, std::stop_token stop) {
  send_via(client, "Page.stopLoading", nlohmann::json::object(), std::move(stop));
}

void PageSession::navigate_via(const PageClient& client, std::string_view url, std::stop_token stop) {
  require_navigable_url(url);
  const nlohmann::json reply = send_via(client, "Page.navigate", {{"url", std::string(url)}}, std::move(stop));
  if (reply.is_object()) {
    const auto it = reply.find("errorText");
    if (it != reply.end() && it->is_string()) {
      throw Error(fmt::format("navigation to {} failed: {}", url, it->get<std::string>()));
    }
  }
}

void PageSession::rebind(std::shared_ptr<PageSession> other) {
  State taken;
  {
    std::shared_lock lock(other->state_mutex_);
    taken = other->state_;
  }
  const bool other_remote = other->remote_.load();
  std::optional<bool> other_drawn;
  {
    std::lock_guard lock(other->screencast_mutex_);
    other_drawn = other->screencast_running_;
  }
  std::string old_target_id;
  {
    std::unique_lock lock(state_mutex_);
    old_target_id = std::move(state_.target_id);
    state_ = std::move(taken);
  }
  {
    // The screencast belongs to the protocol session, which is the other's now.
    std::lock_guard lock(screencast_mutex_);
    screencast_running_ = other_drawn;
  }
  remote_.store(other_remote);
  connection_.forget_page(old_target_id);
  other.reset();
}

void PageSession::close(std::stop_token stop) const {
  std::string target_id;
  std::optional<RawCdpClient> client;
  {
    std::shared_lock lock(state_mutex_);
    target_id = state_.target_id;
    client = state_.client;
  }
  close_target(*client, target_id, std::move(stop));
  connection_.forget_page(target_id);
}

std::shared_ptr<DebugSnapshotRecorder> PageSession::debug_snapshot_dir() const {
  std::lock_guard lock(recorder_mutex_);
  return recorder_;
}

void PageSession::set_debug_snapshot_dir(std::shared_ptr<DebugSnapshotRecorder> recorder) {
  std::shared_ptr<DebugSnapshotRecorder> previous;  // released outside the lock
  std::lock_guard lock(recorder_mutex_);
  previous = std::exchange(recorder_, std::move(recorder));
}

void PageSession::clear_debug_snapshot_dir() {
  std::shared_ptr<DebugSnapshotRecorder> previous;
  std::lock_guard lock(recorder_mutex_);
  previous = std::exchange(recorder_, nullptr);
}

std::chrono::nanoseconds duration_from_secs(double secs) {
  if (std::isnan(secs) || secs < 0.1) secs = 0.1;
  // Beyond what nanoseconds can count (about 292 years) the duration saturates.
  constexpr double kMaxSecs = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e9;
  if (secs >= kMaxSecs) return std::chrono::nanoseconds::max();
  const double whole = std::floor(secs);
  const auto nanos = static_cast<std::int64_t>(std::llround((secs - whole) * 1e9));
  return std::chrono::seconds(static_cast<std::int64_t>(whole)) + std::chrono::nanoseconds(nanos);
}

namespace {

bool target_listed(const RawCdpClient& browser, const std::string& target_id, std::stop_token stop) {
  const nlohmann::json targets = browser.call("Target.getTargets", nlohmann::json::object(), stop);
  const auto infos = targets.find("targetInfos");
  if (infos == targets.end() || !infos->is_array()) return false;
  for (const nlohmann::json& info : *infos) {
    if (info.is_object() && info.value("targetId", "") == target_id) return true;
  }
  return false;
}

}  // namespace

bool close_target(const RawCdpClient& browser, const std::string& target_id, std::stop_token stop) {
  // A closed tab also stays listed for a moment after the answer, so each
  // close gets a short while to take effect before it is asked again.
  constexpr int kAttempts = 4;
  constexpr int kChecksPerAttempt = 4;
  constexpr auto kCheckPause = std::chrono::milliseconds(100);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    try {
      browser.call("Target.closeTarget", {{"targetId", target_id}}, stop);
    } catch (const Error&) {
      // A repeated close races the earlier one: a tab that went away since
      // the last check is refused as unknown, and it is closed all the same.
      if (attempt == 0 || target_listed(browser, target_id, stop)) throw;
      return true;
    }
    for (int check = 0; check < kChecksPerAttempt; ++check) {
      if (!target_listed(browser, target_id, stop)) return true;
      if (!sleep_for(kCheckPause, stop)) throw Cancelled("CDP command cancelled: Target.closeTarget");
    }
  }
  session_log()->warn("tab still open after repeated closes target_id={}", target_id);
  return false;
}

}  // namespace norva::cdp
