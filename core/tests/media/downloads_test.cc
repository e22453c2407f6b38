#include "media/video/downloads.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent/tools/notes_registry.h"
#include "core/tests/media/media_test_support.h"
#include "media/background/background.h"
#include "testing/error_text.h"
#include "testing/fixture_server.h"
#include "util/beneath.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::media {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;
namespace stdfs = std::filesystem;

std::optional<std::string> dl_header(const testing::FixtureRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Every file below `dir` whose name ends in ".part".
std::vector<stdfs::path> dl_part_files(const stdfs::path& dir) {
  std::vector<stdfs::path> found;
  if (!stdfs::exists(dir)) return found;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".part")) found.push_back(entry.path());
  }
  return found;
}

class MediaDownloadTest : public ::testing::Test {
 protected:
  MediaDownloadTest() {
    server_.route("GET", "/img.jpg", 200, "image/jpeg", "jpeg-bytes");
    server_.route("GET", "/empty.jpg", 200, "image/jpeg", "");
    server_.route("GET", "/clip.mov", 200, "video/quicktime", std::string(100'000, 'm'));
    server_.route("GET", "/stream", 200, "video/mp4", std::string(300'000, 'v'));
    server_.route("GET", "/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "file:///etc/hostname");
    });
    server_.route("GET", "/stall", [release = release_](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1'000'000, "video/mp4", [release](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          const std::string part(1000, 's');
          sink.write(part.data(), part.size());
          return true;
        }
        release.wait_for(20s);
        return false;
      });
    });
    server_.route("GET", "/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1'000'000, "video/mp4", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;  // the connection breaks midway
        const std::string part(1000, 'c');
        sink.write(part.data(), part.size());
        return true;
      });
    });
  }
  ~MediaDownloadTest() override { release_promise_.set_value(); }

  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) n += request.path == path ? 1 : 0;
    return n;
  }

  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
  testing::TempDir tmp_;
  testing::FixtureServer server_;
  MediaProcessor processor_ = test::make_test_processor(tmp_.path());
};

TEST_F(MediaDownloadTest, SendsTheBrowserIdentityAndTheTrimmedReferer) {
  EXPECT_EQ(download_with_referer(processor_, "  " + server_.url("/img.jpg") + " ", "  https://site/post/1 \t",
                                  kImageByteLimit, std::nullopt, kNoStop),
            "jpeg-bytes");
  EXPECT_EQ(download_with_referer(processor_, server_.url("/img.jpg"), "   ", kImageByteLimit, std::nullopt, kNoStop), "jpeg-bytes");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(dl_header(requests[0], "Referer"), "https://site/post/1");
  EXPECT_EQ(dl_header(requests[0], "User-Agent"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/123 "
            "Safari/537.36");
  EXPECT_EQ(dl_header(requests[0], "User-Agent")->size(), 111u);
  EXPECT_FALSE(dl_header(requests[1], "Referer"));

  // A blank address fetches nothing, yet counts as one download.
  EXPECT_EQ(download_with_referer(processor_, " \n", "r", kImageByteLimit, std::nullopt, kNoStop), "");
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(test::stage_count(processor_, "download"), 3u);
}

TEST_F(MediaDownloadTest, ImageOutcomes) {
  const ImageDownload missing = download_image(processor_, server_.url("/nothing.jpg"), "", kNoStop);
  EXPECT_TRUE(missing.bytes.empty());
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(*missing.error, "HTTP status client error (404 Not Found) for url (" + server_.url("/nothing.jpg") + ")");

  const ImageDownload blank = download_image(processor_, "  ", "r", kNoStop);
  EXPECT_TRUE(blank.bytes.empty());
  EXPECT_FALSE(blank.error);
  EXPECT_EQ(test::stage_count(processor_, "download"), 1u) << "a blank image address records nothing";
  EXPECT_EQ(download_image(processor_, server_.url("/img.jpg"), "", kNoStop).bytes, "jpeg-bytes");
}

TEST_F(MediaDownloadTest, InMemoryDownloadsAreBounded) {
  const std::string big(kImageByteLimit + 1, 'x');
  server_.route("GET", "/declared.jpg", 200, "image/jpeg", big);
  server_.route("GET", "/chunked.jpg", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("image/jpeg", [&big](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= big.size()) {
        sink.done();
        return true;
      }
      const std::size_t n = std::min<std::size_t>(1 << 20, big.size() - offset);
      sink.write(big.data() + offset, n);
      return true;
    });
  });
  for (const char* path : {"/declared.jpg", "/chunked.jpg"}) {
    const ImageDownload result = download_image(processor_, server_.url(path), "", kNoStop);
    EXPECT_TRUE(result.bytes.empty()) << path;
    EXPECT_EQ(result.error, "media response exceeds the 20971520 byte limit") << path;
  }
  EXPECT_EQ(test::stage_count(processor_, "download"), 2u);
  EXPECT_EQ(download_with_referer(processor_, server_.url("/declared.jpg"), "", kAudioVideoByteLimit, std::nullopt, kNoStop).size(),
            big.size());
}

TEST_F(MediaDownloadTest, OnlyHttpAddressesAreRead) {
  testing::TempDir secret_dir;
  test::write_file_bytes(secret_dir.path() / "secret.txt", "local secret");
  const Json poster = download_poster(
      processor_, Json{{"poster_url", "file://" + (secret_dir.path() / "secret.txt").string()}}, "p1", "", "", kNoStop);
  EXPECT_EQ(poster["poster_download_error"], "unsupported media URL scheme: file");
  EXPECT_FALSE(poster.contains("poster_local_path"));
  EXPECT_FALSE(stdfs::exists(processor_.media_dir / "p1" / "post.jpg"));

  const Json redirected = download_poster(processor_, Json{{"poster_url", server_.url("/to-file")}}, "p2", "", "", kNoStop);
  EXPECT_TRUE(redirected.contains("poster_download_error"));
  EXPECT_FALSE(stdfs::exists(processor_.media_dir / "p2" / "post.jpg"));
}

TEST_F(MediaDownloadTest, FollowsAtMostTenRedirectsInARow) {
  for (int hop = 0; hop < 11; ++hop) {
    const std::string next = server_.url("/hop/" + std::to_string(hop + 1));
    server_.route("GET", "/hop/" + std::to_string(hop), [next](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(next);
    });
  }
  server_.route("GET", "/hop/11", 200, "image/jpeg", "arrived");
  EXPECT_EQ(download_image(processor_, server_.url("/hop/1"), "", kNoStop).bytes, "arrived");
  const ImageDownload too_far = download_image(processor_, server_.url("/hop/0"), "", kNoStop);
  EXPECT_TRUE(too_far.bytes.empty());
  EXPECT_THAT(too_far.error.value_or(""), HasSubstr("redirect"));
}

TEST_F(MediaDownloadTest, PosterRecords) {
  EXPECT_EQ(download_poster(processor_, Json{{"url", "x"}}, "n", "", "", kNoStop), (Json{{"url", "x"}}));
  EXPECT_EQ(download_poster(processor_, Json{{"poster_url", ""}}, "n", "", "", kNoStop), (Json{{"poster_url", ""}}));
  EXPECT_EQ(download_poster(processor_, Json("not a record"), "n", "", "", kNoStop), Json::object());
  EXPECT_EQ(test::stage_count(processor_, "download"), 0u);

  const Json original = {{"poster_url", server_.url("/img.jpg")}, {"poster_download_error", "earlier"}};
  const Json stored = download_poster(processor_, original, "  ", "note 9", "https://site/n/9", kNoStop);
  EXPECT_EQ(stored["poster_local_path"], (processor_.media_dir / "note_9" / "post.jpg").string());
  EXPECT_EQ(stored["poster_download_error"], "earlier") << "a success keeps an earlier error";
  EXPECT_TRUE(stored["poster_download_ms"].is_number_unsigned());
  EXPECT_EQ(test::read_file_bytes(processor_.media_dir / "note_9" / "post.jpg"), "jpeg-bytes");
  EXPECT_FALSE(original.contains("poster_local_path")) << "the caller's record is not changed";

  const Json empty = download_poster(processor_, Json{{"poster_url", server_.url("/empty.jpg")}}, "", "", "", kNoStop);
  EXPECT_EQ(empty["poster_local_path"], (processor_.media_dir / "video" / "post.jpg").string());
  EXPECT_EQ(stdfs::file_size(processor_.media_dir / "video" / "post.jpg"), 0u);

  const Json failed = download_poster(
      processor_, Json{{"poster_url", server_.url("/gone")}, {"poster_local_path", "kept"}}, "n", "", "", kNoStop);
  EXPECT_THAT(failed["poster_download_error"].get<std::string>(), HasSubstr("404 Not Found"));
  EXPECT_EQ(failed["poster_local_path"], "kept");
  EXPECT_TRUE(failed.contains("poster_download_ms"));
}

TEST_F(MediaDownloadTest, VideoFilesAreNamedByTheirAddressAndReused) {
  const Json blob = download_video(processor_, Json{{"url", "blob:https://site/123"}}, "v", "", "", kNoStop);
  EXPECT_EQ(blob["download_error"], "downloadable video URL not found (blob: URLs cannot be downloaded)");
  EXPECT_FALSE(blob.contains("download_ms"));

  const Json mov = download_video(processor_, Json{{"url", server_.url("/clip.mov")}}, "", "post-1", "", kNoStop);
  EXPECT_EQ(mov["local_path"], (processor_.media_dir / "post-1" / "video.mov").string());
  EXPECT_EQ(stdfs::file_size(processor_.media_dir / "post-1" / "video.mov"), 100'000u);

  const Json mp4 = download_video(processor_, Json{{"url", server_.url("/stream")}, {"download_error", "old"}},
                                  "post 2", "", "https://site/p/2", kNoStop);
  const stdfs::path video = processor_.media_dir / "post_2" / "video.mp4";
  EXPECT_EQ(mp4["local_path"], video.string());
  EXPECT_FALSE(mp4.contains("download_error"));
  EXPECT_TRUE(mp4["download_ms"].is_number_unsigned());
  EXPECT_EQ(test::read_file_bytes(video), std::string(300'000, 'v'));
  EXPECT_EQ(dl_header(server_.requests().back(), "Referer"), "https://site/p/2");
  EXPECT_EQ(test::stage_count(processor_, "download"), 2u);

  const std::size_t requests = server_.requests().size();
  const Json again = download_video(processor_, Json{{"url", server_.url("/stream")}, {"download_error", "stale"}},
                                    "post 2", "", "", kNoStop);
  EXPECT_EQ(again["local_path"], video.string());
  EXPECT_FALSE(again.contains("download_error"));
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_EQ(test::stage_count(processor_, "download"), 2u);

  // Both blank: the folder "video".
  const Json both_blank = download_video(processor_, Json{{"url", server_.url("/stream")}}, " ", "\t", "", kNoStop);
  EXPECT_EQ(both_blank["local_path"], (processor_.media_dir / "video" / "video.mp4").string());
  EXPECT_EQ(testing::error_of([&] { download_to_file(processor_, "  ", "", "x", "video.mp4", kNoStop); }),
            "download URL is empty");
  EXPECT_TRUE(dl_part_files(processor_.media_dir).empty());
}

// A command could leave a link where a video is saved: at its name the
// download replaces it, at its folder the download is refused; nothing
// outside the run is read, reused or written.
TEST_F(MediaDownloadTest, LinksPlantedAtAVideosNameOrFolderAreNeverFollowed) {
  const fs::FolderGuard run(tmp_.path());
  const stdfs::path outside = tmp_.path().parent_path() / (tmp_.path().filename().string() + "-outside");
  stdfs::create_directories(outside);
  fs::write_file_atomic(outside / "bashrc", "# profile\n");
  stdfs::create_directories(processor_.media_dir / "named");
  stdfs::create_symlink(outside / "bashrc", processor_.media_dir / "named" / "video.mp4");
  stdfs::create_symlink(outside, processor_.media_dir / "folder");

  const Json named = download_video(processor_, Json{{"url", server_.url("/stream")}}, "named", "", "", kNoStop);
  const stdfs::path video = processor_.media_dir / "named" / "video.mp4";
  EXPECT_EQ(named["local_path"], video.string()) << named.dump();
  EXPECT_FALSE(stdfs::is_symlink(video));
  EXPECT_EQ(test::read_file_bytes(video), std::string(300'000, 'v'));
  const Json folder = download_video(processor_, Json{{"url", server_.url("/stream")}}, "folder", "", "", kNoStop);
  EXPECT_THAT(folder.value("download_error", ""), HasSubstr("symbolic link")) << folder.dump();
  EXPECT_EQ(fs::read_file(outside / "bashrc"), "# profile\n");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
  stdfs::remove_all(outside);
}

TEST_F(MediaDownloadTest, FailedTransfersLeaveNoPartFile) {
  const Json cut = download_video(processor_, Json{{"url", server_.url("/cut")}}, "cut", "", "", kNoStop);
  EXPECT_TRUE(cut.contains("download_error"));
  EXPECT_FALSE(cut.contains("local_path"));
  EXPECT_TRUE(cut.contains("download_ms"));
  EXPECT_EQ(test::stage_count(processor_, "download"), 1u);

  const Json missing = download_video(processor_, Json{{"url", server_.url("/none.mp4")}}, "missing", "", "", kNoStop);
  EXPECT_THAT(missing["download_error"].get<std::string>(), HasSubstr("404"));
  EXPECT_FALSE(stdfs::exists(processor_.media_dir / "missing" / "video.mp4"));
  EXPECT_TRUE(dl_part_files(processor_.media_dir).empty());

  // A stalled transfer ends at the limit (600 "seconds" of 2 ms each here).
  const MediaProcessor quick = test::make_test_processor(tmp_.path() / "quick", 2ms);
  const Json stalled = download_video(quick, Json{{"url", server_.url("/stall")}}, "stall", "", "", kNoStop);
  EXPECT_EQ(stalled["download_error"], "download timed out after 600s");
  EXPECT_EQ(test::stage_count(quick, "download"), 0u);
  EXPECT_TRUE(dl_part_files(quick.media_dir).empty());
  EXPECT_FALSE(stdfs::exists(quick.media_dir / "stall" / "video.mp4"));
}

TEST_F(MediaDownloadTest, ConcurrentDownloadsOfOneVideoBothSucceed) {
  server_.route("GET", "/slow.mp4", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(200ms);  // both transfers are under way before either finishes
    res.set_content(std::string(50'000, 'w'), "video/mp4");
  });
  const Json record = {{"url", server_.url("/slow.mp4")}};
  auto first = std::async(std::launch::async, [&] { return download_video(processor_, record, "same", "", "", kNoStop); });
  auto second = std::async(std::launch::async, [&] { return download_video(processor_, record, "same", "", "", kNoStop); });
  const Json a = first.get();
  const Json b = second.get();
  const std::string path = (processor_.media_dir / "same" / "video.mp4").string();
  EXPECT_EQ(a["local_path"], path) << a.dump();
  EXPECT_EQ(b["local_path"], path) << b.dump();
  EXPECT_EQ(stdfs::file_size(path), 50'000u);
  EXPECT_TRUE(dl_part_files(processor_.media_dir).empty());
}

TEST_F(MediaDownloadTest, ASupersededVideoDownloadLeavesNothingBehind) {
  const std::string key = "run-" + crypto::uuid_v4();
  const std::uint64_t generation = agent::next_notes_generation();
  const Json record = {{"url", server_.url("/stall")}};
  std::thread releaser([&] {
    for (int i = 0; i < 500 && requests_to("/stall") == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    agent::release_notes_key(key);
  });
  const auto result = race_notes_superseded(key, generation, [&](std::stop_token stop) {
    return download_video(processor_, record, "bg", "", "", stop);
  }, kNoStop);
  releaser.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(record, (Json{{"url", server_.url("/stall")}}));
  EXPECT_TRUE(dl_part_files(processor_.media_dir).empty());
  EXPECT_FALSE(stdfs::exists(processor_.media_dir / "bg" / "video.mp4"));
}

}  // namespace
}  // namespace norva::media
