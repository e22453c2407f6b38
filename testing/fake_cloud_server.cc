#include "testing/fake_cloud_server.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/loopback_server.h"
#include "util/crypto.h"

namespace norva::testing {

namespace {
constexpr std::size_t kMaxKeptUpload = 8 * 1024 * 1024;
}  // namespace

FakeCloudServer::FakeCloudServer() : server_(std::make_unique<httplib::Server>()) {
  auto record = [this](const httplib::Request& req) {
    CloudRequest recorded{req.method, req.path, std::nullopt, req.body, {}, req.body.size()};
    if (req.has_header("Authorization")) recorded.authorization = req.get_header_value("Authorization");
    for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(name, value);
    requests_.push_back(std::move(recorded));
  };
  // Built-in JSON answers, unless a scripted reply is waiting for the path.
  auto serve = [this, record](std::function<void(const httplib::Request&, httplib::Response&)> builtin) {
    return [this, record, builtin](const httplib::Request& req, httplib::Response& res) {
      auto reply = scripted(req.method, req.path);
      if (reply && reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
      std::lock_guard lock(mutex_);
      record(req);
      if (reply) {
        res.status = reply->status;
        res.set_content(reply->body, reply->content_type);
      } else {
        builtin(req, res);
      }
      changed_.notify_all();
    };
  };
  auto json_reply = [](httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };
  auto login_reply = [this, json_reply](httplib::Response& res) {
    json_reply(res, 200,
               {{"user_id", login_user_},
                {"device_id", "device-1"},
                {"device_token", "dev-token-" + std::to_string(next_token_++)},
                {"status", "active"},
                {"phone", login_phone_},
                {"email", login_email_}});
  };
  server_->Post("/v1/auth/sms/send", serve([json_reply](const httplib::Request&, httplib::Response& res) {
    json_reply(res, 200, {{"challenge_id", "challenge-1"}, {"expires_in_seconds", 300}, {"retry_after_seconds", 60}});
  }));
  server_->Post("/v1/auth/sms/verify", serve([login_reply](const httplib::Request&, httplib::Response& res) {
    login_reply(res);
  }));
  server_->Post("/v1/auth/logout", serve([](const httplib::Request&, httplib::Response& res) { res.status = 204; }));
  server_->Get("/v1/auth/google/config", serve([json_reply](const httplib::Request&, httplib::Response& res) {
    json_reply(res, 200, {{"client_id", "norva-test-client"}});
  }));
  server_->Post(R"(/v1/auth/google/(verify|link))",
                serve([this, json_reply, login_reply](const httplib::Request& req, httplib::Response& res) {
                  const auto body = nlohmann::json::parse(req.body, nullptr, false);
                  bool ok = body.is_object() && !google_code_.empty() && body.value("code", "") == google_code_;
                  if (ok) {
                    const auto digest = norva::crypto::sha256_bytes(body.value("code_verifier", ""));
                    const std::string raw(digest.begin(), digest.end());
                    ok = norva::crypto::base64url_encode(raw) == google_challenge_;
                  }
                  if (!ok) return json_reply(res, 400, {{"message", "invalid code or verifier"}});
                  login_reply(res);
                }));
  server_->Post("/v1/asr/upload-url", serve([this, json_reply](const httplib::Request&, httplib::Response& res) {
    const std::string url = upload_url_.empty() ? base_url() + "/storage/task-1" : upload_url_;
    json_reply(res, 200, {{"task_id", "task-1"}, {"upload_url", url}, {"headers", {{"x-upload-key", "k-1"}}}});
  }));
  server_->Post(R"(/v1/asr/tasks/([^/]+)/submit)", serve([json_reply](const httplib::Request&, httplib::Response& res) {
    json_reply(res, 200, nlohmann::json::object());
  }));
  server_->Get(R"(/v1/asr/tasks/([^/]+))", serve([json_reply](const httplib::Request&, httplib::Response& res) {
    json_reply(res, 200, {{"status", "succeeded"}, {"transcript", "hello world"}, {"provider_latency_ms", 42}});
  }));
  // The storage target streams the body: uploads may be large.
  server_->Put(R"(/storage/([^/]+))", [this](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& content) {
    std::size_t bytes = 0;
    std::string kept;
    content([&](const char* data, std::size_t length) {
      bytes += length;
      if (kept.size() < kMaxKeptUpload) kept.append(data, std::min(length, kMaxKeptUpload - kept.size()));
      return true;
    });
    std::lock_guard lock(mutex_);
    CloudRequest recorded{req.method, req.path, std::nullopt, {}, {}, bytes};
    if (req.has_header("Authorization")) recorded.authorization = req.get_header_value("Authorization");
    for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(name, value);
    requests_.push_back(std::move(recorded));
    uploaded_bytes_ = bytes;
    last_upload_ = std::move(kept);
    res.status = 200;
    changed_.notify_all();
  });
  server_->Post("/v1/browser/sessions", [this, record](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    record(req);
    if (fail_status_ != 0) {
      res.status = fail_status_;
      res.set_content(nlohmann::json{{"message", fail_message_}}.dump(), "application/json");
    } else {
      const std::string id = "rb-" + std::to_string(next_id_++);
      active_.insert(id);
      res.status = 201;
      res.set_content(
          nlohmann::json{{"session_id", id}, {"ws_url", ws_url_}, {"timeout_seconds", timeout_seconds_}}.dump(),
          "application/json");
    }
    changed_.notify_all();
  });
  server_->Delete(R"(/v1/browser/sessions/([^/]+))", [this, record](const httplib::Request& req,
                                                                     httplib::Response& res) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex_);
      delay = release_delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex_);
    record(req);
    const std::string id = req.matches[1];
    res.status = active_.erase(id) > 0 ? 204 : 404;
    ++released_;
    changed_.notify_all();
  });
  port_ = bind_loopback(*server_);
  if (port_ <= 0) throw std::runtime_error("fake cloud server: cannot bind a loopback port");
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake cloud server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeCloudServer::~FakeCloudServer() {
  stop_loopback(*server_, port_);
  if (thread_.joinable()) thread_.join();
}

std::string FakeCloudServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeCloudServer::set_browser_ws_url(std::string ws_url) {
  std::lock_guard lock(mutex_);
  ws_url_ = std::move(ws_url);
}

void FakeCloudServer::set_lease_timeout_seconds(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  timeout_seconds_ = seconds;
}

void FakeCloudServer::fail_leases_with(int status, std::string message) {
  std::lock_guard lock(mutex_);
  fail_status_ = status;
  fail_message_ = std::move(message);
}

void FakeCloudServer::delay_releases(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  release_delay_ = delay;
}

std::optional<CloudReply> FakeCloudServer::scripted(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string key = method + " " + path;
  if (auto it = one_shot_.find(key); it != one_shot_.end() && !it->second.empty()) {
    CloudReply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  if (auto it = standing_.find(key); it != standing_.end()) return it->second;
  return std::nullopt;
}

void FakeCloudServer::push_reply(const std::string& method, const std::string& path, CloudReply reply) {
  std::lock_guard lock(mutex_);
  one_shot_[method + " " + path].push_back(std::move(reply));
}

void FakeCloudServer::set_reply(const std::string& method, const std::string& path, CloudReply reply) {
  std::lock_guard lock(mutex_);
  standing_[method + " " + path] = std::move(reply);
}

void FakeCloudServer::set_login(std::string user_id, std::string phone, std::string email) {
  std::lock_guard lock(mutex_);
  login_user_ = std::move(user_id);
  login_phone_ = std::move(phone);
  login_email_ = std::move(email);
}

void FakeCloudServer::expect_google_code(std::string code, std::string challenge) {
  std::lock_guard lock(mutex_);
  google_code_ = std::move(code);
  google_challenge_ = std::move(challenge);
}

void FakeCloudServer::set_upload_url(std::string url) {
  std::lock_guard lock(mutex_);
  upload_url_ = std::move(url);
}

std::size_t FakeCloudServer::uploaded_bytes() const {
  std::lock_guard lock(mutex_);
  return uploaded_bytes_;
}

std::string FakeCloudServer::last_upload() const {
  std::lock_guard lock(mutex_);
  return last_upload_;
}

std::vector<CloudRequest> FakeCloudServer::requests_to(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<CloudRequest> out;
  for (const auto& request : requests_) {
    if (request.path.starts_with(prefix)) out.push_back(request);
  }
  return out;
}

std::vector<CloudRequest> FakeCloudServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::set<std::string> FakeCloudServer::active_sessions() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::size_t FakeCloudServer::released_count() const {
  std::lock_guard lock(mutex_);
  return released_;
}

bool FakeCloudServer::wait_for_releases(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return released_ >= count; });
}

}  // namespace norva::testing
