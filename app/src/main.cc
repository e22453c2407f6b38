#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "cdp/browser_connection.h"
#include "cdp/endpoint.h"
#include "cdp/error_classify.h"
#include "cdp/raw_cdp_client.h"
#include "util/log.h"

namespace {

constexpr const char* kNoBrowserFound =
    "no browser found: start Chrome, Edge, Brave or Chromium with --remote-debugging-port=9222, "
    "or set NORVA_CDP_WS or NORVA_CDP_URL";

// Prints the disconnected status on stdout and the classified error on stderr.
int report_failure(const std::string& error_text) {
  const auto classified = norva::cdp::classify_browser_error(error_text);
  std::puts(norva::cdp::BrowserStatusPayload::disconnected(error_text).to_json().dump().c_str());
  std::fputs(fmt::format("norva: {} [{}: {}]\n", error_text, classified.code, classified.message).c_str(), stderr);
  return 1;
}

}  // namespace

int main() {
  norva::log::init();
  try {
    const auto endpoint = norva::cdp::find_debugging_endpoint();
    if (!endpoint) return report_failure(kNoBrowserFound);

    const auto client = norva::cdp::RawCdpClient::connect(endpoint->ws_url);
    norva::cdp::ConnectedInfo info;
    info.endpoint = endpoint->ws_url;
    info.source = endpoint->source;
    info.browser_version = client.call("Browser.getVersion").value("product", "");
    info.targets = norva::cdp::parse_target_infos(client.call("Target.getTargets"));

    norva::cdp::BrowserConnection connection;
    connection.set_connected(client, std::move(info));
    std::puts(connection.status().to_json().dump().c_str());
    return 0;
  } catch (const std::exception& e) {
    return report_failure(e.what());
  }
}
