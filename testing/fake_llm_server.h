#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace norva::testing {

// One request as the fake model server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // First header of that name (case-insensitive); none when absent.
  std::optional<std::string> header(std::string_view name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct ScriptedReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// A model provider on 127.0.0.1 (free port) speaking one wire family. It
// records every request and answers with the scripted replies in order, or
// with a small success reply of its family once the script is used up.
class FakeLlmServer {
 public:
  enum class Family {
    ChatCompletions,    // POST <any prefix>/chat/completions
    Responses,          // POST <any prefix>/responses (also the Codex backend path)
    AnthropicMessages,  // POST /v1/messages
  };

  explicit FakeLlmServer(Family family);
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  void push_reply(ScriptedReply reply);
  void push_json(nlohmann::json body, int status = 200);
  // A Responses event stream, one "event:"/"data:" pair per event, CRLF line ends.
  void push_events(const std::vector<nlohmann::json>& events, int status = 200);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests arrived; false at the time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // The event-stream text of `events` (CRLF line ends, "data: [DONE]" last).
  static std::string event_stream(const std::vector<nlohmann::json>& events);
  static ScriptedReply default_reply(Family family);

 private:
  ScriptedReply next_reply();

  Family family_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<ScriptedReply> script_;
  std::vector<RecordedRequest> requests_;
  std::jthread thread_;
};

}  // namespace norva::testing
