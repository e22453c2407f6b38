#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norva::media::image {

// Where an image of w x h lands in cell `index` of a 2-column grid of square
// cells of `cell` pixels: scaled to fit the cell (enlarged too), centred.
struct GridPlacement {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
GridPlacement grid_placement(std::size_t index, std::uint32_t w, std::uint32_t h, std::uint32_t cell);

// Composes the images into one white 2-column picture, each centred in its
// cell in input order; an image that can't be read leaves its cell white.
// Returns the JPEG (quality 75), or nothing when no image could be placed or
// encoding failed.
std::optional<std::string> compose_image_grid(const std::vector<std::string_view>& images, std::uint32_t cell);

// Splits a reply into `count` descriptions from lines beginning "<n>:",
// "<n>." or "<n>)"; other lines continue the current description.
std::vector<std::string> parse_numbered_descriptions(std::string_view text, std::size_t count);

// "image/jpeg", "image/png", "image/webp" by the leading bytes, else
// "application/octet-stream".
std::string image_media_type(std::string_view bytes);

}  // namespace norva::media::image
