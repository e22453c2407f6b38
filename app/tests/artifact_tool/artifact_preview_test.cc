#include "artifact_tool/artifact_preview.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::artifact_tool {
namespace {

namespace stdfs = std::filesystem;

std::string be32_bytes(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string png_header(std::uint32_t width, std::uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32_bytes(13) + "IHDR" + be32_bytes(width) + be32_bytes(height) +
         std::string("\x08\x02\0\0\0", 5);
}
// SOI, an APP0 segment, then a baseline frame header.
std::string jpeg_header(std::uint16_t width, std::uint16_t height) {
  std::string b = "\xff\xd8\xff\xe0";
  b += std::string("\x00\x04\x00\x00", 4);
  b += "\xff\xc0";
  b += std::string("\x00\x11\x08", 3);
  b += static_cast<char>(height >> 8);
  b += static_cast<char>(height & 0xff);
  b += static_cast<char>(width >> 8);
  b += static_cast<char>(width & 0xff);
  return b + std::string(12, '\0');
}

class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() {
    task_.task_id = "t";
    task_.run_dir = (root_ / "run").string();
  }
  // Writes the artifact (a sparse file of `size` bytes when no data) and
  // previews it as listed.
  std::string preview(const std::string& name, std::optional<std::string> data, std::uint64_t size = 0) {
    const auto path = root_ / "run/outputs" / name;
    stdfs::create_directories(path.parent_path());
    if (data) {
      fs::write_file_atomic(path, *data);
    } else {
      const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
    }
    std::string error;
    std::string bytes;
    try {
      const auto record = find_task_artifact(list_task_artifacts(task_), path.string());
      bytes = build_artifact_preview(record, record.preview_kind.value_or("none"), kNoStop);
    } catch (const Error& e) {
      return e.what();
    }
    return "ok:" + std::to_string(bytes.size());
  }

  testing::TempDir dir_;
  stdfs::path root_ = stdfs::canonical(dir_.path());
  tasks::AgentTaskSnapshot task_;
};

TEST_F(PreviewTest, ReadLimitsHoldExactly) {
  // The catalogue gives no preview kind above a limit, so the read limit is
  // met by a file that grew after its listing; read_preview_bytes is the
  // one that guards it.
  EXPECT_EQ(preview("a.txt", std::nullopt, kTextPreviewLimit), "ok:4194304");
  EXPECT_EQ(preview("a.pdf", std::nullopt, kMediaPreviewLimit), "ok:25165824");
  const auto over = [&](std::uint64_t limit) {
    const auto path = root_ / "big.bin";
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(limit + 1)), 0);
    return testing::error_of([&] { read_preview_bytes(UniqueFd(fd), limit); });
  };
  EXPECT_EQ(over(kTextPreviewLimit), "artifact exceeds the 4 MB preview limit");
  EXPECT_EQ(over(kMediaPreviewLimit), "artifact exceeds the 24 MB preview limit");
  EXPECT_EQ(over(kSpreadsheetPreviewLimit), "artifact exceeds the 12 MB preview limit");
}

TEST_F(PreviewTest, TextMustBeUtf8AndImagesMustMatchTheirExtension) {
  EXPECT_EQ(preview("bom.md", std::string("\xEF\xBB\xBF# Title")), "ok:10");
  EXPECT_EQ(preview("latin1.csv", std::string("name\ncaf\xE9\n")),
            "artifact is not valid UTF-8: " + (root_ / "run/outputs/latin1.csv").string());
  EXPECT_EQ(preview("photo.JPG", jpeg_header(640, 480)), "ok:" + std::to_string(jpeg_header(640, 480).size()));
  EXPECT_EQ(preview("photo.png", jpeg_header(640, 480)),
            "image contents do not match the file extension: " + (root_ / "run/outputs/photo.png").string());
  EXPECT_EQ(preview("blank.png", std::string(64, 'x')),
            "image contents do not match the file extension: " + (root_ / "run/outputs/blank.png").string());
  EXPECT_EQ(preview("wide.png", png_header(6000, 4000)), "ok:29");
  EXPECT_EQ(preview("square.png", png_header(4899, 4899)), "image exceeds the 24 megapixel preview limit");
  EXPECT_EQ(preview("huge.jpeg", jpeg_header(65535, 65535)), "image exceeds the 24 megapixel preview limit");
  EXPECT_EQ(preview("cut.png", png_header(10, 10).substr(0, 20)),
            "could not read image dimensions: the image header is truncated");
}

TEST(ImageCheckTest, UnsupportedExtension) {
  EXPECT_EQ(testing::error_of([] { check_image_preview("a.tiff", "II*\0"); }), "unsupported image preview format");
  EXPECT_EQ(testing::error_of([] { check_image_preview("noext", "GIF89a"); }), "unsupported image preview format");
  EXPECT_EQ(testing::error_of([] { check_image_preview("a.gif", std::string("GIF89a\x10\x00\x10\x00", 10)); }),
            "<no error>");
}

}  // namespace
}  // namespace norva::artifact_tool
