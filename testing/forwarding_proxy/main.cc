// A ForwardingProxy as a program of its own, for tests outside C++ (the
// front end's end-to-end suite, whose agent browser runs behind it).
//
// Standard output: the proxy's address ("http://127.0.0.1:<port>") on the
// first line, then one line per target it is asked for ("host:port"). It
// ends when its standard input closes.
#include <iostream>
#include <string>
#include <thread>

#include "testing/forwarding_proxy.h"

int main() {
  norva::testing::ForwardingProxy proxy;
  std::cout << proxy.url() << std::endl;
  std::jthread reporter([&proxy](std::stop_token stop) {
    std::size_t reported = 0;
    while (!stop.stop_requested()) {
      const auto targets = proxy.targets();
      for (; reported < targets.size(); ++reported) std::cout << targets[reported] << std::endl;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
