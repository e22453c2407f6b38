#include "sites/browser_script/override_store.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/json.h"

namespace norva::sites::browser_script {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

class OverrideStoreTest : public ::testing::Test {
 protected:
  stdfs::path tool_dir() const { return dir_.path() / "xhs" / "search"; }

  void put(const std::string& name, const std::string& text) {
    stdfs::create_directories(tool_dir() / stdfs::path(name).parent_path());
    std::ofstream(tool_dir() / name, std::ios::binary) << text;
  }

  // A valid activation record for versions/search.js holding `script`.
  json record(const std::string& script = "return {ok: true};") const {
    return {{"version", 2},
            {"site", "xhs"},
            {"tool", "search"},
            {"script", "versions/search.js"},
            {"sha256", crypto::sha256_hex(script)},
            {"source_version", "0.5.0"},
            {"created_at", "2026-01-01T00:00:00+00:00"},
            {"source_url", "https://www.xiaohongshu.com/"},
            {"timeout_ms", 15000}};
  }

  // A candidate script in versions/ and its activation.
  std::pair<ActiveOverride, stdfs::path> activated(const std::string& script = "return {ok: true};") {
    put("versions/cand.js", script);
    return store_.activate("xhs", "search", tool_dir() / "versions" / "cand.js",
                           "https://u:p@www.xiaohongshu.com/search?q=1#top", 20000);
  }

  testing::TempDir dir_;
  OverrideStore store_{dir_.path()};
};

TEST_F(OverrideStoreTest, NewestMetadataFileWinsWhateverItsPrefix) {
  EXPECT_EQ(OverrideStore::latest_metadata_path(tool_dir()), std::nullopt);
  EXPECT_FALSE(store_.load("xhs", "search").has_value());
  EXPECT_FALSE(stdfs::exists(tool_dir()));
  put("active-20260101-000000.000000001-aaaaaaaa.json", "{}");
  put("state-20260101-000000.000000002-bbbbbbbb.json", "{}");
  put("active.json", "{}");
  put("state-x.txt", "{}");
  stdfs::create_directories(tool_dir() / "active-zzzzzzzz.json");
  EXPECT_EQ(OverrideStore::latest_metadata_path(tool_dir())->filename(),
            "state-20260101-000000.000000002-bbbbbbbb.json");
  put("active-.json", "{}");  // rest ".json" has five characters: accepted, sorts first
  put("state-x.json", "{}");  // "x.json" sorts after digits
  EXPECT_EQ(OverrideStore::latest_metadata_path(tool_dir())->filename(), "state-x.json");
}

TEST_F(OverrideStoreTest, LoadChecksTheRecordAndItsScript) {
  const std::string script = "return {ok: true};";
  put("versions/search.js", script);
  const auto write_newest = [&](const std::string& text) {
    static int n = 0;
    put(fmt::format("active-20260101-000000.{:09}-aaaaaaaa.json", ++n), text);
  };
  // Defaults of the optional fields, filled at load.
  write_newest(record().dump());
  const auto loaded = store_.load("xhs", "search");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->record.validated_with_version, "0.5.0");
  EXPECT_EQ(loaded->record.last_validated_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(loaded->record.status_changed_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(loaded->record.tool_contract_version, 1u);
  EXPECT_EQ(loaded->record.tool_impl_revision, 0u);
  EXPECT_EQ(loaded->record.status, OverrideStatus::Active);
  EXPECT_EQ(loaded->script, script);
  // The array form (fields in order) reads the same.
  const json fields = record();
  json as_array = json::array();
  for (const char* key : {"version", "site", "tool", "script", "sha256", "source_version", "created_at",
                          "source_url", "timeout_ms"}) {
    as_array.push_back(fields.at(key));
  }
  write_newest(as_array.dump());
  ASSERT_TRUE(store_.load("xhs", "search").has_value());
  EXPECT_EQ(store_.load("xhs", "search")->record, loaded->record);

  std::string upper_hash = crypto::sha256_hex(script);
  for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string metadata_error = "local override metadata does not match xhs.search: ";
  const struct {
    const char* name;
    json patch;
    std::string error_start;
  } kCases[] = {
      {"version 1", {{"version", 1}}, metadata_error},
      {"version 4", {{"version", 4}}, metadata_error},
      {"site in other case", {{"site", "XHS"}}, metadata_error},
      {"status word", {{"status", "Active"}}, "invalid local override "},
      {"negative contract", {{"tool_contract_version", -1}}, "invalid local override "},
      {"wide contract", {{"tool_contract_version", 4294967296LL}}, "invalid local override "},
      {"climbing script", {{"script", "versions/../x.js"}}, "invalid local override script path: "},
      {"three parts", {{"script", "versions/a/b.js"}}, "invalid local override script path: "},
      {"not js", {{"script", "versions/search.txt"}}, "invalid local override script path: "},
      {"upper-case hash", {{"sha256", upper_hash}}, "local override script hash mismatch: "},
      {"missing script", {{"script", "versions/none.js"}}, "local override script is missing: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    json text = record();
    text.update(c.patch);
    write_newest(text.dump());
    EXPECT_TRUE(testing::error_of([&] { store_.load("xhs", "search"); }).starts_with(c.error_start))
        << testing::error_of([&] { store_.load("xhs", "search"); });
  }
  json no_timeout = record();
  no_timeout.erase("timeout_ms");
  write_newest(no_timeout.dump());
  EXPECT_NE(testing::error_of([&] { store_.load("xhs", "search"); }).find("missing field `timeout_ms`"),
            std::string::npos);
  // An invalid newest file is an error, not a fall-back to an older one.
  write_newest("{not json");
  EXPECT_TRUE(testing::error_of([&] { store_.load("xhs", "search"); }).starts_with("invalid local override "));
  // A one-byte edit of the script breaks its hash; a retired newest file hides the override.
  write_newest(record().dump());
  put("versions/search.js", script + "\n");
  EXPECT_TRUE(testing::error_of([&] { store_.load("xhs", "search"); })
                  .starts_with("local override script hash mismatch: "));
  json stale = record();
  stale["status"] = "stale";
  write_newest(stale.dump());
  EXPECT_FALSE(store_.load("xhs", "search").has_value());
}

TEST_F(OverrideStoreTest, ActivationAndTransitions) {
  EXPECT_EQ(testing::error_of([&] { store_.path_for("xhs", "se.arch"); }), "invalid tool: se.arch");
  EXPECT_EQ(testing::error_of([&] { store_.path_for("xhs", ""); }), "invalid tool: ");
  EXPECT_EQ(testing::error_of([&] { store_.path_for("xhs", "搜索"); }), "invalid tool: 搜索");

  const auto [record, path] = activated();
  EXPECT_EQ(record.version, 2u);
  EXPECT_EQ(record.script, "versions/cand.js");
  EXPECT_EQ(record.source_url, "https://www.xiaohongshu.com/search");
  EXPECT_EQ(record.source_version, app_version());
  EXPECT_EQ(record.tool_impl_revision, 2u);
  EXPECT_EQ(record.status_reason, "newly_activated");
  const auto loaded = store_.load("xhs", "search");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->record, record);
  const std::string text = fs::read_file(loaded->metadata_path);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(nlohmann::ordered_json::parse(text).begin().key(), "version");

  EXPECT_TRUE(testing::error_of([&] {
                store_.activate("xhs", "search", dir_.path() / "elsewhere.js", "", 1);
              }).starts_with("override candidate "));

  // Two transitions from the same load: the second finds a newer file.
  const ActiveOverride stale = store_.transition(loaded->record, loaded->metadata_path, OverrideStatus::Stale,
                                                 "builtin_succeeded_after_version_change", false);
  EXPECT_EQ(stale.version, 3u);
  EXPECT_EQ(stale.validated_with_version, record.validated_with_version);
  EXPECT_FALSE(store_.load("xhs", "search").has_value());
  EXPECT_TRUE(testing::error_of([&] {
                store_.transition(loaded->record, loaded->metadata_path, OverrideStatus::Quarantined, "x", false);
              }).starts_with("local override changed before state transition: expected "));
  EXPECT_EQ(store_.transition_or_keep(loaded->record, loaded->metadata_path, OverrideStatus::Quarantined, "x", false),
            loaded->record);
}

TEST_F(OverrideStoreTest, StampsKeepIncreasingAfterTheClockStepsBack) {
  const auto [record, path] = activated();
  // A metadata file stamped far in the future stands for a clock that has
  // since stepped back; the next write must still sort after it.
  const std::string future = "active-22000101-000000.000000000-ffffffff.json";
  put(future, override_to_json(record).dump(2));
  const auto loaded = store_.load("xhs", "search");
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->metadata_path.filename(), future);
  const ActiveOverride quarantined = store_.transition(loaded->record, loaded->metadata_path,
                                                       OverrideStatus::Quarantined, "tool_contract_changed_from_1_to_0",
                                                       false);
  EXPECT_EQ(quarantined.status, OverrideStatus::Quarantined);
  const auto newest = OverrideStore::latest_metadata_path(tool_dir());
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->filename().string().substr(0, 32), "state-22000101-000000.000000001-");
  EXPECT_FALSE(store_.load("xhs", "search").has_value());
}

TEST(OverrideFormatsTest, StampsTimesAndAddresses) {
  using namespace std::chrono;
  const auto base = sys_days(year(2026) / 3 / 4) + hours(5) + minutes(6) + seconds(7);
  EXPECT_EQ(file_stamp(base + nanoseconds(42)), "20260304-050607.000000042");
  EXPECT_EQ(rfc3339_utc(base), "2026-03-04T05:06:07+00:00");
  EXPECT_EQ(rfc3339_utc(base + milliseconds(120)), "2026-03-04T05:06:07.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(5)), "2026-03-04T05:06:07.000005+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(7)), "2026-03-04T05:06:07.000000007+00:00");
  EXPECT_EQ(sanitize_source_url("no url at all"), "");
  EXPECT_EQ(sanitize_source_url("https://a:b@x.test:8443/p/q?x=1#f"), "https://x.test:8443/p/q");
  const std::string name = candidate_file_name("search");
  EXPECT_TRUE(name.starts_with("search.")) << name;
  EXPECT_EQ(name.size(), std::string("search.20260304-050607.000000042.abcdef12.js").size()) << name;
}

}  // namespace
}  // namespace norva::sites::browser_script
