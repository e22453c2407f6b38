#include "sites/kit/record_codec.h"

#include <functional>

#include <gtest/gtest.h>

#include "sites/kit/video_records.h"
#include "testing/error_text.h"

namespace norva::sites::kit {
namespace {

using nlohmann::json;
using testing::error_of;

// A record whose table order is not its keys' byte order, with a list of its
// own kind and a text written only when set.
struct Sample {
  std::string zeta;
  std::int64_t alpha = 0;
  std::vector<Sample> children;
  std::string note;
  bool operator==(const Sample&) const = default;
};

FieldTable<Sample> sample_fields();
constexpr Field<Sample> kSampleFields[] = {
    {"zeta", &Sample::zeta},
    {"alpha", &Sample::alpha},
    {"children", records<&Sample::children, sample_fields>()},
    {"note", &Sample::note, Written::kUnlessEmpty},
};
FieldTable<Sample> sample_fields() { return kSampleFields; }

Sample read_sample(const json& value) { return read_record<Sample>(value, "Sample", kSampleFields); }

TEST(RecordCodecTest, TheFirstFailingFieldInKeyOrderDecidesTheError) {
  const struct {
    const char* name;
    json value;
    std::string error;
  } cases[] = {
      // "alpha" comes before "zeta" in the object, whatever the table says.
      {"two bad fields", json{{"zeta", 1}, {"alpha", "x"}}, "invalid type: string \"x\", expected i64"},
      {"an item of the list", json{{"children", {json{{"zeta", false}}}}}, "invalid type: boolean `false`, expected a string"},
      {"an item of the wrong kind", json{{"children", {7}}}, "invalid type: integer `7`, expected struct Sample"},
      {"a list that is not one", json{{"children", "x"}}, "invalid type: string \"x\", expected a sequence"},
      {"by position", json::array({"z", "5"}), "invalid type: string \"5\", expected i64"},
      {"too many positions", json::array({"z", 5, json::array(), "n", "extra"}),
       "invalid length 5, expected fewer elements in array"},
      {"not a record", json(2.5), "invalid type: floating point `2.5`, expected struct Sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { read_sample(c.value); }), c.error);
  }
}

TEST(RecordCodecTest, UnknownKeysAreSkippedAndAbsentOnesKeepTheirDefault) {
  EXPECT_EQ(read_sample(json{{"unknown", {1, 2}}, {"alpha", 3}}), (Sample{.alpha = 3}));
  EXPECT_EQ(read_sample(json::object()), Sample{});
  EXPECT_EQ(read_sample(json::array({"z", 5})), (Sample{.zeta = "z", .alpha = 5}));

  const Sample nested{.zeta = "a", .children = {Sample{.zeta = "b", .children = {Sample{.note = "deep"}}}}};
  const json written = write_record(nested, sample_fields());
  EXPECT_FALSE(written.contains("note"));
  EXPECT_EQ(written.at("children")[0].at("children")[0].at("note"), "deep");
  EXPECT_EQ(written.at("children")[0].at("alpha"), 0);
  EXPECT_EQ(read_sample(written), nested);
}

TEST(RecordCodecTest, SharedVideoRecordsNameTheRecordTheyAreGiven) {
  EXPECT_EQ(error_of([] { read_video_card(json(true), "DouyinVideoCard"); }),
            "invalid type: boolean `true`, expected struct DouyinVideoCard");
  EXPECT_EQ(error_of([] { read_video_comment(json{{"replies", {1}}}, "DouyinComment"); }),
            "invalid type: integer `1`, expected struct DouyinComment");
}

}  // namespace
}  // namespace norva::sites::kit
