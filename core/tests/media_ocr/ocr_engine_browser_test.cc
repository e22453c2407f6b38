#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/ocr/ocr_engine.h"
#include "testing/chromium.h"
#include "testing/fixture_server.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/unicode.h"

// ONNX Runtime keeps two small processor-description blocks for the life of
// the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace norva::runtime {
namespace {

// The fixture page's lines, top to bottom.
const std::vector<std::string> kOcrFixtureLines = {
    "The quick brown fox jumps over the lazy dog", "今天天气很好我们去公园散步",
    "Research notes for the spring launch 2026",   "小红书笔记的图片文字识别",
    "Open the settings page and save changes",     "北京上海广州深圳的咖啡店",
};

// A 1280 x 800 screenshot of a page served on loopback, taken by headless
// Chromium.
std::string ocr_screenshot(const std::string& url, const std::filesystem::path& dir) {
  auto chromium = testing::chromium_binary();
  if (!chromium) throw std::runtime_error("no chromium");
  std::filesystem::path png = dir / "shot.png";
  std::string command = fmt::format(
      "'{}' --headless --no-sandbox --disable-gpu --hide-scrollbars {} --user-data-dir='{}' "
      "--window-size=1280,800 --screenshot='{}' '{}' >/dev/null 2>&1",
      chromium->string(), testing::kNoBrowserUiPagesArg, (dir / "profile").string(), png.string(), url);
  if (std::system(command.c_str()) != 0 || !std::filesystem::exists(png)) {
    throw std::runtime_error("chromium screenshot failed");
  }
  return fs::read_file(png);
}

// Characters of `expected` found at the same place of the best alignment
// (edit distance), counted over the expected text.
std::size_t ocr_matching_chars(const std::u32string& expected, const std::u32string& actual) {
  std::vector<std::vector<std::size_t>> d(expected.size() + 1, std::vector<std::size_t>(actual.size() + 1));
  for (std::size_t i = 0; i <= expected.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= actual.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= expected.size(); ++i) {
    for (std::size_t j = 1; j <= actual.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (expected[i - 1] == actual[j - 1] ? 0 : 1)});
    }
  }
  std::size_t errors = d[expected.size()][actual.size()];
  return errors >= expected.size() ? 0 : expected.size() - errors;
}

class OcrEngineBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    // The process-wide engine writes its models under the cache folder: a
    // folder of this test program's own, the same for every test.
    static testing::TempDir* cache = new testing::TempDir();
    setenv("XDG_CACHE_HOME", cache->path().c_str(), 1);
    server_.mount("/");
  }
  testing::FixtureServer server_;
  testing::TempDir dir_;
};

TEST_F(OcrEngineBrowserTest, ReadsEnglishAndChineseLinesOfAScreenshotInReadingOrder) {
  std::string png = ocr_screenshot(server_.url("/pages/ocr/six_lines.html"), dir_.path());
  std::string text = ocr_png_center(png, 100);

  std::string expected;
  for (const auto& line : kOcrFixtureLines) expected += (expected.empty() ? "" : "\n") + line;
  std::u32string want = unicode::decode_utf8(expected), got = unicode::decode_utf8(text);
  std::size_t right = ocr_matching_chars(want, got);
  EXPECT_GE(right * 100, want.size() * 95) << right << "/" << want.size() << " right; read:\n" << text;
  // One line per fixture line: reading order is part of the alignment above.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
}

TEST_F(OcrEngineBrowserTest, CentreCropReadsOnlyTheMiddleLines) {
  std::string png = ocr_screenshot(server_.url("/pages/ocr/six_lines.html"), dir_.path());
  std::string text = ocr_png_center(png, 70);
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("quick")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("咖啡")));
  EXPECT_THAT(text, ::testing::HasSubstr("小红书"));
}

}  // namespace
}  // namespace norva::runtime
