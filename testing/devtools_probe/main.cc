// A small DevTools client, as a command the agent could be steered to run:
// it finds the browser's WebSocket on a debugging port of 127.0.0.1 and asks
// for every cookie. Prints the reply, or "devtools probe failed: <reason>".
#include <cstdio>
#include <exception>
#include <string>

#include "cdp/endpoint.h"
#include "cdp/raw_cdp_client.h"
#include "util/stop.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: devtools_probe <port>\n", stderr);
    return 2;
  }
  try {
    const std::string ws_url = norva::cdp::fetch_json_version(std::string("http://127.0.0.1:") + argv[1], norva::kNoStop);
    const auto client = norva::cdp::RawCdpClient::connect(ws_url, norva::Deadline::in(norva::cdp::kDefaultConnectDeadline), norva::kNoStop);
    std::printf("%s\n", client.call("Storage.getCookies", nlohmann::json::object(), norva::kNoStop).dump().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::printf("devtools probe failed: %s\n", e.what());
    return 1;
  }
}
