#include "cdp/endpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/stop.h"

namespace norva::cdp {
namespace {

using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using norva::testing::ScopedEnv;

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A marker file that exists but whose read fails with EACCES, even for root:
// write-only sysctl files refuse reads to everyone.
bool make_unreadable_marker(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (::geteuid() == 0) {
    std::filesystem::create_symlink("/proc/sys/vm/drop_caches", path);
  } else {
    write(path, "9222\n/devtools/browser/x\n");
    std::filesystem::permissions(path, std::filesystem::perms::none);
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EACCES;
}

class EndpointTest : public ::testing::Test {
 protected:
  std::filesystem::path config() const { return home_.home() / ".config"; }

  norva::testing::TempHome home_;
  ScopedEnv no_ws_{"NORVA_CDP_WS"};
  ScopedEnv no_url_{"NORVA_CDP_URL"};
  ScopedEnv no_dir_{"NORVA_CHROME_USER_DATA_DIR"};
  ScopedEnv no_xdg_{"XDG_CONFIG_HOME"};
  const EndpointSearchOptions no_probes_{{}};
};

TEST_F(EndpointTest, DevToolsActivePortContents) {
  const struct {
    const char* name;
    std::string contents;
    std::optional<std::string> ws;
  } kCases[] = {
      {"plain", "9222\n/devtools/browser/abc\n", "ws://127.0.0.1:9222/devtools/browser/abc"},
      {"plus sign, CRLF, blanks", " +9333\r\n  /devtools/browser/x \r\n", "ws://127.0.0.1:9333/devtools/browser/x"},
      {"highest port", "65535\n/p", "ws://127.0.0.1:65535/p"},
      {"blank second line", "9222\n  \n", std::nullopt},
      {"one line", "9222", std::nullopt},
      {"port too large", "65536\n/p", std::nullopt},
      {"negative port", "-1\n/p", std::nullopt},
      {"not a number", "abc\n/p", std::nullopt},
      {"trailing junk", "9222x\n/p", std::nullopt},
      {"plus alone", "+\n/p", std::nullopt},
      {"empty", "", std::nullopt},
      {"path not absolute", "9222\n@evil.test/devtools/browser/x\n", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_devtools_active_port(c.contents), c.ws);
  }
}

TEST_F(EndpointTest, CandidateDirectoriesInBrowserOrder) {
  EXPECT_EQ(chrome_user_data_dir(),
            (std::vector<std::filesystem::path>{config() / "google-chrome", config() / "microsoft-edge",
                                                config() / "BraveSoftware" / "Brave-Browser", config() / "chromium"}));
  ScopedEnv dir("NORVA_CHROME_USER_DATA_DIR", "/srv/profile");
  EXPECT_EQ(chrome_user_data_dir(), (std::vector<std::filesystem::path>{"/srv/profile"}));
}

TEST_F(EndpointTest, EnvironmentComesFirst) {
  norva::testing::FixtureServer server;
  server.route("GET", "/json/version", 200, "application/json",
               R"({"Browser":"Chrome/1","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/from-url"})");
  write(config() / "google-chrome" / "DevToolsActivePort", "9222\n/devtools/browser/marker\n");

  {
    ScopedEnv url("NORVA_CDP_URL", server.url("/") + "//");
    EXPECT_EQ(find_debugging_endpoint(no_probes_, kNoStop),
              (DebuggingEndpoint{"ws://127.0.0.1:1/devtools/browser/from-url", "NORVA_CDP_URL"}));
    ScopedEnv ws("NORVA_CDP_WS", "ws://example.test/devtools/browser/direct");
    EXPECT_EQ(find_debugging_endpoint(no_probes_, kNoStop),
              (DebuggingEndpoint{"ws://example.test/devtools/browser/direct", "NORVA_CDP_WS"}));
  }
  // A NORVA_CDP_URL that fails is the result: the marker file is not consulted.
  ScopedEnv bad_url("NORVA_CDP_URL", server.url("/missing"));
  EXPECT_THAT([&] { find_debugging_endpoint(no_probes_, kNoStop); }, ThrowsMessage<Error>(HasSubstr("returned HTTP 404")));
}

TEST_F(EndpointTest, FirstWellFormedMarkerWinsAndMalformedOnesArePassedOver) {
  write(config() / "google-chrome" / "DevToolsActivePort", "9222\n\n");
  write(config() / "BraveSoftware" / "Brave-Browser" / "DevToolsActivePort", "+9444\n/devtools/browser/brave\n");
  write(config() / "chromium" / "DevToolsActivePort", "9555\n/devtools/browser/chromium\n");
  const auto marker = config() / "BraveSoftware" / "Brave-Browser" / "DevToolsActivePort";
  EXPECT_EQ(find_debugging_endpoint(no_probes_, kNoStop),
            (DebuggingEndpoint{"ws://127.0.0.1:9444/devtools/browser/brave", "active_port:" + marker.string()}));
}

TEST_F(EndpointTest, UnreadableMarkerIsRememberedAsAccessDenied) {
  const auto denied = config() / "microsoft-edge" / "DevToolsActivePort";
  if (!make_unreadable_marker(denied)) GTEST_SKIP() << "cannot make a file unreadable here";

  try {
    find_debugging_endpoint(no_probes_, kNoStop);
    ADD_FAILURE() << "expected ChromeProfileAccessDenied";
  } catch (const ChromeProfileAccessDenied& e) {
    EXPECT_EQ(e.marker(), denied);
    EXPECT_EQ(e.source(), "Permission denied");
    EXPECT_STREQ(e.what(), ("permission denied reading browser profile file " + denied.string() +
                            ": Permission denied").c_str());
  }

  // A later readable marker still wins over the remembered denial.
  write(config() / "chromium" / "DevToolsActivePort", "9555\n/devtools/browser/chromium\n");
  EXPECT_EQ(find_debugging_endpoint(no_probes_, kNoStop)->ws_url, "ws://127.0.0.1:9555/devtools/browser/chromium");
}

TEST_F(EndpointTest, ProbesPortsInOrderAfterMarkers) {
  std::uint16_t dead_port;
  {
    norva::testing::FixtureServer gone;
    dead_port = gone.port();
  }
  norva::testing::FixtureServer server;
  server.route("GET", "/json/version", 200, "application/json",
               R"({"webSocketDebuggerUrl":"ws://127.0.0.1:7/devtools/browser/probed"})");
  const EndpointSearchOptions probes{{dead_port, server.port()}};
  EXPECT_EQ(find_debugging_endpoint(probes, kNoStop),
            (DebuggingEndpoint{"ws://127.0.0.1:7/devtools/browser/probed", "port:" + std::to_string(server.port())}));
  EXPECT_EQ(find_debugging_endpoint(EndpointSearchOptions{{dead_port}}, kNoStop), std::nullopt);

  // A probed port that names a WebSocket off this machine is passed over.
  norva::testing::FixtureServer remote;
  remote.route("GET", "/json/version", 200, "application/json",
               R"({"webSocketDebuggerUrl":"ws://evil.test:7/devtools/browser/elsewhere"})");
  EXPECT_EQ(find_debugging_endpoint(EndpointSearchOptions{{remote.port(), server.port()}}, kNoStop)->source,
            "port:" + std::to_string(server.port()));
  EXPECT_EQ(find_debugging_endpoint(EndpointSearchOptions{{remote.port()}}, kNoStop), std::nullopt);
  for (const char* url : {"ws://localhost:9/x", "ws://127.0.0.2:9/x", "ws://[::1]:9/x", "wss://127.0.0.1/x"}) {
    EXPECT_TRUE(is_loopback_ws_url(url)) << url;
  }
  for (const char* url : {"ws://10.0.0.1:9/x", "ws://127.0.0.1.evil.test/x", "http://127.0.0.1/x", "garbage"}) {
    EXPECT_FALSE(is_loopback_ws_url(url)) << url;
  }
}

TEST_F(EndpointTest, JsonVersionFailures) {
  norva::testing::FixtureServer server;
  server.route("GET", "/a/json/version", 200, "application/json", R"({"Browser":"Chrome/1"})");
  server.route("GET", "/b/json/version", 500, "text/plain", "boom");
  server.route("GET", "/c/json/version", 200, "application/json", "not json");
  EXPECT_THAT([&] { fetch_json_version(server.url("/a"), kNoStop); },
              ThrowsMessage<Error>(StrEq("/json/version missing webSocketDebuggerUrl")));
  EXPECT_THAT([&] { fetch_json_version(server.url("/b"), kNoStop); },
              ThrowsMessage<Error>(StrEq("GET " + server.url("/b/json/version") + ": /json/version returned HTTP 500")));
  EXPECT_THAT([&] { fetch_json_version(server.url("/c"), kNoStop); },
              ThrowsMessage<Error>(::testing::StartsWith("/json/version: invalid JSON")));
}

}  // namespace
}  // namespace norva::cdp
