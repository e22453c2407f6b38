#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tests/media_image/media_image_test_support.h"
#include "media/image/douyin_pipeline.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::media::image {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using nlohmann::json;
namespace stdfs = std::filesystem;

const std::string kDouyinPoster = "https://p3.media.douyin.test/poster.jpg";
const std::string kDouyinPlay = "https://v1.media.douyin.test/play.mp4";
const std::string kDouyinAudio = "https://v1.media.douyin.test/audio.m4a";
const std::string kDouyinPage = "https://www.douyin.test/video/v1";

std::string douyin_read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The Douyin tools' download and host check stood in for: answers from a
// table of addresses, each a body or an error.
struct DouyinStandIn {
  struct Call {
    std::string url, referer, kind;
    std::uint64_t limit = 0;
  };
  std::map<std::string, std::pair<bool, std::string>> answers;  // url -> (ok, body or error)
  std::vector<Call> calls;

  DouyinMediaAccess access() {
    DouyinMediaAccess access;
    access.download = [this](const MediaProcessor&, const std::string& url, const std::string& referer,
                             std::string_view kind, std::uint64_t limit) {
      calls.push_back({url, referer, std::string(kind), limit});
      auto it = answers.find(url);
      if (it == answers.end()) throw Error("no such media");
      if (!it->second.first) throw Error(it->second.second);
      return it->second.second;
    };
    access.is_media_host = [](const url::Url& u) {
      const std::string host = u.host.value_or("");
      return u.scheme == "https" && !u.port && u.username.empty() && u.password.empty() &&
             (host == "media.douyin.test" || host.ends_with(".media.douyin.test"));
    };
    return access;
  }
};

json douyin_item(json video) {
  return json{{"rank", 1}, {"entity", {{"video_id", "v1"}, {"url", kDouyinPage}, {"video", std::move(video)}}}};
}

class DouyinPipelineTest : public ::testing::Test {
 protected:
  DouyinPipelineTest() {
    test::use_private_ocr_cache();
    stand_in_.answers[kDouyinPoster] = {true, test::solid_png(255, 255, 255)};
    stand_in_.answers[kDouyinPlay] = {true, "mp4-bytes"};
    stand_in_.answers[kDouyinAudio] = {true, "m4a-bytes"};
  }

  testing::TempDir tmp_;
  MediaProcessor processor_ = test::image_test_processor(tmp_.path());
  DouyinStandIn stand_in_;
  test::LocalSpeechStandIn speech_;
  const json media_ = {{"poster_url", kDouyinPoster}, {"url", kDouyinPlay}, {"audio_url", kDouyinAudio}};
};

TEST_F(DouyinPipelineTest, VerdictFollowsTheSwitchesInOrder) {
  const DouyinMediaSwitches all{true, true, true, true};
  const DouyinMediaSwitches transcribe_only{true, false, false, true};
  const DouyinMediaSwitches ocr_only{false, false, true, false};
  struct Case {
    const char* name;
    DouyinMediaSwitches switches;
    std::function<void(json& media, DouyinStandIn& stand_in, test::LocalSpeechStandIn& speech)> setup;
    const char* reason;  // nullptr: success
    std::string error;   // a prefix of the verdict's error
    const char* transcribed;  // the file name (or extension) the transcript came from; "" none
  };
  const Case cases[] = {
      {"everything obtained", all, {}, nullptr, "", "audio.m4a"},
      {"poster fails under download_media", all,
       [](json&, DouyinStandIn& s, auto&) { s.answers[kDouyinPoster] = {false, "poster gone"}; },
       "poster_download_failed", "poster gone", "audio.m4a"},
      {"only a playlist to download", all, [](json& m, auto&, auto&) { m["url"] = "https://v1.media.douyin.test/a.m3u8"; },
       "media_download_failed", "downloadable Douyin media URL not found on an allowed host", "audio.m4a"},
      {"poster host not allowed", ocr_only, [](json& m, auto&, auto&) { m["poster_url"] = "https://cdn.other.test/p.jpg"; },
       "poster_download_failed", "downloadable Douyin poster URL not found on an allowed host", ""},
      {"poster not an image", ocr_only, [](json&, DouyinStandIn& s, auto&) { s.answers[kDouyinPoster] = {true, "text"}; },
       "poster_ocr_failed", "image decode failed: ", ""},
      {"blank poster reads no text", ocr_only, {}, nullptr, "", ""},
      {"video refused, audio transcribed", transcribe_only,
       [](json&, DouyinStandIn& s, auto&) { s.answers[kDouyinPlay] = {false, "video refused"}; }, nullptr, "",
       "audio.m4a"},
      {"audio refused, video transcribed", transcribe_only,
       [](json&, DouyinStandIn& s, auto&) { s.answers[kDouyinAudio] = {false, "unexpected media content type: audio/mp4"}; },
       nullptr, "", ".mp4"},
      {"playlist audio ignored", transcribe_only,
       [](json& m, auto&, auto&) { m["audio_url"] = "https://v1.media.douyin.test/audio.M3U8"; }, nullptr, "", ".mp4"},
      {"empty transcript", transcribe_only,
       [](json&, auto&, test::LocalSpeechStandIn& sp) { sp.answer = [](const stdfs::path&) { return std::string(" \n"); }; },
       "transcription_failed", "transcript was empty", "audio.m4a"},
      {"no audio source", transcribe_only,
       [](json&, DouyinStandIn& s, auto&) {
         s.answers[kDouyinPlay] = {false, "video refused"};
         s.answers[kDouyinAudio] = {false, "audio refused"};
       },
       "transcription_failed", "downloadable Douyin audio URL was not available", ""},
      {"download switch off: nothing to judge", DouyinMediaSwitches{false, false, false, false},
       [](json&, DouyinStandIn& s, auto&) { s.answers[kDouyinPoster] = {false, "poster gone"}; }, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DouyinStandIn stand_in = stand_in_;
    speech_.calls.clear();
    speech_.answer = [](const stdfs::path& path) { return "heard " + path.filename().string(); };
    json media = media_;
    if (c.setup) c.setup(media, stand_in, speech_);
    json item = douyin_item(media);
    MediaProcessor processor = processor_;
    processor.transcribe = c.switches.transcribe_audio;
    run_media_pipeline(item, processor, c.switches, stand_in.access(), kNoStop);

    const json& video = item["entity"]["video"];
    if (c.reason == nullptr) {
      EXPECT_EQ(item["enrichment"], (json{{"ok", true}})) << video.dump();
      EXPECT_FALSE(item.contains("ok"));
      EXPECT_FALSE(item.contains("reason"));
    } else {
      EXPECT_EQ(item["ok"], false);
      EXPECT_EQ(item["reason"], c.reason);
      EXPECT_EQ(item["enrichment"]["ok"], false);
      EXPECT_EQ(item["enrichment"]["reason"], c.reason) << video.dump();
      EXPECT_THAT(item["enrichment"]["error"].get<std::string>(), StartsWith(c.error));
    }
    const std::string transcribed = c.transcribed;
    if (transcribed.empty()) {
      EXPECT_TRUE(speech_.calls.empty());
    } else {
      ASSERT_EQ(speech_.calls.size(), 1u);
      EXPECT_TRUE(speech_.calls[0].string().ends_with(transcribed)) << speech_.calls[0];
      EXPECT_TRUE(video.contains("transcript_ms"));
    }
    for (const auto& call : stand_in.calls) {
      EXPECT_NE(call.url, "https://cdn.other.test/p.jpg") << "no request off the media hosts";
      EXPECT_NE(call.url, "https://v1.media.douyin.test/audio.M3U8");
    }
  }
}

TEST_F(DouyinPipelineTest, StoresTheFilesAndOutcomesInTheMediaRecord) {
  DouyinMediaSwitches switches{true, true, true, true};
  processor_.transcribe = true;
  stand_in_.answers[kDouyinAudio] = {false, "unexpected media content type: audio/mp4"};
  json item = douyin_item(media_);
  run_media_pipeline(item, processor_, switches, stand_in_.access(), kNoStop);

  const json& video = item["entity"]["video"];
  const stdfs::path folder = processor_.media_dir / "v1";
  EXPECT_EQ(video["poster_local_path"], (folder / "post.jpg").string());
  EXPECT_EQ(douyin_read_file(folder / "post.jpg"), test::solid_png(255, 255, 255));
  EXPECT_EQ(video["resolved_url"], kDouyinPlay);
  EXPECT_EQ(video["local_path"], (folder / ("v1_" + crypto::md5_hex("mp4-bytes").substr(0, 10) + ".mp4")).string());
  EXPECT_EQ(douyin_read_file(video["local_path"].get<std::string>()), "mp4-bytes");
  EXPECT_EQ(video["audio_download_error"], "unexpected media content type: audio/mp4");
  EXPECT_FALSE(video.contains("audio_local_path"));
  EXPECT_EQ(video["transcript"], "heard " + stdfs::path(video["local_path"].get<std::string>()).filename().string());
  EXPECT_FALSE(video.contains("poster_ocr"));
  EXPECT_FALSE(video.contains("poster_ocr_error"));
  EXPECT_EQ(item["rank"], 1);

  ASSERT_EQ(stand_in_.calls.size(), 3u);
  EXPECT_EQ(stand_in_.calls[0].kind, "image");
  EXPECT_EQ(stand_in_.calls[0].limit, 20'971'520u);
  EXPECT_EQ(stand_in_.calls[1].kind, "video");
  EXPECT_EQ(stand_in_.calls[1].limit, 134'217'728u);
  EXPECT_EQ(stand_in_.calls[2].url, kDouyinAudio);
  EXPECT_EQ(stand_in_.calls[2].kind, "audio");
  for (const auto& call : stand_in_.calls) EXPECT_EQ(call.referer, kDouyinPage);
  EXPECT_EQ(test::stage_samples(processor_, "ocr_predict"), 1u);
  EXPECT_EQ(test::stage_samples(processor_, "asr_transcribe"), 1u);
  EXPECT_EQ(test::stage_samples(processor_, "download"), 0u) << "the Douyin downloads record no sample";
}

TEST_F(DouyinPipelineTest, OddEntitiesAndIds) {
  DouyinMediaSwitches switches{true, true, false, false};
  for (json item : {json{{"rank", 2}}, json{{"entity", "text"}}, json("not an item")}) {
    const json before = item;
    run_media_pipeline(item, processor_, switches, stand_in_.access(), kNoStop);
    EXPECT_EQ(item, before);
  }
  EXPECT_TRUE(stand_in_.calls.empty());

  // A numeric id saves under "video"; without a video record only the
  // pipeline's own members remain; without a page address no referer is sent.
  json item = {{"entity", {{"video_id", 42}, {"url", 7}}}};
  run_media_pipeline(item, processor_, switches, stand_in_.access(), kNoStop);
  EXPECT_EQ(item["entity"]["video"],
            (json{{"poster_download_error", "downloadable Douyin poster URL not found on an allowed host"},
                  {"download_error", "downloadable Douyin media URL not found on an allowed host"}}));
  EXPECT_EQ(item["reason"], "media_download_failed");

  json numbered = douyin_item(media_);
  numbered["entity"]["video_id"] = 42;
  numbered["entity"].erase("url");
  run_media_pipeline(numbered, processor_, switches, stand_in_.access(), kNoStop);
  EXPECT_EQ(numbered["entity"]["video"]["poster_local_path"], (processor_.media_dir / "video" / "post.jpg").string());
  for (const auto& call : stand_in_.calls) EXPECT_EQ(call.referer, "");
}

}  // namespace
}  // namespace norva::media::image
