#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

// ZIP packages (libzip) and a streaming XML reader (expat) for the office
// formats the artifact checks and the spreadsheet preview read.
namespace norva::artifact_tool {

struct ZipEntryInfo {
  std::string name;
  std::uint64_t size = 0;  // declared uncompressed size
};

class ZipEntryStream;

// An opened archive. Opening reads only the central directory.
class ZipPackage {
 public:
  // Throws Error with the ZIP reader's text.
  static ZipPackage open_memory(std::string_view bytes);
  // Reads from the descriptor (a duplicate is taken; the caller's position
  // is not relied on). Throws Error with the ZIP reader's text.
  static ZipPackage open_fd(int fd);

  ZipPackage(ZipPackage&&) noexcept;
  ZipPackage& operator=(ZipPackage&&) noexcept;
  ~ZipPackage();

  std::uint64_t entry_count() const;
  // Throws Error with the ZIP reader's text (an encrypted entry, an
  // unsupported compression method).
  ZipEntryInfo entry(std::uint64_t index) const;
  std::optional<std::uint64_t> find(const std::string& name) const;
  // A stream of the entry's decompressed bytes, capped at its declared size.
  ZipEntryStream open_entry(std::uint64_t index) const;

 private:
  struct State;
  explicit ZipPackage(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class ZipEntryStream {
 public:
  ZipEntryStream(ZipEntryStream&&) noexcept;
  ~ZipEntryStream();
  // Reads up to `size` bytes; 0 at the end. Throws Error with the reader's
  // text, also when the data runs past the size the entry declared.
  std::size_t read(char* buffer, std::size_t size);

 private:
  friend class ZipPackage;
  struct State;
  explicit ZipEntryStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The part of a qualified XML name after its first colon.
std::string_view local_name(std::string_view name);

// Thrown when a part nests deeper than any workbook a writer makes: each
// open element costs the reader stack and memory, and a few kilobytes of
// compressed XML can open millions. The number of elements needs no cap of
// its own: the package's bound on its expanded size already bounds it. The
// text carries the prefix of the preview's open failures, so it reads as one
// of them wherever it surfaces.
class XmlTooComplex : public Error {
 public:
  XmlTooComplex() : Error("could not open Excel workbook: workbook is too complex to preview") {}
};

// Streams XML through fixed 8 KiB reads. A document type declaration is
// refused, so no entity is ever declared or loaded; end tags must match.
// Nesting deeper than kMaxDepth throws XmlTooComplex.
class XmlStreamReader {
 public:
  using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Handler {
    // Return false to stop reading (no error).
    std::function<bool(std::string_view name, const Attributes& attributes)> on_start;
    std::function<bool(std::string_view name)> on_end;
    std::function<void(std::string_view text)> on_text;
  };
  static constexpr std::size_t kBufferSize = 8192;
  static constexpr std::size_t kMaxDepth = 256;

  // Reads the whole entry (or until a handler stops). Throws Error with the
  // reader's text on malformed XML or a failed read. A handler's own Error
  // passes through unchanged.
  static void read(ZipEntryStream& stream, const Handler& handler);
};

}  // namespace norva::artifact_tool
