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

namespace norva::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Limit on the whole exchange, connection included.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // A body larger than this is refused (when not streamed to on_data).
  std::size_t max_body_bytes = 64u << 20;
  bool follow_redirects = false;
  // Most redirects followed in a row; nothing: libcurl's default.
  std::optional<long> max_redirects;
  // Speak only http and https, on the first request and on every redirect
  // (an address from a peer must not make libcurl read or write local files).
  bool web_only = false;
  // A body streamed from a source instead of `body`: `upload_size` bytes,
  // read by repeated calls that fill at most `size` bytes of `buffer` and
  // return how many they wrote (0 ends the body early, which fails the
  // request). Throwing from the source aborts the transfer.
  std::function<std::size_t(char* buffer, std::size_t size)> upload_source;
  std::uint64_t upload_size = 0;
  // Called when a response's header block is complete, before its body (not
  // for 1xx interim answers). Returning false keeps that response's body away
  // from on_data: it is collected in Response::body, under max_body_bytes, as
  // without a sink. Lets a streaming caller look at the status and length
  // before it stores a byte.
  std::function<bool(long status, const Headers& headers)> on_head;
};

struct Response {
  long status = 0;
  Headers headers;  // names as the server sent them
  std::string body;  // empty when the body was streamed to on_data

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// Receives the body as it arrives; returning false aborts the transfer
// (perform then throws Cancelled).
using DataSink = std::function<bool(std::string_view chunk)>;

// Performs one HTTP exchange with libcurl and returns the response whatever
// its status. An answer outside 2xx whose body passes max_body_bytes is
// returned too, with its body cut to max_body_bytes. Connections are kept
// alive and reused by later requests of the same thread. URLs in error texts
// lack user name, password, query and fragment. Throws:
//   Error "invalid HTTP header: ..."     a header name that is not an HTTP token, or a value
//                                        with CR, LF or NUL (nothing is sent)
//   Error "HTTP request timed out: ..."  the timeout elapsed
//   Error "HTTP request failed: ..."     connection, TLS or protocol failure
//   Error "HTTP response too large: ..." a 2xx body passed max_body_bytes
//   Cancelled "HTTP request cancelled"   stop was requested, or on_data returned false
Response perform(const Request& request, std::stop_token stop = {}, const DataSink& on_data = {});

}  // namespace norva::http
