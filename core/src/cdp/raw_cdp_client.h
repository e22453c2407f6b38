#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/incoming_message.h"
#include "util/deadline.h"

namespace norva::cdp {

// The deadline of one protocol command that names none: 30 s.
std::chrono::milliseconds default_command_deadline();

// While it lives, the default deadline of a protocol command, and of a page
// session's command (`page_command_deadline`), is `deadline`: tests of what a
// page that outlives them does, without sitting out 30 s each.
class CommandDeadlinesForTesting {
 public:
  explicit CommandDeadlinesForTesting(std::chrono::milliseconds deadline);
  ~CommandDeadlinesForTesting();
  CommandDeadlinesForTesting(const CommandDeadlinesForTesting&) = delete;
  CommandDeadlinesForTesting& operator=(const CommandDeadlinesForTesting&) = delete;
};
constexpr auto kDefaultConnectDeadline = std::chrono::seconds(10);
// Screenshots and large DOM dumps arrive as single frames of tens of MiB.
constexpr std::size_t kMaxFrameBytes = std::size_t{256} << 20;
// How long the browser itself gets to show it is alive after a command missed
// its deadline.
constexpr auto kLivenessProbeDeadline = std::chrono::seconds(2);

// What a missed deadline says about the connection.
enum class MissedDeadline {
  // Ask the browser (Browser.getVersion): only a browser that does not answer
  // makes the client unhealthy.
  kCheckBrowser,
  // Only this call fails; for pollers whose slowness proves nothing.
  kFailOnly,
};

struct ClientShared;

// One DevTools protocol WebSocket (ws:// or wss://) with its own I/O thread.
// Commands carry increasing ids; each caller waits for its own reply with its own
// deadline. Copies are cheap and share everything: the socket, the table of
// pending replies and the unhealthy flag. The last copy to go closes the socket
// and joins the I/O thread.
//
// Failures of call_with_timeout, each an Error with exactly this text:
//   "CDP transport is unhealthy after a command timeout: <method>"  (nothing sent)
//   "CDP command timed out: <method>"  (the deadline passed or was spent already;
//        the client becomes unhealthy only when the browser then fails to answer
//        Browser.getVersion within kLivenessProbeDeadline)
//   "CDP command failed (<method>): <message> (<code>)"  (the browser's error reply)
//   "CDP reply unreadable (<method>): <problem>"  (a reply with this call's id that
//        could not be read; the client stays healthy)
//   "CDP session is closed"                        (the socket was already gone)
//   "CDP session closed while waiting for: <method>"  (it went while we waited)
// and Cancelled "CDP command cancelled: <method>" when the caller's stop token fires.
class RawCdpClient {
 public:
  // A client with no socket: every call fails with "CDP session is closed".
  RawCdpClient() = default;

  // Opens the WebSocket. Throws Error "CDP websocket connect failed (<url>): <cause>",
  // or Cancelled when stopped first.
  static RawCdpClient connect(const std::string& ws_url,
                              const Deadline& deadline,
                              std::stop_token stop);

  // A browser-level command with the default deadline.
  nlohmann::json call(std::string_view method, nlohmann::json params,
                      std::stop_token stop) const;

  // Sends {"id","method","params"[,"sessionId"]} and waits at most `timeout` for
  // the reply's result (an empty object when the reply has neither result nor
  // error). A timeout too large to add to the clock waits without a limit; one
  // already spent fails before anything is sent.
  //
  // When the deadline passes, a slow page is told from a dead browser: with
  // kCheckBrowser the browser is asked for its version; if it answers, only this
  // call fails, and the page work the command started is stopped
  // (Runtime.terminateExecution after an evaluation, Page.stopLoading after a
  // navigation) so the tab is usable again; if it does not, the client becomes
  // unhealthy.
  nlohmann::json call_with_timeout(std::string_view method, nlohmann::json params,
                                   const std::optional<std::string>& session_id,
                                   std::chrono::milliseconds timeout, std::stop_token stop,
                                   MissedDeadline on_missed = MissedDeadline::kCheckBrowser) const;

  // Sends a command without waiting for its reply (which is dropped). Never fails:
  // on a closed client nothing is sent.
  void send_detached(std::string_view method, nlohmann::json params,
                     const std::optional<std::string>& session_id) const;

  // What an event handler may do with the client: send without waiting.
  class DetachedSender {
   public:
    virtual void send_detached(std::string_view method, nlohmann::json params,
                               const std::optional<std::string>& session_id) = 0;

   protected:
    ~DetachedSender() = default;
  };
  using EventHandler = std::function<void(const IncomingMessage& event, DetachedSender& sender)>;
  // Runs `handler` on the I/O thread for every event named `method`, replacing an
  // earlier handler of that name. The handler must not block, and must not hold a
  // copy of the client (the client holds the handler).
  void set_event_handler(const std::string& method, EventHandler handler) const;
  // As set_event_handler, for the events of one protocol session only; it takes
  // precedence over the method-wide handler for that session. An empty handler
  // removes it.
  void set_session_event_handler(const std::string& method, const std::string& session_id,
                                 EventHandler handler) const;

  // Set once a command missed its deadline and the browser then did not answer
  // either: every later call fails at once instead of waiting out its own
  // deadline on a wedged browser. Never cleared.
  bool is_unhealthy() const;
  // The socket is gone (closed by either side or by close()); every call fails.
  bool is_closed() const;
  // Why the socket went, once is_closed(); empty before (and for a default client).
  std::string close_reason() const;
  // Closes the socket for every copy; pending calls fail at once. Returns once
  // the client is closed (at most a few seconds).
  void close() const;

  const std::string& ws_url() const;
  // Two handles on the same socket.
  bool same_client(const RawCdpClient& other) const { return shared_ == other.shared_; }

 private:
  explicit RawCdpClient(std::shared_ptr<ClientShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<ClientShared> shared_;
};

}  // namespace norva::cdp
