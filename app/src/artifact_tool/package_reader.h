#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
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

// The inflated bytes a publish check may read from the parts of its
// packages. Spending it is a limit of the check, not a fault of the file:
// the check ends its reading there (WorkBudgetSpent).
class ReadBudget {
 public:
  explicit ReadBudget(std::uint64_t bytes) : left_(bytes) {}
  // Takes `bytes` more read; throws WorkBudgetSpent once the budget is gone.
  void take(std::uint64_t bytes);

 private:
  std::uint64_t left_;
};

// What an opening keeps to: the most entries it reads, and the stop, which
// it looks at on every read of the archive and every entry (libzip reads
// every local header in one call that nothing else interrupts). The end
// record's count is read first: past `max_entries` nothing more is read.
struct OpenLimits {
  std::uint64_t max_entries = 0;
  std::stop_token stop;
};

// An opened archive. Opening finds the one central directory (an archive
// with two is damage: readers choose between them differently), reads it
// and every local header, and refuses an archive whose entries overlap: two
// entries that share a local header or data, or one whose data runs into
// the next, are damage (a few kilobytes of such entries can expand without
// end), however consistent each header is on its own.
class ZipPackage {
 public:
  // Opens the archive in memory (the bytes outlive the package) or in the
  // file (a duplicate descriptor is taken; the caller's position is not
  // relied on nor moved). Throws TooManyEntries past the limits' entries or
  // TooLargeToPreview past a central directory of 64 MB, Cancelled
  // on the stop, Error with the ZIP reader's text on damage.
  static ZipPackage open_memory(std::string_view bytes, const OpenLimits& limits);
  static ZipPackage open_fd(int fd, const OpenLimits& limits);

  ZipPackage(ZipPackage&&) noexcept;
  ZipPackage& operator=(ZipPackage&&) noexcept;
  ~ZipPackage();

  // The budget the entries opened from now on take their inflated bytes
  // from (it must outlive them); nothing: none is counted.
  void use_budget(ReadBudget* budget);
  std::uint64_t entry_count() const;
  // Throws Error with the ZIP reader's text (an encrypted entry, an
  // unsupported compression method), Cancelled on the opening's stop.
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
  // text, also when the data runs past the size the entry declared,
  // WorkBudgetSpent once its budget is spent and Cancelled on the package's
  // stop.
  std::size_t read(char* buffer, std::size_t size);

 private:
  friend class ZipPackage;
  struct State;
  explicit ZipEntryStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The number of entries the end record of the ZIP file in `fd` declares,
// read from the file's tail alone (by offset: the position is not moved);
// nothing where the tail names no one central directory, which an opening
// then refuses.
std::optional<std::uint64_t> declared_zip_entries(int fd);

// The part of a qualified XML name after its first colon.
std::string_view local_name(std::string_view name);

// A limit of the reader, no fault of the file: the preview stops there and
// says so, the publish check ends its reading there and passes.
class ReaderLimit : public Error {
 public:
  using Error::Error;
};

// Thrown when a workbook is over one of the bounds that keep reading it
// cheap: the bound is no fault of the file, only a limit of what the preview
// reads. The text names the bound: "too large to preview: <bound>".
class TooLargeToPreview : public ReaderLimit {
 public:
  explicit TooLargeToPreview(const std::string& bound) : ReaderLimit("too large to preview: " + bound) {}
};

// Thrown when a package holds more entries than a reading takes on: each
// costs the reader its central and local headers and its bookkeeping.
class TooManyEntries : public TooLargeToPreview {
 public:
  explicit TooManyEntries(std::uint64_t most) : TooLargeToPreview("more than " + std::to_string(most) + " entries") {}
};

// Thrown at the first byte of 0x80 or more of a part whose XML declaration
// names an encoding the reader does not decode (it decodes UTF-8, UTF-16,
// ISO-8859-1, windows-1252 and US-ASCII, by any of their registered names):
// up to there the part is read as UTF-8, which such encodings agree with
// below 0x80. A part in an encoding that does not agree with ASCII below
// 0x80 (UTF-7, ISO-2022-JP, EBCDIC), or one not known, is not read at all:
// this is thrown at its first byte.
class UnsupportedXmlEncoding : public ReaderLimit {
 public:
  explicit UnsupportedXmlEncoding(const std::string& encoding)
      : ReaderLimit("unsupported XML encoding: " + encoding), encoding_(encoding) {}

  // The name the part's declaration gives, as it gives it.
  const std::string& encoding() const { return encoding_; }

 private:
  std::string encoding_;
};

// Thrown when a publish check has read all the inflated bytes its budget
// allows.
class WorkBudgetSpent : public ReaderLimit {
 public:
  WorkBudgetSpent() : ReaderLimit("the check's reading budget is spent") {}
};

// Thrown when a part nests deeper than any workbook a writer makes: each
// open element costs the reader stack and memory, and a few kilobytes of
// compressed XML can open millions. The number of elements needs no cap of
// its own: the package's bound on its expanded size already bounds it.
class XmlTooComplex : public TooLargeToPreview {
 public:
  XmlTooComplex() : TooLargeToPreview("XML nested deeper than 256 elements") {}
};

// Thrown when one piece of markup (a tag with its attributes, a comment, a
// processing instruction, a declaration, a reference) passes
// XmlStreamReader::kMaxMarkupBytes. The parser is handed only whole pieces
// of markup, so such a piece would otherwise have to be held in memory to
// its end; no writer makes one anywhere near the bound.
class XmlMarkupTooLong : public TooLargeToPreview {
 public:
  explicit XmlMarkupTooLong(std::string_view kind)
      : TooLargeToPreview("an XML " + std::string(kind) + " longer than 1 MB") {}
};

// Thrown when the parser's own tables (the names of elements and
// attributes it keeps for the whole part, its buffers) would pass
// XmlStreamReader::kMaxParserBytes: a part of never-repeated names would
// otherwise cost memory in proportion to its length.
class XmlTablesTooLarge : public TooLargeToPreview {
 public:
  XmlTablesTooLarge() : TooLargeToPreview("XML names and tables past 64 MB") {}
};

// The local name of a part's first element, read as XmlStreamReader reads
// the part (UTF-16 and the encodings it decodes decoded first) past the XML
// declaration, processing instructions, comments and white space before it,
// whatever their length: nothing where something else comes first or the
// part ends before it. A prefix, however long, is passed over; a local name
// longer than 1 KiB is given cut there. Throws what the stream throws,
// Error for damaged UTF-16, UnsupportedXmlEncoding at a byte of an encoding
// it does not decode, and Cancelled on a stop (checked between reads).
std::optional<std::string> first_element_local_name(ZipEntryStream& stream, const std::stop_token& stop);

// Streams XML in 64 KiB reads. The parser is handed only whole pieces of
// markup, so it never scans one twice, whatever its length: its work stays
// linear in the part's size. A part in UTF-16 (by its byte-order mark or its
// first characters, as the parser tells it) or declared ISO-8859-1 or
// windows-1252 is decoded to UTF-8 first, so that what the markup is followed
// in is what the parser reads. A document type declaration is refused, so no
// entity is ever declared or loaded; end tags must match. Nesting deeper than
// kMaxDepth throws XmlTooComplex, markup longer than kMaxMarkupBytes
// XmlMarkupTooLong, parser tables past kMaxParserBytes XmlTablesTooLarge, a
// byte of an encoding it does not decode UnsupportedXmlEncoding (after what
// came before it was parsed), and a stop (checked between reads) Cancelled.
class XmlStreamReader {
 public:
  using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Handler {
    // Return false to stop reading (no error).
    std::function<bool(std::string_view name, const Attributes& attributes)> on_start;
    std::function<bool(std::string_view name)> on_end;
    std::function<void(std::string_view text)> on_text;
  };
  static constexpr std::size_t kBufferSize = 64 * 1024;
  static constexpr std::size_t kMaxDepth = 256;
  static constexpr std::size_t kMaxMarkupBytes = 1024 * 1024;
  static constexpr std::size_t kMaxParserBytes = 64u << 20;

  // Reads the whole entry (or until a handler stops). Throws Error with the
  // reader's text on malformed XML or a failed read. A handler's own Error
  // passes through unchanged.
  static void read(ZipEntryStream& stream, const Handler& handler, std::stop_token stop);
};

}  // namespace norva::artifact_tool
