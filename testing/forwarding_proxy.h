#pragma once

#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace norva::testing {

// An HTTP forward proxy on 127.0.0.1 (free port), as a browser started with
// --proxy-server=<url()> uses one: a request in absolute form
// ("GET http://host:port/path HTTP/1.1") is forwarded, one per connection,
// and CONNECT opens a tunnel (for https). Like the tests' browsers, it
// resolves every name to 127.0.0.1, keeping the port asked for, so the
// loopback fixture servers answer for any host. Records each target it was
// asked for as "host:port".
class ForwardingProxy {
 public:
  ForwardingProxy();
  ~ForwardingProxy();
  ForwardingProxy(const ForwardingProxy&) = delete;
  ForwardingProxy& operator=(const ForwardingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<std::string> targets() const;

 private:
  void accept_loop(std::stop_token stop);
  void serve(int client, std::stop_token stop);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;        // guarded by mutex_
  std::vector<std::jthread> connections_;   // guarded by mutex_; each stopped and joined by the destructor
  std::jthread acceptor_;                   // last: stopped and joined first
};

}  // namespace norva::testing
