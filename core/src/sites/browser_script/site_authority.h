#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "util/deadline.h"

// Keeping the site tab of a browser script on its configured site.
namespace norva::sites::browser_script {

// What a bridge request works on: the configured site, its tab, and the script's
// deadline and stop token, which every command of the request honours.
struct BridgeSiteContext {
  std::string site;
  std::shared_ptr<cdp::PageSession> page;
  Deadline deadline = Deadline::never();
  std::stop_token stop;
  // The cap of norva.wait (the run's BrowserScriptLimits).
  std::uint64_t max_wait_ms;
};

// A command deadline that outlasts the script's deadline: the command is ended
// by the script's stop token when the deadline passes, so it never reaches its
// transport deadline (which would make the browser socket suspect for every tab).
std::chrono::milliseconds command_deadline_after(const Deadline& deadline);

// The site tab's page information, when its URL is on the site (or exactly
// "about:blank" with `allow_blank`). Throws "browser_script refused page
// outside the configured <site> site: <url>" otherwise, or the read's error.
nlohmann::json check_page_on_site(const BridgeSiteContext& context, bool allow_blank);

// The first off-site URL seen by a monitor; never overwritten.
struct BlockedUrlSlot {
  std::optional<std::string> url;
};

// One check of the monitor: when the tab's current history entry is off the
// site, records it, stops loading and sends the tab back to `starting_url`.
// Throws the history read's error, its shape errors, or "failed to restore the
// browser tab after blocked off-site navigation" with the cause.
void restore_tab_after_offsite_navigation(const std::string& site, const std::string& starting_url,
                                          const cdp::PageClient& client, BlockedUrlSlot& slot,
                                          std::stop_token stop);

// Watches the site tab every 20 ms from construction until stop(), on a thread
// of its own. A failed check ends the watch at once and calls `on_failure`
// (from the monitor's thread) so that the script can end too.
class SiteAuthorityMonitor {
 public:
  struct Outcome {
    std::optional<std::string> blocked_url;
    std::optional<std::string> error;  // the failed check's message chain
    bool died = false;                 // the thread ended without an outcome
    std::string died_cause;
  };

  // `stop` cancels the monitor's commands (the caller was cancelled); it is not
  // the stop signal, after which one last check still runs.
  SiteAuthorityMonitor(std::string site, std::string starting_url, cdp::PageClient client,
                       std::function<void()> on_failure, std::stop_token stop);
  ~SiteAuthorityMonitor();
  SiteAuthorityMonitor(const SiteAuthorityMonitor&) = delete;
  SiteAuthorityMonitor& operator=(const SiteAuthorityMonitor&) = delete;

  // Sends the stop signal without waiting.
  void signal_stop();
  // Sends the stop signal, waits for the last check and returns the outcome.
  Outcome stop();
  // True once a check failed (the monitor has ended).
  bool failed() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

}  // namespace norva::sites::browser_script
