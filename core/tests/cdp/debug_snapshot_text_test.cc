#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "cdp/accessibility_tree.h"
#include "cdp/debug_snapshot.h"
#include "cdp/debug_snapshot_files.h"
#include "cdp/dom_clean.h"
#include "testing/test_env.h"

namespace norva::cdp {
namespace {

using nlohmann::json;

TEST(CleanDomHtmlTest, ShortensByPlainTextPasses) {
  const std::string kEllipsis = "\xE2\x80\xA6";
  const struct {
    const char* name;
    std::string html;
    std::string expected;
  } kCases[] = {
      {"empty", "", ""},
      {"nothing to clean", "<p>hi</p>", "<p>hi</p>"},
      {"head with title and script", "<html><head><title>t</title><script>x()</script></head><body>b</body></html>",
       "<html><head/><body>b</body></html>"},
      {"script between words", "<p>one <script src=\"a.js\"></script>two</p>", "<p>one two</p>"},
      {"noscript and style", "a<noscript>n</noscript>b<style>s{}</style>c", "abc"},
      {"unclosed script keeps the rest", "<script>1</script>a<script>b", "a<script>b"},
      {"capital tags untouched", "<SCRIPT>x</SCRIPT>", "<SCRIPT>x</SCRIPT>"},
      {"svg keeps its opening tag", "<svg width=\"2\"><path d=\"M\"/></svg>", "<svg width=\"2\">" + kEllipsis + "</svg>"},
      {"nested svg", "<svg a><svg b><g/></svg></svg>", "<svg a>" + kEllipsis + "</svg></svg>"},
      {"empty svg grows", "<svg></svg>", "<svg>" + kEllipsis + "</svg>"},
      {"> inside an svg attribute", "<svg t=\"a>b\"><g/></svg>", "<svg t=\"a>" + kEllipsis + "</svg>"},
      {"header after the head", "<head></head><header>h</header>", "<head/><header>h</header>"},
      {"header without head", "<body><header>h</header></body>", "<body><header>h</header></body>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_dom_html(c.html), c.expected);
  }
}

TEST(CompactAxTreeTest, DropsIgnoredAndInlineTextBoxesAndKeepsWhatSaysSomething) {
  const json reply = json::parse(R"({"nodes": [
    {"nodeId": "1", "ignored": true, "role": {"value": "generic"}},
    {"nodeId": "2", "ignored": "true", "role": {"value": "generic"}, "name": {"value": null}},
    {"nodeId": "6", "role": {"value": "InlineTextBox"}},
    {"nodeId": "3", "role": {"value": "inlinetextbox"}, "name": {"value": ""}, "value": {"value": 5},
     "properties": [{"name": "focusable", "value": {"value": true}},
                    {"name": "hidden", "value": {"value": false}},
                    {"name": "label", "value": {"value": ""}},
                    {"name": "level", "value": {"value": 0}},
                    {"name": "level", "value": {"value": 2}},
                    {"name": 7, "value": {"value": true}}],
     "childIds": ["1", "9"], "parentId": "0", "backendDOMNodeId": 4},
    {"nodeId": "4", "role": {"value": ""}, "childIds": [], "properties": [{"name": "x", "value": {"value": false}}]},
    5
  ]})");
  // Members come out in byte order of their keys; ids of dropped nodes stay in "children".
  EXPECT_EQ(compact_ax_tree(reply).dump(),
            R"({"nodes":[{"id":"2","name":null,"role":"generic"},)"
            R"({"children":["1","9"],"id":"3","role":"inlinetextbox","states":{"focusable":true,"level":2},"value":5},)"
            R"({"id":"4","role":""},{}]})");

  EXPECT_EQ(compact_ax_tree(json::object()), json::parse(R"({"nodes": []})"));
  EXPECT_EQ(compact_ax_tree(json::parse(R"({"nodes": {}})")), json::parse(R"({"nodes": []})"));
}

TEST(StableHashTest, IsSipHash13WithTheZeroKey) {
  // Reference values from an independent SipHash-1-3 (zero key) implementation.
  EXPECT_EQ(stable_hash("a"), 4644417185603328019ULL);
  EXPECT_EQ(stable_hash("hello world"), 12804282289674824842ULL);
  EXPECT_EQ(stable_hash("0123456789abcdef!"), 10692498308448420554ULL);
  EXPECT_NE(stable_hash(""), stable_hash(std::string(1, '\0')));
}

TEST(SnapshotFilesTest, DirectoryNameAndIndexLine) {
  testing::ScopedEnv tz("TZ", "UTC");
  tzset();
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours(15) +
                  std::chrono::minutes(30) + std::chrono::seconds(12) + std::chrono::microseconds(123900);
  EXPECT_EQ(snapshot_dir_name(7, at), "00007_153012_123");
  EXPECT_EQ(snapshot_dir_name(123456, at).substr(0, 7), "123456_");

  SnapshotIndexEntry entry;
  entry.seq = 1;
  entry.dir = "00001_153012_123";
  entry.ts = "2026-03-14T15:30:12+00:00";
  entry.url = "https://example.com/\xE4\xB8\xAD\"";
  entry.dom_bytes = 10;
  entry.dom_raw_bytes = 20;
  entry.has_screenshot = true;
  EXPECT_EQ(snapshot_index_line(entry),
            "{\"a11y_nodes\":0,\"dir\":\"00001_153012_123\",\"dom_bytes\":10,\"dom_raw_bytes\":20,\"has_a11y\":false,"
            "\"has_full_screenshot\":false,\"has_screenshot\":true,\"seq\":1,\"ts\":\"2026-03-14T15:30:12+00:00\","
            "\"url\":\"https://example.com/\xE4\xB8\xAD\\\"\"}\n");
}

}  // namespace
}  // namespace norva::cdp
