#include "testing/fake_cloud_server.h"

#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace norva::testing {

FakeCloudServer::FakeCloudServer() : server_(std::make_unique<httplib::Server>()) {
  auto record = [this](const httplib::Request& req) {
    CloudRequest recorded{req.method, req.path, std::nullopt, req.body};
    if (req.has_header("Authorization")) recorded.authorization = req.get_header_value("Authorization");
    requests_.push_back(std::move(recorded));
  };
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
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake cloud server: cannot bind a loopback port");
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake cloud server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeCloudServer::~FakeCloudServer() {
  server_->stop();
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
