#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/deadline.h"

namespace norva::cdp {

constexpr auto kDefaultCommandDeadline = std::chrono::seconds(30);
constexpr auto kDefaultConnectDeadline = std::chrono::seconds(10);
// Screenshots and large DOM dumps arrive as single frames of tens of MiB.
constexpr std::size_t kMaxFrameBytes = std::size_t{256} << 20;

struct ClientShared;

// One DevTools protocol WebSocket (ws:// or wss://) with its own I/O thread.
// Commands carry increasing ids; each caller waits for its own reply with its own
// deadline. Copies are cheap and share everything: the socket, the table of
// pending replies and the unhealthy flag. The last copy to go closes the socket
// and joins the I/O thread.
//
// Failures of call_with_timeout, each an Error with exactly this text:
//   "CDP transport is unhealthy after a command timeout: <method>"  (nothing sent)
//   "CDP command timed out: <method>"             (the client becomes unhealthy)
//   "CDP command failed (<method>): <message> (<code>)"  (the browser's error reply)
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
                              const Deadline& deadline = Deadline::in(kDefaultConnectDeadline),
                              std::stop_token stop = {});

  // A browser-level command with the default deadline.
  nlohmann::json call(std::string_view method, nlohmann::json params = nlohmann::json::object(),
                      std::stop_token stop = {}) const;

  // Sends {"id","method","params"[,"sessionId"]} and waits at most `timeout` for
  // the reply's result (an empty object when the reply has neither result nor
  // error). A timeout too large to add to the clock waits without a limit. Nothing
  // is sent to the browser to stop a command whose deadline passed.
  nlohmann::json call_with_timeout(std::string_view method, nlohmann::json params,
                                   const std::optional<std::string>& session_id,
                                   std::chrono::milliseconds timeout, std::stop_token stop = {}) const;

  // After one missed deadline every call fails at once: a browser that ignored one
  // command is usually wedged, and each later command would otherwise wait out
  // its own deadline. Never cleared.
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
