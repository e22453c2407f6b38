#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/image/image_grid.h"
#include "media/ocr/ocr_image.h"

namespace norva::media::image {
namespace {

using ::testing::ElementsAre;

TEST(ImageGridTest, PlacesEachImageScaledAndCentredInItsCell) {
  struct Case {
    std::size_t index;
    std::uint32_t w, h;
    std::uint32_t x, y, width, height;
  };
  const Case cases[] = {
      {0, 5000, 100, 0, 251, 512, 10},
      {0, 100, 100, 0, 0, 512, 512},   // enlarged
      {1, 1080, 1440, 576, 0, 384, 512},
      {3, 512, 512, 512, 512, 512, 512},  // exact cell size: unchanged
      {2, 1, 16384, 255, 512, 1, 512},   // never narrower than one pixel
  };
  for (const Case& c : cases) {
    GridPlacement p = grid_placement(c.index, c.w, c.h, 512);
    EXPECT_EQ(p.x, c.x) << c.w << "x" << c.h;
    EXPECT_EQ(p.y, c.y) << c.w << "x" << c.h;
    EXPECT_EQ(p.width, c.width) << c.w << "x" << c.h;
    EXPECT_EQ(p.height, c.height) << c.w << "x" << c.h;
  }
}

runtime::RgbImage grid_solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  runtime::RgbImage image{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

int grid_channel(const runtime::RgbImage& image, std::uint32_t x, std::uint32_t y, int c) {
  return image.pixels[(std::size_t{y} * image.width + x) * 3 + static_cast<std::size_t>(c)];
}

TEST(ImageGridTest, ComposesAJpegWhoseUnreadableCellsStayWhite) {
  std::string red = runtime::encode_png(grid_solid(5000, 100, 255, 0, 0));
  std::string blue = runtime::encode_png(grid_solid(100, 100, 0, 0, 255));
  auto jpeg = compose_image_grid({red, "corrupt", blue}, 512);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(image_media_type(*jpeg), "image/jpeg");
  runtime::RgbImage grid = runtime::decode_ocr_image(*jpeg);
  ASSERT_EQ(grid.width, 1024u);
  ASSERT_EQ(grid.height, 1024u);
  EXPECT_GT(grid_channel(grid, 256, 256, 0), 200);  // the red strip
  EXPECT_LT(grid_channel(grid, 256, 256, 2), 60);
  EXPECT_GT(grid_channel(grid, 256, 100, 1), 240);  // white above it
  EXPECT_GT(grid_channel(grid, 768, 256, 1), 240);  // cell 2 unreadable: white
  EXPECT_GT(grid_channel(grid, 256, 768, 2), 200);  // cell 3 blue, enlarged to the whole cell
  EXPECT_LT(grid_channel(grid, 256, 768, 0), 60);
  EXPECT_GT(grid_channel(grid, 768, 768, 1), 240);  // no fourth image

  EXPECT_FALSE(compose_image_grid({"x", ""}, 512).has_value());
}

TEST(ImageGridTest, ParsesNumberedLinesWithContinuations) {
  struct Case {
    std::string text;
    std::size_t count;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"1: red mug\n2) blue box\n3. green plant", 3, {"red mug", "blue box", "green plant"}},
      {"Hello there!\n1: first\ncontinues here\n2: second\n", 2, {"first continues here", "second"}},
      {"1:\nwhite bag\r\n2: shoes", 2, {"white bag", "shoes"}},
      {"  2 : late\n1: early\n2: again", 2, {"early", "again"}},
      {"1: a\n5: five\n0: zero\n2 - dash\nImage 3: word\n99999999999999999999: big", 4,
       {"a 5: five 0: zero 2 - dash Image 3: word 99999999999999999999: big", "", "", ""}},
      {"", 4, {"", "", "", ""}},
      {"", 1, {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_numbered_descriptions(c.text, c.count), c.expected) << c.text;
}

TEST(ImageGridTest, MediaTypeFollowsTheLeadingBytes) {
  EXPECT_EQ(image_media_type("\xFF\xD8"), "image/jpeg");
  EXPECT_EQ(image_media_type("\x89PNG\r\n"), "image/png");
  EXPECT_EQ(image_media_type(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(image_media_type(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), "application/octet-stream");
  EXPECT_EQ(image_media_type("\xFF"), "application/octet-stream");
}

}  // namespace
}  // namespace norva::media::image
