#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/browser_connection.h"
#include "cdp/raw_cdp_client.h"
#include "cdp/action_pacing.h"
#include "util/deadline.h"
#include "util/stop.h"

namespace norva::cdp {

class DebugSnapshotRecorder;

// What `PageSession::client` hands out: the tab's protocol session id and a
// copy of the client handle. It belongs to its holder, outlives the session
// lock and the session itself, and keeps the command channel open while it lives.
struct PageClient {
  std::optional<std::string> session_id;
  RawCdpClient client;
};

// Closes a tab (Target.closeTarget) and waits until the browser no longer
// lists it. A tab asked to close in the middle of a navigation can stay open
// although the browser answered yes, so the close is asked again, a few times,
// until the tab is gone. Returns false when it is still listed after that.
// Throws what the protocol throws (closed socket, stop, unknown target).
bool close_target(const RawCdpClient& browser, const std::string& target_id, std::stop_token stop);

// Whether the tab was opened on the hosted remote browser.
enum class RemoteBrowser : bool { No, Yes };
// A background work tab is closed when its session is dropped.
enum class BackgroundTab : bool { No, Yes };
// Screenshot extent: the visible viewport or the whole document.
enum class FullPage : bool { No, Yes };

// The inputs of one screenshot.
struct ScreenshotOptions {
  std::string format;                   // "jpeg" or "png", sent unchanged
  std::optional<std::uint32_t> quality;  // JPEG only; sent without range checks
  FullPage full_page = FullPage::No;
  // Each command's deadline; none means the page command deadline.
  std::optional<std::chrono::milliseconds> deadline = std::nullopt;
};

// The deadline of a screenshot norva takes for a check of its own (a page scan,
// a debug snapshot): a capture that does not come quickly is reported as not
// taken rather than holding the tool for the page command deadline.
inline constexpr auto kCheckScreenshotDeadline = std::chrono::seconds(5);

// The success value of `PageSession::fetch_resource`.
struct ResourceFetchResult {
  std::string content_type;  // empty when the response had none
  std::string final_url;     // after redirects; the requested URL when the page reported none
};

// Default deadline of one protocol command of a page operation: that of any
// protocol command (`default_command_deadline`, 30 s).
std::chrono::milliseconds page_command_deadline();
// All the commands of focus_editable together.
inline constexpr auto kFocusBudget = std::chrono::seconds(20);

// While it lives, every page command this thread sends through a page session
// gets at most the time left until `deadline` (its own deadline still holds
// when earlier), and so do the session's own readiness waits: a step that
// bounds its wait is not outlived by one command inside it that the page
// never answers. A command sent once the deadline has passed fails at once
// with "CDP command timed out: <method>", as a missed deadline does. Scopes
// nest; the earliest deadline holds. Commands of other threads are untouched.
class CommandDeadlineScope {
 public:
  explicit CommandDeadlineScope(Deadline deadline);
  ~CommandDeadlineScope();
  CommandDeadlineScope(const CommandDeadlineScope&) = delete;
  CommandDeadlineScope& operator=(const CommandDeadlineScope&) = delete;

 private:
  Deadline outer_;
};

// The deadline of this thread's innermost CommandDeadlineScope, or never.
Deadline command_deadline_cap();

// How much longer than its wait a reading in flight when the wait runs out
// may take: a slow page still gives its latest answer, a silent one costs no
// more than this.
inline constexpr auto kReadingGrace = std::chrono::seconds(5);
// The cap of the page commands of a wait that ends at `wait`: the wait and
// the grace.
Deadline wait_command_cap(const Deadline& wait);

// How long a last look at the page (the address it ended on) may take once a
// wait has run out.
inline constexpr auto kLastLookDeadline = std::chrono::seconds(2);

// One attached browser tab. Every page operation is a method of it; a session is
// shared (std::shared_ptr) between the run that opened the tab and every tool the
// run calls, often from several threads at once. Operations run on the caller's
// thread; the session has no thread of its own.
//
// The state lock is held only while the client handle and session id are copied,
// never while a command is in flight, so operations on one session overlap freely.
//
// Acting operations (navigate, evaluate, client, run_paced_action, click_at,
// move_mouse, locate_button_by_text, type_text, press_key, scroll_by) run the
// debug-snapshot hook before they touch the page; observing ones (send, send_via,
// current_url, evaluate_with_timeout, evaluate_without_snapshot, screenshots,
// resource fetching) never do, and the recorder uses only those.
//
// Blocking operations take a stop token: a stop abandons the operation (it throws
// Cancelled), releasing a held pacing permit with its pause recorded.
class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  // Made by the browser lifecycle right after Target.attachToTarget. Never fails.
  static std::shared_ptr<PageSession> create(BrowserConnection connection, std::string target_id,
                                             std::optional<std::string> session_id, RawCdpClient client,
                                             RemoteBrowser remote, BackgroundTab background);

  // Dropping the last holder of a background session closes its tab in the
  // background (Target.closeTarget, then the page registry entry goes); failure
  // is only logged. Other tabs stay open.
  ~PageSession();
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  // ---- core ----

  // One command on the tab's session with the 30-second deadline; the reply's
  // result, or the transport's error unchanged. Runs no hook.
  nlohmann::json send(std::string_view method, nlohmann::json params, std::stop_token stop) const;
  // As send, with the caller's deadline; `on_missed` says what a missed one
  // tells about the browser (RawCdpClient::call_with_timeout).
  nlohmann::json send_with_timeout(std::string_view method, nlohmann::json params,
                                   std::chrono::nanoseconds deadline, std::stop_token stop,
                                   MissedDeadline on_missed = MissedDeadline::kCheckBrowser) const;
  // A command through a handle taken earlier; needs no session.
  static nlohmann::json send_via(const PageClient& client, std::string_view method, nlohmann::json params,
                                 std::stop_token stop);

  // Runs the debug-snapshot hook, then copies the handle. Never fails.
  PageClient client(std::stop_token stop) const;
  std::string target_id() const;
  // The connection the tab belongs to (its page registry, its pacer).
  const BrowserConnection& connection() const { return connection_; }
  // True once the command channel is closed or the client was condemned (a
  // missed deadline the browser did not answer for either).
  // Sends nothing.
  bool is_disconnected() const;
  bool remote() const { return remote_.load(); }
  // Whether the tab lives in the hosted remote browser (the same flag as remote()).
  bool is_hosted_browser() const { return remote(); }
  bool background() const { return background_ == BackgroundTab::Yes; }

  // Stops the JavaScript running in the page right now.
  static void terminate_execution(const PageClient& client, std::stop_token stop);
  // A new isolated JavaScript world ("norva-browser-script") in the main frame;
  // its execution context id. Throws "Page.getFrameTree missing main frame id" or
  // "Page.createIsolatedWorld missing executionContextId".
  static std::int64_t create_isolated_world(const PageClient& client, std::stop_token stop);
  static void stop_loading(const PageClient& client, std::stop_token stop);
  // Page.navigate through a handle: no hook, no pacing, no readiness wait.
  static void navigate_via(const PageClient& client, std::string_view url, std::stop_token stop);

  // Re-points this session at `other`'s tab (after a reconnect). The old tab
  // leaves the connection's page registry but stays open. Never fails.
  void rebind(std::shared_ptr<PageSession> other);
  // Closes the tab (Target.closeTarget) and forgets it in the page registry.
  void close(std::stop_token stop) const;

  // ---- debug snapshots ----

  std::shared_ptr<DebugSnapshotRecorder> debug_snapshot_dir() const;
  void set_debug_snapshot_dir(std::shared_ptr<DebugSnapshotRecorder> recorder);
  void clear_debug_snapshot_dir();
  // The hook acting operations run first: with a recorder attached, waits for its
  // lock and captures the page when it changed. Never fails.
  void debug_snapshot(std::stop_token stop) const;

  // ---- script evaluation ----

  // The hook, then evaluate_without_snapshot.
  nlohmann::json evaluate(std::string_view script, std::stop_token stop) const;
  // 30-second deadline, default context, no hook.
  nlohmann::json evaluate_without_snapshot(std::string_view script, std::stop_token stop) const;
  // `on_missed` says what a missed deadline tells about the browser: the
  // best-effort clean-ups pass kFailOnly, since their slowness proves nothing.
  nlohmann::json evaluate_with_timeout(std::string_view script, std::chrono::nanoseconds deadline,
                                       std::stop_token stop,
                                       MissedDeadline on_missed = MissedDeadline::kCheckBrowser) const;
  // The one operation that talks to the page: Runtime.evaluate of
  // wrap_script_body(script), awaiting promises, result by value. Throws
  // "javascript exception: <text>" or "Runtime.evaluate missing result", or the
  // transport's error.
  static nlohmann::json runtime_evaluate(const RawCdpClient& client, const std::optional<std::string>& session_id,
                                         std::string_view script, std::optional<std::int64_t> context_id,
                                         std::chrono::nanoseconds deadline, std::stop_token stop,
                                         MissedDeadline on_missed = MissedDeadline::kCheckBrowser);

  // ---- page information ----

  // {url, title, w, h, sx, sy, pw, ph, readyState} as the page reports them.
  nlohmann::json page_info(std::stop_token stop) const;

  // ---- navigation and readiness ----

  // Paced; only http, https and about:blank are opened. `timeout` bounds the
  // Page.navigate command and then the readiness wait, each floored at 0.1 s.
  // Throws "navigation to <url> failed: <errorText>" and
  // "navigation to <url> did not become DOM-ready after <timeout>s".
  void navigate(std::string_view url, std::chrono::nanoseconds timeout, std::stop_token stop) const;
  // navigate with 15 seconds.
  void go_to(std::string_view url, std::stop_token stop) const;
  // Navigates by page script and waits (at most 15 s) for the new document to
  // become DOM-ready; reports no navigation failure.
  void assign_location(std::string_view url, std::stop_token stop) const;
  // True when document.readyState satisfied `state` before the timeout (floored
  // at 0.1 s). Never throws except Cancelled.
  bool wait_for_ready_state(std::string_view state, std::chrono::nanoseconds timeout, std::stop_token stop) const;
  static std::string current_url(const PageClient& client, std::stop_token stop);
  PacedAction pace_current_page(std::stop_token stop) const;
  // The pacing permit for an action on `url`, from the connection's pacer.
  PacedAction pace_url(std::string_view url, std::stop_token stop) const;

  // ---- paced page actions ----

  // Runs an action script with pacing, the in-page `norvaAction` and cancellation.
  nlohmann::json run_paced_action(std::string_view script, std::stop_token stop) const;

  // ---- mouse ----

  void click_at(double x, double y, std::stop_token stop) const;
  void move_mouse(double x, double y, std::stop_token stop) const;
  void dispatch_mouse_event(std::string_view type, double x, double y, std::string_view button,
                            std::int64_t click_count, std::stop_token stop) const;
  // The found report {ok, text, node_id, backend_node_id, class_name, disabled, x,
  // y, hit_owned, source} or {ok: false, reason}.
  nlohmann::json locate_button_by_text(std::string_view text, std::string_view class_token,
                                       std::stop_token stop) const;

  // ---- keyboard and scrolling ----

  // One trusted key pair per character into the focused element; a line
  // break (LF, CR or CR LF) is Shift+Enter, which breaks the line without
  // submitting an editor that sends on Enter. press_key("Enter") submits.
  void type_text(std::string_view text, std::stop_token stop) const;
  void press_key(std::string_view key, std::stop_token stop) const;
  void scroll_by(std::int64_t dy, std::stop_token stop) const;

  // ---- editable fields and file inputs (paced) ----

  // Focuses the first element matching `selector` and selects its whole content,
  // so that a following insert_text replaces it, within kFocusBudget. Throws
  // "DOM.getDocument missing root node", "editable field not found for
  // selector: <selector>", "DOM.resolveNode missing editable object" or, when
  // the budget runs out (the browser still laying out a very deep page), "page
  // is too complex to focus <selector>: the browser did not finish within 20 s".
  void focus_editable(std::string_view selector, std::stop_token stop) const;
  // Input.insertText with the text exactly as given (an empty text too).
  void insert_text(std::string_view text, std::stop_token stop) const;
  // Puts local files into the file input matching `selector`. The paths are
  // checked before anything is sent: "at least one upload file is required",
  // "upload file does not exist: <path>", "upload path is not a file: <path>";
  // then "file input not found for selector: <selector>".
  void set_file_input_files(std::string_view selector, const std::vector<std::filesystem::path>& files,
                            std::stop_token stop) const;

  // ---- drawing of a background tab ----

  // Starts a screencast on the tab, once per session; it runs until the tab
  // closes. A tab in the background is not drawn: even with focus emulation
  // its page soon stops running animation frames, IntersectionObserver
  // callbacks, scroll events and smooth scrolls, and a capture of it waits
  // for a frame that never comes. While a screencast runs the browser draws
  // the tab as it draws a visible one, and the tab stays in the background.
  // The screencast is the smallest the protocol takes and its frames are
  // never read (unacknowledged, the browser sends hardly any).
  // False when the browser refused it (logged once per connection); the tab
  // is then captured without it. Throws only Cancelled.
  bool keep_drawn(std::stop_token stop) const;

  // ---- screenshots (observing: no hook, no pacing; each first keep_drawn) ----

  std::string screenshot_jpeg(std::uint32_t quality, FullPage full_page, std::stop_token stop) const;
  std::string screenshot_png(FullPage full_page, std::stop_token stop) const;
  void save_screenshot_png(const std::filesystem::path& path, FullPage full_page, std::stop_token stop) const;
  std::string capture_screenshot(const ScreenshotOptions& options, std::stop_token stop) const;
  // A PNG of the viewport saved to `path` (save_screenshot_png without full page).
  void save_screenshot(const std::filesystem::path& path, std::stop_token stop) const {
    save_screenshot_png(path, FullPage::No, std::move(stop));
  }

  // ---- resource fetching (observing) ----

  // Streams `url` through the page's own fetch into `destination`, within HTTPS
  // hosts under `allowed_host_suffixes` and `byte_limit` bytes. The body goes to a
  // temporary file next to the destination, renamed over it once complete: a
  // failed or cancelled fetch leaves nothing at the destination.
  ResourceFetchResult fetch_resource(std::string_view url, const std::filesystem::path& destination,
                                     const std::vector<std::string>& allowed_host_suffixes,
                                     std::uint64_t byte_limit, std::stop_token stop) const;
  // Cancels every open stream of the page. Never fails.
  void cancel_resource_fetches(std::stop_token stop) const;

 private:
  struct State {
    std::string target_id;
    std::optional<std::string> session_id;
    RawCdpClient client;
  };

  PageSession(BrowserConnection connection, State state, RemoteBrowser remote, BackgroundTab background);
  // Copies the handle under the shared lock.
  PageClient copy_client() const;

  BrowserConnection connection_;
  mutable std::shared_mutex state_mutex_;
  State state_;  // guarded by state_mutex_; replaced as a whole only by rebind()
  mutable std::mutex recorder_mutex_;
  std::shared_ptr<DebugSnapshotRecorder> recorder_;  // guarded by recorder_mutex_; never awaited under it
  // Held while the screencast is started, so that a capture waits for it.
  mutable std::mutex screencast_mutex_;
  mutable std::optional<bool> screencast_running_;  // guarded by screencast_mutex_; set once tried
  std::atomic<bool> remote_;
  const BackgroundTab background_;
};

// Seconds as callers give them (a tool's input, a setting), floored at 0.1 s
// (NaN too); huge values saturate. Callers convert at their edge with it.
std::chrono::nanoseconds duration_from_secs(double secs);

}  // namespace norva::cdp
