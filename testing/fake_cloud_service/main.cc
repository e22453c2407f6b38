// The fake cloud service as a program of its own, for tests outside C++ (the
// front end's end-to-end suite): prints its base address
// ("http://127.0.0.1:<port>") on the first line of standard output and serves
// until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "testing/fake_cloud_server.h"

int main() {
  try {
    norva::testing::FakeCloudServer server;
    std::printf("%s\n", server.base_url().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake cloud service: %s\n", e.what());
    return 1;
  }
  return 0;
}
