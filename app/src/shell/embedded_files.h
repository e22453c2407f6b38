#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norva::shell {

// One front-end file as built into the executable: its bytes, and the same
// compressed once at build time (empty where compressing saves too little).
struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/app.js", ...
  std::span<const std::uint8_t> identity;
  std::span<const std::uint8_t> brotli;
  std::span<const std::uint8_t> gzip;
  std::string_view digest;  // of the identity bytes, hex: the validator's base
  bool immutable = false;   // the name carries a hash of the content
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
  const EmbeddedFile* file = nullptr;
};

// The file for a request path: the exact entry; "" and "/" give
// "/index.html"; a trailing "/" also tries "<path>index.html" and
// "<path>/index.html" without it ("/index.html/" gives the document); ".html"
// is tried after an extension-less path. An unknown path gives "/index.html"
// (the front end routes itself). Nothing only when the set has no
// index.html.
std::optional<FoundFile> lookup_embedded_file(const EmbeddedFileSet& set, std::string_view request_path);

// One representation of a file, as a reply carries it.
struct FileRepresentation {
  std::span<const std::uint8_t> bytes;
  std::string_view content_encoding;  // "br", "gzip", or "" for the bytes as built
  std::string etag;                   // strong, and distinct per encoding
};

// The representation for a request's Accept-Encoding: brotli, else gzip,
// when the client accepts it (a zero q-value refuses) and the file has it;
// the bytes as built otherwise.
FileRepresentation choose_representation(const EmbeddedFile& file, std::string_view accept_encoding);

// Whether an If-None-Match header value names `etag` (or is "*"); entity tags
// compare weakly, as that header asks.
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// The content type served for a file name's extension.
std::string content_type_for(std::string_view path);

}  // namespace norva::shell
