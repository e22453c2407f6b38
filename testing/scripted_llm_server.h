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

#include "testing/fake_llm_server.h"

namespace httplib {
class Server;
}

namespace norva::testing {

// A chat-completions model on 127.0.0.1 (free port) that plays a script of
// replies in order, including replies that never come (held until the
// server is destroyed) and replies cut off mid-way, for tests of retries and
// cancellation. Answers "ok" once the script is used up. The Responses and
// Messages paths get the same script, for the replies their readers read
// alike: an error status, a raw event stream.
class ScriptedLlmServer {
 public:
  struct ToolCallSpec {
    std::string id;
    std::string name;
    nlohmann::json arguments;
  };

  ScriptedLlmServer();
  ~ScriptedLlmServer();
  ScriptedLlmServer(const ScriptedLlmServer&) = delete;
  ScriptedLlmServer& operator=(const ScriptedLlmServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  void push(nlohmann::json body, int status = 200);
  void push_raw(std::string body, int status, std::string content_type = "application/json");
  // The next request gets no answer until the server goes away.
  void push_hang();
  // The next request waits for release() (or the server going away), then
  // gets this reply: a test can look at the task while the model "thinks".
  void push_held(nlohmann::json body, int status = 200);
  // Lets the oldest waiting held request (or the next one to come) answer.
  void release();
  // The next request gets the head of a 200 reply and the first half of
  // `body`, then the connection closes: a reply cut off mid-way by a service
  // that answered.
  void push_cut(nlohmann::json body);

  // Replies in the wire format: a text answer, a tool-calling answer.
  static nlohmann::json text_reply(const std::string& text, const std::string& finish_reason = "stop");
  static nlohmann::json tool_calls_reply(const std::vector<ToolCallSpec>& calls, const std::string& text = "");

  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Step {
    int status = 200;
    std::string body;
    bool hang = false;
    bool held = false;
    bool cut = false;
    std::string content_type = "application/json";
  };
  Step next_step();

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_.
  std::deque<Step> script_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
  std::size_t releases_ = 0;
  std::jthread thread_;
};

}  // namespace norva::testing
