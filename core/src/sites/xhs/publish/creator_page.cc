#include "sites/xhs/publish/creator_page.h"

#include <system_error>

#include "cdp/page_scripts.h"
#include "sites/kit/page_reply.h"
#include "sites/xhs/publish/scripts/embedded.h"
#include "sites/xhs/xhs.h"
#include "util/crypto.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::xhs::publish {
namespace {

// The member as trimmed text; empty when it is missing or not a string.
std::string creator_trimmed_text(const CreatorEditorState& state, const char* key) {
  if (!state.is_object()) return {};
  const auto it = state.find(key);
  if (it == state.end() || !it->is_string()) return {};
  return std::string(unicode::trim_white_space(it->get_ref<const std::string&>()));
}

}  // namespace

CreatorEditorState probe_creator_page(const cdp::PageSession& page, std::stop_token stop) {
  CreatorEditorState state = page.evaluate(cdp::scripts::call(scripts::kCreatorProbe), stop);
  if (!state.is_object()) throw Error("creator page probe did not return an object");
  const std::string target_id = page.target_id();
  const nlohmann::json info = page.client(stop).client.call("Target.getTargetInfo", {{"targetId", target_id}}, stop);
  const auto pointer = nlohmann::json::json_pointer("/targetInfo/browserContextId");
  if (info.is_object() && info.contains(pointer) && info.at(pointer).is_string()) {
    state["browser_context_id"] = info.at(pointer);
  } else {
    state["browser_context_id"] = "default";
  }
  return state;
}

CreatorEditorState wait_for_creator_state(const cdp::PageSession& page, std::chrono::milliseconds timeout,
                                          std::string_view label, const CreatorStateCondition& condition,
                                          std::stop_token stop) {
  const Deadline deadline = Deadline::in(timeout);
  nlohmann::json last = nullptr;
  for (;;) {
    if (deadline.expired()) throw Error(std::string(label) + "; last state: " + json::dump_lossy(last));
    try {
      last = probe_creator_page(page, stop);
    } catch (const Error&) {
      last = nullptr;
    }
    if (last.is_object()) {
      if (kit::flag(last, "login_required")) {
        throw Error("Xiaohongshu creator account is logged out");
      }
      if (condition(last)) return last;
    }
    if (!sleep_for(xhs_timing().creator_state_poll, stop)) throw Cancelled("cancelled: " + std::string(label));
  }
}

CreatorEditorState ensure_creator_login(const cdp::PageSession& page, std::chrono::milliseconds timeout,
                                        std::stop_token stop) {
  return wait_for_creator_state(
      page, timeout, "creator account did not become ready",
      [](const CreatorEditorState& state) {
        const auto it = state.find("actor");
        return it != state.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
      },
      std::move(stop));
}

actions::ActionActor creator_actor(const CreatorEditorState& state) {
  const std::string name = creator_trimmed_text(state, "actor");
  const std::string context = creator_trimmed_text(state, "browser_context_id");
  const std::string avatar = creator_trimmed_text(state, "actor_avatar");
  if (name.empty()) throw Error("could not identify the logged-in creator account");
  if (context.empty()) throw Error("could not identify the Chrome profile context");
  if (avatar.empty()) throw Error("could not identify the visible creator avatar");
  crypto::Sha256 digest;
  digest.update("norva-xhs-browser-ui-account-v1");
  digest.update(std::string_view("\0", 1));
  digest.update(context);
  digest.update(std::string_view("\0", 1));
  digest.update(name);
  digest.update(std::string_view("\0", 1));
  digest.update(avatar);
  return actions::ActionActor{"xhs-creator:" + digest.finish_hex(), name};
}

void write_evidence_json(const std::filesystem::path& dir, std::string_view file_name, const nlohmann::json& value) {
  std::error_code ec;
  fs::create_folders(dir, ec);
  if (ec) throw Error(ec.message());
  std::string text;
  try {
    text = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
  fs::write_file_atomic(dir / std::string(file_name), text);
}

}  // namespace norva::sites::xhs::publish
