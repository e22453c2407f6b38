#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace norva::testing {

// One request as the fake cloud service received it.
struct CloudRequest {
  std::string method;
  std::string path;
  std::optional<std::string> authorization;
  std::string body;  // storage uploads record only their size
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t body_size = 0;
};

// A reply given instead of the built-in one.
struct CloudReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
};

// The cloud service's hosted-browser lease API on 127.0.0.1 (a free port):
// POST /v1/browser/sessions grants a session pointing at `ws_url` (a local
// Chromium in tests), DELETE /v1/browser/sessions/<id> ends it. Records every
// request and which sessions are still leased.
class FakeCloudServer {
 public:
  FakeCloudServer();
  ~FakeCloudServer();
  FakeCloudServer(const FakeCloudServer&) = delete;
  FakeCloudServer& operator=(const FakeCloudServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // What the next leases hand out.
  void set_browser_ws_url(std::string ws_url);
  void set_lease_timeout_seconds(std::uint64_t seconds);
  // Answer leases with this status and a {"message": ...} body instead (0: grant).
  void fail_leases_with(int status, std::string message);
  // Hold every release reply this long (to exercise the caller's time-out).
  void delay_releases(std::chrono::milliseconds delay);

  // One-shot replies to `method path` (exact path), used in order.
  void push_reply(const std::string& method, const std::string& path, CloudReply reply);
  // The reply to `method path` from now on (after the one-shot ones).
  void set_reply(const std::string& method, const std::string& path, CloudReply reply);
  // The account the built-in sign-in replies name.
  void set_login(std::string user_id, std::string phone = "", std::string email = "");
  // The Google code the exchange accepts and the S256 challenge its verifier must match.
  void expect_google_code(std::string code, std::string challenge);
  // The upload address the built-in upload-url reply hands out (default: /storage/<id> here).
  void set_upload_url(std::string url);
  // Bytes received by the last storage upload.
  std::size_t uploaded_bytes() const;
  // The body of the last storage upload (its first 8 MiB).
  std::string last_upload() const;

  std::vector<CloudRequest> requests() const;
  // Requests whose path starts with `prefix`.
  std::vector<CloudRequest> requests_to(const std::string& prefix) const;
  std::set<std::string> active_sessions() const;
  std::size_t released_count() const;
  // Waits until `count` releases arrived; false at the time-out.
  bool wait_for_releases(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CloudRequest> requests_;     // guarded by mutex_
  std::set<std::string> active_;           // guarded by mutex_
  std::size_t released_ = 0;               // guarded by mutex_
  std::size_t next_id_ = 1;                // guarded by mutex_
  std::string ws_url_ = "ws://127.0.0.1:1/devtools/browser/none";  // guarded by mutex_
  std::uint64_t timeout_seconds_ = 600;    // guarded by mutex_
  int fail_status_ = 0;                    // guarded by mutex_
  std::string fail_message_;               // guarded by mutex_
  std::chrono::milliseconds release_delay_{0};  // guarded by mutex_
  std::map<std::string, std::deque<CloudReply>> one_shot_;  // guarded by mutex_
  std::map<std::string, CloudReply> standing_;              // guarded by mutex_
  std::string login_user_ = "user-1", login_phone_, login_email_;  // guarded by mutex_
  std::size_t next_token_ = 1;                                 // guarded by mutex_
  std::string google_code_, google_challenge_;                 // guarded by mutex_
  std::string upload_url_;                                     // guarded by mutex_
  std::size_t uploaded_bytes_ = 0;                             // guarded by mutex_
  std::string last_upload_;                                    // guarded by mutex_
  std::jthread thread_;

  std::optional<CloudReply> scripted(const std::string& method, const std::string& path);
};

}  // namespace norva::testing
