#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

#include <httplib.h>

namespace norva::testing {
namespace {

// The connected sockets of this process whose local end is address:port:
// what a server listening there accepted (a client's socket to that server
// has an ephemeral local port).
void end_reads_of_accepted(int port, const std::string& address) {
  in_addr wanted{};
  if (::inet_pton(AF_INET, address.c_str(), &wanted) != 1) return;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
        local.sin_addr.s_addr != wanted.s_addr) {
      continue;
    }
    sockaddr_in peer{};
    size = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    ::shutdown(static_cast<int>(fd), SHUT_RD);
  }
  ::closedir(fds);
}

}  // namespace

int bind_loopback(httplib::Server& server, const std::string& address) {
  // Set on the listening socket; Linux hands it on to every socket accepted from it.
  server.set_tcp_nodelay(true);
  // The library compresses every compressible reply itself, afresh and at
  // brotli's slowest quality, whenever the client accepts it, as Chromium
  // does: on loopback that cost the browser tests more CPU than it saved. The
  // request stays the server's own object, given to the handlers as const.
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  return server.bind_to_any_port(address);
}

void stop_loopback(httplib::Server& server, int port, const std::string& address) {
  // Once the listening socket is closed nothing new is accepted, so one look
  // at the open sockets finds every connection left.
  server.stop();
  if (port > 0) end_reads_of_accepted(port, address);
}

void answer_without_delay(int socket_fd) {
  const int on = 1;
  ::setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace norva::testing
