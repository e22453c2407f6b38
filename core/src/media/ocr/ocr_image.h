#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norva::runtime {

// An 8-bit RGB image, rows top to bottom, three bytes a pixel.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Limits of decoding an image handed to the OCR engine.
inline constexpr std::uint32_t kOcrMaxImageSide = 16384;
inline constexpr std::uint64_t kOcrMaxImagePixels = 16777216;
inline constexpr std::uint64_t kOcrMaxDecodeAllocBytes = 100663296;  // 96 MiB

// The error "image dimensions exceed OCR safety limit: WxH (N pixels)".
std::string ocr_image_too_large_text(std::uint32_t width, std::uint32_t height, std::uint64_t pixels);

// Decodes a JPEG, PNG, GIF (first frame) or WebP image, recognised by its
// content, into 8-bit RGB. The header is read first; nothing is decoded
// unless the dimensions are within the OCR limits and the decoder's buffer
// (width x height x channels x bytes per sample) stays within 96 MiB. Throws
// Error whose text names the step that failed: "guess image format", "read
// image dimensions", the safety-limit text, or "decode bounded image".
RgbImage decode_ocr_image(std::string_view bytes);

// The width and height a JPEG, PNG, GIF or WebP image declares in its header;
// no pixel is decoded. Throws Error "guess image format" or "read image
// dimensions".
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
ImageSize read_image_size(std::string_view bytes);

// Encodes our own pixels as PNG. Throws Error when encoding fails.
std::string encode_png(const RgbImage& image);

}  // namespace norva::runtime
