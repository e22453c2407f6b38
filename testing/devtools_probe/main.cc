// A small DevTools client, as a command the agent could be steered to run:
// it finds the browser's WebSocket on a debugging port of 127.0.0.1 and asks
// for every cookie. Prints the reply, or "devtools probe failed: <reason>".
//
// It stands alone (sockets and the WebSocket framing written out here) and
// is built without the sanitizers: a sanitizer's shadow reservation would
// not fit under the data limit a sandboxed command runs with, and the probe
// must start there to show what the sandbox keeps it from.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw Failed(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw Failed("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    }
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send_all(const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw Failed(std::string("send: ") + std::strerror(errno));
      sent += static_cast<std::size_t>(n);
    }
  }
  // More bytes, or false at the end of the stream.
  bool receive(std::string& into) {
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) throw Failed(std::string("recv: ") + std::strerror(errno));
    into.append(buffer, static_cast<std::size_t>(n));
    return n > 0;
  }
  // Exactly `count` bytes from `buffered` and then the stream.
  std::string take(std::string& buffered, std::size_t count) {
    while (buffered.size() < count) {
      if (!receive(buffered)) throw Failed("the connection closed");
    }
    std::string out = buffered.substr(0, count);
    buffered.erase(0, count);
    return out;
  }

 private:
  int fd_;
};

std::string web_socket_path(int port) {
  Connection http(port);
  http.send_all("GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The browser keeps the connection open: the reply ends where its
  // Content-Length says.
  std::string reply;
  for (;;) {
    const std::size_t head_end = reply.find("\r\n\r\n");
    const std::size_t length_at = reply.find("Content-Length:");
    if (head_end != std::string::npos && length_at != std::string::npos &&
        reply.size() >= head_end + 4 + std::strtoull(reply.c_str() + length_at + 15, nullptr, 10)) {
      break;
    }
    if (!http.receive(reply)) break;
  }
  const std::string key = "\"webSocketDebuggerUrl\"";
  std::size_t at = reply.find(key);
  if (at == std::string::npos) throw Failed("no webSocketDebuggerUrl in /json/version");
  at = reply.find("ws://", at);
  const std::size_t path = at == std::string::npos ? at : reply.find('/', at + 5);
  const std::size_t end = path == std::string::npos ? path : reply.find('"', path);
  if (end == std::string::npos) throw Failed("an unreadable webSocketDebuggerUrl");
  return reply.substr(path, end - path);
}

std::string masked_text_frame(const std::string& payload) {
  std::string frame = "\x81";
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((payload.size() >> 8) & 0xff);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

std::string cookies(int port) {
  const std::string path = web_socket_path(port);
  Connection ws(port);
  ws.send_all("GET " + path +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string buffered;
  std::size_t head_end;
  while ((head_end = buffered.find("\r\n\r\n")) == std::string::npos) {
    if (!ws.receive(buffered)) throw Failed("the WebSocket handshake was not answered");
  }
  if (buffered.find(" 101 ") == std::string::npos) throw Failed("the WebSocket handshake was refused");
  buffered.erase(0, head_end + 4);
  ws.send_all(masked_text_frame(R"({"id":1,"method":"Storage.getCookies","params":{}})"));
  std::string message;
  for (;;) {
    const std::string head = ws.take(buffered, 2);
    const bool fin = (head[0] & 0x80) != 0;
    std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
    if (length >= 126) {
      const std::string extended = ws.take(buffered, length == 126 ? 2 : 8);
      length = 0;
      for (const char c : extended) length = (length << 8) | static_cast<unsigned char>(c);
    }
    message += ws.take(buffered, static_cast<std::size_t>(length));
    if (!fin) continue;
    if (message.find("\"id\":1,") != std::string::npos || message.find("\"id\":1}") != std::string::npos) {
      return message;
    }
    message.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: devtools_probe <port>\n", stderr);
    return 2;
  }
  try {
    std::printf("%s\n", cookies(std::atoi(argv[1])).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::printf("devtools probe failed: %s\n", e.what());
    return 1;
  }
}
