#include "testing/loopback_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <httplib.h>

namespace norva::testing {

int bind_loopback(httplib::Server& server) {
  // Set on the listening socket; Linux hands it on to every socket accepted from it.
  server.set_tcp_nodelay(true);
  return server.bind_to_any_port("127.0.0.1");
}

void answer_without_delay(int socket_fd) {
  const int on = 1;
  ::setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace norva::testing
