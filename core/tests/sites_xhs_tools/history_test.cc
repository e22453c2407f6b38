#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sites/xhs/tools/history.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/json.h"

namespace norva::sites::xhs {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

class XhsHistoryTest : public ::testing::Test {
 protected:
  stdfs::path history_file() const { return home_.norva_home() / "xhs" / "history.json"; }
  json file_json() const { return json::parse(fs::read_file(history_file())); }
  void write_file(const std::string& text) const {
    stdfs::create_directories(history_file().parent_path());
    fs::write_file_atomic(history_file(), text);
  }
  // A media file of `size` bytes under the temporary directory.
  std::string media(const std::string& name, std::size_t size = 4) const {
    const stdfs::path path = media_.path() / name;
    stdfs::create_directories(path.parent_path());
    fs::write_file_atomic(path, std::string(size, 'x'));
    return path.string();
  }

  testing::TempHome home_;
  testing::TempDir media_;
};

TEST_F(XhsHistoryTest, TheFirstRecordWritesTheFileInFieldOrder) {
  auto history = XhsHistory::load();
  EXPECT_TRUE(history->entries_snapshot().empty());
  EXPECT_FALSE(stdfs::exists(history_file()));
  history->record({{"note_id", " n1 "}, {"title", "Coffee"}, {"download_error", "x"}}, "deep", false);

  const std::string text = fs::read_file(history_file());
  EXPECT_TRUE(text.starts_with(
      "{\n  \"notes\": {\n    \"n1\": {\n      \"note_id\": \"n1\",\n      \"title\": \"Coffee\","))
      << text;
  EXPECT_TRUE(text.ends_with("\n      }\n    }\n  }\n}")) << text;
  std::vector<std::string> order;
  const auto ordered = json::parse(text, nullptr, true, false).at("notes").at("n1");
  const nlohmann::ordered_json kept = nlohmann::ordered_json::parse(text)["notes"]["n1"];
  for (const auto& item : kept.items()) order.push_back(item.key());
  EXPECT_EQ(order, (std::vector<std::string>{"note_id", "title", "author", "url", "level", "include_media",
                                             "downloaded", "ocr", "transcribed", "comments_loaded", "comments_total",
                                             "analysis_count", "first_seen_at", "last_seen_at", "entity"}));
  EXPECT_EQ(ordered.at("first_seen_at"), ordered.at("last_seen_at"));
  EXPECT_TRUE(ordered.at("first_seen_at").get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(ordered.at("analysis_count"), 1);
  EXPECT_EQ(ordered.at("entity"), (json{{"note_id", " n1 "}, {"title", "Coffee"}}));
  EXPECT_FALSE(stdfs::exists(history_file().string() + ".tmp"));

  // Every later load of the same file shares the instance.
  EXPECT_EQ(XhsHistory::load(), history);
  EXPECT_TRUE(history->has_entity("n1 "));
  EXPECT_FALSE(history->has_entity(" "));
}

TEST_F(XhsHistoryTest, AnEmptyHistoryIsWrittenAsAnEmptyObject) {
  const stdfs::path path = media_.path() / "deep" / "history.json";
  EXPECT_FALSE(save_history_file(path, {}));
  EXPECT_EQ(fs::read_file(path), "{\n  \"notes\": {}\n}");
}

TEST_F(XhsHistoryTest, RecordsMergeReadsAsTheyDeepen) {
  auto history = XhsHistory::load();
  const auto comments = [](int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"id", i}});
    return list;
  };
  history->record({{"note_id", "n1"}, {"title", "Coffee"}, {"top_comments", comments(8)},
                   {"images", json::array({{{"url", "a"}, {"local_path", "/m/a.jpg"}}})},
                   {"video", {{"local_path", "/m/v.mp4"}, {"poster_local_path", "/m/p.jpg"}}},
                   {"comments_count", "1.2万"}},
                  "deep", true);
  history->record({{"note_id", "n1"},
                   {"title", ""},
                   {"top_comments", json::array({{{"id", 1}, {"replies", comments(2)}}})},
                   {"video", {{"transcript", "hello"}, {"transcript_error", "failed"}}}, {"comments_count", "800"}},
                  "lite", false);
  const auto entry = history->get("n1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->level, "deep");
  EXPECT_EQ(entry->title, "Coffee");
  EXPECT_TRUE(entry->include_media);
  EXPECT_EQ(entry->comments_loaded, 8u);  // 8 kept over 1 + 2
  EXPECT_EQ(entry->comments_total, 12000u);
  EXPECT_EQ(entry->analysis_count, 2u);
  EXPECT_TRUE(entry->downloaded);
  EXPECT_TRUE(entry->transcribed);
  const json& entity = *entry->entity;
  EXPECT_EQ(entity.at("top_comments").size(), 8u);
  EXPECT_EQ(entity.at("image_count"), 1);
  EXPECT_EQ(entity.at("video"), (json{{"local_path", "/m/v.mp4"}, {"poster_local_path", "/m/p.jpg"},
                                      {"transcript", "hello"}}));

  struct LevelCase {
    std::string first, then, kept;
  };
  const std::vector<LevelCase> levels = {{"card", "lite", "lite"},
                                         {"deep", "lite", "deep"},
                                         {"lite", " Deep ", " Deep "},
                                         {"lite", "bogus", "lite"}};
  int n = 0;
  for (const LevelCase& c : levels) {
    const std::string id = "level" + std::to_string(n++);
    history->record({{"note_id", id}}, c.first, false);
    history->record({{"note_id", id}}, c.then, false);
    EXPECT_EQ(history->get(id)->level, c.kept) << c.first << " then " << c.then;
  }

  struct CountCase {
    std::string shown;
    std::uint32_t total;
  };
  const std::vector<CountCase> counts = {{"3.5k", 3500}, {"999+", 999}, {"1, 234", 1234}, {"2W", 20000},
                                         {"abc", 0},     {"1.2.3", 0},  {"99999999万", 4294967295u}};
  for (const CountCase& c : counts) {
    const std::string id = "count" + std::to_string(n++);
    history->record({{"note_id", id}, {"comments_count", c.shown}}, "card", false);
    EXPECT_EQ(history->get(id)->comments_total, c.total) << c.shown;
  }

  // A note without a usable id, or an entity that is not an object, changes nothing.
  history->record({{"note_id", "  "}}, "deep", false);
  history->record({{"note_id", 7}}, "deep", false);
  history->record(json::array(), "deep", false);
  EXPECT_EQ(history->entries_snapshot().size(), 1u + levels.size() + counts.size());
}

TEST_F(XhsHistoryTest, LoadingDropsErrorMembersAndRecomputesTheFlags) {
  write_file(R"({"notes": {"n1": {"note_id": "n1", "level": "deep", "downloaded": true, "transcribed": true,
    "analysis_count": 4294967295,
    "entity": {"note_id": "n1", "ocr_error": "x", "video": {"transcript_error": "y"},
               "images": [{"local_path": "", "ocr_text": " seen ", "download_error": "z"}, 3]}}},
    "other": 1})");
  auto history = XhsHistory::load();
  const auto entry = history->get("n1");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->downloaded);
  EXPECT_FALSE(entry->transcribed);
  EXPECT_TRUE(entry->ocr);
  EXPECT_EQ(*entry->entity, (json{{"note_id", "n1"}, {"video", json::object()},
                                  {"images", json::array({{{"local_path", ""}, {"ocr_text", " seen "}}, 3})}}));
  history->record({{"note_id", "n1"}}, "deep", false);
  EXPECT_EQ(history->get("n1")->analysis_count, 4294967295u);
}

TEST_F(XhsHistoryTest, AnUnreadableFileLoadsEmptyAndIsKeptAside) {
  const std::vector<std::string> unreadable = {
      R"({"notes": {"n1": {"title": "no id"}}})",
      R"({"notes": {"n1": {"note_id": "n1", "title": null}}})",
      R"({"notes": {}, "notes": {"n1": {"note_id": "n1"}}})",
      R"({"notes": {"n1": {"note_id": "n1", "analysis_count": -1}}})",
      "not json",
  };
  for (const std::string& text : unreadable) {
    testing::TempHome home;
    const stdfs::path file = home.norva_home() / "xhs" / "history.json";
    stdfs::create_directories(file.parent_path());
    fs::write_file_atomic(file, text);
    auto history = XhsHistory::load();
    EXPECT_TRUE(history->entries_snapshot().empty()) << text;
    EXPECT_EQ(fs::read_file(file), text);
    history->record({{"note_id", "n2"}}, "card", false);
    std::vector<std::string> aside;
    for (const auto& item : stdfs::directory_iterator(file.parent_path())) {
      const std::string name = item.path().filename().string();
      if (name.starts_with("history.json.unreadable-")) aside.push_back(fs::read_file(item.path()));
    }
    EXPECT_EQ(aside, std::vector<std::string>{text});
    EXPECT_EQ(json::parse(fs::read_file(file)).at("notes").size(), 1u);
  }
}

TEST_F(XhsHistoryTest, AnalysedNotesNeedTheirMediaFilesOnDisk) {
  auto history = XhsHistory::load();
  const std::string image = media("run/a.jpg");
  const std::string poster = media("run/p.jpg");
  history->record({{"note_id", "n1"}, {"images", json::array({{{"local_path", image}}})},
                   {"video", {{"poster_local_path", " " + poster + " "}}}, {"top_comments", json::array({1, 2})}},
                  "deep", true);
  EXPECT_TRUE(history->is_analyzed("n1", "lite", true, true, false, false, 2));
  EXPECT_FALSE(history->is_analyzed("n1", "lite", true, true, true, false, 0));  // no OCR
  EXPECT_FALSE(history->is_analyzed("n1", "lite", true, true, false, false, 3));  // too few comments
  EXPECT_FALSE(history->is_analyzed("n2", "card", false, false, false, false, 0));

  fs::write_file_atomic(poster, "");
  EXPECT_FALSE(history->is_analyzed("n1", "lite", true, true, false, false, 0));
  EXPECT_TRUE(history->is_analyzed("n1", "lite", true, false, false, false, 0));
  fs::write_file_atomic(poster, "poster");
  stdfs::remove(image);
  EXPECT_FALSE(history->is_analyzed("n1", "lite", true, true, false, false, 0));
  stdfs::create_symlink(poster, image);
  EXPECT_FALSE(history->is_analyzed("n1", "lite", true, true, false, false, 0));

  // A displayed total that was fully loaded counts as enough comments.
  history->record({{"note_id", "n3"}, {"top_comments", json::array({1})}, {"comments_count", "1"}}, "deep", false);
  EXPECT_TRUE(history->is_analyzed("n3", "deep", false, false, false, false, 5));
}

TEST_F(XhsHistoryTest, ForgettingMediaComparesWholePathComponents) {
  auto history = XhsHistory::load();
  history->record({{"note_id", "n1"},
                   {"images", json::array({{{"local_path", "/runs/a/img.jpg"}}, {{"local_path", "/runs/ab/img.jpg"}}})},
                   {"video", {{"local_path", "/runs/a//v.mp4"}, {"poster_local_path", "/runs/b/p.jpg"}}}},
                  "deep", true);
  history->record({{"note_id", "n2"}, {"video", {{"local_path", "/runs/a/v2.mp4"}}}}, "deep", true);
  history->record({{"note_id", "n3"}, {"video", {{"local_path", "/runs/A/v3.mp4"}}}}, "deep", true);
  EXPECT_EQ(history->forget_media({"/runs/a/"}), 2u);
  const json notes = file_json().at("notes");
  EXPECT_EQ(notes.at("n1").at("entity").at("images"),
            json::array({json::object(), {{"local_path", "/runs/ab/img.jpg"}}}));
  EXPECT_EQ(notes.at("n1").at("entity").at("video"), (json{{"poster_local_path", "/runs/b/p.jpg"}}));
  EXPECT_TRUE(notes.at("n1").at("downloaded"));
  EXPECT_FALSE(notes.at("n2").at("downloaded"));
  EXPECT_TRUE(notes.at("n3").at("downloaded"));

  // Nothing matched: nothing is written.
  stdfs::remove(history_file());
  EXPECT_EQ(history->forget_media({"/runs/a", "/elsewhere"}), 0u);
  EXPECT_FALSE(stdfs::exists(history_file()));
}

// Two tool sets and the artifact clean-up of a deleted task work on one
// history at the same time: the file ends with every record and none of the
// forgotten paths.
TEST_F(XhsHistoryTest, ConcurrentSetsAndACleanUpKeepEveryRecord) {
  const stdfs::path deleted = media_.path() / "deleted";
  const stdfs::path kept = media_.path() / "kept";
  auto seed = XhsHistory::load();
  for (int i = 0; i < 10; ++i) {
    seed->record({{"note_id", "old" + std::to_string(i)},
                   {"video", {{"local_path", (deleted / ("v" + std::to_string(i) + ".mp4")).string()}}}},
                 "deep", true);
  }
  // What the two sets' builds load.
  std::vector<std::shared_ptr<XhsHistory>> histories = {XhsHistory::load(), XhsHistory::load()};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const auto& history = histories[t % 2];
      for (int i = 0; i < 25; ++i) {
        history->record({{"note_id", fmt::format("t{}n{}", t, i)},
                         {"images", json::array({{{"local_path", (kept / fmt::format("{}_{}.jpg", t, i)).string()}}})}},
                        "deep", true);
      }
    });
  }
  std::size_t forgotten = 0;
  std::thread cleanup([&] { forgotten = XhsHistory::load()->forget_media({deleted}); });
  for (auto& thread : threads) thread.join();
  cleanup.join();
  EXPECT_EQ(forgotten, 10u);

  const std::string text = fs::read_file(history_file());
  const json notes = json::parse(text).at("notes");
  EXPECT_EQ(notes.size(), 10u + 8u * 25u);
  EXPECT_EQ(text.find(deleted.string()), std::string::npos);
  EXPECT_NE(text.find((kept / "7_24.jpg").string()), std::string::npos);
}

}  // namespace
}  // namespace norva::sites::xhs

namespace norva::sites::xhs {
namespace {

TEST_F(XhsHistoryTest, CardsOfNotesInTheHistoryAreMarked) {
  const auto history = XhsHistory::load();
  history->record({{"note_id", "abc"}, {"title", "t"}}, "deep", true);
  json cards = json::array({
      {{"note_id", "  abc "}},
      {{"note_id", "abc"}, {"already_analyzed", false}},
      {{"note_id", "other"}, {"already_analyzed", false}},
      {{"note_id", "   "}},
      {{"note_id", 42}},
      "abc",
  });
  history->mark_cards(cards);
  EXPECT_EQ(cards[0], (json{{"note_id", "  abc "}, {"already_analyzed", true}, {"history_level", "deep"},
                            {"history_include_media", true}}));
  EXPECT_EQ(cards[1].at("already_analyzed"), true);
  EXPECT_EQ(cards[2].at("already_analyzed"), false);
  EXPECT_EQ(cards[3], (json{{"note_id", "   "}}));
  EXPECT_EQ(cards[4], (json{{"note_id", 42}}));
  EXPECT_EQ(cards[5], "abc");

  // A copy taken before a read marks what was known then.
  const auto before = history->entries_snapshot();
  history->record({{"note_id", "later"}}, "lite", false);
  json later = json::array({{{"note_id", "later"}}});
  XhsHistory::already_analyzed(before, later);
  EXPECT_FALSE(later[0].contains("already_analyzed"));
  json object = {{"note_id", "abc"}};
  history->mark_cards(object);
  EXPECT_FALSE(object.contains("already_analyzed")) << "not a card list";
}

}  // namespace
}  // namespace norva::sites::xhs
