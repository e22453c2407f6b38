#include "shell/connection_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/log.h"

namespace norva::shell {

namespace {

using Clock = std::chrono::steady_clock;

// The head's limits: the library's own for the request line and for one
// header line, and 16 KiB for all header lines together.
constexpr std::size_t kMaxRequestLine = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH;
constexpr std::size_t kMaxHeaderLine = CPPHTTPLIB_HEADER_MAX_LENGTH;
constexpr std::size_t kMaxHeaderSectionBytes = 16 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr int kMaxAcceptsPerWake = 64;

auto logger() { return log::logger("norva_app::shell::connections"); }

}  // namespace

HeadVerdict inspect_request_head(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  // Only the head is judged; what follows it is a body or the next request.
  const std::string_view head = end == std::string_view::npos ? bytes : bytes.substr(0, end + 4);
  std::size_t line_start = 0;
  bool request_line = true;
  for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    // The library ends a line only at CR LF and reads on past a bare LF: such
    // a head would leave it waiting on the socket for an end that never comes.
    if (at == 0 || head[at - 1] != '\r') return HeadVerdict::refused(400);
    // Lengths count the line's CR LF, as the library's limits do.
    const std::size_t length = at + 1 - line_start;
    if (request_line && length > kMaxRequestLine) return HeadVerdict::refused(414);
    if (!request_line && length > kMaxHeaderLine) return HeadVerdict::refused(431);
    request_line = false;
    line_start = at + 1;
  }
  // A line still arriving that is already as long as the limit ends longer.
  const std::size_t open_line = head.size() - line_start;
  if (request_line && open_line >= kMaxRequestLine) return HeadVerdict::refused(414);
  if (!request_line && open_line >= kMaxHeaderLine) return HeadVerdict::refused(431);
  // The header lines together, without the blank line that ends the head.
  if (!request_line) {
    const std::size_t header_bytes = head.size() - head.find('\n') - 1 - (end == std::string_view::npos ? 0 : 2);
    if (header_bytes > kMaxHeaderSectionBytes) return HeadVerdict::refused(431);
  }
  if (end == std::string_view::npos) return HeadVerdict::incomplete();
  return HeadVerdict::complete(end + 4);
}

namespace {

std::string_view refusal_reply(int status) {
  switch (status) {
    case 414:
      return "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    case 431:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    default:
      return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  }
}

int milliseconds_until(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Waits until the socket is ready for `events`; false at the timeout or on an
// error of the socket.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int n = ::poll(&entry, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return (entry.revents & events) != 0;
  }
}

// Sends everything, waiting up to `timeout_ms` each time the socket is full.
bool send_all(int fd, std::string_view bytes, int timeout_ms, const std::stop_token* stop = nullptr) {
  while (!bytes.empty()) {
    if (stop && stop->stop_requested()) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, timeout_ms)) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  }
  return text;
}

void ip_and_port(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return;
  ip = address_text(address);
  if (address.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

void close_socket(int fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

// The connection and stream types have external linkage because the server's
// state (below) holds them; a named namespace keeps them apart from the other
// files of a unity unit.
namespace connection_guard_detail {

struct Connection {
  int fd = -1;
  std::string address;
  std::string buffer;  // received and not yet read by a request
  Clock::time_point deadline;
  std::uint64_t order = 0;  // key in the waiting set; smaller is older
};

// What the handlers of the request being served asked for.
struct RequestContext {
  bool close_after = false;
  std::function<void(DetachedConnection&)> writer;
  // Set when the pre-routing handler runs: the library has parsed the head.
  bool head_parsed = false;
  int fd = -1;  // the connection's socket
};
thread_local RequestContext* t_request = nullptr;

// httplib reads and writes the request through this: first the bytes the
// waiting loop already received, then the socket, each wait bounded.
class ConnectionStream final : public httplib::Stream {
 public:
  // `head_bytes`: the length of the request head at the buffer's start.
  ConnectionStream(Connection& connection, std::size_t head_bytes, int read_timeout_ms, int write_timeout_ms,
                   const RequestContext& context, std::atomic<std::size_t>& reads_past_head)
      : connection_(connection),
        head_bytes_(head_bytes),
        read_ms_(read_timeout_ms),
        write_ms_(write_timeout_ms),
        context_(context),
        reads_past_head_(reads_past_head) {}
  // Keeps what the request did not read (a pipelined next request).
  ~ConnectionStream() override { connection_.buffer.erase(0, position_); }

  bool is_readable() const override {
    if (position_ < connection_.buffer.size()) return true;
    return context_.head_parsed && wait_for(connection_.fd, POLLIN, read_ms_);
  }
  bool is_writable() const override { return context_.writer || wait_for(connection_.fd, POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    // The head is all there; a parser asking for more would wait the whole
    // read time-out on a client that has sent everything.
    if (!context_.head_parsed && position_ >= head_bytes_) {
      reads_past_head_.fetch_add(1);
      return 0;
    }
    if (position_ >= connection_.buffer.size()) {
      connection_.buffer.clear();
      position_ = 0;
      char chunk[kReadChunk];
      for (;;) {
        const ssize_t n = ::recv(connection_.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
          connection_.buffer.assign(chunk, static_cast<std::size_t>(n));
          break;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!wait_for(connection_.fd, POLLIN, read_ms_)) return -1;
      }
    }
    std::size_t take = std::min(size, connection_.buffer.size() - position_);
    if (!context_.head_parsed) take = std::min(take, head_bytes_ - position_);
    std::memcpy(ptr, connection_.buffer.data() + position_, take);
    position_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // A detached connection's writer sends the whole reply itself.
    if (context_.writer) return static_cast<ssize_t>(size);
    return send_all(connection_.fd, std::string_view(ptr, size), write_ms_) ? static_cast<ssize_t>(size) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip_and_port(connection_.fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { ip_and_port(connection_.fd, false, ip, port); }
  socket_t socket() const override { return connection_.fd; }

 private:
  Connection& connection_;
  const std::size_t head_bytes_;
  std::size_t position_ = 0;
  const int read_ms_;
  const int write_ms_;
  const RequestContext& context_;
  std::atomic<std::size_t>& reads_past_head_;
};

// A detached connection's socket, closed once (by its thread, or shut down
// early when the stream is pushed out).
class StreamSocket final : public DetachedConnection {
 public:
  StreamSocket(int fd, int write_timeout_ms) : fd_(fd), write_ms_(write_timeout_ms) {}
  ~StreamSocket() override { close(); }

  bool write(std::string_view bytes) override {
    if (stop_.stop_requested()) return false;
    return send_all(fd_, bytes, write_ms_, &stop_);
  }
  bool client_connected() const override {
    pollfd entry{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) <= 0) return true;
    if ((entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }
  std::stop_token stop_token() const override { return stop_; }

  void set_stop_token(std::stop_token stop) { stop_ = std::move(stop); }
  // Makes every pending and later write fail at once.
  void shut_down() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  void close() {
    std::lock_guard lock(mutex_);
    close_socket(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mutex_;
  int fd_;
  const int write_ms_;
  std::stop_token stop_;
};

struct StreamEntry {
  std::shared_ptr<StreamSocket> socket;
  std::shared_ptr<std::atomic<bool>> finished;
  std::jthread thread;
  bool pushed_out = false;
};

enum class Outcome { KeepAlive, Closed, Detached };

}  // namespace connection_guard_detail

using connection_guard_detail::Connection;
using connection_guard_detail::ConnectionStream;
using connection_guard_detail::Outcome;
using connection_guard_detail::RequestContext;
using connection_guard_detail::StreamEntry;
using connection_guard_detail::StreamSocket;
using connection_guard_detail::t_request;

struct GuardedServer::State {
  explicit State(ConnectionLimits given) : limits(given) {}

  const ConnectionLimits limits;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  // Owned by the waiting loop's thread.
  std::map<std::uint64_t, std::shared_ptr<Connection>> waiting;
  std::map<std::string, std::size_t> per_address;
  std::uint64_t next_order = 0;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> reads_past_head{0};

  // Handed back by workers.
  std::mutex finished_mutex;
  std::vector<std::pair<std::shared_ptr<Connection>, Outcome>> finished;  // guarded by finished_mutex

  mutable std::mutex streams_mutex;
  std::list<StreamEntry> streams;  // guarded by streams_mutex

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
  }

  void forget(const Connection& connection) {
    const auto it = per_address.find(connection.address);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    open.fetch_sub(1);
  }

  void close_waiting(const std::shared_ptr<Connection>& connection) {
    waiting.erase(connection->order);
    close_socket(connection->fd);
    connection->fd = -1;
    forget(*connection);
  }

  // Closes the oldest connection still waiting for its head that matches;
  // false when there is none.
  template <typename Match>
  bool push_out_oldest(Match match) {
    for (const auto& [order, connection] : waiting) {
      if (!match(*connection)) continue;
      close_waiting(std::shared_ptr<Connection>(connection));
      return true;
    }
    return false;
  }

  void admit(int fd, std::string address) {
    const auto same = per_address.find(address);
    if (same != per_address.end() && same->second >= limits.per_address &&
        !push_out_oldest([&](const Connection& c) { return c.address == address; })) {
      close_socket(fd);
      return;
    }
    if (open.load() >= limits.total && !push_out_oldest([](const Connection&) { return true; })) {
      close_socket(fd);
      return;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->address = std::move(address);
    ++per_address[connection->address];
    open.fetch_add(1);
    wait_again(connection, limits.header_timeout);
  }

  void wait_again(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds timeout) {
    connection->deadline = Clock::now() + timeout;
    connection->order = next_order++;
    waiting[connection->order] = connection;
  }

  // Stops pushed-out streams' bookkeeping from growing: joins the finished.
  void reap_streams() {
    std::list<StreamEntry> done;
    {
      std::lock_guard lock(streams_mutex);
      for (auto it = streams.begin(); it != streams.end();) {
        if (it->finished->load()) {
          done.splice(done.end(), streams, it++);
        } else {
          ++it;
        }
      }
    }
    // Joined outside the lock (each has finished already).
  }

  void start_stream(int fd, std::function<void(DetachedConnection&)> writer, int write_timeout_ms) {
    reap_streams();
    auto socket = std::make_shared<StreamSocket>(fd, write_timeout_ms);
    auto finished_flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(streams_mutex);
    std::size_t live = 0;
    for (const auto& stream : streams) live += stream.pushed_out ? 0 : 1;
    for (auto& stream : streams) {
      if (live < limits.streams) break;
      if (stream.pushed_out) continue;
      stream.pushed_out = true;
      stream.thread.request_stop();
      stream.socket->shut_down();
      --live;
    }
    StreamEntry& added = streams.emplace_back();
    added.socket = socket;
    added.finished = finished_flag;
    added.thread = std::jthread([socket, finished_flag, writer = std::move(writer)](std::stop_token stop) {
      socket->set_stop_token(stop);
      try {
        writer(*socket);
      } catch (const std::exception& e) {
        logger()->warn("stream writer failed error={}", e.what());
      } catch (const Cancelled&) {
        // The stream was stopped (the server shuts down): it just ends.
      }
      socket->close();
      finished_flag->store(true);
    });
  }

  void end_streams() {
    std::list<StreamEntry> all;
    {
      std::lock_guard lock(streams_mutex);
      all.swap(streams);
    }
    for (auto& stream : all) {
      stream.thread.request_stop();
      stream.socket->shut_down();
    }
    all.clear();  // joins
  }
};

GuardedServer::GuardedServer(ConnectionLimits limits) : state_(std::make_unique<State>(limits)) {
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.keep_alive).count()));
  set_pre_routing_handler(nullptr);
}

GuardedServer& GuardedServer::set_pre_routing_handler(HandlerWithResponse handler) {
  httplib::Server::set_pre_routing_handler(
      [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        if (t_request) t_request->head_parsed = true;
        return handler ? handler(req, res) : HandlerResponse::Unhandled;
      });
  return *this;
}

GuardedServer::~GuardedServer() {
  stop();
  state_->end_streams();
  if (state_->wake_fd >= 0) ::close(state_->wake_fd);
}

bool GuardedServer::serve_one(httplib::Stream& stream, bool& connection_closed) {
  return process_request(stream, false, connection_closed, nullptr);
}

bool GuardedServer::listen_after_bind() {
  State& s = *state_;
  const int listen_fd = svr_sock_;
  if (listen_fd < 0 || s.stopping) return false;
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  // The library listens with a backlog of 5: a burst of connections beyond
  // it has the kernel drop SYNs, and each dropped client retries a second
  // later. Listening again only enlarges the queue.
  ::listen(listen_fd, SOMAXCONN);
  std::unique_ptr<httplib::TaskQueue> pool(new_task_queue ? new_task_queue() : new httplib::ThreadPool(s.limits.workers));
  s.running = true;
  const int read_ms = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
  const int write_ms = static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);

  auto dispatch = [&](const std::shared_ptr<Connection>& connection, std::size_t head_bytes) {
    s.waiting.erase(connection->order);
    pool->enqueue([this, connection, head_bytes, read_ms, write_ms] {
      State& st = *state_;
      RequestContext context;
      context.fd = connection->fd;
      bool ok = false;
      bool closed = false;
      {
        ConnectionStream stream(*connection, head_bytes, read_ms, write_ms, context, st.reads_past_head);
        t_request = &context;
        try {
          ok = serve_one(stream, closed);
        } catch (const std::exception& e) {
          logger()->warn("request failed error={}", e.what());
        }
        t_request = nullptr;
      }
      Outcome outcome = Outcome::Closed;
      if (context.writer) {
        outcome = Outcome::Detached;
        st.start_stream(connection->fd, std::move(context.writer), write_ms);
        connection->fd = -1;
      } else if (ok && !closed && !context.close_after && !st.stopping) {
        outcome = Outcome::KeepAlive;
      } else {
        close_socket(connection->fd);
        connection->fd = -1;
      }
      {
        std::lock_guard lock(st.finished_mutex);
        st.finished.emplace_back(connection, outcome);
      }
      st.wake();
    });
  };

  // Hands a complete head to a worker, or answers a refused one and closes
  // the connection; an incomplete one goes on waiting.
  auto judge_head = [&](const std::shared_ptr<Connection>& connection) {
    const HeadVerdict verdict = inspect_request_head(connection->buffer);
    if (verdict.kind == HeadVerdict::Kind::Complete) {
      dispatch(connection, verdict.head_bytes);
    } else if (verdict.kind == HeadVerdict::Kind::Refused) {
      send_all(connection->fd, refusal_reply(verdict.status), 0);
      s.close_waiting(connection);
    }
    return verdict.kind;
  };

  auto take_finished = [&] {
    std::vector<std::pair<std::shared_ptr<Connection>, Outcome>> done;
    {
      std::lock_guard lock(s.finished_mutex);
      done.swap(s.finished);
    }
    for (auto& [connection, outcome] : done) {
      if (outcome != Outcome::KeepAlive || s.stopping) {
        if (connection->fd >= 0) close_socket(connection->fd);
        connection->fd = -1;
        s.forget(*connection);
        continue;
      }
      s.wait_again(connection, s.limits.keep_alive);
      if (!connection->buffer.empty()) judge_head(connection);
    }
  };

  // Reads what arrived of a waiting connection's head.
  auto read_head = [&](const std::shared_ptr<Connection>& connection) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(connection->fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        connection->buffer.append(chunk, static_cast<std::size_t>(n));
        if (judge_head(connection) != HeadVerdict::Kind::Incomplete) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      s.close_waiting(connection);  // closed by the client or failed
      return;
    }
  };

  std::vector<pollfd> polled;
  std::vector<std::shared_ptr<Connection>> polled_connections;
  while (!s.stopping) {
    polled.clear();
    polled_connections.clear();
    polled.push_back({listen_fd, POLLIN, 0});
    polled.push_back({s.wake_fd, POLLIN, 0});
    Clock::time_point next_deadline = Clock::now() + std::chrono::seconds(1);
    for (const auto& [order, connection] : s.waiting) {
      polled.push_back({connection->fd, POLLIN | POLLRDHUP, 0});
      polled_connections.push_back(connection);
      next_deadline = std::min(next_deadline, connection->deadline);
    }
    const int n = ::poll(polled.data(), polled.size(), milliseconds_until(next_deadline));
    if (n < 0 && errno != EINTR) {
      logger()->error("poll failed error={}", std::strerror(errno));
      break;
    }
    if (s.stopping) break;
    if (polled[1].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(s.wake_fd, &count, sizeof count);
    }
    for (std::size_t i = 0; i < polled_connections.size(); ++i) {
      const auto& connection = polled_connections[i];
      if (polled[i + 2].revents == 0 || connection->fd < 0 || !s.waiting.contains(connection->order)) continue;
      read_head(connection);
    }
    take_finished();
    if (polled[0].revents & POLLIN) {
      for (int accepted = 0; accepted < kMaxAcceptsPerWake; ++accepted) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR) continue;
          break;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        s.admit(fd, address_text(address));
      }
    }
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Connection>> expired;
    for (const auto& [order, connection] : s.waiting) {
      if (connection->deadline <= now) expired.push_back(connection);
    }
    for (const auto& connection : expired) s.close_waiting(connection);
  }

  // Stopping: nothing new is accepted; requests being served finish.
  close_socket(svr_sock_.exchange(INVALID_SOCKET));
  while (!s.waiting.empty()) s.close_waiting(std::shared_ptr<Connection>(s.waiting.begin()->second));
  pool->shutdown();
  take_finished();
  s.end_streams();
  s.running = false;
  return true;
}

void GuardedServer::stop() {
  state_->stopping = true;
  state_->wake();
  if (!state_->running) {
    const int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) ::close(fd);
  }
}

bool GuardedServer::detach_connection(std::function<void(DetachedConnection&)> writer) {
  if (!t_request || !writer) return false;
  t_request->writer = std::move(writer);
  return true;
}

void GuardedServer::close_after_reply() {
  if (t_request) t_request->close_after = true;
}

bool GuardedServer::client_gone() {
  if (!t_request || t_request->fd < 0) return false;
  pollfd entry{t_request->fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  if ((entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  // Bytes after the request are a next request, not a close.
  char byte = 0;
  return ::recv(t_request->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::size_t GuardedServer::open_connections() const { return state_->open.load(); }

std::size_t GuardedServer::reads_past_head() const { return state_->reads_past_head.load(); }

std::size_t GuardedServer::open_streams() const {
  std::lock_guard lock(state_->streams_mutex);
  std::size_t live = 0;
  for (const auto& stream : state_->streams) live += stream.finished->load() || stream.pushed_out ? 0 : 1;
  return live;
}

}  // namespace norva::shell
