// Checks our URL parser against Chromium's own `new URL()` on the shared case
// table, so that what we compute about a URL (its host, its path, whether it
// is valid) is what the page sees.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "testing/chromium.h"
#include "testing/test_env.h"
#include "url_cases.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/stop.h"
#include "util/url.h"

namespace norva::url {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

// Rows where we deliberately differ from Chromium, with the reason. On these
// we follow the URL Standard (as Firefox and Safari do), where Chromium keeps
// older behaviour of its own.
struct Difference {
  const char* input;
  const char* reason;
};
constexpr Difference kDifferences[] = {
    {"https://example.com/a b<>\"`{}|",
     "Chromium percent-encodes '|' in paths; the standard leaves it, and so do we"},
    {"http://exa mple.com/",
     "Chromium accepts a blank in a host as %20; the standard refuses the URL, and a host that no DNS name can "
     "have is safer refused"},
    {"file://localhost/etc/hosts",
     "Chromium keeps \"localhost\" as the host of a file URL; the standard drops it (it names the same file)"},
};

const char* deliberate_difference(const char* input) {
  for (const auto& d : kDifferences) {
    if (std::string_view(d.input) == input) return d.reason;
  }
  return nullptr;
}

// Each case becomes {href, host, port, pathname, search, hash} or "invalid".
// The JSON goes out base64-encoded so that the DOM dump can't alter it.
constexpr const char* kPageScript = R"JS(
const results = cases.map(([input, base]) => {
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    return {href: u.href, host: u.host, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash};
  } catch (e) {
    return "invalid";
  }
});
const bytes = new TextEncoder().encode(JSON.stringify(results));
let binary = "";
for (const b of bytes) binary += String.fromCharCode(b);
document.body.textContent = btoa(binary);
)JS";

json::Json browser_results(const std::filesystem::path& dir) {
  json::Json cases = json::Json::array();
  for (const auto& c : test_cases::kUrlCases) {
    cases.push_back({c.input, c.base == nullptr ? json::Json(nullptr) : json::Json(c.base)});
  }
  const auto page = dir / "url_cases.html";
  fs::write_file_atomic(page, fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
                                          "<script>const cases = {};\n{}</script></body></html>",
                                          cases.dump(), kPageScript));
  platform::ProcessOptions options;
  options.argv = {kChromium,
                  "--headless",
                  "--no-sandbox",
                  "--disable-gpu",
                  "--disable-quic",
                  "--no-first-run",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  testing::kNoBrowserUiPagesArg,
                  "--user-data-dir=" + (dir / "profile").string(),
                  "--dump-dom",
                  "file://" + page.string()};
  platform::ProcessResult run = platform::run_process(options, 120s, kNoStop);
  if (run.timed_out || run.exit_code != 0) {
    ADD_FAILURE() << "chromium failed (exit " << run.exit_code << "): " << run.stderr_text;
    return nullptr;
  }
  const std::string& dom = run.stdout_text;
  const auto start = dom.find("<body>");
  const auto end = dom.find("</body>");
  if (start == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "unexpected DOM dump: " << dom;
    return nullptr;
  }
  std::string body = dom.substr(start + 6, end - start - 6);
  // The script element stays in the body; the encoded results follow it.
  body = body.substr(body.rfind('>') == std::string::npos ? 0 : body.rfind('>') + 1);
  return json::parse_strict(crypto::base64_decode(body));
}

TEST(UrlBrowserTest, AgreesWithChromiumOnEveryCase) {
  if (!std::filesystem::exists(kChromium)) {
    if (testing::running_under_ci()) FAIL() << kChromium << " is missing";
    GTEST_SKIP() << kChromium << " is not installed";
  }
  testing::TempDir dir;
  const json::Json results = browser_results(dir.path());
  ASSERT_TRUE(results.is_array());
  ASSERT_EQ(results.size(), std::size(test_cases::kUrlCases));

  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& c = test_cases::kUrlCases[i];
    const json::Json& browser = results[i];
    SCOPED_TRACE(fmt::format("input: {} base: {} browser: {}", json::Json(c.input).dump(),
                             c.base ? c.base : "(none)", browser.dump()));
    if (const char* reason = deliberate_difference(c.input)) {
      std::cout << "deliberately different: " << c.input << ": " << reason << "\n";
      continue;
    }
    std::optional<Url> ours;
    if (c.base == nullptr) {
      ours = parse(c.input);
    } else if (auto base = parse(c.base)) {
      ours = parse(c.input, &*base);
    }
    if (browser == "invalid") {
      EXPECT_FALSE(ours.has_value()) << "we accept it as " << ours->href();
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << "we refuse it";
    EXPECT_EQ(ours->href(), browser.at("href").get<std::string>());
    EXPECT_EQ(ours->host_port(), browser.at("host").get<std::string>());
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", browser.at("port").get<std::string>());
    EXPECT_EQ(ours->path(), browser.at("pathname").get<std::string>());
    EXPECT_EQ(ours->search(), browser.at("search").get<std::string>());
    EXPECT_EQ(ours->hash(), browser.at("hash").get<std::string>());
  }
}

}  // namespace
}  // namespace norva::url
