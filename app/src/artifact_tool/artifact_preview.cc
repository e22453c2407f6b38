#include "artifact_tool/artifact_preview.h"

#include <fmt/format.h>

#include "util/error.h"
#include "util/unicode.h"

namespace norva::artifact_tool {

using unicode::is_valid_utf8;

namespace {

enum class ImageFormat { kPng, kJpeg, kGif, kWebp, kBmp };

std::optional<ImageFormat> format_of_extension(const std::string& ext) {
  if (ext == "png") return ImageFormat::kPng;
  if (ext == "jpg" || ext == "jpeg") return ImageFormat::kJpeg;
  if (ext == "gif") return ImageFormat::kGif;
  if (ext == "webp") return ImageFormat::kWebp;
  if (ext == "bmp") return ImageFormat::kBmp;
  return std::nullopt;
}

std::optional<ImageFormat> format_of_signature(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::kPng;
  if (bytes.starts_with("\xff\xd8\xff")) return ImageFormat::kJpeg;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageFormat::kGif;
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return ImageFormat::kWebp;
  if (bytes.starts_with("BM")) return ImageFormat::kBmp;
  return std::nullopt;
}

std::uint32_t be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

void need(std::string_view bytes, std::size_t size) {
  if (bytes.size() < size) throw Error("the image header is truncated");
}

// Width and height from the header alone; the image is never decoded.
std::pair<std::uint32_t, std::uint32_t> image_dimensions(ImageFormat format, std::string_view b) {
  switch (format) {
    case ImageFormat::kPng:
      need(b, 24);
      if (b.substr(12, 4) != "IHDR") throw Error("the PNG has no IHDR chunk");
      return {be32(b, 16), be32(b, 20)};
    case ImageFormat::kGif:
      need(b, 10);
      return {le16(b, 6), le16(b, 8)};
    case ImageFormat::kBmp: {
      need(b, 26);
      const std::uint32_t header = le32(b, 14);
      if (header == 12) return {le16(b, 18), le16(b, 20)};
      const auto height = static_cast<std::int32_t>(le32(b, 22));
      return {le32(b, 18), height < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(height)) : height};
    }
    case ImageFormat::kWebp: {
      need(b, 30);
      const auto chunk = b.substr(12, 4);
      if (chunk == "VP8X") return {le24(b, 24) + 1, le24(b, 27) + 1};
      if (chunk == "VP8L") {
        const std::uint32_t bits = le32(b, 21);
        return {(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
      }
      if (chunk == "VP8 ") return {le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
      throw Error("unknown WebP chunk");
    }
    case ImageFormat::kJpeg: {
      std::size_t at = 2;
      while (at + 4 <= b.size()) {
        if (static_cast<unsigned char>(b[at]) != 0xff) throw Error("invalid JPEG marker");
        const auto marker = static_cast<unsigned char>(b[at + 1]);
        if (marker == 0xff) {
          ++at;
          continue;
        }
        if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
          at += 2;
          continue;
        }
        const std::uint32_t length = be16(b, at + 2);
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
          need(b, at + 9);
          return {be16(b, at + 7), be16(b, at + 5)};
        }
        if (length < 2) throw Error("invalid JPEG segment length");
        at += 2 + length;
      }
      throw Error("the JPEG has no frame header");
    }
  }
  throw Error("unknown image format");
}

}  // namespace

std::string read_preview_bytes(UniqueFd file, std::uint64_t limit) {
  std::string bytes;
  try {
    bytes = read_fd(file.get(), static_cast<std::size_t>(limit + 1));
  } catch (const Error& e) {
    throw Error(fmt::format("could not read artifact preview: {}", e.root_cause()));
  }
  if (bytes.size() > limit) throw Error(fmt::format("artifact exceeds the {} MB preview limit", limit >> 20));
  return bytes;
}

void check_image_preview(const std::filesystem::path& path, std::string_view bytes) {
  const auto ext = lower_extension(path);
  const auto expected = ext && is_valid_utf8(*ext) ? format_of_extension(*ext) : std::nullopt;
  if (!expected) throw Error("unsupported image preview format");
  const auto found = format_of_signature(bytes);
  if (!found || *found != *expected) {
    throw Error(fmt::format("image contents do not match the file extension: {}", path.string()));
  }
  std::pair<std::uint32_t, std::uint32_t> size;
  try {
    size = image_dimensions(*found, bytes);
  } catch (const Error& e) {
    throw Error(fmt::format("could not read image dimensions: {}", e.root_cause()));
  }
  if (static_cast<std::uint64_t>(size.first) * size.second > kMaxImagePixels) {
    throw Error(fmt::format("image exceeds the {} megapixel preview limit", kMaxImagePixels / 1'000'000));
  }
}

std::string build_artifact_preview(const ArtifactRecord& record, const std::string& preview_kind,
                                   std::stop_token stop) {
  UniqueFd file = open_listed_artifact(record);
  if (preview_kind == "spreadsheet") return build_spreadsheet_preview(std::move(file), std::move(stop));
  const bool media = preview_kind == "pdf" || preview_kind == "image";
  std::string bytes = read_preview_bytes(std::move(file), media ? kMediaPreviewLimit : kTextPreviewLimit);
  if (preview_kind == "pdf") return bytes;
  if (preview_kind == "image") {
    check_image_preview(record.path, bytes);
    return bytes;
  }
  if (!is_valid_utf8(bytes)) throw Error(fmt::format("artifact is not valid UTF-8: {}", record.path));
  return bytes;
}

}  // namespace norva::artifact_tool
