#include "media/image/image_grid.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <stb_image_resize.h>
#include <stb_image_write.h>

#include "media/ocr/ocr_image.h"
#include "util/unicode.h"

namespace norva::media::image {
namespace {

constexpr int kGridJpegQuality = 75;

std::uint32_t scaled_side(double side) {
  return static_cast<std::uint32_t>(std::max(1.0, std::round(side)));
}

}  // namespace

GridPlacement grid_placement(std::size_t index, std::uint32_t w, std::uint32_t h, std::uint32_t cell) {
  GridPlacement p{0, 0, w, h};
  if (w != cell || h != cell) {
    double factor = std::min(static_cast<double>(cell) / w, static_cast<double>(cell) / h);
    p.width = std::min(cell, scaled_side(factor * w));
    p.height = std::min(cell, scaled_side(factor * h));
  }
  p.x = (index % 2 == 1 ? cell : 0) + (cell - p.width) / 2;
  p.y = static_cast<std::uint32_t>(index / 2) * cell + (cell - p.height) / 2;
  return p;
}

std::optional<std::string> compose_image_grid(const std::vector<std::string_view>& images, std::uint32_t cell) {
  if (images.empty() || cell == 0) return std::nullopt;
  const std::size_t rows = (images.size() + 1) / 2;
  const std::size_t canvas_w = std::size_t{cell} * 2, canvas_h = rows * cell;
  std::vector<std::uint8_t> canvas(canvas_w * canvas_h * 3, 255);
  bool placed = false;
  for (std::size_t i = 0; i < images.size(); ++i) {
    runtime::RgbImage image;
    try {
      image = runtime::decode_ocr_image(images[i]);
    } catch (const std::exception&) {
      continue;  // the cell stays white
    }
    if (image.width == 0 || image.height == 0) continue;
    GridPlacement p = grid_placement(i, image.width, image.height, cell);
    std::vector<std::uint8_t> scaled;
    const std::uint8_t* pixels = image.pixels.data();
    if (p.width != image.width || p.height != image.height) {
      scaled.resize(std::size_t{p.width} * p.height * 3);
      if (stbir_resize_uint8_generic(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0,
                                     scaled.data(), static_cast<int>(p.width), static_cast<int>(p.height), 0, 3,
                                     STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                     STBIR_COLORSPACE_LINEAR, nullptr) == 0) {
        continue;
      }
      pixels = scaled.data();
    }
    for (std::uint32_t y = 0; y < p.height; ++y) {
      std::copy_n(pixels + std::size_t{y} * p.width * 3, std::size_t{p.width} * 3,
                  canvas.begin() + static_cast<std::ptrdiff_t>(((std::size_t{p.y} + y) * canvas_w + p.x) * 3));
    }
    placed = true;
  }
  if (!placed) return std::nullopt;
  std::string jpeg;
  int ok = stbi_write_jpg_to_func(
      [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
      },
      &jpeg, static_cast<int>(canvas_w), static_cast<int>(canvas_h), 3, canvas.data(), kGridJpegQuality);
  if (ok == 0 || jpeg.empty()) return std::nullopt;
  return jpeg;
}

std::vector<std::string> parse_numbered_descriptions(std::string_view text, std::size_t count) {
  std::vector<std::string> entries(count);
  std::optional<std::size_t> current;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view t = unicode::trim_start_white_space(line);
    std::size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    std::uint64_t n = 0;
    bool numbered = false;
    std::string_view rest;
    if (digits > 0) {
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + digits, n);
      rest = unicode::trim_start_white_space(t.substr(digits));
      numbered = ec == std::errc() && !rest.empty() && (rest[0] == ')' || rest[0] == '.' || rest[0] == ':') &&
                 n >= 1 && n <= count;
    }
    if (numbered) {
      std::size_t index = static_cast<std::size_t>(n - 1);
      entries[index] = std::string(unicode::trim_white_space(rest.substr(1)));
      current = index;
      continue;
    }
    std::string_view whole = unicode::trim_white_space(line);
    if (!current || whole.empty()) continue;
    std::string& entry = entries[*current];
    if (!entry.empty()) entry += ' ';
    entry += whole;
  }
  return entries;
}

std::string image_media_type(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xD8") return "image/jpeg";
  if (bytes.size() >= 4 && bytes.substr(0, 4) == "\x89PNG") return "image/png";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return "application/octet-stream";
}

}  // namespace norva::media::image
