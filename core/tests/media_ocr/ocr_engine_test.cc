#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <webp/encode.h>
#include <zlib.h>

#include "media/ocr/ocr_engine.h"
#include "media/ocr/ocr_onnx.h"
#include "platform/process.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

// ONNX Runtime keeps two small processor-description blocks for the life of
// the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace norva::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void ocr_put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void ocr_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  ocr_put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  ocr_put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                     static_cast<uInt>(body.size()))));
}

// A PNG with the given header and `idat` as its (compressed) pixel data.
std::string ocr_png(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type, std::string idat) {
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string ihdr;
  ocr_put_be32(ihdr, width);
  ocr_put_be32(ihdr, height);
  ihdr += static_cast<char>(bit_depth);
  ihdr += static_cast<char>(color_type);
  ihdr += std::string(3, '\0');
  ocr_png_chunk(png, "IHDR", ihdr);
  ocr_png_chunk(png, "IDAT", idat);
  ocr_png_chunk(png, "IEND", "");
  return png;
}

// A white 8-bit RGB PNG of any size, compressed row by row.
std::string ocr_white_png(std::uint32_t width, std::uint32_t height) {
  std::string row(1 + std::size_t{width} * 3, '\xFF');
  row[0] = '\0';  // filter: none
  z_stream z{};
  deflateInit(&z, 1);
  std::string compressed;
  std::vector<unsigned char> buffer(1 << 16);
  for (std::uint32_t y = 0; y <= height; ++y) {
    bool last = y == height;
    z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return ocr_png(width, height, 8, 2, compressed);
}

RgbImage ocr_solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage image{width, height, {}};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

std::string ocr_jpeg(const RgbImage& image) {
  std::string out;
  stbi_write_jpg_to_func(
      [](void* context, void* data, int size) { static_cast<std::string*>(context)->append(static_cast<char*>(data), size); },
      &out, static_cast<int>(image.width), static_cast<int>(image.height), 3, image.pixels.data(), 90);
  return out;
}

std::string ocr_webp(const RgbImage& image) {
  std::uint8_t* data = nullptr;
  std::size_t size = WebPEncodeLosslessRGB(image.pixels.data(), static_cast<int>(image.width),
                                           static_cast<int>(image.height), static_cast<int>(image.width * 3), &data);
  std::string out(reinterpret_cast<char*>(data), size);
  WebPFree(data);
  return out;
}

// A 2 x 1 GIF: a red and a blue pixel.
std::string ocr_gif() {
  return std::string(
      "GIF89a\x02\x00\x01\x00\x80\x00\x00"  // screen 2 x 1, global table of 2 colours
      "\xFF\x00\x00\x00\x00\xFF"            // red, blue
      "\x2C\x00\x00\x00\x00\x02\x00\x01\x00\x00"  // image 2 x 1 at 0,0
      "\x02\x02\x44\x0A\x00\x3B",                 // LZW min code 2: indices 0, 1
      35);
}

OcrItemResult ocr_decode_only(std::string bytes, RgbImage* seen = nullptr) {
  OcrEngine engine([seen](const RgbImage& image) {
    if (seen != nullptr) *seen = image;
    return std::vector<OcrRegion>{};
  });
  std::chrono::nanoseconds elapsed{0};
  return engine.recognize_item({7, std::move(bytes)}, elapsed);
}

TEST(OcrDecodeTest, DecodesEachFormatToRgb) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t width, height;
    std::array<int, 3> first_pixel;
  };
  RgbImage teal = ocr_solid(8, 4, 0, 128, 128);
  std::vector<Case> cases = {
      {"png", encode_png(teal), 8, 4, {0, 128, 128}},
      {"jpeg", ocr_jpeg(teal), 8, 4, {0, 128, 128}},
      {"webp", ocr_webp(teal), 8, 4, {0, 128, 128}},
      {"gif", ocr_gif(), 2, 1, {255, 0, 0}},
  };
  for (const Case& c : cases) {
    RgbImage seen;
    OcrItemResult result = ocr_decode_only(c.bytes, &seen);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error;
    EXPECT_EQ(result.key, 7u);
    EXPECT_EQ(*result.text, "");
    EXPECT_EQ(seen.width, c.width) << c.name;
    EXPECT_EQ(seen.height, c.height) << c.name;
    ASSERT_EQ(seen.pixels.size(), std::size_t{c.width} * c.height * 3) << c.name;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(seen.pixels[static_cast<std::size_t>(i)], c.first_pixel[static_cast<std::size_t>(i)], 3) << c.name;
  }
  RgbImage gif;
  ocr_decode_only(ocr_gif(), &gif);
  EXPECT_THAT(std::vector<int>(gif.pixels.begin() + 3, gif.pixels.end()), ElementsAre(0, 0, 255));
}

TEST(OcrDecodeTest, RefusesWhatItCannotReadOrWouldNotFitBeforeDecoding) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {"text", "just some text", "image decode failed: guess image format"},
      {"png signature only", std::string("\x89PNG\r\n\x1A\n", 8), "image decode failed: read image dimensions"},
      {"jpeg marker only", "\xFF\xD8\xFF", "image decode failed: read image dimensions"},
      {"wide", ocr_png(16385, 1, 8, 2, "x"),
       "image decode failed: image dimensions exceed OCR safety limit: 16385x1 (16385 pixels)"},
      {"many pixels", ocr_png(4097, 4096, 8, 2, "x"),
       "image decode failed: image dimensions exceed OCR safety limit: 4097x4096 (16781312 pixels)"},
      // 4000 x 4000 x 4 channels x 2 bytes is 128,000,000 bytes: over 96 MiB.
      {"16-bit rgba", ocr_png(4000, 4000, 16, 6, "x"), "image decode failed: decode bounded image"},
      {"damaged pixels", ocr_png(4, 4, 8, 2, "not deflate"), "image decode failed: decode bounded image"},
  };
  for (const Case& c : cases) {
    OcrItemResult result = ocr_decode_only(c.bytes);
    EXPECT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
  }
  EXPECT_STREQ(ocr_image_too_large(16385, 1, 16385).what(),
               "image dimensions exceed OCR safety limit: 16385x1 (16385 pixels)");
}

TEST(OcrDecodeTest, LargestAllowedImageIsDecoded) {
  RgbImage seen;
  OcrItemResult result = ocr_decode_only(ocr_white_png(16384, 1024), &seen);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(seen.width, 16384u);
  EXPECT_EQ(seen.height, 1024u);
}

OcrRegion ocr_region(std::optional<std::string> text) {
  OcrRegion region;
  region.text = std::move(text);
  return region;
}

TEST(OcrEngineCellTest, RecognisesEachItemInOrderAndJoinsTrimmedRegionTexts) {
  int builds = 0;
  OcrEngineCell cell([&] {
    ++builds;
    return std::make_unique<OcrEngine>([](const RgbImage&) {
      return std::vector<OcrRegion>{ocr_region(" Hello\u3000"), ocr_region(std::nullopt), ocr_region("  "),
                                    ocr_region("世界")};
    });
  });
  EXPECT_TRUE(cell.recognize({}).items.empty());
  EXPECT_EQ(builds, 0);

  std::string png = encode_png(ocr_solid(4, 4, 255, 255, 255));
  OcrBatchResult result = cell.recognize({{1, png}, {2, "not an image"}, {3, png}});
  ASSERT_EQ(result.items.size(), 3u);
  EXPECT_EQ(result.items[0].key, 1u);
  EXPECT_EQ(result.items[0].text, "Hello\n世界");
  EXPECT_EQ(result.items[1].key, 2u);
  EXPECT_FALSE(result.items[1].ok());
  EXPECT_EQ(result.items[1].error, "image decode failed: guess image format");
  EXPECT_EQ(result.items[2].text, "Hello\n世界");
  EXPECT_EQ(builds, 1);
}

TEST(OcrEngineCellTest, PredictionErrorsStayWithTheirItem) {
  std::atomic<int> calls = 0;
  OcrEngineCell cell([&] {
    return std::make_unique<OcrEngine>([&](const RgbImage&) -> std::vector<OcrRegion> {
      if (calls++ == 0) throw Error("bad tensor");
      return {ocr_region("ok")};
    });
  });
  std::string png = encode_png(ocr_solid(4, 4, 0, 0, 0));
  OcrBatchResult result = cell.recognize({{0, png}, {1, png}});
  ASSERT_EQ(result.items.size(), 2u);
  EXPECT_EQ(result.items[0].error, "ocr predict failed: bad tensor");
  EXPECT_EQ(result.items[1].text, "ok");
}

TEST(OcrEngineCellTest, AFailedBuildIsKeptAndGivenToEveryItem) {
  int builds = 0;
  OcrEngineCell cell([&]() -> std::unique_ptr<OcrEngine> {
    ++builds;
    throw Error("disk full").add_context("write ocr asset /x");
  });
  for (int batch = 0; batch < 2; ++batch) {
    OcrBatchResult result = cell.recognize({{0, "a"}, {1, "b"}});
    ASSERT_EQ(result.items.size(), 2u);
    for (const auto& item : result.items) EXPECT_EQ(item.error, "write ocr asset /x: disk full");
  }
  cell.warm_up();
  EXPECT_EQ(builds, 1);
}

TEST(OcrEngineCellTest, AnExceptionEscapingABatchPoisonsTheEngine) {
  OcrEngineCell cell([] {
    return std::make_unique<OcrEngine>([](const RgbImage&) -> std::vector<OcrRegion> { throw std::bad_alloc(); });
  });
  std::string png = encode_png(ocr_solid(4, 4, 0, 0, 0));
  EXPECT_THROW(cell.recognize({{0, png}}), std::bad_alloc);
  OcrBatchResult result = cell.recognize({{4, png}, {5, "x"}});
  ASSERT_EQ(result.items.size(), 2u);
  EXPECT_EQ(result.items[0].key, 4u);
  EXPECT_EQ(result.items[0].error, "ocr engine mutex poisoned");
  EXPECT_EQ(result.items[1].error, "ocr engine mutex poisoned");
  cell.warm_up();  // silent
}

TEST(OcrEngineCellTest, TheWarmUpIsSilentForAnyExceptionAndPoisonsOnOtherThanError) {
  OcrEngineCell failing([] {
    return std::make_unique<OcrEngine>([](const RgbImage&) -> std::vector<OcrRegion> { throw Error("bad tensor"); });
  });
  EXPECT_NO_THROW(failing.warm_up());
  const std::string png = encode_png(ocr_solid(4, 4, 0, 0, 0));
  EXPECT_EQ(failing.recognize({{0, png}}).items.at(0).error, "ocr predict failed: bad tensor");

  OcrEngineCell broken([] {
    return std::make_unique<OcrEngine>([](const RgbImage&) -> std::vector<OcrRegion> {
      throw std::runtime_error("not ours");
    });
  });
  EXPECT_NO_THROW(broken.warm_up());
  EXPECT_EQ(broken.recognize({{0, png}}).items.at(0).error, "ocr engine mutex poisoned");
}

TEST(OcrEngineBuildTest, ModelFilesAreWrittenOnceAndRightSizedFilesAreTrusted) {
  testing::TempDir root;
  std::filesystem::path dir = ocr_model_cache_dir(root.path());
  OcrEngineSetup setup{root.path(), (root.path() / "missing" / "libonnxruntime.so").string()};

  auto error_of_build = [&] {
    try {
      OcrEngine::build(setup);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("built");
  };
  EXPECT_THAT(error_of_build(), StartsWith("build PP-OCRv6 OCR pipeline: load ONNX Runtime library "));
  auto rec_size = std::filesystem::file_size(dir / kOcrRecModelFile);
  EXPECT_GT(rec_size, 1000000u);
  EXPECT_GT(std::filesystem::file_size(dir / kOcrDetModelFile), 1000000u);
  EXPECT_THAT(fs::read_file(dir / kOcrDictionaryFile), StartsWith("'"));

  // Same size, other content: left alone. Other size: replaced.
  fs::write_file_atomic(dir / kOcrRecModelFile, std::string(rec_size, 'z'));
  fs::write_file_atomic(dir / kOcrDetModelFile, "short");
  error_of_build();
  EXPECT_EQ(fs::read_file(dir / kOcrRecModelFile), std::string(rec_size, 'z'));
  EXPECT_GT(std::filesystem::file_size(dir / kOcrDetModelFile), 1000000u);
  EXPECT_EQ(fs::remove_stale_temp_files(dir), 0u);
}

TEST(OcrEngineBuildTest, BuildFailuresNameWhatFailed) {
  testing::TempDir root;
  EXPECT_THAT([] { OcrEngine::build(OcrEngineSetup{std::nullopt, "x"}); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("no user cache dir available")));
  fs::write_file_atomic(root.path() / "norva", "a file where a folder belongs");
  EXPECT_THAT([&] { OcrEngine::build(OcrEngineSetup{root.path(), "x"}); },
              ::testing::ThrowsMessage<Error>(
                  StartsWith("create ocr model cache dir " + ocr_model_cache_dir(root.path()).string() + ": ")));
}

TEST(OcrRuntimeSearchTest, BesideTheProgramFirstThenTheBuildTreeElseNotInstalled) {
  testing::TempDir dir;
  const std::filesystem::path program = dir.path() / "bin" / "norva";
  const std::filesystem::path beside = dir.path() / "bin" / kOnnxRuntimeLibraryName;
  const std::filesystem::path built = dir.path() / "build" / kOnnxRuntimeLibraryName;
  fs::write_file_atomic(program, "program");
  const OnnxRuntimeSearch search{program, {built}};
  EXPECT_EQ(find_onnxruntime_library(search), std::nullopt);
  fs::write_file_atomic(built, "runtime");
  EXPECT_EQ(find_onnxruntime_library(search), built);
  fs::write_file_atomic(beside, "runtime");
  EXPECT_EQ(find_onnxruntime_library(search), beside);
  std::filesystem::remove(beside);
  std::filesystem::create_directory(beside);  // a folder of that name is no library
  EXPECT_EQ(find_onnxruntime_library(search), built);

  // Without a library the engine is reported as not installed, and nothing
  // is written to the cache.
  EXPECT_THAT([&] { OcrEngine::build(OcrEngineSetup{dir.path() / "cache", std::nullopt}); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq(std::string(kOcrRuntimeNotInstalled))));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache"));
}

// A copy of this test program moved to another folder with the runtime beside
// it finds that runtime and builds the engine, wherever the build tree is.
TEST(OcrRuntimeSearchTest, AProgramMovedWithItsRuntimeBuildsTheEngine) {
  if (const char* cache = std::getenv("NORVA_TEST_MOVED_OCR_CACHE"); cache != nullptr) {
    // The moved copy.
    const auto found = OnnxRuntime::default_library_path();
    std::printf("runtime=%s\n", found.value_or("").c_str());
    OcrEngineSetup setup = OcrEngineSetup::defaults();
    setup.cache_root = cache;
    const auto engine = OcrEngine::build(setup);
    std::printf("built=%d\n", engine != nullptr ? 1 : 0);
    return;
  }
  const auto runtime = OnnxRuntime::default_library_path();
  ASSERT_TRUE(runtime.has_value()) << "this build has no ONNX Runtime";
  testing::TempDir moved;
  const std::filesystem::path program = moved.path() / "moved-program";
  std::filesystem::copy_file("/proc/self/exe", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::copy_file(*runtime, moved.path() / kOnnxRuntimeLibraryName);

  platform::ProcessOptions options;
  options.argv = {program.string(), "--gtest_filter=OcrRuntimeSearchTest.AProgramMovedWithItsRuntimeBuildsTheEngine"};
  options.env_overrides = {{"NORVA_TEST_MOVED_OCR_CACHE", (moved.path() / "cache").string()}};
  const platform::ProcessResult result = platform::run_process(options, std::chrono::minutes(5), kNoStop);
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  EXPECT_THAT(result.stdout_text, HasSubstr("runtime=" + (moved.path() / kOnnxRuntimeLibraryName).string() + "\n"));
  EXPECT_THAT(result.stdout_text, HasSubstr("built=1\n"));
}

TEST(OcrEngineInfoTest, DescribesTheEngineWithNineKeysInByteOrder) {
  nlohmann::json info = ocr_engine_info();
  std::string text = info.dump();
  EXPECT_THAT(text, StartsWith(R"({"build":"release","execution_provider":"cpu","image_batch_size":1,"machine":{)"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("build", "execution_provider", "image_batch_size", "machine", "max_decode_alloc_bytes",
                                "max_image_pixels", "model", "region_batch_size", "runtime"));
  EXPECT_EQ(info["model"], "PP-OCRv4 mobile (det+rec, ONNX)");
  EXPECT_EQ(info["max_image_pixels"], 16777216);
  EXPECT_EQ(info["max_decode_alloc_bytes"], 100663296);
  EXPECT_EQ(info["region_batch_size"], 16);
  EXPECT_EQ(info["machine"]["os"], "linux");
  EXPECT_THAT(info["runtime"].get<std::string>(), StartsWith("onnxruntime ("));
}

TEST(OcrEngineRealModelTest, BlankImageGivesEmptyTextAndUnreadableFileNoResult) {
  static testing::TempDir* cache = new testing::TempDir();
  setenv("XDG_CACHE_HOME", cache->path().c_str(), 1);
  testing::TempDir dir;
  fs::write_file_atomic(dir.path() / "white.png", encode_png(ocr_solid(640, 200, 255, 255, 255)));
  OcrBatchResult white = recognize_image_file(dir.path() / "white.png", 9);
  ASSERT_EQ(white.items.size(), 1u);
  EXPECT_EQ(white.items[0].key, 9u);
  EXPECT_EQ(white.items[0].text, "") << white.items[0].error;
  EXPECT_TRUE(recognize_image_file(dir.path() / "absent.png").items.empty());
  warm_up_ocr_engine();
}

}  // namespace
}  // namespace norva::runtime
