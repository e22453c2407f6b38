#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cdp/browser_connection.h"
#include "cdp/raw_cdp_client.h"
#include "runtime/remote_browser.h"
#include "util/config.h"

namespace norva::runtime {

// Which browser to connect to: chrome.profile (unset counts as existing) and,
// for managed and auto, chrome.profile_dir with a leading "~" expanded.
struct ChromeConnectOptions {
  ChromeProfile profile = ChromeProfile::kExisting;
  std::optional<std::filesystem::path> profile_dir;

  // Throws the configuration's load error.
  static ChromeConnectOptions from_config();
  // The profile directory a managed browser uses: the configured one, else
  // managed_profile_dir().
  std::filesystem::path managed_dir() const;

  friend bool operator==(const ChromeConnectOptions&, const ChromeConnectOptions&) = default;
};

// Refuses the agent's file tool the managed browser profile folders: the
// configured one and the default one (util/secrets.h). Idempotent.
void install_browser_profile_protection();

// How a browser source is reached; tests scale the waits down.
struct BrowserSourceSettings {
  // Added to a launched browser's command line (tests run it headless).
  std::vector<std::string> extra_launch_args;
  std::chrono::milliseconds launch_timeout{30'000};
  std::chrono::milliseconds socket_connect_timeout{10'000};
  CloudTokenProvider cloud_token;
};

// A browser socket that is up, with what the status shows about it.
struct ResolvedBrowser {
  cdp::RawCdpClient client;
  cdp::ConnectedInfo info;
  std::optional<RemoteBrowserLease> lease;  // hosted browser only
  std::optional<std::string> cloud_base_url;
  std::optional<pid_t> launched_pid;        // a browser launched by this attempt
};

// Connects to the browser the options name:
//   existing  the user's browser through endpoint discovery;
//   managed   the application's own profile: its running browser when its
//             DevToolsActivePort answers, else a freshly launched one;
//   auto      existing, else managed;
//   remote    a hosted browser session leased from the cloud service (released
//             again when the socket cannot be opened).
// Fills the connected status: endpoint, version, targets, source, managed and
// remote flags, lease time-out and remaining seconds, user data directory.
ResolvedBrowser connect_browser_source(const ChromeConnectOptions& options, const BrowserSourceSettings& settings,
                                       std::stop_token stop);

}  // namespace norva::runtime
