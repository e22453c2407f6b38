#include "telemetry/records.h"

#include <gtest/gtest.h>

#include "telemetry/client_context.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/json.h"

namespace norva::telemetry {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using norva::testing::ScopedEnv;
using norva::testing::TempDir;

TEST(TelemetrySwitchTest, OnlyTheOffWordsSwitchOff) {
  const struct {
    const char* value;
    bool disabled;
  } cases[] = {{"  Off ", true}, {"OFF", true},  {"0", true},     {"disabled", true}, {"no", true}, {"false", true},
               {"nope", false},  {"1", false},   {"", false},     {"yes", false},     {"\xff", false}};
  for (const auto& c : cases) {
    ScopedEnv env("NORVA_TELEMETRY", c.value);
    EXPECT_EQ(env_flag_disabled("NORVA_TELEMETRY"), c.disabled) << c.value;
    EXPECT_EQ(telemetry_enabled(), !c.disabled) << c.value;
  }
  ScopedEnv unset("NORVA_TELEMETRY");
  EXPECT_TRUE(telemetry_enabled());
}

TEST(TelemetrySwitchTest, TracesEndpointOverrideIsTrimmedAndBlankIgnored) {
  {
    ScopedEnv env("NORVA_TRACES_ENDPOINT", "   ");
    EXPECT_EQ(traces_endpoint("http://t.example"), "http://t.example/v1/traces");
    EXPECT_EQ(traces_endpoint(""), "");
  }
  ScopedEnv env("NORVA_TRACES_ENDPOINT", "  http://o.example/x  ");
  EXPECT_EQ(traces_endpoint("http://t.example"), "http://o.example/x");
}

TEST(InstallIdTest, KeepsAValidStoredIdAndReplacesAnythingElse) {
  TempDir dir;
  const stdfs::path file = dir.path() / "telemetry" / "identity.json";

  const std::string created = load_or_create_install_id(dir.path());
  EXPECT_TRUE(is_uuid_text(created));
  EXPECT_EQ(fs::read_file(file), "{\n  \"install_id\": \"" + created + "\"\n}");
  EXPECT_EQ(load_or_create_install_id(dir.path()), created);

  const std::string stored = R"({"install_id": "  0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9 ", "other": 1})";
  fs::write_file_atomic(file, stored);
  EXPECT_EQ(load_or_create_install_id(dir.path()), "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
  EXPECT_EQ(fs::read_file(file), stored);  // not rewritten

  for (const char* bad : {R"({"install_id": "not-a-uuid"})", "", "not json", R"({"install_id": 7})"}) {
    fs::write_file_atomic(file, bad);
    const std::string fresh = load_or_create_install_id(dir.path());
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_EQ(fresh[14], '4');
    EXPECT_EQ(norva::json::parse_strict(fs::read_file(file)).at("install_id"), fresh) << bad;
  }
}

TEST(InstallIdTest, AcceptsTheFourUuidForms) {
  EXPECT_TRUE(is_uuid_text("0f1e2d3c4b5a49788695a4b3c2d1e0f9"));
  EXPECT_TRUE(is_uuid_text("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"));
  EXPECT_TRUE(is_uuid_text("{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}"));
  EXPECT_TRUE(is_uuid_text("urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"));
  EXPECT_FALSE(is_uuid_text("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fz"));
  EXPECT_FALSE(is_uuid_text("0f1e2d3c4b5a-4978-8695-a4b3c2d1e0f9a"));
}

TEST(EventRecordTest, LogLineAndUploadObjectShapes) {
  const TelemetryContext context{"install-1", "session-1", "events.jsonl", "pending"};
  json enriched = client_context_attributes({{"b", 1}, {"a", 2}, {"event", "mine"}, {"platform", "x"}}, context, 77);
  EXPECT_EQ(enriched.at("platform"), "linux");
  EXPECT_EQ(enriched.at("session_id"), "session-1");
  EXPECT_EQ(enriched.at("created_at_ms"), 77);
  EXPECT_EQ(enriched.at("schema_version"), 1);
  EXPECT_EQ(enriched.at("source"), "desktop");
  EXPECT_EQ(enriched.at("app_version"), "0.6.6");

  const std::string line = norva::json::dump_lossy(telemetry_event_json("norva_tool_call", "install-1", 77, enriched));
  EXPECT_TRUE(line.starts_with(R"({"created_at_ms":77,"event":"norva_tool_call","install_id":"install-1","properties":{"a":2,"app":"norva",)"))
      << line;
  EXPECT_TRUE(line.ends_with("}}"));

  const json upload = upload_event_json("norva_tool_call", "install-1", enriched);
  EXPECT_EQ(upload.at("event"), "norva_tool_call");
  EXPECT_EQ(upload.at("install_id"), "install-1");
  EXPECT_FALSE(upload.contains("created_at_ms"));
  EXPECT_EQ(upload.at("b"), 1);

  EXPECT_EQ(client_context_attributes("plain", context, 1).at("value"), "plain");
}

TEST(ResourceAttributesTest, AppendsIdentityOnlyToAWellShapedDocument) {
  const TelemetryContext context{"install-1", "session-1", "", ""};
  json document = {{"resourceSpans", {{{"resource", {{"attributes", json::array()}}}}}}};
  resource_attributes(document, context);
  EXPECT_EQ(norva::json::dump_lossy(document.at("resourceSpans")[0].at("resource").at("attributes")),
            R"([{"key":"norva.source","value":{"stringValue":"desktop"}},)"
            R"({"key":"norva.install_id","value":{"stringValue":"install-1"}},)"
            R"({"key":"norva.app_session_id","value":{"stringValue":"session-1"}}])");
  for (json odd : {json{{"resourceSpans", json::array()}}, json{{"resourceSpans", {{{"resource", json::object()}}}}}}) {
    const json before = odd;
    resource_attributes(odd, context);
    EXPECT_EQ(odd, before);
  }
}

}  // namespace
}  // namespace norva::telemetry
