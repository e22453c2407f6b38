#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

namespace norva::shell {

// What a command call came to, as the server answers it.
struct CommandAnswer {
  enum class Kind {
    Ok,             // body (of content_type) is the reply
    Failed,         // body is the command's error text
    ArgumentError,  // body names the argument and the command; nothing ran
  };
  Kind kind = Kind::Ok;
  std::string body;
  std::string content_type;
};

// How the server's command endpoint (POST /ipc/<command>) hands a call on to
// the commands, which stand on the shell: the command's name, its parsed
// request body, the channel its one answer goes to and a stop requested once
// the client is gone (it closed the request, or its window went). False when
// the name is not a command (nothing runs and the channel is never called).
using CommandEndpoint = std::function<bool(std::string name, nlohmann::json payload,
                                           std::function<void(CommandAnswer)> answer, std::stop_token dropped)>;

}  // namespace norva::shell
