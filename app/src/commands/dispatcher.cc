#include "commands/dispatcher.h"

#include <exception>
#include <limits>

#include <fmt/format.h>

#include "util/error.h"
#include "util/log.h"

namespace norva::commands {

namespace {

std::string argument_error(std::string_view key, std::string_view command, std::string_view problem) {
  return fmt::format("invalid argument {} of command {}: {}", key, command, problem);
}

// Decodes the declared arguments, or gives the first argument error.
std::optional<std::string> decode_arguments(const CommandEntry& entry, const nlohmann::json& payload,
                                            Arguments& args) {
  static const nlohmann::json kNull;
  for (const ArgDecl& decl : entry.args) {
    const nlohmann::json* value = &kNull;
    if (payload.is_object()) {
      if (const auto it = payload.find(decl.key); it != payload.end()) value = &*it;
    }
    const bool absent = value->is_null();
    switch (decl.kind) {
      case ArgKind::String:
        if (!value->is_string()) {
          return argument_error(decl.key, entry.name, absent ? "missing required key" : "expected a string");
        }
        args.set(decl.key, value->get<std::string>());
        break;
      case ArgKind::OptionalString:
        if (absent) {
          args.set(decl.key, std::monostate{});
        } else if (value->is_string()) {
          args.set(decl.key, value->get<std::string>());
        } else {
          return argument_error(decl.key, entry.name, "expected a string");
        }
        break;
      case ArgKind::OptionalStrings:
        if (absent) {
          args.set(decl.key, std::monostate{});
          break;
        }
        if (!value->is_array()) return argument_error(decl.key, entry.name, "expected a list of strings");
        {
          std::vector<std::string> items;
          items.reserve(value->size());
          for (const auto& item : *value) {
            if (!item.is_string()) return argument_error(decl.key, entry.name, "expected a list of strings");
            items.push_back(item.get<std::string>());
          }
          args.set(decl.key, std::move(items));
        }
        break;
      case ArgKind::Boolean:
        if (!value->is_boolean()) {
          return argument_error(decl.key, entry.name, absent ? "missing required key" : "expected a boolean");
        }
        args.set(decl.key, value->get<bool>());
        break;
      case ArgKind::UnsignedInteger:
        // A non-negative integer: 1.5 and -1 are refused; 2.0 written as a
        // float is refused too, since JSON from the page gives integers as such.
        if (value->is_number_unsigned()) {
          args.set(decl.key, value->get<std::uint64_t>());
        } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
          args.set(decl.key, static_cast<std::uint64_t>(value->get<std::int64_t>()));
        } else {
          return argument_error(decl.key, entry.name,
                                absent ? "missing required key" : "expected a non-negative integer");
        }
        break;
    }
  }
  return std::nullopt;
}

CommandOutcome run_entry(const CommandEntry& entry, const shell::AppHandle& app, const nlohmann::json& payload,
                         std::stop_token stop) {
  CommandOutcome outcome;
  CommandContext context{app, {}, std::move(stop)};
  if (auto problem = decode_arguments(entry, payload, context.args)) {
    outcome.kind = CommandOutcome::Kind::ArgumentError;
    outcome.error = std::move(*problem);
    return outcome;
  }
  if (!entry.handler) {
    outcome.kind = CommandOutcome::Kind::Failed;
    outcome.error = fmt::format("command not available yet: {}", entry.name);
    return outcome;
  }
  try {
    outcome.reply = entry.handler(context);
  } catch (const std::exception& e) {
    outcome.kind = CommandOutcome::Kind::Failed;
    outcome.error = e.what();
  } catch (const Cancelled& e) {
    // Every call is answered once, a stopped one with its stop's text.
    outcome.kind = CommandOutcome::Kind::Failed;
    outcome.error = e.what();
  } catch (...) {
    outcome.kind = CommandOutcome::Kind::Failed;
    outcome.error = fmt::format("command {} failed", entry.name);
  }
  return outcome;
}

}  // namespace

struct Dispatcher::Shared {
  Shared(shell::AppHandle app_handle, CommandTable command_table)
      : app(std::move(app_handle)), table(std::move(command_table)) {}
  shell::AppHandle app;
  const CommandTable table;
};

Dispatcher::Dispatcher(shell::AppHandle app, CommandTable table)
    : shared_(std::make_shared<Shared>(std::move(app), std::move(table))),
      main_(std::make_unique<TaskPool>(1, "main")) {}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::invoke(CommandCall call) const {
  const CommandEntry* entry = shared_->table.find(call.name);
  if (entry == nullptr) return false;
  // The work keeps the table alive through the shared state, never the
  // other way round.
  auto work = [shared = shared_, entry, call = std::move(call)](std::stop_token stop) mutable {
    CommandOutcome outcome;
    if (entry->stops_with_request && call.dropped.stop_possible()) {
      // Stopped by the application's end or by its caller going.
      std::stop_source either;
      const std::stop_callback on_end(stop, [&either] { either.request_stop(); });
      const std::stop_callback on_drop(call.dropped, [&either] { either.request_stop(); });
      outcome = run_entry(*entry, shared->app, call.payload, either.get_token());
    } else {
      outcome = run_entry(*entry, shared->app, call.payload, std::move(stop));
    }
    // The application goes before the answer: a caller that lets go of it
    // once answered (a window closing, norva quitting) ends it on its own
    // thread, never on this worker while the process exits under it.
    shared.reset();
    if (call.reply) call.reply(std::move(outcome));
  };
  if (entry->runs == Runs::Main) {
    main_->spawn(std::move(work));
  } else {
    shared_->app.spawn(std::move(work));
  }
  return true;
}

bool invoke_handler(const Dispatcher& dispatcher, CommandCall call) { return dispatcher.invoke(std::move(call)); }

shell::CommandEndpoint command_endpoint(std::shared_ptr<const Dispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](std::string name, nlohmann::json payload,
                                              std::function<void(shell::CommandAnswer)> answer,
                                              std::stop_token dropped) {
    return dispatcher->invoke(CommandCall{
        std::move(name), std::move(payload), [answer = std::move(answer)](CommandOutcome outcome) {
          switch (outcome.kind) {
            case CommandOutcome::Kind::Ok:
              answer({shell::CommandAnswer::Kind::Ok, std::move(outcome.reply.body),
                      std::move(outcome.reply.content_type)});
              return;
            case CommandOutcome::Kind::Failed:
              answer({shell::CommandAnswer::Kind::Failed, std::move(outcome.error), {}});
              return;
            case CommandOutcome::Kind::ArgumentError:
              answer({shell::CommandAnswer::Kind::ArgumentError, std::move(outcome.error), {}});
              return;
          }
        },
        std::move(dropped)});
  };
}

}  // namespace norva::commands
