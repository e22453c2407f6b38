#pragma once

#include <memory>
#include <string>

#include "cdp/browser_connection.h"
#include "cdp/focus_emulation.h"
#include "cdp/page_session.h"
#include "cdp/raw_cdp_client.h"
#include "util/stop.h"

namespace norva::cdp {

// A tab opened the way the runtime opens a run's tab: blank, in the
// background, with focus emulation and kept drawn, registered with the
// connection. Tests
// drive these rather than a foreground tab of their own, which would run
// scroll events, observers and timers that a run's tab would not.
inline std::shared_ptr<PageSession> open_run_like_tab(const BrowserConnection& connection, const RawCdpClient& client) {
  const std::string target_id = client.call("Target.createTarget", background_tab_params(), kNoStop).at("targetId");
  const std::string session_id =
      client.call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, kNoStop).at("sessionId");
  emulate_page_focus(connection, client, session_id, kNoStop);
  connection.register_page(target_id, RegisteredPage{target_id, nullptr});
  auto page = PageSession::create(connection, target_id, session_id, client, RemoteBrowser::No, BackgroundTab::No);
  page->keep_drawn(kNoStop);
  return page;
}

}  // namespace norva::cdp
