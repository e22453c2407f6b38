#pragma once

namespace httplib {
class Server;
}  // namespace httplib

namespace norva::testing {

// Binds a test server to a free port of 127.0.0.1 with TCP_NODELAY on its
// sockets and returns the port (0 or less when it cannot bind). Every
// loopback test server binds through it: a reply sent in two writes (the
// head, then the body) otherwise waits for the client's delayed ACK, about
// 40 ms a reply.
int bind_loopback(httplib::Server& server);

// TCP_NODELAY on one socket, for the test servers that accept their own.
void answer_without_delay(int socket_fd);

}  // namespace norva::testing
