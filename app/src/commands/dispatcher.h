#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_table.h"
#include "shell/app_handle.h"
#include "shell/command_endpoint.h"
#include "util/task_pool.h"

namespace norva::commands {

// How a call ended.
struct CommandOutcome {
  enum class Kind {
    Ok,             // reply holds the result
    Failed,         // error holds the command's error text
    ArgumentError,  // error names the argument and the command; nothing ran
  };
  Kind kind = Kind::Ok;
  CommandReply reply;
  std::string error;
};

// One call from the front end: the command name, the parsed request body
// (anything that is not a JSON object has no keyed arguments), the channel
// on which the single reply is given and a stop requested once the caller
// is gone (it ends the commands that stop with their request).
struct CommandCall {
  std::string name;
  nlohmann::json payload;
  std::function<void(CommandOutcome)> reply;
  // Never stopped for a call that no request stands behind (tests, fuzzing).
  std::stop_token dropped = {};
};

// The single entry point for every command call. Main-thread commands run one
// at a time on the "main" worker, the rest on the application's pool; neither
// blocks the caller.
class Dispatcher {
 public:
  Dispatcher(shell::AppHandle app, CommandTable table);
  ~Dispatcher();

  // False when the name is not a command (nothing runs and the reply channel
  // is never called); true when the call was accepted and will be answered
  // exactly once.
  bool invoke(CommandCall call) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  // The "main" worker: main-thread commands run here one at a time. Owned
  // here, never by work on it, so it is never destroyed by its own thread.
  std::unique_ptr<TaskPool> main_;
};

// The same as Dispatcher::invoke.
bool invoke_handler(const Dispatcher& dispatcher, CommandCall call);

// The shell server's command endpoint on `dispatcher`: each call is invoked
// on it and its outcome goes back as the server's answer.
shell::CommandEndpoint command_endpoint(std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace norva::commands
