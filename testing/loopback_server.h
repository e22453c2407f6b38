#pragma once

#include <string>

namespace httplib {
class Server;
}  // namespace httplib

namespace norva::testing {

// Binds a test server to a free port of 127.0.0.1 with TCP_NODELAY on its
// sockets and returns the port (0 or less when it cannot bind). Every
// loopback test server binds through it: a reply sent in two writes (the
// head, then the body) otherwise waits for the client's delayed ACK, about
// 40 ms a reply.
// Replies leave uncompressed: the requests reach the handlers without their
// Accept-Encoding header.
// `address` is another local IPv4 address for a server a test cuts off
// (testing::VanishingAddress).
int bind_loopback(httplib::Server& server, const std::string& address = "127.0.0.1");

// Stops a server bound by bind_loopback on `port` and ends the connections
// it accepted, so that its listening thread can be joined at once. The
// library's stop() closes only the listening socket: a worker on an idle
// keep-alive connection (the product's clients keep theirs open) waits out
// the keep-alive timeout, 5 s, before it looks again. Only the read side
// ends: a reply being written is finished, then the worker reads the end of
// the connection and closes it.
void stop_loopback(httplib::Server& server, int port, const std::string& address = "127.0.0.1");

// TCP_NODELAY on one socket, for the test servers that accept their own.
void answer_without_delay(int socket_fd);

}  // namespace norva::testing
