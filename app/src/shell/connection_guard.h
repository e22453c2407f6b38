#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include <httplib.h>

namespace norva::shell {

// How many connections the loopback server keeps, and for how long.
struct ConnectionLimits {
  // From accepting a connection until its whole request head has arrived.
  std::chrono::milliseconds header_timeout{5000};
  // From the end of a reply until the next request head on the same connection.
  std::chrono::milliseconds keep_alive{5000};
  // Open connections from one client address and in all. At a cap, the oldest
  // connection still waiting for its request head makes room.
  std::size_t per_address = 128;
  std::size_t total = 256;
  // Connections handed over to a stream writer; the oldest ends first.
  std::size_t streams = 8;
  // Threads serving requests whose head has arrived.
  std::size_t workers = 64;
};

// What the bytes of a request head received so far amount to. A head ends
// only at CR LF CR LF, as the library reads it; a bare LF, a request line
// over the library's limit (8 KiB), a header line over its limit (8 KiB) or
// header lines over 16 KiB together are refused with 400, 414 or 431 before
// the head is complete.
struct HeadVerdict {
  enum class Kind { Incomplete, Complete, Refused };
  Kind kind = Kind::Incomplete;
  int status = 0;              // Refused: the reply's status
  std::size_t head_bytes = 0;  // Complete: the head's length, blank line included

  static HeadVerdict incomplete() { return {}; }
  static HeadVerdict complete(std::size_t bytes) { return {Kind::Complete, 0, bytes}; }
  static HeadVerdict refused(int status) { return {Kind::Refused, status, 0}; }
};
HeadVerdict inspect_request_head(std::string_view bytes);

// A connection taken out of the request loop, owned by a writer thread.
class DetachedConnection {
 public:
  virtual ~DetachedConnection() = default;
  // Writes all bytes (with the server's write timeout); false when the
  // client is gone or the server is stopping.
  virtual bool write(std::string_view bytes) = 0;
  // False once the client closed its end.
  virtual bool client_connected() const = 0;
  // Requested when the server stops or when newer streams push this one out.
  virtual std::stop_token stop_token() const = 0;
};

// httplib's request handling behind a connection layer of our own. One
// thread waits on every connection at once until a complete request head has
// arrived; only then does a worker of the pool take it, for that one request.
// A head the library would not end where the guard does is answered by the
// guard itself and never reaches a worker (inspect_request_head); and while
// the library parses a head it is never let wait on the socket past it.
// Idle keep-alive connections and clients sending their head slowly cost no
// worker, and each waits at most its timeout. Long-lived streams leave the
// pool for a small thread each.
//
// Use it like httplib::Server (routes, handlers, bind_to_any_port), then
// listen_after_bind() on a thread and stop() to end it.
class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits = {});
  ~GuardedServer() override;

  // Serves on the calling thread until stop(). Hides httplib's own loop.
  bool listen_after_bind();
  // Ends the loop, closes every connection and ends every stream; requests
  // being served finish first. Safe to call more than once.
  void stop();

  // Inside a request handler: the reply the handler leaves is not sent, and
  // after the handler returns the connection goes to `writer` on a thread of
  // its own (which writes the whole reply, head included). The connection is
  // closed when the writer returns. False when called outside a request of
  // a GuardedServer.
  static bool detach_connection(std::function<void(DetachedConnection&)> writer);
  // Inside a handler or the pre-routing check: the connection is closed after
  // this reply (a refused request's body is never read).
  static void close_after_reply();
  // Inside a handler: whether the client has closed the connection of the
  // request being served (it gave the request up, or its page went).
  static bool client_gone();

  // Installs the pre-routing handler. The server wraps it: the handler runs
  // once the library has parsed the whole head, which is when a request may
  // start reading its body from the socket.
  GuardedServer& set_pre_routing_handler(HandlerWithResponse handler);

  // How many connections are open in the request loop, and detached (tests).
  std::size_t open_connections() const;
  std::size_t open_streams() const;
  // How many times the library tried to read past a dispatched head before it
  // had parsed it (each ended that request's stream). Zero unless the guard
  // and the library disagree on where a head ends (tests).
  std::size_t reads_past_head() const;

 private:
  struct State;
  // One request of a connection whose head has arrived, on a worker.
  bool serve_one(httplib::Stream& stream, bool& connection_closed);
  std::unique_ptr<State> state_;
};

}  // namespace norva::shell
