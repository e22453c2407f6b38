#include "agent/runs/notes.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::agent {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

TEST(NotesJsonTest, LoadsArraysAndObjectMapsAndIgnoresEverythingElse) {
  norva::testing::TempDir dir;
  const struct {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    json expected;
  } kCases[] = {
      {"missing", std::nullopt, json::array()},
      {"empty array", "[]", json::array()},
      {"array in order", R"([{"note_id":"b"},{"note_id":"a"},3])", json::parse(R"([{"note_id":"b"},{"note_id":"a"},3])")},
      {"object sorted by key", R"({"b":{"t":"B"},"a":{"t":"A"}})", json::parse(R"([{"t":"A"},{"t":"B"}])")},
      {"number", "42", json::array()},
      {"text", R"("notes")", json::array()},
      {"null", "null", json::array()},
      {"not JSON", "[{", json::array()},
      {"not UTF-8", "[\"\xff\"]", json::array()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto run = dir.path() / c.name;
    stdfs::create_directories(run);
    if (c.file) std::ofstream(run / "notes.json") << *c.file;
    EXPECT_EQ(json(load_notes_json(run)), c.expected);
  }
}

TEST(NotesJsonTest, SaveAddsMissingNoteIdsInRecordForm) {
  norva::testing::TempDir dir;
  const auto run = dir.path() / "new" / "run";
  save_notes_json(run, {});
  EXPECT_EQ(fs::read_file(run / "notes.json"), "[]");
  save_notes_json(run, {{"n1", {{"title", "T"}}}, {"n2", {{"note_id", "kept"}}}, {"n3", "bare"}});
  EXPECT_EQ(fs::read_file(run / "notes.json"),
            "[\n  {\n    \"note_id\": \"n1\",\n    \"title\": \"T\"\n  },\n"
            "  {\n    \"note_id\": \"kept\"\n  },\n  \"bare\"\n]");
  EXPECT_EQ(load_notes_json(run).size(), 3u);
}

TEST(NotesJsonTest, NoteKeyTakesTheFirstPresentMember) {
  const struct {
    const char* name;
    json note;
    std::optional<std::string> key;
  } kCases[] = {
      {"trimmed note_id", {{"note_id", "  n1 "}, {"id", "x"}}, "n1"},
      {"null note_id decides", {{"note_id", nullptr}, {"id", "x"}}, std::nullopt},
      {"numeric note_id decides", {{"note_id", 7}, {"id", "x"}}, std::nullopt},
      {"numeric id", {{"id", 7}}, std::nullopt},
      {"url", {{"url", "https://e.test"}}, "https://e.test"},
      {"blank", {{"id", "  "}}, std::nullopt},
      {"not an object", "n1", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(note_key(c.note), c.key);
  }
}

}  // namespace
}  // namespace norva::agent
