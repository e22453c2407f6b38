#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "page_browser_fixture.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::cdp {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Pages and media on https://media.test (port 443 as the page sees it) served by
// a loopback HTTPS fixture server: the allow-list refuses explicit ports.
class PageFetchBrowserTest : public PageBrowserTest {
 protected:
  void SetUp() override {
    https_.mount("/pages", std::filesystem::path(NORVA_FIXTURES_DIR) / "pages");
    https_.route("GET", "/big", 200, "video/mp4", big_);
    https_.route("GET", "/exact", 200, "application/octet-stream", std::string(1000, 'x'));
    https_.route("GET", "/chunked", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= 3000) {
          sink.done();
          return true;
        }
        const std::string part(1000, 'y');
        sink.write(part.data(), part.size());
        return true;
      });
    });
    https_.route("GET", "/nocontent", 204, "text/plain", "");
    https_.route("GET", "/redirect", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("https://other.test/shared");
    });
    // Two hops: the first stays on the allowed host, the second leaves it.
    https_.route("GET", "/twohop", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("https://media.test/redirect");
    });
    // Hops whose target comes from the query (?to=<url>&status=<code>), for the
    // redirect shapes below: each is served on whichever host asked.
    https_.route("GET", "/hop", [](const httplib::Request& request, httplib::Response& response) {
      const int status = request.has_param("status") ? std::stoi(request.get_param_value("status")) : 302;
      response.set_redirect(request.get_param_value("to"), status);
      // "null" once a hop crossed origins: the redirect itself passes CORS.
      response.set_header("Access-Control-Allow-Origin", request.get_header_value("Origin"));
      response.set_header("Access-Control-Allow-Credentials", "true");
    });
    // Served to media.test pages across origins, so the page itself sees where the redirect went.
    https_.route("GET", "/shared", [hits = shared_hits_](const httplib::Request&, httplib::Response& response) {
      ++*hits;
      response.set_header("Access-Control-Allow-Origin", "https://media.test");
      response.set_header("Access-Control-Allow-Credentials", "true");
      response.set_content("shared bytes", "application/octet-stream");
    });
    https_.route("GET", "/stall", [released = released_](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/octet-stream",
                                            [released](std::size_t offset, httplib::DataSink& sink) {
                                              if (offset == 0) {
                                                const std::string part(1536 * 1024, 'z');
                                                sink.write(part.data(), part.size());
                                                return true;
                                              }
                                              released.wait_for(std::chrono::seconds(30));
                                              sink.done();
                                              return true;
                                            });
    });
    PageBrowserTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    page_->navigate("https://media.test/pages/blank.html", std::chrono::seconds(15), kNoStop);
  }

  void TearDown() override { release_.set_value(); }

  testing::ChromiumOptions browser_options() override {
    testing::ChromiumOptions options;
    options.extra_args.push_back(fmt::format(
        "--host-resolver-rules=MAP media.test:443 127.0.0.1:{0},MAP cdn.test:443 127.0.0.1:{0},MAP other.test:443 "
        "127.0.0.1:{0},MAP * 127.0.0.1",
        https_.port()));
    return options;
  }

  const std::vector<std::string> kAllowed = {"media.test"};
  // Requests that reached the off-list redirect target.
  std::shared_ptr<std::atomic<int>> shared_hits_ = std::make_shared<std::atomic<int>>(0);
  std::string big_ = crypto::random_bytes(3 * 1024 * 1024 + 17);
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  testing::FixtureServer https_{testing::Tls::Yes};
  testing::TempDir out_;
};

TEST_F(PageFetchBrowserTest, DownloadIsByteExact) {
  const auto path = out_.path() / "video.mp4";
  const ResourceFetchResult result =
      page_->fetch_resource("https://media.test/big", path, kAllowed, 512ull * 1024 * 1024, kNoStop);
  EXPECT_EQ(result.content_type, "video/mp4");
  EXPECT_EQ(result.final_url, "https://media.test/big");
  EXPECT_TRUE(fs::read_file(path) == big_);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_.path()), std::filesystem::directory_iterator()), 1);
}

TEST_F(PageFetchBrowserTest, LimitsStatusAndRedirectsFailWithoutLeavingAFile) {
  const auto exact = out_.path() / "exact.bin";
  page_->fetch_resource("https://media.test/exact", exact, kAllowed, 1000, kNoStop);
  EXPECT_EQ(std::filesystem::file_size(exact), 1000u);
  page_->fetch_resource("https://media.test/chunked", out_.path() / "chunked.bin", kAllowed, 3000, kNoStop);
  EXPECT_EQ(std::filesystem::file_size(out_.path() / "chunked.bin"), 3000u);

  const struct {
    const char* name;
    std::string url;
    std::uint64_t limit;
    std::string message;
  } kFailures[] = {
      {"declared length one byte over", "https://media.test/exact", 999, "browser resource exceeds the 999 byte limit"},
      {"streamed length one byte over", "https://media.test/chunked", 2999,
       "browser resource exceeds the 2999 byte limit"},
      {"status other than 200 and 206", "https://media.test/nocontent", 1000,
       "browser resource fetch returned HTTP 204"},
      {"redirect off the allow-list", "https://media.test/redirect", 1 << 24,
       "browser resource fetch failed: redirect target is outside the allowed HTTPS host set"},
      {"second redirect hop off the allow-list", "https://media.test/twohop", 1 << 24,
       "browser resource fetch failed: redirect target is outside the allowed HTTPS host set"},
      {"explicit port", fmt::format("https://media.test:{}/big", https_.port()), 1 << 24,
       "browser resource URL is outside the allowed HTTPS host set"},
      {"plain http", "http://media.test/big", 1 << 24, "browser resource URL is outside the allowed HTTPS host set"},
      {"zero limit", "https://media.test/big", 0, "browser resource byte limit must be greater than zero"},
  };
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.name);
    const auto path = out_.path() / "failed.bin";
    EXPECT_THAT([&] { page_->fetch_resource(c.url, path, kAllowed, c.limit, kNoStop); }, ThrowsMessage<Error>(StrEq(c.message)));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // The redirect was stopped in the browser: the off-list host never saw the request.
  EXPECT_EQ(shared_hits_->load(), 0);
  EXPECT_EQ(page_->evaluate("globalThis.__norvaResourceFetches.size", kNoStop), 0);
  // Outside a starting resource fetch the page's own requests to that host go out as before.
  EXPECT_EQ(page_->evaluate("fetch('https://other.test/shared', {credentials: 'include'}).then((r) => r.status)", kNoStop), 200);
  EXPECT_EQ(shared_hits_->load(), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_.path()), std::filesystem::directory_iterator()), 2);
}

// Whatever the route to it, a hop that leaves the allowed hosts is stopped in
// the browser and reported as such: after a hop to another allowed origin, as
// the first hop from a cross-origin allowed host, to a scheme other than
// https, and with either kind of redirect status.
TEST_F(PageFetchBrowserTest, EveryHopOffTheAllowedHostsGivesTheOffListError) {
  const std::vector<std::string> allowed = {"media.test", "cdn.test"};
  const auto hop = [](const std::string& host, const std::string& to, int status) {
    return fmt::format("https://{}/hop?status={}&to={}", host, status, httplib::detail::encode_query_param(to));
  };
  const std::string off = "https://other.test/shared";
  const struct {
    const char* name;
    std::string url;
  } kShapes[] = {
      {"page origin, another allowed host, off-list (302)", hop("media.test", hop("cdn.test", off, 302), 302)},
      {"page origin, another allowed host, off-list (307)", hop("media.test", hop("cdn.test", off, 307), 307)},
      {"cross-origin allowed host, off-list (302)", hop("cdn.test", off, 302)},
      {"cross-origin allowed host, off-list (307)", hop("cdn.test", off, 307)},
      {"cross-origin allowed host, back to the page origin, off-list",
       hop("cdn.test", hop("media.test", off, 302), 302)},
      {"page origin, off-list (307)", hop("media.test", off, 307)},
      {"page origin, plain http", hop("media.test", "http://media.test/exact", 302)},
      {"cross-origin allowed host, plain http", hop("cdn.test", "http://cdn.test/exact", 302)},
      {"page origin, data URL", hop("media.test", "data:text/plain,bytes", 302)},
      {"cross-origin allowed host, data URL", hop("cdn.test", "data:text/plain,bytes", 307)},
      {"page origin, explicit port", hop("media.test", fmt::format("https://media.test:{}/exact", https_.port()), 302)},
  };
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const auto path = out_.path() / "failed.bin";
    EXPECT_THAT([&] { page_->fetch_resource(shape.url, path, allowed, 1 << 24, kNoStop); },
                ThrowsMessage<Error>(StrEq("browser resource fetch failed: redirect target is outside the allowed "
                                           "HTTPS host set")));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_EQ(shared_hits_->load(), 0);
  EXPECT_EQ(page_->evaluate("globalThis.__norvaResourceFetches.size", kNoStop), 0);
}

TEST_F(PageFetchBrowserTest, CancelledMidwayLeavesNoFile) {
  const auto path = out_.path() / "stalled.bin";
  auto fetch = std::async(std::launch::async, [&] {
    return page_->fetch_resource("https://media.test/stall", path, kAllowed, 64 * 1024 * 1024, kNoStop);
  });
  // The first MiB has reached the temporary file: the download is under way.
  // A starved browser can take long to get there (a fetch script has 120 s),
  // and a fetch that ended instead says why.
  const auto under_way = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(out_.path())) {
      if (entry.is_regular_file() && entry.file_size() > 0) return true;
    }
    return false;
  };
  const Deadline started = Deadline::in(std::chrono::seconds(120));
  while (!under_way()) {
    if (fetch.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) {
      try {
        fetch.get();
        FAIL() << "the stalled download ended";
      } catch (const std::exception& e) {
        FAIL() << "the download failed before its first MiB: " << e.what();
      }
    }
    ASSERT_FALSE(started.expired()) << "no byte of the download reached its file";
  }
  page_->cancel_resource_fetches(kNoStop);
  ASSERT_EQ(fetch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_THAT([&] { fetch.get(); }, ThrowsMessage<Error>(StrEq(
                                        "browser resource fetch failed: browser fetch state is unavailable")));
  EXPECT_TRUE(std::filesystem::is_empty(out_.path()));

  // Abandoned by its caller: same outcome, and the page forgets the stream.
  std::stop_source stop;
  auto abandoned = std::async(std::launch::async, [&] {
    return page_->fetch_resource("https://media.test/stall", path, kAllowed, 64 * 1024 * 1024, stop.get_token());
  });
  ASSERT_TRUE(wait_for_page(*page_, "(globalThis.__norvaResourceFetches || new Map()).size === 1"));
  stop.request_stop();
  ASSERT_EQ(abandoned.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_THROW(abandoned.get(), Cancelled);
  EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
  EXPECT_EQ(page_->evaluate("globalThis.__norvaResourceFetches.size", kNoStop), 0);
}

}  // namespace
}  // namespace norva::cdp
