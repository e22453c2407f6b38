// The fake cloud service as a program of its own, for tests outside C++ (the
// front end's end-to-end suite): prints its base address
// ("http://127.0.0.1:<port>") on the first line of standard output and serves
// until its standard input closes.
//
// Each line on standard input may steer it, as one JSON object:
//   {"push": {"method": "POST", "path": "/v1/auth/sms/verify", "status": 400, "body": "..."}}
//     answers the next such request with that reply once;
//   {"login": {"user_id": "...", "phone": "...", "email": "..."}}
//     names the account the built-in sign-in replies carry.
// Each handled line is acknowledged with "ok" on standard output.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/fake_cloud_server.h"

namespace {

void steer(norva::testing::FakeCloudServer& server, const std::string& line) {
  const auto command = nlohmann::json::parse(line, nullptr, false);
  if (!command.is_object()) return;
  if (const auto push = command.find("push"); push != command.end() && push->is_object()) {
    norva::testing::CloudReply reply;
    reply.status = push->value("status", 200);
    reply.body = push->value("body", "");
    server.push_reply(push->value("method", "POST"), push->value("path", ""), reply);
  }
  if (const auto login = command.find("login"); login != command.end() && login->is_object()) {
    server.set_login(login->value("user_id", "user-1"), login->value("phone", ""), login->value("email", ""));
  }
  std::printf("ok\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  try {
    norva::testing::FakeCloudServer server;
    std::printf("%s\n", server.base_url().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty()) steer(server, line);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake cloud service: %s\n", e.what());
    return 1;
  }
  return 0;
}
