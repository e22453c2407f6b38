#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norva::shell {

// One front-end file as built into the executable: brotli-compressed bytes.
struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/app.js", ...
  std::span<const std::uint8_t> compressed;
};

// The front end built into the executable, and the hashes of the inline
// scripts its pages carry (for the content security policy).
struct EmbeddedFileSet {
  std::span<const EmbeddedFile> files;
  std::span<const std::string_view> script_hashes;
};

// The set generated at build time from the front end's build output (or the
// placeholder page when there is none).
const EmbeddedFileSet& embedded_front_end();

struct FoundFile {
  std::string path;  // the entry served
  std::string content_type;
  std::string bytes;  // decompressed
};

// The file for a request path: the exact entry; "" and "/" give
// "/index.html"; a trailing "/" also tries "<path>index.html" and
// "<path>/index.html" without it ("/index.html/" gives the document); ".html"
// is tried after an extension-less path. An unknown path, or an entry that
// does not decompress, gives "/index.html" (the front end routes itself).
// Nothing only when the set has no usable index.html.
std::optional<FoundFile> lookup_embedded_file(const EmbeddedFileSet& set, std::string_view request_path);

// The content type served for a file name's extension.
std::string content_type_for(std::string_view path);

}  // namespace norva::shell
