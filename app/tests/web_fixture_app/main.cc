// norva as the tests run it when a task must reach their loopback fixture
// servers on the public web: the same program, with the public-web policy
// answered by the test instead of the system. Test code only; the product
// has no way to change the policy.
//
// Names under ".example" resolve, for the policy, to 93.184.216.34: an
// ordinary globally routed unicast address, outside every private, local and
// special-purpose range, so the policy takes the name as public. The browser
// of the tests maps every name to 127.0.0.1, and a connection to a loopback
// port listed in NORVA_TEST_PUBLIC_PORTS (comma-separated) counts as one to
// that address; every other connection is judged as it is, so the tests'
// "private" servers stay private.
//
// NORVA_TEST_XHS_LOGIN_SECOND_MS, when set, is the length of one second of
// a Xiaohongshu sign-in wait's time limit, so a test sees a wait run out
// without waiting its real length.
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "app.h"
#include "sites/web/tools.h"
#include "sites/xhs/xhs.h"
#include "util/error.h"

namespace {

using norva::sites::web::IpAddress;

const IpAddress kPublicStandIn = boost::asio::ip::make_address("93.184.216.34");

std::set<std::uint16_t> public_ports() {
  std::set<std::uint16_t> ports;
  const char* value = std::getenv("NORVA_TEST_PUBLIC_PORTS");
  std::stringstream list(value != nullptr ? value : "");
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) ports.insert(static_cast<std::uint16_t>(std::stoul(item)));
  }
  return ports;
}

}  // namespace

int main(int argc, char** argv) {
  norva::sites::web::WebPolicy policy;
  policy.resolver = [](const std::string& host, std::uint16_t, std::stop_token) {
    if (host.ends_with(".example")) return std::vector<IpAddress>{kPublicStandIn};
    throw norva::Error("Name or service not known");
  };
  policy.connected = [ports = public_ports()](const IpAddress& address, std::uint16_t port) {
    return address.is_loopback() && ports.contains(port) ? kPublicStandIn : address;
  };
  norva::sites::web::install_test_policy(std::move(policy));
  if (const char* second = std::getenv("NORVA_TEST_XHS_LOGIN_SECOND_MS")) {
    norva::sites::xhs::xhs_timing().login_wait_second = std::chrono::milliseconds(std::stoul(second));
  }
  norva::app::run_app(argc, argv);
}
