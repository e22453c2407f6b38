// The command layer of the loopback server: a command name and a request
// body through the dispatcher's argument checks, as the server hands them
// over (an empty body is no arguments; a body that is not JSON is refused
// before dispatch). The first byte chooses the command of the standard table
// (255: the name is the text before the first line break); the rest is the
// body. Every command is bound to a probe that reads each declared argument
// through the accessor of its declared kind.
//
// Invariants: a known command is answered exactly once; the probe runs
// exactly when every declared argument has its declared type (checked here
// independently), and then every accessor succeeds; no handler ever sees an
// argument of the wrong type.

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "commands/dispatcher.h"
#include "fuzz_support.h"
#include "shell/app_handle.h"

namespace {

using namespace norva::commands;
using nlohmann::json;

bool has_declared_type(const ArgDecl& decl, const json& payload) {
  const json* value = nullptr;
  if (payload.is_object()) {
    const auto it = payload.find(decl.key);
    if (it != payload.end()) value = &*it;
  }
  const bool absent = value == nullptr || value->is_null();
  switch (decl.kind) {
    case ArgKind::String:
      return !absent && value->is_string();
    case ArgKind::OptionalString:
      return absent || value->is_string();
    case ArgKind::OptionalStrings:
      if (absent) return true;
      if (!value->is_array()) return false;
      for (const auto& item : *value) {
        if (!item.is_string()) return false;
      }
      return true;
    case ArgKind::Boolean:
      return !absent && value->is_boolean();
    case ArgKind::UnsignedInteger:
      return !absent && (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0));
  }
  return false;
}

struct Probe {
  const CommandEntry* entry = nullptr;
  bool reached = false;
};

Probe* g_current = nullptr;

struct Harness {
  CommandTable table = CommandTable::standard();
  std::unique_ptr<Dispatcher> dispatcher;
};

Harness& harness() {
  static Harness* instance = [] {
    auto* h = new Harness;
    CommandTable bound = CommandTable::standard();
    for (const auto& entry : h->table.entries()) {
      const std::vector<ArgDecl> decls = entry.args;
      bound.bind(entry.name, [decls](CommandContext& context) {
        g_current->reached = true;
        for (const auto& decl : decls) {
          switch (decl.kind) {
            case ArgKind::String:
              (void)context.args.string(decl.key);
              break;
            case ArgKind::OptionalString:
              (void)context.args.optional_string(decl.key);
              break;
            case ArgKind::OptionalStrings:
              (void)context.args.optional_strings(decl.key);
              break;
            case ArgKind::Boolean:
              (void)context.args.boolean(decl.key);
              break;
            case ArgKind::UnsignedInteger:
              (void)context.args.unsigned_integer(decl.key);
              break;
          }
        }
        return CommandReply::null();
      });
    }
    h->dispatcher = std::make_unique<Dispatcher>(
        norva::shell::AppHandle(norva::shell::AppState{norva::runtime::NorvaRuntime::create(),
                                                      norva::tasks::AgentTaskRegistry::from_tasks({}),
                                                      norva::shell::GoogleAuthState::empty(),
                                                      norva::shell::FeishuState::idle(),
                                                      norva::telemetry::DesktopTelemetry::disabled()},
                                2),
        std::move(bound));
    return h;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& home = norva::fuzz::scratch_dir();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("NORVA_HOME", (home / ".norva").c_str(), 1);
  spdlog::set_level(spdlog::level::off);
  (void)harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [selector, body] = norva::fuzz::select(data, size);
  Harness& h = harness();
  std::string name;
  if (selector == 255) {
    const auto cut = body.find('\n');
    name = std::string(body.substr(0, cut));
    body = cut == std::string_view::npos ? std::string_view{} : body.substr(cut + 1);
  } else {
    name = std::string(h.table.entries()[selector % h.table.entries().size()].name);
  }

  json payload;
  if (!body.empty()) {
    payload = json::parse(body, nullptr, false);
    if (payload.is_discarded()) return 0;  // the server answers 400 itself
  }

  const CommandEntry* entry = h.table.find(name);
  Probe probe{entry, false};
  g_current = &probe;
  auto promise = std::make_shared<std::promise<CommandOutcome>>();
  auto future = promise->get_future();
  const bool accepted =
      h.dispatcher->invoke(CommandCall{name, payload, [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); }});
  NORVA_FUZZ_CHECK(accepted == (entry != nullptr), name);
  if (!accepted) return 0;
  const CommandOutcome outcome = future.get();
  g_current = nullptr;

  bool well_typed = true;
  for (const auto& decl : entry->args) well_typed = well_typed && has_declared_type(decl, payload);
  NORVA_FUZZ_CHECK(probe.reached == well_typed, name + " " + payload.dump());
  if (well_typed) {
    NORVA_FUZZ_CHECK(outcome.kind == CommandOutcome::Kind::Ok, name + ": " + outcome.error);
  } else {
    NORVA_FUZZ_CHECK(outcome.kind == CommandOutcome::Kind::ArgumentError, name + ": " + outcome.error);
  }
  return 0;
}
