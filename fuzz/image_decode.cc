// Image decoding before OCR (PNG, JPEG, WebP, GIF, recognised by content)
// and the image preview's header check. The first byte chooses the name the
// preview check sees; the rest is the image.
//
// Invariants: a bad image gives norva::Error; a decoded image keeps the OCR
// limits (side, pixels) and holds exactly width x height RGB pixels; an
// image whose preview check passes declares at most the preview's pixels.

#include <cstdint>
#include <string>

#include "artifact_tool/artifact_preview.h"
#include "fuzz_support.h"
#include "media/ocr/ocr_image.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, bytes] = norva::fuzz::select(data, size);

  try {
    const auto image = norva::runtime::decode_ocr_image(bytes);
    NORVA_FUZZ_CHECK(image.width > 0 && image.height > 0);
    NORVA_FUZZ_CHECK(image.width <= norva::runtime::kOcrMaxImageSide &&
                     image.height <= norva::runtime::kOcrMaxImageSide);
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    NORVA_FUZZ_CHECK(pixels <= norva::runtime::kOcrMaxImagePixels);
    NORVA_FUZZ_CHECK(image.pixels.size() == pixels * 3);
  } catch (const norva::Error&) {
  }

  static const char* const kNames[] = {"shot.png", "photo.jpg", "photo.jpeg", "anim.gif", "pic.webp", "icon.bmp"};
  try {
    norva::artifact_tool::check_image_preview(kNames[selector % std::size(kNames)], bytes);
  } catch (const norva::Error&) {
  }
  return 0;
}
