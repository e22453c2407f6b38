// Round-trip latency and throughput of the DevTools client against a real
// headless Chromium. Run by hand: build/bench/cdp_bench [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cdp/raw_cdp_client.h"
#include "testing/chromium.h"
#include "util/stop.h"

namespace {

using Clock = std::chrono::steady_clock;
using norva::cdp::RawCdpClient;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  if (auto missing = norva::testing::chromium_missing()) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return 1;
  }
  norva::testing::ChromiumBrowser browser;
  const RawCdpClient client = RawCdpClient::connect(browser.ws_url(), norva::Deadline::in(norva::cdp::kDefaultConnectDeadline), norva::kNoStop);
  const std::string target =
      client.call("Target.createTarget", {{"url", "about:blank"}}, norva::kNoStop).at("targetId").get<std::string>();
  const std::string session =
      client.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, norva::kNoStop).at("sessionId").get<std::string>();
  const nlohmann::json params = {{"expression", "1"}, {"returnByValue", true}};
  auto evaluate = [&] {
    client.call_with_timeout("Runtime.evaluate", params, session, std::chrono::seconds(30), norva::kNoStop);
  };

  for (int i = 0; i < 200; ++i) evaluate();  // warm-up

  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    evaluate();
    samples.push_back(micros(Clock::now() - start));
  }
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  std::printf("Runtime.evaluate(1) round trip over %d calls: median %.1f us, p99 %.1f us\n", iterations, median, p99);

  constexpr int kThreads = 8;
  constexpr int kCommands = 1000;
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kCommands; i += kThreads) evaluate();
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d commands from %d threads: %.3f s, %.0f commands/s\n", kCommands, kThreads, seconds,
              kCommands / seconds);
  return 0;
}
