#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace norva::testing {

// One request as the fake telemetry service received it.
struct TelemetryRequest {
  std::string path;
  std::string content_type;
  bool has_authorization = false;
  std::string body;

  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// The telemetry service on 127.0.0.1 (free port): POST /v1/events and
// POST /v1/traces. Records every body, answers with scripted statuses (by
// default 200 for events, 204 for traces) and can hold answers for a while.
class FakeTelemetryServer {
 public:
  FakeTelemetryServer();
  ~FakeTelemetryServer();
  FakeTelemetryServer(const FakeTelemetryServer&) = delete;
  FakeTelemetryServer& operator=(const FakeTelemetryServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Statuses for the next trace uploads, in order; then the default.
  void script_trace_statuses(std::vector<int> statuses);
  void set_default_trace_status(int status);
  // Each answer waits this long after the request is recorded.
  void delay_answers(std::chrono::milliseconds delay);

  std::vector<TelemetryRequest> requests() const;
  std::vector<TelemetryRequest> requests_to(const std::string& path) const;
  // Every event object of every batch received, in order.
  std::vector<nlohmann::json> events() const;
  // Waits until `count` requests to `path` arrived; false at the time-out.
  bool wait_for_requests(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<TelemetryRequest> requests_;  // guarded by mutex_
  std::deque<int> trace_statuses_;          // guarded by mutex_
  int default_trace_status_ = 204;          // guarded by mutex_
  std::chrono::milliseconds delay_{0};      // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::jthread thread_;
};

}  // namespace norva::testing
