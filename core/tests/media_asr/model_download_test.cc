#include "media/asr/model_download.h"

#include <gtest/gtest.h>

#include "core/tests/media_asr/asr_test_support.h"
#include "media/asr/model_files.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/stop.h"

namespace norva::media::asr {
namespace {

using ::norva::testing::error_of;
using ::norva::testing::FakeAsrHub;
using ::norva::testing::TempDir;

TEST(AsrModelDownloadTest, OnlyExactlyThePinnedBytesReachTheTarget) {
  FakeAsrHub hub;
  const std::string body(50000, 'x');
  const std::string sha = crypto::sha256_hex(body);
  std::string flipped = body;
  flipped[100] = 'y';
  const std::string url = hub.url("/f");
  const std::string size = std::to_string(body.size());
  struct Case {
    const char* what;
    FakeAsrHub::File file;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"exact bytes, no length", {body, false}, ""},
      {"exact bytes, with length", {body, true}, ""},
      {"one byte more, no length", {body + "z", false},
       "download exceeded pinned size for " + url + ": expected at most " + size + " bytes"},
      {"one byte short, no length", {body.substr(1), false},
       "download size mismatch for " + url + ": expected " + size + " bytes, got 49999"},
      {"one flipped byte", {flipped, true},
       "checksum mismatch for " + url + ": expected " + sha + ", got " + crypto::sha256_hex(flipped)},
      {"declared length differs", {body, true, 200, "", 50001},
       "content length mismatch for " + url + ": expected " + size + " bytes, got 50001"},
      {"not found", {"gone", true, 404}, "HTTP 404 from " + url},
      {"redirect to the file", {"", true, 302, hub.url("/real")}, ""},
      {"redirect to a file: URL", {"", true, 302, "file:///etc/passwd"},
       "refusing to download " + url + " from file:///etc/passwd: not an https address"},
      {"redirect to plain http elsewhere", {"", true, 302, "http://example.com/f"},
       "refusing to download " + url + " from http://example.com/f: not an https address"},
  };
  hub.put("/real", {body});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hub.put("/f", c.file);
    const TempDir tmp;
    const auto target = tmp.path() / "small-tokens.txt";
    const auto part = tmp.path() / "small-tokens.txt.part";
    test::write_bytes(part, "left over from an interrupted run");
    const std::string error = error_of([&] {
      download_asr_model_file({url, target, sha, body.size(), 0, Deadline::in(std::chrono::seconds(60))}, kNoStop);
    });
    if (c.error.empty()) {
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(test::read_bytes(target), body);
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_FALSE(std::filesystem::exists(part));
  }
}

TEST(AsrModelDownloadTest, PublishesProgressFromItsBase) {
  FakeAsrHub hub;
  const std::string body(70000, 'd');
  hub.put("/decoder", {body, false});
  const TempDir tmp;
  set_local_asr_progress(false, 0, std::nullopt);
  download_asr_model_file(
      {hub.url("/decoder"), tmp.path() / "d", crypto::sha256_hex(body), std::nullopt, 112442483, Deadline::never()}, kNoStop);
  const auto progress = local_asr_progress();
  EXPECT_TRUE(progress.downloading);
  EXPECT_EQ(progress.downloaded_bytes, 112442483u + 70000u);
}

TEST(AsrModelDownloadTest, DeadlineBoundsTheWholeDownload) {
  FakeAsrHub hub;
  const std::string body(50000, 's');
  hub.put("/stall", {body, true, 200, "", std::nullopt, 1000});
  const TempDir tmp;
  const auto sha = crypto::sha256_hex(body);
  // Passed before the call: no request at all.
  EXPECT_EQ(error_of([&] {
              download_asr_model_file({hub.url("/stall"), tmp.path() / "t", sha, body.size(), 0,
                                       Deadline::at(Deadline::Clock::now())}, kNoStop);
            }),
            "local Whisper small timed out while downloading the local ASR model");
  EXPECT_TRUE(hub.requests().empty());
  // A body that stalls ends at the deadline with the client's time-out.
  const std::string error = error_of([&] {
    download_asr_model_file(
        {hub.url("/stall"), tmp.path() / "t", sha, body.size(), 0, Deadline::in(std::chrono::seconds(1))}, kNoStop);
  });
  EXPECT_TRUE(error.starts_with("HTTP request timed out")) << error;
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "t"));
}

}  // namespace
}  // namespace norva::media::asr
