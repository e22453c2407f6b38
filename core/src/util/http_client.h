#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace norva::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Where a host name connects without a lookup of its own (libcurl's resolve
// pin): connections to `host`:`port` go to these addresses (IPv4 dotted or
// IPv6 text), so a second lookup cannot lead elsewhere.
struct HostPin {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

// One address a request is about to be sent to, with the pins of its host.
struct Hop {
  std::string url;
  std::vector<HostPin> pins;
};

// An address policy for the hops of a fetch: throws Error with its reason to
// refuse the address, else returns the address to request (the same address,
// possibly in a normalised form) and where its host must connect.
using HopCheck = std::function<Hop(const std::string& url, std::stop_token stop)>;

// TCP keep-alive on a connection: after `idle` without traffic the system
// probes the peer every `interval`. A peer that is gone without closing (its
// host down, the path to it cut) answers none, and after `probes` unanswered
// ones the exchange fails; data it leaves unacknowledged for as long fails
// it too. Probe times are whole seconds, at least 1 (rounded up).
struct KeepAlive {
  std::chrono::milliseconds idle{30'000};
  std::chrono::milliseconds interval{10'000};
  int probes = 6;

  // How long a dead peer holds an exchange: idle + interval x probes, in the
  // whole seconds the system counts.
  std::chrono::milliseconds dead_peer_limit() const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Limit on the whole exchange, connection and every redirect hop included.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // Limit on a silence: no byte of a header or the body for this long (from
  // the request's start, then from the last byte) fails the exchange as timed
  // out. Lets a long answer that keeps arriving run past any total limit.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Keep-alive probes on the connections the request opens; nothing: none.
  // Requests with and without probes never share a connection, so a request
  // that asks for them always has them, on a new connection or a kept one.
  std::optional<KeepAlive> keep_alive;
  // A body larger than this is refused (when not streamed to on_data).
  std::size_t max_body_bytes = 64u << 20;
  // Follow 301, 302, 303, 307 and 308 answers that carry a Location. The
  // client follows them itself, one request per hop: a hop only ever speaks
  // http or https; a 303 (and a 301 or 302 after a POST) goes on as a GET
  // without body; Authorization, Proxy-Authorization and Cookie headers are
  // not sent to another scheme, host or port than the first request's.
  bool follow_redirects = false;
  // Most redirects followed in a row; nothing: 30.
  std::optional<long> max_redirects;
  // Called with each absolute next address before it is requested. It may
  // replace the address by a normalised form and give pins for its host
  // (they hold for the later hops too). Throwing refuses the hop: nothing is
  // sent to it and perform throws what it threw.
  std::function<void(Hop& next)> on_redirect;
  // Speak only http and https, on the first request and on every redirect
  // (an address from a peer must not make libcurl read or write local files).
  bool web_only = false;
  // Host names connected to without a lookup, on every hop.
  std::vector<HostPin> pins;
  // Test reach, set only by test code (never from configuration, the
  // environment, tool input or a page): libcurl's connect-to entries
  // ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT") that send a host to a
  // loopback fixture, and a CA file that trusts the fixture's certificate.
  // Certificate verification stays on.
  std::vector<std::string> connect_to;
  std::string ca_file;
  // A body streamed from a source instead of `body`: `upload_size` bytes,
  // read by repeated calls that fill at most `size` bytes of `buffer` and
  // return how many they wrote (0 ends the body early, which fails the
  // request). Throwing from the source aborts the transfer.
  std::function<std::size_t(char* buffer, std::size_t size)> upload_source;
  std::uint64_t upload_size = 0;
  // Called when a response's header block is complete, before its body (not
  // for 1xx interim answers, nor for a redirect that is followed). Returning false keeps that response's body away
  // from on_data: it is collected in Response::body, under max_body_bytes, as
  // without a sink. Lets a streaming caller look at the status and length
  // before it stores a byte.
  std::function<bool(long status, const Headers& headers)> on_head;
};

struct Response {
  long status = 0;
  Headers headers;  // names as the server sent them
  std::string body;  // empty when the body was streamed to on_data
  std::string url;   // the address that gave this answer (the last hop's)

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", and the two obsolete forms
// HTTP still accepts); none when the text is no date.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// Receives the body as it arrives; returning false aborts the transfer
// (perform then throws Cancelled).
using DataSink = std::function<bool(std::string_view chunk)>;

// What a failed transfer says of its peer, for a caller that tells a person
// what happened: never reached (no name lookup, no connection or TLS, or a
// peer that stopped answering the keep-alive probes), a limit of time that
// passed, or a connection made and then lost (reset, closed before its reply
// was whole).
enum class TransferFailure { Unreachable, TimedOut, Lost, Other };

// The Error perform throws for a failed transfer ("HTTP request failed: ...",
// "HTTP request timed out: ..."), with what it says of the peer.
class TransferError : public Error {
 public:
  TransferError(std::string message, TransferFailure failure) : Error(std::move(message)), failure_(failure) {}
  TransferFailure failure() const { return failure_; }

 private:
  TransferFailure failure_;
};

// Performs one HTTP exchange with libcurl (one request per redirect hop) and
// returns the final response whatever its status. An answer outside 2xx whose
// body passes max_body_bytes is returned too, with its body cut to
// max_body_bytes. Connections are kept alive and reused by later requests of
// the same thread; a request with pins, an on_redirect check or test reach
// uses caches of its own, so its pins and connections never serve another
// request. URLs in error texts lack user name, password, query and fragment.
// Throws:
//   Error "invalid HTTP header: ..."     a header name that is not an HTTP token, or a value
//                                        with CR, LF or NUL (nothing is sent)
//   TransferError "HTTP request timed out: ..."
//                                        the timeout elapsed, or nothing arrived for idle_timeout
//   TransferError "HTTP request failed: ..."
//                                        connection, TLS or protocol failure, a redirect to
//                                        anything but http(s), too many redirects, a peer that
//                                        answered no keep-alive probe ("...: the peer stopped
//                                        answering: no reply to keep-alive probes for N s")
//   what on_redirect threw               a refused hop
//   Error "HTTP response too large: ..." a 2xx body passed max_body_bytes
//   Cancelled "HTTP request cancelled"   stop was requested, or on_data returned false
Response perform(const Request& request, std::stop_token stop, const DataSink& on_data = {});

}  // namespace norva::http
