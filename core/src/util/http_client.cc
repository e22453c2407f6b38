#include "util/http_client.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/error.h"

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

// The thread's multi handle for one transfer; a private one when a transfer
// is started from inside another's callback on the same thread.
class MultiLease {
 public:
  MultiLease() {
    thread_local ThreadMulti shared;
    if (!shared.busy && shared.multi != nullptr) {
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
};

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
  std::string_view chunk(data, bytes);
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
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() && t->request->on_head) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) t->stream_body = t->request->on_head(status, t->response.headers);
    return bytes;
  }
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue or a redirect) starts a new header set.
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

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

// Runs the transfer on the thread's multi handle so that a stop request can
// wake the wait at once (curl_multi_wakeup); the progress callback alone would
// notice it only at its next tick, up to a second later on an idle connection.
CURLcode perform_until_stopped(CURL* easy, std::stop_token stop) {
  const MultiLease lease;
  CURLM* multi = lease.get();
  if (multi == nullptr || curl_multi_add_handle(multi, easy) != CURLM_OK) return curl_easy_perform(easy);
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
      if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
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

}  // namespace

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

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw Error("HTTP request failed: cannot create a curl handle");
  CURL* h = handle.get();

  Transfer transfer{&request, &on_data, stop, {}, false, false, nullptr, h, true};
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  curl_slist* raw_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw_list = curl_slist_append(raw_list, line.c_str());
  }
  // Without this, curl adds "Expect: 100-continue" to large POSTs and waits on it.
  raw_list = curl_slist_append(raw_list, "Expect:");
  header_list.reset(raw_list);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (request.web_only) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (request.upload_source) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.upload_size));
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
             request.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.max_redirects) curl_easy_setopt(h, CURLOPT_MAXREDIRS, *request.max_redirects);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

  const CURLcode code = perform_until_stopped(h, stop);
  if (transfer.upload_error) std::rethrow_exception(transfer.upload_error);
  if (code != CURLE_OK) {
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
    if (code == CURLE_OPERATION_TIMEDOUT) {
      throw Error(fmt::format("HTTP request timed out: {} {}", request.method, url_for_message(request.url)));
    }
    throw Error(fmt::format("HTTP request failed: {} {}: {}", request.method, url_for_message(request.url),
                            curl_easy_strerror(code)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace norva::http
