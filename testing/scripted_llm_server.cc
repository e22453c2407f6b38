#include "testing/scripted_llm_server.h"

#include <cctype>
#include <memory>
#include <stdexcept>

#include <httplib.h>

#include "testing/loopback_server.h"

namespace norva::testing {

ScriptedLlmServer::ScriptedLlmServer() : server_(std::make_unique<httplib::Server>()) {
  // Chat Completions, and the Responses and Messages paths for replies that
  // every wire family reads alike (an error status, a raw event stream).
  server_->Post(R"((.*/chat/completions|.*/responses|/v1/messages))", [this](const httplib::Request& req,
                                                                             httplib::Response& res) {
    RecordedRequest recorded{req.method, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      std::string lowered = name;
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      recorded.headers.emplace_back(std::move(lowered), value);
    }
    Step step = next_step();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(recorded));
    }
    changed_.notify_all();
    if (step.held) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || releases_ > 0; });
      if (stopping_) {
        res.status = 503;
        return;
      }
      --releases_;
    }
    if (step.hang) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_; });
      res.status = 503;
      return;
    }
    res.status = step.status;
    if (step.cut) {
      // The head and the first half of the body, then the connection closes.
      auto body = std::make_shared<std::string>(std::move(step.body));
      res.set_content_provider(body->size(), step.content_type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset != 0) return false;
                                 sink.write(body->data(), body->size() / 2);
                                 return true;
                               });
      return;
    }
    res.set_content(step.body, step.content_type);
  });
  port_ = bind_loopback(*server_);
  if (port_ <= 0) throw std::runtime_error("scripted model server: cannot bind a loopback port");
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("scripted model server did not start");
    std::this_thread::yield();
  }
}

ScriptedLlmServer::~ScriptedLlmServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  stop_loopback(*server_, port_);
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedLlmServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedLlmServer::push(nlohmann::json body, int status) { push_raw(body.dump(), status); }

void ScriptedLlmServer::push_raw(std::string body, int status, std::string content_type) {
  std::lock_guard lock(mutex_);
  script_.push_back({status, std::move(body), false, false, false, std::move(content_type)});
}

void ScriptedLlmServer::push_hang() {
  std::lock_guard lock(mutex_);
  script_.push_back({0, {}, true, false});
}

void ScriptedLlmServer::push_held(nlohmann::json body, int status) {
  std::lock_guard lock(mutex_);
  script_.push_back({status, body.dump(), false, true});
}

void ScriptedLlmServer::push_cut(nlohmann::json body) {
  std::lock_guard lock(mutex_);
  script_.push_back({200, body.dump(), false, false, true});
}

void ScriptedLlmServer::release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  changed_.notify_all();
}

nlohmann::json ScriptedLlmServer::text_reply(const std::string& text, const std::string& finish_reason) {
  return {{"id", "chatcmpl-scripted"},
          {"choices", nlohmann::json::array({{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", text}}},
                                              {"finish_reason", finish_reason}}})},
          {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120}}}};
}

nlohmann::json ScriptedLlmServer::tool_calls_reply(const std::vector<ToolCallSpec>& calls, const std::string& text) {
  nlohmann::json wire_calls = nlohmann::json::array();
  for (const auto& call : calls) {
    wire_calls.push_back({{"id", call.id},
                          {"type", "function"},
                          {"function", {{"name", call.name}, {"arguments", call.arguments.dump()}}}});
  }
  nlohmann::json message = {{"role", "assistant"}, {"tool_calls", wire_calls}};
  message["content"] = text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
  return {{"id", "chatcmpl-scripted"},
          {"choices", nlohmann::json::array({{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}})},
          {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120}}}};
}

std::vector<RecordedRequest> ScriptedLlmServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedLlmServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

ScriptedLlmServer::Step ScriptedLlmServer::next_step() {
  std::lock_guard lock(mutex_);
  if (script_.empty()) return {200, text_reply("ok").dump(), false, false};
  Step step = std::move(script_.front());
  script_.pop_front();
  return step;
}

}  // namespace norva::testing
