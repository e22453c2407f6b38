// The shared formats of the bulk note tools: scan options, scan records,
// scan.json, the compact result, and get_notes' locators and options.
#include "sites/xhs/tools/scan_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/tools/tool_context.h"
#include "sites/xhs/tools/get_notes.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/url.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

TEST(XhsScanOptionsTest, NormalisationFollowsTheToolAndItsSwitches) {
  struct Case {
    json input;
    bool search;
    bool always_download;
    bool always_ocr;
    json expected;
  };
  const Case cases[] = {
      {json::object(), true, false, false, {{"num_notes", 10}}},
      {json::object(), false, false, false, json::object()},
      {{{"num_notes", nullptr}}, true, false, false, {{"num_notes", nullptr}}},
      {{{"preview", true}, {"download_media", true}, {"transcribe_audio", true}},
       true,
       true,
       false,
       {{"preview", true}, {"num_notes", 10}}},
      {{{"preview", true}}, false, false, true, {{"preview", true}, {"ocr", true}}},
      {{{"transcribe_audio", true}}, false, false, false, {{"transcribe_audio", true}, {"download_media", true}}},
      {{{"ocr", "yes"}, {"download_media", false}}, false, true, false, {{"ocr", "yes"}, {"download_media", true}}},
      {nullptr, false, false, true, {{"ocr", true}}},
      {json::array(), false, true, true, json::array()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_scan_options(c.input, c.search, c.always_download, c.always_ocr), c.expected) << c.input.dump();
  }
}

TEST(XhsScanRecordTest, TheRecordTakesTheNotesTimingsAndBookkeeping) {
  json read{{"ok", true},
            {"entity", {{"note_id", "n1"}}},
            {"scan_perf", {{"open_ms", 5}, {"idx", 99}, {"open_strategy", "retry_click"}}}};
  const json record = build_note_scan_record(read, 2, 10, 0, 40);
  EXPECT_EQ(record, (json{{"open_ms", 5},
                          {"open_strategy", "retry_click"},
                          {"idx", 2},
                          {"note_id", "n1"},
                          {"ok", true},
                          {"started_ms", 10},
                          {"close_ms", 0},
                          {"total_ms", 40}}));
  EXPECT_FALSE(read.contains("scan_perf"));

  json skipped{{"skipped", {{"reason", "already_analyzed"}}}, {"entity", {{"note_id", 7}}}, {"scan_perf", "odd"}};
  const json cached = build_note_scan_record(skipped, 0, 0, 0, 0);
  EXPECT_EQ(cached.at("cached"), true);
  EXPECT_EQ(cached.at("note_id"), "");
  EXPECT_FALSE(cached.contains("ok"));
  EXPECT_FALSE(cached.contains("open_strategy"));
}

TEST(XhsScanRecordTest, ScanJsonSumsTheRecordsAndJoinsTheOcrTimings) {
  json notes = json::array({{{"entity", {{"images", {1, 2, 3}}}}}, {{"entity", {{"images", {1}}}}}});
  std::vector<json> records = {
      {{"idx", 0}, {"open_ms", 10}, {"total_ms", 100}, {"open_strategy", "retry"}, {"transcribe_finished_ms", 900}},
      {{"idx", 1}, {"open_ms", 20}, {"comments_ms", 7}, {"total_ms", 50}, {"cached", true}},
      json("not a record")};
  const std::vector<NoteOcrTiming> ocr = {{0, 100, 400, 30}, {5, 50, 700, 1}};
  const json file = *scan_json(notes, 300, ocr, records);
  const json& summary = file.at("summary");
  EXPECT_EQ(summary.at("notes"), 3);
  EXPECT_EQ(summary.at("notes_cached"), 1);
  EXPECT_EQ(summary.at("open_retries"), 1);
  EXPECT_EQ(summary.at("images"), 4);
  EXPECT_EQ(summary.at("notes_total_ms"), 150);
  EXPECT_EQ(summary.at("open_total_ms"), 30);
  EXPECT_EQ(summary.at("comments_total_ms"), 7);
  EXPECT_FALSE(summary.contains("extract_total_ms"));
  EXPECT_EQ(summary.at("browse_loop_ms"), 300);
  EXPECT_EQ(summary.at("scan_total_ms"), 900);
  EXPECT_EQ(summary.at("ocr_predict_total_ms"), 30) << "only the timing of a record's note is added";
  EXPECT_EQ(summary.at("ocr_wall_ms"), 650);
  EXPECT_EQ(summary.at("ocr_overhang_ms"), 400);
  EXPECT_EQ(summary.at("transcribe_overhang_ms"), 600);
  ASSERT_EQ(file.at("notes").size(), 2u);
  EXPECT_EQ(file.at("notes")[0].at("ocr_wall_ms"), 300);
  EXPECT_EQ(file.at("notes")[0].at("images"), 3);
  EXPECT_FALSE(file.at("notes")[1].contains("predict_ms"));
  EXPECT_TRUE(file.contains("ocr"));

  const json plain = *scan_json(notes, 300, {}, {records[1]});
  EXPECT_FALSE(plain.contains("ocr"));
  EXPECT_FALSE(plain.at("summary").contains("ocr_wall_ms"));
  EXPECT_FALSE(plain.at("summary").contains("transcribe_overhang_ms"));
  EXPECT_FALSE(scan_json(notes, 300, {}, {}).has_value());

  testing::TempDir run;
  write_scan_json(agent::ToolContext("run", run.path()), notes, 300, {}, {records[1]});
  EXPECT_EQ(json::parse(fs::read_file(run.path() / "stats" / "scan.json")), plain);
}

TEST(XhsScanRecordTest, CompactionKeepsWhatTheModelReads) {
  const std::string long_text(1300, 'x');
  json result{{"ok", true},
              {"sampling", json::object()},
              {"timing", json::object()},
              {"reason", "kept"},
              {"notes",
               {{{"source_position", 0},
                 {"ok", true},
                 {"error", "x"},
                 {"open", json::object()},
                 {"entity",
                  {{"note_id", "n1"},
                   {"title", "t"},
                   {"hashtags", {"#a"}},
                   {"video", {{"poster_ocr", long_text}, {"transcript", "  spoken  "}}},
                   {"images", {{{"ocr_text", "first"}}, {{"ocr_text", "second"}}}},
                   {"top_comments",
                    {{{"text", "hi"}, {"sub_comments", {{{"text", "re"}}}}}, {{"text", ""}}, {{"text", "plain"}}}}}}},
                {{"entity", {{"note_id", "n2"}, {"images", {{{"url", "u"}}}}}}}}}};
  assemble_scan_result(result);
  EXPECT_FALSE(result.contains("ok"));
  EXPECT_FALSE(result.contains("sampling"));
  EXPECT_EQ(result.at("reason"), "kept");
  const json& first = result.at("notes")[0];
  EXPECT_EQ(first.size(), 1u) << first.dump();
  const json& entity = first.at("entity");
  ASSERT_EQ(entity.at("ocr_text").size(), 2u) << "the poster, then one image";
  EXPECT_EQ(entity.at("ocr_text")[0], std::string(1200, 'x') + "... [truncated]");
  EXPECT_EQ(entity.at("ocr_text")[1], "first");
  EXPECT_EQ(entity.at("audio_transcript"), "spoken");
  EXPECT_EQ(entity.at("top_comments"), (json{{{"text", "hi"}, {"replies", {"re"}}}, "plain"}));
  EXPECT_FALSE(entity.contains("hashtags"));
  EXPECT_FALSE(entity.contains("video"));
  EXPECT_EQ(result.at("notes")[1].at("entity"), (json{{"note_id", "n2"}})) << "no text, no ocr_text";

  json failed{{"ok", false}, {"notes", json::array()}};
  assemble_scan_result(failed);
  EXPECT_EQ(failed.at("ok"), false);
}

TEST(XhsScanRecordTest, SlugsAndTheArtifactPointer) {
  EXPECT_EQ(note_slug("小红书 咖啡!"), "小红书_咖啡");
  EXPECT_EQ(note_slug("__a-b__"), "a-b");
  EXPECT_EQ(note_slug(std::string(60, 'a')), std::string(48, 'a'));
  json result = json::object();
  trim_note_properties(result, std::nullopt, {"x"});
  EXPECT_FALSE(result.contains("artifact"));
  trim_note_properties(result, std::string("/run/a.json"), trimmed_note_properties());
  EXPECT_EQ(result.at("artifact").at("path"), "/run/a.json");
  EXPECT_EQ(result.at("artifact").at("extra_note_properties").size(), 9u);
  json timing{{"ocr_predict", 1}, {"image_download_batch", 2}};
  strip_ocr_keys(timing);
  EXPECT_EQ(timing, (json{{"image_download_batch", 2}}));
}

TEST(XhsGetNotesInputTest, LocatorsAreCheckedBeforeThePageIsTouched) {
  json many = json::array();
  for (int i = 0; i < 21; ++i) many.push_back({{"note_id", "n" + std::to_string(i)}, {"xsec_token", "t"}});
  const std::pair<json, std::string> cases[] = {
      {{{"notes", many}}, "notes accepts at most 20 items per call"},
      {{{"notes", json::array()}}, "notes must contain at least one item"},
      {{{"notes", "n1"}}, "notes must be an array"},
      {json::object(), "notes must be an array"},
      {{{"notes", {{{"note_id", "n1"}, {"xsec_token", "  "}}}}}, "notes[0].xsec_token is required"},
      {{{"notes", {{{"note_id", "n1"}, {"xsec_token", "t"}}, {{"note_id", 5}, {"xsec_token", "t"}}}}},
       "notes[1].note_id is required"},
  };
  for (const auto& [input, message] : cases) {
    const json& request = input;
    EXPECT_EQ(testing::error_of([&] { parse_note_locators(request); }), message) << input.dump();
  }
  const auto locators = parse_note_locators({{"notes", {{{"note_id", "  n1 "}, {"xsec_token", " t "}}}}});
  ASSERT_EQ(locators.size(), 1u);
  EXPECT_EQ(locators[0].note_id, "n1");
  EXPECT_EQ(locators[0].xsec_token, "t");
}

TEST(XhsGetNotesInputTest, EffectiveOptions) {
  testing::TempDir run;
  const agent::ToolContext site_run("run", run.path());
  const agent::ToolContext task_run = site_run.with_notes_generation(7);
  const std::pair<json, std::int64_t> comments[] = {
      {json::object(), 8},          {{{"num_comments", -3}}, 0}, {{{"num_comments", 2.5}}, 8},
      {{{"num_comments", "5"}}, 8}, {{{"num_comments", 3}}, 3},  {{{"num_comments", 18446744073709551615ULL}}, 8}};
  for (const auto& [input, expected] : comments) {
    EXPECT_EQ(get_notes_options(input, false, false, site_run).num_comments, expected) << input.dump();
  }
  const GetNotesOptions transcribe = get_notes_options({{"transcribe_audio", true}}, false, false, site_run);
  EXPECT_TRUE(transcribe.download_media);
  EXPECT_TRUE(transcribe.media_needed);
  EXPECT_FALSE(transcribe.background_download);
  EXPECT_TRUE(get_notes_options(json::object(), true, true, task_run).background_download);
  EXPECT_FALSE(get_notes_options(json::object(), true, true, site_run).background_download)
      << "a site command has no run generation to tie a download to";
  EXPECT_FALSE(get_notes_options({{"transcribe_audio", true}}, true, true, task_run).background_download);
}

TEST(XhsDirectOpenTest, TheNoteAddressCarriesTheFormEncodedToken) {
  const std::string url = xhs_direct_note_url(" 64ab01 ", "AB+c/d=e f");
  EXPECT_EQ(url, "https://www.xiaohongshu.com/explore/64ab01?xsec_token=AB%2Bc%2Fd%3De+f&xsec_source=pc_search");
  const auto query = url.substr(url.find("xsec_token=") + 11);
  EXPECT_EQ(url::form_decode(query.substr(0, query.find('&'))), "AB+c/d=e f");
  EXPECT_EQ(testing::error_of([] { xhs_direct_note_url("ab-c", "t"); }),
            "note_id must be non-empty ASCII letters/digits");
  EXPECT_EQ(testing::error_of([] { xhs_direct_note_url("笔记", "t"); }),
            "note_id must be non-empty ASCII letters/digits");
  EXPECT_EQ(testing::error_of([] { xhs_direct_note_url("ab", " "); }), "xsec_token is required");
}

}  // namespace
}  // namespace norva::sites::xhs
