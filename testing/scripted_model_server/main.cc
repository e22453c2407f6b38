// A ScriptedLlmServer as a program of its own, for tests outside C++ (the
// front end's end-to-end suite). It plays the steps of a script file, then
// the steps written to its standard input (one JSON object a line), and ends
// when its standard input closes.
//
// A step is one of
//   {"text": "answer"}                                 a text answer
//   {"tool_calls": [{"id", "name", "arguments"}], "text"?: "..."}
//   {"status": 401, "body": {...} or "raw text"}       an error reply (or, with
//     "content_type", any raw reply: "text/event-stream" for a Responses stream)
//   {"cut": true, "text"?: "..."}                      a 200 reply whose connection
//                                                      closes half-way through its body
//   {"hang": true}                                     no answer until the end
// and any answer may carry "held": true: its request then waits for a line
// {"release": true} on standard input before it is answered.
//
// Standard output: the base address ("http://127.0.0.1:<port>") on the first
// line, then one line {"request": <n>, "body": <request body>} per request.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/scripted_llm_server.h"

namespace {

using norva::testing::ScriptedLlmServer;
using nlohmann::json;

void push_step(ScriptedLlmServer& server, const json& step) {
  if (!step.is_object()) throw std::runtime_error("a step is a JSON object: " + step.dump());
  if (step.value("release", false)) {
    server.release();
    return;
  }
  if (step.value("hang", false)) {
    server.push_hang();
    return;
  }
  if (step.value("cut", false)) {
    server.push_cut(ScriptedLlmServer::text_reply(step.value("text", "never whole")));
    return;
  }
  int status = 200;
  json body;
  if (step.contains("tool_calls")) {
    std::vector<ScriptedLlmServer::ToolCallSpec> calls;
    for (const auto& call : step.at("tool_calls")) {
      calls.push_back({call.at("id").get<std::string>(), call.at("name").get<std::string>(),
                       call.value("arguments", json::object())});
    }
    body = ScriptedLlmServer::tool_calls_reply(calls, step.value("text", ""));
  } else if (step.contains("status")) {
    status = step.at("status").get<int>();
    body = step.value("body", json::object());
    if (body.is_string() && !step.value("held", false)) {
      server.push_raw(body.get<std::string>(), status, step.value("content_type", "application/json"));
      return;
    }
  } else {
    body = ScriptedLlmServer::text_reply(step.at("text").get<std::string>(), step.value("finish_reason", "stop"));
  }
  if (step.value("held", false)) {
    server.push_held(std::move(body), status);
  } else {
    server.push(std::move(body), status);
  }
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [script.json]\n", argv[0]);
    return 2;
  }
  try {
    ScriptedLlmServer server;
    if (argc == 2) {
      std::ifstream file(argv[1]);
      if (!file) throw std::runtime_error(std::string("cannot read ") + argv[1]);
      std::stringstream text;
      text << file.rdbuf();
      const json script = json::parse(text.str());
      if (!script.is_array()) throw std::runtime_error("the script is a JSON array of steps");
      for (const auto& step : script) push_step(server, step);
    }
    print_line(server.base_url());

    std::jthread reporter([&server](std::stop_token stop) {
      std::size_t reported = 0;
      while (!stop.stop_requested()) {
        if (!server.wait_for_requests(reported + 1, std::chrono::milliseconds(200))) continue;
        const auto requests = server.requests();
        for (; reported < requests.size(); ++reported) {
          json body;
          try {
            body = requests[reported].json();
          } catch (const std::exception&) {
            body = requests[reported].body;
          }
          print_line(json{{"request", reported + 1}, {"body", body}}.dump(-1, ' ', false, json::error_handler_t::replace));
        }
      }
    });

    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      try {
        push_step(server, json::parse(line));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "scripted model server: bad step: %s\n", e.what());
      }
    }
    reporter.request_stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scripted model server: %s\n", e.what());
    return 1;
  }
  return 0;
}
