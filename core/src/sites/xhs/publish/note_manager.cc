#include "sites/xhs/publish/note_manager.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "cdp/focus_emulation.h"
#include "cdp/page_scripts.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/xhs/publish/creator_page.h"
#include "sites/xhs/publish/scripts/embedded.h"
#include "sites/xhs/xhs.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/json.h"
#include "util/stop.h"
#include "util/sync.h"

namespace norva::sites::xhs::publish {
namespace {

constexpr std::string_view kRulesToken = "NOTE_CARD_RULES";

std::string with_card_rules(std::string_view script) {
  std::string text(script);
  const auto at = text.find(kRulesToken);
  if (at != std::string::npos) text.replace(at, kRulesToken.size(), scripts::kNoteCardRules);
  return cdp::scripts::call(text);
}

std::string required_string(const nlohmann::json& reply, const char* key, const char* message) {
  const auto it = reply.is_object() ? reply.find(key) : reply.end();
  if (it == reply.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) throw Error(message);
  return it->get<std::string>();
}

// A tab beside the run's page, in the page's browser context (the creator
// account is the one signed in there) and on the same connection. Closed by
// close(), or when dropped unclosed (failure or stop) with a close that no
// stop interrupts.
class ScanTab {
 public:
  static std::unique_ptr<ScanTab> open(const cdp::PageSession& page, std::stop_token stop) {
    auto tab = std::unique_ptr<ScanTab>(new ScanTab(page.connection(), page.client(stop).client));
    nlohmann::json params = cdp::background_tab_params();
    const nlohmann::json info = tab->browser_.call("Target.getTargetInfo", {{"targetId", page.target_id()}}, stop);
    const auto context = nlohmann::json::json_pointer("/targetInfo/browserContextId");
    if (info.is_object() && info.contains(context) && info.at(context).is_string()) {
      params["browserContextId"] = info.at(context);
    }
    // Created without the stop: a stop while the reply is on its way would
    // leave a tab whose id nobody knows to close.
    const nlohmann::json created = tab->browser_.call("Target.createTarget", params, kNoStop);
    tab->target_id_ = required_string(created, "targetId", "Target.createTarget missing targetId");
    const nlohmann::json attached =
        tab->browser_.call("Target.attachToTarget", {{"targetId", tab->target_id_}, {"flatten", true}}, stop);
    const std::string session_id = required_string(attached, "sessionId", "Target.attachToTarget missing sessionId");
    cdp::emulate_page_focus(tab->connection_, tab->browser_, session_id, stop);
    tab->page_ = cdp::PageSession::create(tab->connection_, tab->target_id_, session_id, tab->browser_,
                                          page.remote() ? cdp::RemoteBrowser::Yes : cdp::RemoteBrowser::No,
                                          cdp::BackgroundTab::No);
    tab->connection_.register_page(tab->target_id_, cdp::RegisteredPage{tab->target_id_, nullptr});
    tab->page_->keep_drawn(stop);
    tab->page_->navigate(kNoteManagerUrl, xhs_timing().creator_navigation,
                         stop);
    return tab;
  }

  ScanTab(const ScanTab&) = delete;
  ScanTab& operator=(const ScanTab&) = delete;
  ~ScanTab() {
    if (target_id_.empty()) return;
    try {
      close_target(target_id_);
    } catch (const std::exception&) {
      // The scan's own error is the one reported.
    }
  }

  const cdp::PageSession& page() const { return *page_; }

  void close() { close_target(std::exchange(target_id_, std::string())); }

 private:
  void close_target(const std::string& target_id) {
    cdp::close_target(browser_, target_id, kNoStop);  // no stop: the scan's tab goes however the scan ended
    connection_.forget_page(target_id);
  }

  ScanTab(cdp::BrowserConnection connection, cdp::RawCdpClient browser)
      : connection_(std::move(connection)), browser_(std::move(browser)) {}

  cdp::BrowserConnection connection_;
  cdp::RawCdpClient browser_;
  std::string target_id_;
  std::shared_ptr<cdp::PageSession> page_;
};

bool is_non_negative_integer(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::vector<std::string> scan_passes(const cdp::PageSession& tab, std::string_view expected_actor_id,
                                     std::stop_token stop) {
  ensure_creator_login(tab, xhs_timing().creator_login_wait, stop);
  const Deadline deadline = Deadline::in(xhs_timing().precommit_scan_window);
  const std::string script = note_manager_scan_script();
  std::set<std::string> ids;
  nlohmann::json last = nullptr;
  for (;;) {
    if (deadline.expired()) {
      throw Error("precommit manager scan did not cover the complete result set; scanned " +
                  std::to_string(ids.size()) + " IDs; last state: " + json::dump_lossy(last));
    }
    const CreatorEditorState state = probe_creator_page(tab, stop);
    std::optional<actions::ActionActor> actor;
    try {
      actor = creator_actor(state);
    } catch (const Error&) {
      kit::pause(xhs_timing().creator_state_poll, stop, "cancelled: precommit manager scan");
      continue;
    }
    if (actor->id != expected_actor_id) throw Error("creator account changed during the precommit manager scan");
    last = tab.run_paced_action(script, stop);
    const auto note_ids = last.is_object() ? last.find("note_ids") : last.end();
    if (!last.is_object() || note_ids == last.end() || !note_ids->is_array()) {
      throw Error("note manager did not expose card identifiers");
    }
    bool every_card_has_id = true;
    for (const nlohmann::json& id : *note_ids) {
      if (id.is_string() && !id.get_ref<const std::string&>().empty()) {
        ids.insert(id.get<std::string>());
      } else {
        every_card_has_id = false;
      }
    }
    const auto total = last.find("total_count");
    const bool complete = total != last.end() && is_non_negative_integer(*total)
                              ? ids.size() >= total->get<std::uint64_t>()
                              : kit::flag(last, "at_end") && !kit::flag(last, "next_clicked") && every_card_has_id;
    if (complete) return {ids.begin(), ids.end()};
    kit::pause(xhs_timing().creator_state_poll, stop, "cancelled: precommit manager scan");
  }
}

}  // namespace

std::string note_manager_scan_script() { return with_card_rules(scripts::kNoteManagerScan); }
std::string note_manager_cards_script() { return with_card_rules(scripts::kNoteManagerCards); }

std::vector<std::string> precommit_manager_scan(const cdp::PageSession& page, std::string_view expected_actor_id,
                                                std::stop_token stop) {
  std::unique_ptr<ScanTab> tab = ScanTab::open(page, stop);  // a half-opened tab closes as it unwinds
  std::vector<std::string> ids = scan_passes(tab->page(), expected_actor_id, stop);  // failures close on drop
  try {
    tab->close();
  } catch (const Error& e) {
    throw Error(e.what()).add_context("failed to close precommit note-manager tab");
  }
  return ids;
}

}  // namespace norva::sites::xhs::publish
