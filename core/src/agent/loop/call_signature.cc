#include "agent/loop/call_signature.h"

#include <algorithm>
#include <vector>

#include "util/crypto.h"
#include "util/json.h"

namespace norva::agent {
namespace {

void append_canonical(std::string& out, const nlohmann::json& value) {
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      append_canonical(out, element);
    }
    out += ']';
    return;
  }
  if (value.is_object()) {
    // nlohmann::json keeps members in std::map order, which is byte order for
    // std::string keys; sort anyway so an ordered_json copy gives the same text.
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (const auto& item : value.items()) keys.push_back(&item.key());
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
    out += '{';
    bool first = true;
    for (const auto* key : keys) {
      if (!first) out += ',';
      first = false;
      out += '"';
      out += *key;
      out += "\":";
      append_canonical(out, value.at(*key));
    }
    out += '}';
    return;
  }
  out += json::dump_lossy(value);
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::string call_signature(std::string_view tool_name, const nlohmann::json& input) {
  std::string text(tool_name);
  text += "::";
  text += canonical_json(input);
  return crypto::md5_hex(text).substr(0, 12);
}

std::string operation_signature(std::string_view tool_name, const nlohmann::json& input) {
  std::string text(tool_name);
  text += '\0';
  text += canonical_json(input);
  return crypto::sha256_hex(text);
}

void observe_tool_outcome(const ToolContext& context, std::string_view tool_name,
                          const nlohmann::json& input, CallSucceeded succeeded) {
  // Only a site or browser tool fails in a way norva sees for itself. What
  // a command, a file read, a script of the model's or a skill call gives
  // is decided by the model's own input (a command can fail once and then
  // pass at will), so none of them is evidence, and none clears it.
  constexpr std::string_view kNoEvidence[] = {"record_skill_learning", "read_skill",      "browser_script",
                                              "shell",                 "read_file",       "publish_artifact",
                                              "read_site_skills"};
  if (std::find(std::begin(kNoEvidence), std::end(kNoEvidence), tool_name) != std::end(kNoEvidence)) return;
  const std::string signature = operation_signature(tool_name, input);
  const std::uint32_t step = context.step();
  context.update_recovery_state([&](RecoveryState& state) {
    if (succeeded == CallSucceeded::No) {
      state.pending_failure = PendingToolFailure{std::string(tool_name), signature, step};
      state.verified.reset();
      return;
    }
    const auto& pending = state.pending_failure;
    if (pending && pending->tool == tool_name && pending->operation_signature == signature &&
        pending->step < step) {
      state.verified = VerifiedRecovery{std::string(tool_name), signature, pending->step, step};
    }
  });
}

}  // namespace norva::agent
