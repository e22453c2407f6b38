#include "media/ocr/ocr_image.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stb_image_write.h>
#include <webp/decode.h>

#include "util/error.h"

namespace norva::runtime {
namespace {

enum class Format { Jpeg, Png, Gif, WebP };

Format guess_format(std::string_view bytes) {
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  if (starts("\xFF\xD8\xFF")) return Format::Jpeg;
  if (starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return Format::Png;
  if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
  if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP") return Format::WebP;
  throw Error("guess image format");
}

// The header's dimensions and the size of the decoder's own pixel buffer.
struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t channels = 3;
  std::uint64_t bytes_per_sample = 1;
};

void check_limits(const Header& header) {
  std::uint64_t pixels = std::uint64_t{header.width} * header.height;
  if (header.width > kOcrMaxImageSide || header.height > kOcrMaxImageSide || pixels > kOcrMaxImagePixels) {
    throw Error(ocr_image_too_large_text(header.width, header.height, pixels));
  }
}

void check_allocation(const Header& header) {
  std::uint64_t bytes = std::uint64_t{header.width} * header.height * header.channels * header.bytes_per_sample;
  if (bytes > kOcrMaxDecodeAllocBytes) throw Error("decode bounded image");
}

[[noreturn]] void bounded_decode_failed() { throw Error("decode bounded image"); }

// --- JPEG -------------------------------------------------------------------
// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the helper that set the jump point. The helpers keep only
// plain C state between the jump point and the decoder calls, so nothing with
// a destructor is skipped.

struct JpegState {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_error_exit(j_common_ptr info) {
  auto* state = reinterpret_cast<JpegState*>(reinterpret_cast<char*>(info->err) - offsetof(JpegState, errors));
  std::longjmp(state->jump, 1);
}

void jpeg_silent(j_common_ptr) {}

bool jpeg_read_header_into(JpegState* state, std::string_view bytes) {
  if (setjmp(state->jump) != 0) return false;
  jpeg_mem_src(&state->info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&state->info, TRUE);
  return true;
}

// Decodes into `out` (width x height x components bytes).
bool jpeg_decode_into(JpegState* state, std::uint8_t* out, std::size_t stride) {
  if (setjmp(state->jump) != 0) return false;
  jpeg_start_decompress(&state->info);
  while (state->info.output_scanline < state->info.output_height) {
    JSAMPROW row = out + std::size_t{state->info.output_scanline} * stride;
    jpeg_read_scanlines(&state->info, &row, 1);
  }
  jpeg_finish_decompress(&state->info);
  return true;
}

// Readies `state` to decompress, with errors that throw instead of exiting
// and no messages printed.
void start_jpeg(JpegState& state) {
  std::memset(&state, 0, sizeof state);
  state.info.err = jpeg_std_error(&state.errors);
  state.errors.error_exit = jpeg_error_exit;
  state.errors.output_message = jpeg_silent;
  jpeg_create_decompress(&state.info);
}

struct JpegDestroy {
  JpegState* state;
  ~JpegDestroy() { jpeg_destroy_decompress(&state->info); }
};

RgbImage decode_jpeg(std::string_view bytes) {
  JpegState state;
  start_jpeg(state);
  JpegDestroy destroy{&state};
  if (!jpeg_read_header_into(&state, bytes)) throw Error("read image dimensions");
  bool cmyk = state.info.jpeg_color_space == JCS_CMYK || state.info.jpeg_color_space == JCS_YCCK;
  Header header{state.info.image_width, state.info.image_height,
                static_cast<std::uint64_t>(cmyk ? 4 : state.info.num_components), 1};
  check_limits(header);
  check_allocation(header);
  state.info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  const std::size_t components = cmyk ? 4 : 3;
  std::vector<std::uint8_t> decoded(std::size_t{header.width} * header.height * components);
  if (!jpeg_decode_into(&state, decoded.data(), std::size_t{header.width} * components)) bounded_decode_failed();
  RgbImage image{header.width, header.height, {}};
  if (!cmyk) {
    image.pixels = std::move(decoded);
    return image;
  }
  // Adobe writes CMYK JPEGs inverted: each stored value is 255 minus the ink.
  image.pixels.resize(std::size_t{header.width} * header.height * 3);
  for (std::size_t i = 0, n = std::size_t{header.width} * header.height; i < n; ++i) {
    unsigned k = decoded[i * 4 + 3];
    for (int c = 0; c < 3; ++c) image.pixels[i * 3 + c] = static_cast<std::uint8_t>(decoded[i * 4 + c] * k / 255);
  }
  return image;
}

// --- PNG --------------------------------------------------------------------

RgbImage decode_png(std::string_view bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
    png_image_free(&png);
    throw Error("read image dimensions");
  }
  struct Free {
    png_image* png;
    ~Free() { png_image_free(png); }
  } free_png{&png};
  Header header{png.width, png.height, PNG_IMAGE_PIXEL_CHANNELS(png.format),
                PNG_IMAGE_SAMPLE_COMPONENT_SIZE(png.format)};
  check_limits(header);
  check_allocation(header);
  // Read with alpha and drop it, so colours keep their stored values.
  png.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(std::size_t{header.width} * header.height * 4);
  if (png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr) == 0) bounded_decode_failed();
  RgbImage image{header.width, header.height, std::vector<std::uint8_t>(std::size_t{header.width} * header.height * 3)};
  for (std::size_t i = 0, n = std::size_t{header.width} * header.height; i < n; ++i) {
    std::memcpy(&image.pixels[i * 3], &rgba[i * 4], 3);
  }
  return image;
}

// --- GIF (first frame) ------------------------------------------------------

struct GifSource {
  std::string_view bytes;
  std::size_t offset = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int wanted) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(wanted, 0)),
                                        source->bytes.size() - source->offset);
  std::memcpy(out, source->bytes.data() + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
}

RgbImage decode_gif(std::string_view bytes) {
  GifSource source{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, gif_read, &error);
  if (gif == nullptr) throw Error("read image dimensions");
  struct Close {
    GifFileType* gif;
    ~Close() { DGifCloseFile(gif, nullptr); }
  } close{gif};
  if (gif->SWidth <= 0 || gif->SHeight <= 0) throw Error("read image dimensions");
  Header header{static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight), 4, 1};
  check_limits(header);
  check_allocation(header);

  const std::size_t width = header.width, height = header.height;
  RgbImage image{header.width, header.height, std::vector<std::uint8_t>(width * height * 3, 0)};
  if (gif->SColorMap != nullptr && gif->SBackGroundColor < gif->SColorMap->ColorCount) {
    const GifColorType& bg = gif->SColorMap->Colors[gif->SBackGroundColor];
    for (std::size_t i = 0; i < width * height; ++i) {
      image.pixels[i * 3] = bg.Red;
      image.pixels[i * 3 + 1] = bg.Green;
      image.pixels[i * 3 + 2] = bg.Blue;
    }
  }
  int transparent = -1;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) bounded_decode_failed();
    if (record == TERMINATE_RECORD_TYPE) bounded_decode_failed();  // no image at all
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) bounded_decode_failed();
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 && (block[1] & 1) != 0) {
        transparent = block[4];
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) bounded_decode_failed();
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) bounded_decode_failed();
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* colors = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (colors == nullptr || desc.Width <= 0 || desc.Height <= 0 || desc.Width > gif->SWidth ||
        desc.Height > gif->SHeight) {
      bounded_decode_failed();
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    // Interlaced frames store rows in four passes.
    std::vector<int> rows;
    if (desc.Interlace) {
      for (int pass : {0, 4, 2, 1}) {
        int step = pass == 0 ? 8 : pass * 2;
        for (int y = pass; y < desc.Height; y += step) rows.push_back(y);
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) rows.push_back(y);
    }
    for (int row : rows) {
      if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) bounded_decode_failed();
      long y = long{desc.Top} + row;
      if (y < 0 || y >= gif->SHeight) continue;
      for (int x = 0; x < desc.Width; ++x) {
        long px = long{desc.Left} + x;
        int index = line[static_cast<std::size_t>(x)];
        if (px < 0 || px >= gif->SWidth || index == transparent || index >= colors->ColorCount) continue;
        std::uint8_t* out = &image.pixels[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(px)) * 3];
        out[0] = colors->Colors[index].Red;
        out[1] = colors->Colors[index].Green;
        out[2] = colors->Colors[index].Blue;
      }
    }
    return image;
  }
}

// --- WebP -------------------------------------------------------------------

RgbImage decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK || features.width <= 0 ||
      features.height <= 0) {
    throw Error("read image dimensions");
  }
  Header header{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                features.has_alpha ? 4u : 3u, 1};
  check_limits(header);
  check_allocation(header);
  RgbImage image{header.width, header.height, std::vector<std::uint8_t>(std::size_t{header.width} * header.height * 3)};
  if (WebPDecodeRGBInto(data, bytes.size(), image.pixels.data(), image.pixels.size(),
                        static_cast<int>(header.width * 3)) == nullptr) {
    bounded_decode_failed();
  }
  return image;
}

}  // namespace

std::string ocr_image_too_large_text(std::uint32_t width, std::uint32_t height, std::uint64_t pixels) {
  return fmt::format("image dimensions exceed OCR safety limit: {}x{} ({} pixels)", width, height, pixels);
}

ImageSize read_image_size(std::string_view bytes) {
  switch (guess_format(bytes)) {
    case Format::Jpeg: {
      JpegState state;
      start_jpeg(state);
      JpegDestroy destroy{&state};
      if (!jpeg_read_header_into(&state, bytes)) throw Error("read image dimensions");
      return {state.info.image_width, state.info.image_height};
    }
    case Format::Png: {
      png_image png;
      std::memset(&png, 0, sizeof png);
      png.version = PNG_IMAGE_VERSION;
      const bool read = png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) != 0;
      const ImageSize size{png.width, png.height};
      png_image_free(&png);
      if (!read) throw Error("read image dimensions");
      return size;
    }
    case Format::Gif: {
      GifSource source{bytes};
      int error = 0;
      GifFileType* gif = DGifOpen(&source, gif_read, &error);
      if (gif == nullptr) throw Error("read image dimensions");
      const int width = gif->SWidth, height = gif->SHeight;
      DGifCloseFile(gif, nullptr);
      if (width <= 0 || height <= 0) throw Error("read image dimensions");
      return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    }
    case Format::WebP: {
      WebPBitstreamFeatures features;
      if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features) !=
              VP8_STATUS_OK ||
          features.width <= 0 || features.height <= 0) {
        throw Error("read image dimensions");
      }
      return {static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
    }
  }
  throw Error("guess image format");
}

RgbImage decode_ocr_image(std::string_view bytes) {
  switch (guess_format(bytes)) {
    case Format::Jpeg:
      return decode_jpeg(bytes);
    case Format::Png:
      return decode_png(bytes);
    case Format::Gif:
      return decode_gif(bytes);
    case Format::WebP:
      return decode_webp(bytes);
  }
  throw Error("guess image format");
}

std::string encode_png(const RgbImage& image) {
  std::string out;
  auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  if (image.width == 0 || image.height == 0 ||
      stbi_write_png_to_func(append, &out, static_cast<int>(image.width), static_cast<int>(image.height), 3,
                             image.pixels.data(), static_cast<int>(image.width * 3)) == 0) {
    throw Error("encode PNG image");
  }
  return out;
}

}  // namespace norva::runtime
