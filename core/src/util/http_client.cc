#include "util/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/error.h"
#include "util/url.h"

namespace norva::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// RFC 9110 token characters.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Error texts show the URL without what may hold credentials: the user name
// and password of the authority, the query and the fragment.
std::string url_for_message(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(url.find('/', authority), url.size());
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

// Each thread keeps one multi handle for all its transfers: finished
// connections stay in its cache, so the next request to the same host (the
// next model call of a run) skips the TCP and TLS handshakes.
struct ThreadMulti {
  CURLM* multi = nullptr;
  bool busy = false;
  ThreadMulti() : multi(curl_multi_init()) {}
  ~ThreadMulti() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  ThreadMulti(const ThreadMulti&) = delete;
  ThreadMulti& operator=(const ThreadMulti&) = delete;
};

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The thread's multi handle for one request; a private one when a request
// is started from inside another's callback on the same thread, or when its
// pins and connections must serve no other request (`own_caches`). Requests
// that probe their connections keep them apart from those that do not: a
// kept connection has the probes of the request that opened it.
class MultiLease {
 public:
  MultiLease(bool own_caches, bool probed) {
    thread_local ThreadMulti shared_plain;
    thread_local ThreadMulti shared_probed;
    ThreadMulti& shared = probed ? shared_probed : shared_plain;
    if (!own_caches && !shared.busy && shared.multi != nullptr) {
      shared_ = &shared;
      shared.busy = true;
    } else {
      own_.reset(curl_multi_init());
    }
  }
  ~MultiLease() {
    if (shared_ != nullptr) shared_->busy = false;
  }
  MultiLease(const MultiLease&) = delete;
  MultiLease& operator=(const MultiLease&) = delete;
  CURLM* get() const { return shared_ != nullptr ? shared_->multi : own_.get(); }

 private:
  ThreadMulti* shared_ = nullptr;
  std::unique_ptr<CURLM, MultiDeleter> own_;
};

// What the system says of a probed socket's peer: whether keep-alive
// probes or sent data were left unanswered there, and how long ago the
// peer last sent any segment (data, or an acknowledgement such as a
// probe's answer).
struct SocketSilence {
  bool unanswered = false;
  std::chrono::milliseconds since_segment{0};
};

struct Transfer {
  const Request* request;
  const DataSink* sink;
  std::stop_token stop;
  Response response;
  bool too_large = false;
  bool sink_aborted = false;
  std::exception_ptr upload_error;
  CURL* easy = nullptr;
  bool stream_body = true;  // on_head's verdict on the current response
  bool redirect = false;    // the current response is a redirect that is followed
  std::size_t skipped = 0;  // body bytes of that redirect, dropped
  bool redirect_cut = false;  // its body was longer than max_body_bytes: not read to the end
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  bool went_idle = false;  // idle_timeout passed without a byte
  // A probed transfer's socket, once found, and what the system last said
  // of the peer there (SocketSilence).
  curl_socket_t socket = CURL_SOCKET_BAD;
  SocketSilence silence;
};

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return t->request->upload_source(buffer, size * count);
  } catch (...) {
    t->upload_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  t->last_byte = std::chrono::steady_clock::now();
  std::string_view chunk(data, bytes);
  if (t->redirect) {
    // Nobody reads a redirect's body; a long one is not waited for.
    t->skipped += bytes;
    if (t->skipped > t->request->max_body_bytes) {
      t->redirect_cut = true;
      return 0;
    }
    return bytes;
  }
  if (t->sink != nullptr && *t->sink && t->stream_body) {
    if (!(*t->sink)(chunk)) {
      t->sink_aborted = true;
      return 0;
    }
    return bytes;
  }
  if (t->response.body.size() + bytes > t->request->max_body_bytes) {
    // What fits is kept: a refused answer still shows its start.
    t->response.body.append(chunk.substr(0, t->request->max_body_bytes - t->response.body.size()));
    t->too_large = true;
    return 0;
  }
  t->response.body.append(chunk);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  t->last_byte = std::chrono::steady_clock::now();
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return bytes;
    if (t->request->follow_redirects && is_redirect_status(status) && t->response.header("Location")) {
      t->redirect = true;
    } else if (t->request->on_head) {
      t->stream_body = t->request->on_head(status, t->response.headers);
    }
    return bytes;
  }
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue) starts a new header set.
    t->response.headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return bytes;
}

int whole_seconds(std::chrono::milliseconds duration) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(duration).count();
  return static_cast<int>(std::clamp<long long>(seconds, 1, 32'767));
}

// The probed sockets open on this thread (a connection is opened and closed
// on the thread whose multi handle holds it), so that a transfer can find
// its connection's socket: libcurl names the socket of a running transfer
// nowhere. Plain arrays, which need no destruction: a thread's kept
// connections are closed while its thread-locals go.
constexpr std::size_t kProbedSockets = 64;
thread_local curl_socket_t t_probed[kProbedSockets];
thread_local std::size_t t_probed_count = 0;

// The state of the last probed sockets closed on this thread, taken just
// before the close.
struct ClosedSocket {
  curl_socket_t socket = CURL_SOCKET_BAD;
  SocketSilence silence;
};
constexpr std::size_t kClosedSockets = 4;
thread_local ClosedSocket t_closed[kClosedSockets];
thread_local std::size_t t_closed_next = 0;

// Whether the system has keep-alive probes or sent data outstanding that the
// peer left unanswered on the socket, and how long it has sent nothing at
// all: its own account of the connection, whatever the transport above it
// (through TLS the error number of the failed read is lost). A peer that
// sends no data but answers the probes is alive: the answer to a probe is
// an acknowledgement, counted by tcpi_last_ack_recv, not data. Nothing when
// the socket cannot say.
std::optional<SocketSilence> peer_silence(curl_socket_t socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  return SocketSilence{info.tcpi_probes > 0 || info.tcpi_retransmits > 0,
                       std::chrono::milliseconds(std::min(info.tcpi_last_data_recv, info.tcpi_last_ack_recv))};
}

int close_probed_socket(void*, curl_socket_t socket) {
  for (std::size_t i = 0; i < t_probed_count; ++i) {
    if (t_probed[i] != socket) continue;
    t_probed[i] = t_probed[--t_probed_count];
    break;
  }
  ClosedSocket& closed = t_closed[t_closed_next++ % kClosedSockets];
  closed = {socket, peer_silence(socket).value_or(SocketSilence{})};
  return ::close(socket);
}

// The port of a socket's own or its peer's address.
std::optional<long> socket_port(curl_socket_t socket, bool peer) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(socket, raw, &size) : ::getsockname(socket, raw, &size)) != 0) return std::nullopt;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(raw)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(raw)->sin6_port);
  return std::nullopt;
}

// Looks at the probed transfer's socket: finds it among the thread's by the
// ports libcurl reports once connected, then takes its state.
void watch_socket(Transfer& t) {
  if (t.socket == CURL_SOCKET_BAD) {
    long local = 0, peer = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_LOCAL_PORT, &local) != CURLE_OK || local <= 0 ||
        curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &peer) != CURLE_OK || peer <= 0) {
      return;
    }
    for (std::size_t i = 0; i < t_probed_count && t.socket == CURL_SOCKET_BAD; ++i) {
      if (socket_port(t_probed[i], false) == local && socket_port(t_probed[i], true) == peer) t.socket = t_probed[i];
    }
    if (t.socket == CURL_SOCKET_BAD) return;
  }
  if (std::find(t_probed, t_probed + t_probed_count, t.socket) == t_probed + t_probed_count) return;  // closed
  if (const auto silence = peer_silence(t.socket)) t.silence = *silence;
}

// What the transfer's socket last showed: at its close, when libcurl closed
// it after the failure, else at the last look.
SocketSilence socket_silence(const Transfer& t) {
  if (t.socket == CURL_SOCKET_BAD) return {};
  for (std::size_t back = 1; back <= kClosedSockets && back <= t_closed_next; ++back) {
    const ClosedSocket& closed = t_closed[(t_closed_next - back) % kClosedSockets];
    if (closed.socket == t.socket) return closed.silence;
  }
  return t.silence;
}

// Keep-alive probes on a new socket, and the same bound on data the peer
// leaves unacknowledged (which keep-alive alone does not cover: probes start
// only on an idle connection).
int on_socket(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  if (t_probed_count < kProbedSockets) t_probed[t_probed_count++] = socket;
  // A closed socket's number may come back: its state is not this one's.
  for (ClosedSocket& closed : t_closed) {
    if (closed.socket == socket) closed.socket = CURL_SOCKET_BAD;
  }
  const auto* t = static_cast<const Transfer*>(user);
  const KeepAlive& probes = *t->request->keep_alive;
  const int on = 1;
  const int idle = whole_seconds(probes.idle);
  const int interval = whole_seconds(probes.interval);
  const int count = std::clamp(probes.probes, 1, 127);
  const auto unacknowledged = static_cast<unsigned>(probes.dead_peer_limit().count());
  // A socket that cannot take the options still works, only without probes.
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged);
  return CURL_SOCKOPT_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

// Runs the transfer on the thread's multi handle so that a stop request can
// wake the wait at once (curl_multi_wakeup); the progress callback alone would
// notice it only at its next tick, up to a second later on an idle connection.
// The waits also end in time to notice a silence longer than idle_timeout.
CURLcode perform_until_stopped(CURL* easy, CURLM* multi, std::stop_token stop, Transfer& transfer) {
  if (multi == nullptr || curl_multi_add_handle(multi, easy) != CURLM_OK) return curl_easy_perform(easy);
  using Clock = std::chrono::steady_clock;
  const std::optional<std::chrono::milliseconds> idle = transfer.request->idle_timeout;
  transfer.last_byte = Clock::now();
  CURLcode result = CURLE_OK;
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (running > 0) {
      if (stop.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (transfer.request->keep_alive) watch_socket(transfer);
      if (mc == CURLM_OK && running > 0 && idle) {
        const auto silent = Clock::now() - transfer.last_byte;
        if (silent >= *idle) {
          transfer.went_idle = true;
          result = CURLE_OPERATION_TIMEDOUT;
          break;
        }
      }
      int wait_ms = 1000;
      if (idle) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*idle - (Clock::now() - transfer.last_byte)).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
      }
      if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      }
    }
  }
  // The connection goes back to the thread's cache (or is closed when the
  // transfer was cut off).
  curl_multi_remove_handle(multi, easy);
  return result;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist make_slist(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
  return Slist(list);
}

constexpr long kDefaultMaxRedirects = 30;

// What changes from hop to hop of one request.
struct HopState {
  std::string url;
  std::string method;
  bool send_body = true;
  bool redirected = false;  // reached through a redirect
  Headers headers;
  std::vector<HostPin> pins;
};

std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

bool is_web_url(std::string_view url) {
  const std::string scheme = scheme_of(url);
  return scheme == "http" || scheme == "https";
}

// "scheme://host:port", the port always written; nothing for what does not parse.
std::optional<std::string> origin_with_port(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed || !parsed->host) return std::nullopt;
  const std::uint16_t port = parsed->port ? *parsed->port : (parsed->scheme == "https" ? 443 : 80);
  return parsed->scheme + "://" + *parsed->host + ":" + std::to_string(port);
}

bool is_credential_header(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") || iequals(name, "Cookie");
}

// "host:port:addr,addr" with IPv6 addresses in brackets.
std::string resolve_entry(const HostPin& pin) {
  std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
  for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
    const std::string& address = pin.addresses[i];
    if (i > 0) entry += ",";
    entry += address.find(':') != std::string::npos && !address.starts_with("[") ? "[" + address + "]" : address;
  }
  return entry;
}

TransferError timed_out(const Request& request) {
  return TransferError(fmt::format("HTTP request timed out: {} {}", request.method, url_for_message(request.url)),
                       TransferFailure::TimedOut);
}

TransferError went_idle(const Request& request) {
  const auto idle = std::chrono::duration<double>(request.idle_timeout.value_or(std::chrono::milliseconds::zero()));
  return TransferError(fmt::format("HTTP request timed out: {} {}: nothing received for {:g} s", request.method,
                                   url_for_message(request.url), idle.count()),
                       TransferFailure::TimedOut);
}

TransferError failed(const Request& request, std::string_view why, TransferFailure failure = TransferFailure::Other) {
  return TransferError(
      fmt::format("HTTP request failed: {} {}: {}", request.method, url_for_message(request.url), why), failure);
}

// What libcurl's failure says of the peer: never reached (no lookup, no
// connection, no TLS), or reached and then lost (a reset, a close before the
// reply was whole, a reply of nothing). A peer that resets the connection
// while it answers was reached: its service is there, the connection broke.
TransferFailure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return TransferFailure::Unreachable;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransferFailure::Lost;
    default:
      return TransferFailure::Other;
  }
}

// A transfer that failed because the peer answered no keep-alive probe (or
// left sent data unacknowledged as long): a receive or send the system
// failed as timed out, or any failure on a socket whose probes or data were
// still unanswered and from whose peer no data came for about the dead-peer
// limit. Through TLS the error number is often another (the TLS layer
// writes to the dead socket after the read failed), so the socket's own
// state decides; on a lossy path a probe or a retransmission is often
// outstanding when a live peer resets the connection, and only the silence
// before it tells the two apart: a peer that sent any segment within the
// limit (data, or an answer to a probe) is alive, and its reset reads as
// one.
bool peer_stopped_answering(const Request& request, CURLcode code, long os_errno, const Transfer& transfer) {
  if (!request.keep_alive) return false;
  if ((code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) && os_errno == ETIMEDOUT) return true;
  const SocketSilence silence = socket_silence(transfer);
  // The system counts the limit in whole seconds from the last segment it
  // got, a probe's answer among them: one interval short of it is the limit.
  const KeepAlive& probes = *request.keep_alive;
  const auto silent_enough = probes.dead_peer_limit() - std::chrono::seconds(whole_seconds(probes.interval));
  return silence.unanswered && silence.since_segment >= silent_enough;
}

// Sends one hop and returns its response; `transfer.redirect` tells whether
// it is a redirect to follow.
Response perform_hop(const Request& request, const HopState& hop, CURLM* multi, std::chrono::milliseconds remaining,
                     std::stop_token stop, Transfer& transfer) {
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw Error("HTTP request failed: cannot create a curl handle");
  CURL* h = handle.get();
  transfer.easy = h;

  std::vector<std::string> header_lines;
  for (const auto& [name, value] : hop.headers) header_lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  // Without this, curl adds "Expect: 100-continue" to large POSTs and waits on it.
  header_lines.emplace_back("Expect:");
  const Slist header_list = make_slist(header_lines);
  std::vector<std::string> resolve_lines;
  for (const HostPin& pin : hop.pins) {
    if (!pin.addresses.empty()) resolve_lines.push_back(resolve_entry(pin));
  }
  const Slist resolve_list = make_slist(resolve_lines);
  const Slist connect_to_list = make_slist(request.connect_to);

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  if (hop.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // A hop after a redirect speaks http or https whatever the request allows.
  if (request.web_only || hop.redirected) curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (hop.send_body && request.upload_source) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.upload_size));
  } else if (hop.send_body && (!request.body.empty() || hop.method == "POST" || hop.method == "PUT" ||
                               hop.method == "PATCH")) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list.get());
  if (connect_to_list) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_list.get());
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(request.connect_timeout, remaining).count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (request.keep_alive) {
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &transfer);
    // A connection keeps the close function of the request that opened it;
    // it takes no data, so a later request's reuse refers to nothing gone.
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, close_probed_socket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, nullptr);
  }

  const CURLcode code = perform_until_stopped(h, multi, stop, transfer);
  if (transfer.upload_error) std::rethrow_exception(transfer.upload_error);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.redirect_cut)) {
    if (transfer.sink_aborted || (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested())) {
      throw Cancelled("HTTP request cancelled");
    }
    if (transfer.too_large) {
      // An oversized refusal is still a refusal: its status decides what the
      // caller does (a 4xx must not look like a transient failure).
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
      if (transfer.response.status < 200 || transfer.response.status > 299) return std::move(transfer.response);
      throw Error(fmt::format("HTTP response too large: more than {} bytes from {}", request.max_body_bytes,
                              url_for_message(request.url)));
    }
    if (transfer.went_idle) throw went_idle(request);
    if (code == CURLE_OPERATION_TIMEDOUT) throw timed_out(request);
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    if (peer_stopped_answering(request, code, os_errno, transfer)) {
      const auto limit = std::chrono::duration<double>(request.keep_alive->dead_peer_limit());
      throw failed(request,
                   fmt::format("the peer stopped answering: no reply to keep-alive probes for {:g} s", limit.count()),
                   TransferFailure::Unreachable);
    }
    throw failed(request, curl_easy_strerror(code), failure_of(code));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  if (transfer.redirect) {
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    // A Location that does not make an address: the answer is the response.
    if (next == nullptr) {
      transfer.redirect = false;
    } else {
      transfer.response.url = next;
    }
  }
  return std::move(transfer.response);
}

}  // namespace

std::chrono::milliseconds KeepAlive::dead_peer_limit() const {
  return std::chrono::seconds(whole_seconds(idle) + whole_seconds(interval) * std::clamp(probes, 1, 127));
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  const std::string date(text);
  const time_t seconds = curl_getdate(date.c_str(), nullptr);
  if (seconds == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Response perform(const Request& request, std::stop_token stop, const DataSink& on_data) {
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) {
      throw Error("invalid HTTP header: a header name is not an HTTP token");
    }
    if (has_line_break(value)) {
      // The value is not echoed: it may be a credential.
      throw Error(fmt::format("invalid HTTP header: {} contains a line break or NUL", name));
    }
  }
  if (stop.stop_requested()) throw Cancelled("HTTP request cancelled");
  global_init();

  using Clock = std::chrono::steady_clock;
  // Saturated: callers without a limit of their own pass the largest duration.
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const auto deadline = request.timeout >= room ? Clock::time_point::max() : now + request.timeout;
  const bool own_caches = !request.pins.empty() || static_cast<bool>(request.on_redirect) ||
                          !request.connect_to.empty() || !request.ca_file.empty();
  const MultiLease lease(own_caches, request.keep_alive.has_value());
  const long max_redirects = request.max_redirects.value_or(kDefaultMaxRedirects);
  const std::optional<std::string> first_origin = origin_with_port(request.url);
  HopState hop{request.url, request.method, true, false, request.headers, request.pins};
  for (long redirects = 0;;) {
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining <= std::chrono::milliseconds::zero()) throw timed_out(request);
    Transfer transfer{&request, &on_data, stop, {}, false, false, nullptr, nullptr, true};
    Response response = perform_hop(request, hop, lease.get(), remaining, stop, transfer);
    if (!transfer.redirect) {
      response.url = hop.url;
      return response;
    }
    if (max_redirects >= 0 && redirects >= max_redirects) {
      throw failed(request, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
    }
    ++redirects;
    Hop next{std::move(response.url), {}};
    // Checked before and after the caller's look: a hop never reads a local
    // file or another protocol, whatever the caller replaces the address by.
    if (!is_web_url(next.url)) throw failed(request, curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
    if (request.on_redirect) request.on_redirect(next);
    if (!is_web_url(next.url)) throw failed(request, curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));

    const long status = response.status;
    if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.send_body = false;
      std::erase_if(hop.headers, [](const auto& header) {
        return iequals(header.first, "Content-Type") || iequals(header.first, "Content-Length");
      });
    } else if (hop.send_body && request.upload_source) {
      throw failed(request, "a streamed body cannot be sent again after a redirect");
    }
    if (origin_with_port(next.url) != first_origin) {
      std::erase_if(hop.headers, [](const auto& header) { return is_credential_header(header.first); });
    }
    hop.url = std::move(next.url);
    hop.redirected = true;
    for (HostPin& pin : next.pins) hop.pins.push_back(std::move(pin));
  }
}

}  // namespace norva::http
