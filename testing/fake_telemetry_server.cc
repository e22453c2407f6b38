#include "testing/fake_telemetry_server.h"

#include <algorithm>
#include <stdexcept>

#include <httplib.h>

#include "testing/loopback_server.h"

namespace norva::testing {

FakeTelemetryServer::FakeTelemetryServer() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds delay;
    int status = 200;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({req.path, req.get_header_value("Content-Type"), req.has_header("Authorization"), req.body});
      if (req.path == "/v1/traces") {
        status = default_trace_status_;
        if (!trace_statuses_.empty()) {
          status = trace_statuses_.front();
          trace_statuses_.pop_front();
        }
      }
      delay = delay_;
      changed_.notify_all();
    }
    if (delay.count() > 0) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, delay, [this] { return stopping_; });
    }
    res.status = status;
    if (status != 204) res.set_content("{}", "application/json");
  };
  server_->Post("/v1/events", handle);
  server_->Post("/v1/traces", handle);
  port_ = bind_loopback(*server_);
  if (port_ <= 0) throw std::runtime_error("fake telemetry server: cannot bind a loopback port");
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake telemetry server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeTelemetryServer::~FakeTelemetryServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  stop_loopback(*server_, port_);
  if (thread_.joinable()) thread_.join();
}

std::string FakeTelemetryServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeTelemetryServer::script_trace_statuses(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  trace_statuses_.assign(statuses.begin(), statuses.end());
}

void FakeTelemetryServer::set_default_trace_status(int status) {
  std::lock_guard lock(mutex_);
  default_trace_status_ = status;
}

void FakeTelemetryServer::delay_answers(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<TelemetryRequest> FakeTelemetryServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<TelemetryRequest> FakeTelemetryServer::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<TelemetryRequest> out;
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(out),
               [&](const TelemetryRequest& r) { return r.path == path; });
  return out;
}

std::vector<nlohmann::json> FakeTelemetryServer::events() const {
  std::vector<nlohmann::json> out;
  for (const auto& request : requests_to("/v1/events")) {
    const nlohmann::json batch = request.json();
    for (const auto& event : batch.at("events")) out.push_back(event);
  }
  return out;
}

bool FakeTelemetryServer::wait_for_requests(const std::string& path, std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const TelemetryRequest& r) { return r.path == path; })) >=
           count;
  });
}

}  // namespace norva::testing
