#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_handle.h"
#include "util/error.h"

namespace norva::commands {

// Where a command runs: on the one "main" worker, one call at a time (short
// work only: settings, opening things, signalling a cancellation), or on the
// shared worker pool, concurrently with everything else.
enum class Runs { Main, Async };

// The five kinds of arguments a command declares.
enum class ArgKind {
  String,           // a JSON string; required
  OptionalString,   // a JSON string; missing or null gives no value
  OptionalStrings,  // a JSON array of strings; missing or null gives no value
  Boolean,          // true or false; required
  UnsignedInteger,  // a non-negative whole number that fits 64 bits; required
};

struct ArgDecl {
  std::string_view key;  // camelCase, matched exactly
  ArgKind kind;
};

// A command's arguments, decoded and checked against its declaration before
// the handler runs: the handler only asks for keys it declared, by the
// accessor of the declared kind.
class Arguments {
 public:
  using Value = std::variant<std::monostate, std::string, std::vector<std::string>, bool, std::uint64_t>;

  const std::string& string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_strings(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint64_t unsigned_integer(std::string_view key) const;

  void set(std::string_view key, Value value);

 private:
  const Value& at(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
};

// A command's successful reply: JSON text (content type application/json) or
// raw bytes with their own content type.
struct CommandReply {
  std::string body = "null";
  std::string content_type = "application/json";

  static CommandReply null() { return {}; }
  static CommandReply json(const nlohmann::json& value) { return {value.dump(), "application/json"}; }
  static CommandReply json(const nlohmann::ordered_json& value) { return {value.dump(), "application/json"}; }
  // `text` must already be JSON.
  static CommandReply json_text(std::string text) { return {std::move(text), "application/json"}; }
  static CommandReply bytes(std::string content_type, std::string body) {
    return {std::move(body), std::move(content_type)};
  }
};

// What a handler receives: the application handle (which holds the five
// shared objects: app.runtime(), app.registry(), app.telemetry(),
// app.feishu(), app.google_auth()), its decoded arguments and a stop token
// that is stopped when the application ends (and, for a command that stops
// with its request, when its caller is gone).
struct CommandContext {
  shell::AppHandle app;
  Arguments args;
  std::stop_token stop;
};

// A handler returns its reply or throws. Whatever it throws becomes the error
// reply: the exception's text (norva::Error's whole chain, "context: cause"),
// passed on unchanged, so a coded error (command_error_json) reaches the
// front end as it was built.
using CommandHandler = std::function<CommandReply(CommandContext&)>;

struct CommandEntry {
  std::string_view name;
  Runs runs = Runs::Async;
  std::vector<ArgDecl> args;
  CommandHandler handler;  // empty: "command not available yet: <name>"
  // The handler's stop is also requested when the caller is gone (the
  // window's request closed): for work that only its answer is for.
  bool stops_with_request = false;
};

// The commands the front end may call, with their argument declarations.
class CommandTable {
 public:
  // Every command of the front end, none bound.
  static CommandTable standard();
  // The standard table with every handler of the commands bound. The
  // connectors (Feishu, dictation), which stand on the commands, bind theirs
  // on it at start-up (app.cc); until then they answer "command not
  // available yet".
  static CommandTable application();

  // Binds the handler of a listed command (replacing an earlier one). Throws
  // Error "no such command: <name>" for a name the table does not list.
  void bind(std::string_view name, CommandHandler handler);
  // Exact, case-sensitive lookup; nullptr for an unknown name.
  const CommandEntry* find(std::string_view name) const;
  const std::vector<CommandEntry>& entries() const { return entries_; }

 private:
  std::vector<CommandEntry> entries_;
};

// Registration hooks: each binds one family's handlers into the table.
void register_task_run_commands(CommandTable& table);  // start, reply, cancel, delete
void register_app_commands(CommandTable& table);  // reads, settings, models, browser, artifacts, account, ...
void register_shell_commands(CommandTable& table);  // the shell's own (feishu_cancel_connect, relaunch, ...)

}  // namespace norva::commands
