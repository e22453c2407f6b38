#include "testing/forwarding_proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace norva::testing {

namespace {

constexpr int kPollMs = 100;  // how often a blocked connection looks at its stop token
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits until `fd` is readable; false when stopped first.
bool wait_readable(int fd, std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, kPollMs);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// Reads up to the blank line that ends a request head; `bytes` then also
// holds whatever followed it.
bool read_head(int fd, std::string& bytes, std::stop_token stop) {
  std::array<char, 4096> buffer{};
  while (bytes.find("\r\n\r\n") == std::string::npos) {
    if (bytes.size() > kMaxHeadBytes || !wait_readable(fd, stop)) return false;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return true;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  no_delay(fd);
  return fd;
}

// Copies bytes both ways until both directions have ended (each end's EOF is
// passed on as a half-close) or the proxy stops.
void relay(int a, int b, std::stop_token stop) {
  bool a_open = true;  // a -> b still flows
  bool b_open = true;  // b -> a still flows
  std::array<char, 64 * 1024> buffer{};
  while ((a_open || b_open) && !stop.stop_requested()) {
    std::array<pollfd, 2> fds{pollfd{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                              pollfd{b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    const int n = ::poll(fds.data(), fds.size(), kPollMs);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      bool& open = side == 0 ? a_open : b_open;
      if (!open || fds[side].revents == 0) continue;
      const int from = side == 0 ? a : b;
      const int to = side == 0 ? b : a;
      const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        open = false;
        ::shutdown(to, SHUT_WR);
        continue;
      }
      if (!send_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return;
    }
  }
}

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<Target> split_authority(std::string_view authority, std::uint16_t default_port) {
  Target target;
  target.port = default_port;
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    try {
      target.port = static_cast<std::uint16_t>(std::stoul(std::string(authority.substr(colon + 1))));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    authority = authority.substr(0, colon);
  }
  target.host = std::string(authority);
  if (target.host.empty() || target.port == 0) return std::nullopt;
  return target;
}

// The head passed on: origin form, the hop-by-hop connection headers
// dropped, and one request per connection.
std::string upstream_head(std::string_view method, std::string_view path, std::string_view version,
                          std::string_view header_lines) {
  std::string out = fmt::format("{} {} {}\r\n", method, path, version);
  while (!header_lines.empty()) {
    const auto end = header_lines.find("\r\n");
    const std::string_view line = header_lines.substr(0, end);
    header_lines.remove_prefix(end == std::string_view::npos ? header_lines.size() : end + 2);
    if (line.empty()) continue;
    std::string name(line.substr(0, line.find(':')));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "proxy-connection" || name == "connection" || name == "keep-alive") continue;
    out.append(line).append("\r\n");
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace

ForwardingProxy::ForwardingProxy() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("the forwarding proxy cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
}

ForwardingProxy::~ForwardingProxy() {
  acceptor_.request_stop();
  acceptor_.join();
  std::vector<std::jthread> connections;
  {
    std::lock_guard lock(mutex_);
    connections = std::move(connections_);
  }
  for (auto& connection : connections) connection.request_stop();
  connections.clear();  // joins each
  ::close(listen_fd_);
}

std::string ForwardingProxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<std::string> ForwardingProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ForwardingProxy::accept_loop(std::stop_token stop) {
  while (wait_readable(listen_fd_, stop)) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    no_delay(client);
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, client](std::stop_token connection_stop) { serve(client, connection_stop); });
  }
}

void ForwardingProxy::serve(int client, std::stop_token stop) {
  const Fd client_fd{client};
  std::string bytes;
  if (!read_head(client, bytes, stop)) return;
  const auto head_end = bytes.find("\r\n\r\n");
  const std::string_view head = std::string_view(bytes).substr(0, head_end + 2);
  const std::string_view rest = std::string_view(bytes).substr(head_end + 4);
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return;
  const std::string_view method = request_line.substr(0, first_space);
  const std::string_view target_text = request_line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = request_line.substr(second_space + 1);

  const bool tunnel = method == "CONNECT";
  std::string_view authority = target_text;
  std::string_view path = "/";
  if (!tunnel) {
    constexpr std::string_view kHttp = "http://";
    if (!target_text.starts_with(kHttp)) {
      send_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    authority = target_text.substr(kHttp.size());
    const auto slash = authority.find('/');
    if (slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
  }
  const std::optional<Target> target = split_authority(authority, tunnel ? 443 : 80);
  if (!target) {
    send_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(fmt::format("{}:{}", target->host, target->port));
  }
  const Fd upstream{connect_loopback(target->port)};
  if (upstream.fd < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (tunnel) {
    if (!send_all(client, "HTTP/1.1 200 Connection Established\r\n\r\n") || !send_all(upstream.fd, rest)) return;
  } else {
    const std::string forwarded = upstream_head(method, path, version, head.substr(line_end + 2));
    if (!send_all(upstream.fd, forwarded) || !send_all(upstream.fd, rest)) return;
  }
  relay(client, upstream.fd, stop);
}

}  // namespace norva::testing
