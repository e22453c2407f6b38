#include "artifact_tool/package_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include <expat.h>
#include <fmt/format.h>
#include <zip.h>

#include "util/error.h"

namespace norva::artifact_tool {

namespace {

constexpr std::string_view kCancelled = "workbook reading cancelled";

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

// Out of the anonymous namespace: the package's and the entry stream's
// states, which the header names, hold them.
namespace package_archive {

// The archive's bytes: in memory, or read through a descriptor with pread
// (which leaves the descriptor's position where it is).
struct ArchiveBytes {
  std::string_view memory;
  int fd = -1;
  std::uint64_t size = 0;

  // Reads up to `count` bytes at `offset` into `out`: fewer at the end.
  std::size_t read(std::uint64_t offset, char* out, std::size_t count) const {
    if (offset >= size) return 0;
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size - offset));
    if (fd < 0) {
      std::memcpy(out, memory.data() + offset, count);
      return count;
    }
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error(fmt::format("could not read the file: {}", std::strerror(errno)));
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  std::string at(std::uint64_t offset, std::size_t count) const {
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(count, size - std::min(offset, size))), '\0');
    bytes.resize(read(offset, bytes.data(), bytes.size()));
    return bytes;
  }
};

}  // namespace package_archive

namespace {

using package_archive::ArchiveBytes;

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The archive's central directory, as its end record names it.
struct CentralDirectory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kZip64Locator = 20;
constexpr std::size_t kZip64Record = 56;
// The end record and its longest comment, and the ZIP64 locator before them.
constexpr std::size_t kTailSearched = kZip64Locator + kEndRecord + 0xffff;

// The directory an end record at `end_offset` names, if it is one: the
// directory must lie right before the record (before its ZIP64 record,
// where a ZIP64 locator stands before the end record) and start with a
// central header. A ZIP64 locator is followed wherever it stands, as libzip
// does; without one the record's fields are taken as written, full ones
// too (Python's zipfile writes 65,535 entries so).
std::optional<CentralDirectory> directory_of(const ArchiveBytes& bytes, std::string_view tail, std::uint64_t tail_start,
                                             std::size_t at) {
  CentralDirectory directory{little_endian(tail, at + 10, 2), little_endian(tail, at + 16, 4),
                             little_endian(tail, at + 12, 4)};
  std::uint64_t ends_at = tail_start + at;
  if (at >= kZip64Locator && tail.compare(at - kZip64Locator, 4, "PK\x06\x07") == 0) {
    const std::uint64_t record_offset = little_endian(tail, at - kZip64Locator + 8, 8);
    const std::string record = bytes.at(record_offset, kZip64Record);
    if (record.size() != kZip64Record || record.compare(0, 4, "PK\x06\x06") != 0) return std::nullopt;
    directory = {little_endian(record, 32, 8), little_endian(record, 48, 8), little_endian(record, 40, 8)};
    ends_at = record_offset;
    // A ZIP64 record is no chance run of bytes: one whose directory does not
    // end at it is damage, not a record to pass over, since libzip reads the
    // directory it names wherever that lies.
    if (directory.offset > ends_at || directory.size != ends_at - directory.offset) {
      throw Error(zip_code_text(ZIP_ER_INCONS));
    }
  }
  if (directory.offset > ends_at || directory.size != ends_at - directory.offset) return std::nullopt;
  if (directory.entries == 0 && directory.size == 0) return directory;
  if (directory.entries == 0 || bytes.at(directory.offset, 4) != "PK\x01\x02") return std::nullopt;
  return directory;
}

// The one central directory of the archive. Every end record in its tail
// is looked at: two that each name a directory are damage, since readers
// choose between them differently (libzip by the entries' extent, others
// by the last record), and the overlap check must read the directory the
// reader does.
CentralDirectory find_central_directory(const ArchiveBytes& bytes) {
  const std::uint64_t tail_start = bytes.size > kTailSearched ? bytes.size - kTailSearched : 0;
  const std::string tail = bytes.at(tail_start, static_cast<std::size_t>(bytes.size - tail_start));
  std::optional<CentralDirectory> found;
  bool end_record = false;
  for (std::size_t at = tail.size() >= kEndRecord ? tail.size() - kEndRecord + 1 : 0; at-- > 0;) {
    if (tail.compare(at, 4, "PK\x05\x06") != 0) continue;
    end_record = true;
    const auto directory = directory_of(bytes, tail, tail_start, at);
    if (!directory) continue;
    if (found) throw Error("the archive has more than one central directory");
    found = directory;
  }
  // A file without any end record is no archive at all (text, an empty
  // file); one whose records name no directory is a damaged one.
  if (!found) throw Error(zip_code_text(end_record ? ZIP_ER_INCONS : ZIP_ER_NOZIP));
  return *found;
}

// The signature of a compound file, in which Office keeps a password-
// protected package and its formats before 2007 (.xls, .doc, .ppt).
constexpr std::string_view kCompoundFileSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// Where each entry's local header starts and its data ends, from the central
// directory: the one libzip read (the same count, and no other directory is
// there), which it has found consistent with every local header already
// (ZIP_CHECKCONS); here the entries are checked to lie apart, which that
// check does not do. The stop is looked at for every entry.
void check_entries_apart(const ArchiveBytes& bytes, const CentralDirectory& found, std::uint64_t entries,
                         const std::stop_token& stop) {
  const std::uint64_t archive_size = bytes.size;
  const Error inconsistent(zip_code_text(ZIP_ER_INCONS));
  const std::uint64_t count = found.entries;
  if (count != entries || found.offset > archive_size || found.size > archive_size - found.offset) throw inconsistent;
  const std::string directory = bytes.at(found.offset, static_cast<std::size_t>(found.size));
  if (directory.size() != found.size) throw inconsistent;
  struct Span {
    std::uint64_t start = 0, end = 0;
  };
  std::vector<Span> spans;
  spans.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    if (stop.stop_requested()) throw Cancelled(std::string(kCancelled));
    if (at + 46 > directory.size() || directory.compare(at, 4, "PK\x01\x02") != 0) throw inconsistent;
    std::uint64_t compressed = little_endian(directory, at + 20, 4);
    std::uint64_t uncompressed = little_endian(directory, at + 24, 4);
    std::uint64_t offset = little_endian(directory, at + 42, 4);
    const std::size_t name_length = little_endian(directory, at + 28, 2);
    const std::size_t extra_length = little_endian(directory, at + 30, 2);
    const std::size_t comment_length = little_endian(directory, at + 32, 2);
    const std::size_t extra_at = at + 46 + name_length;
    if (extra_at + extra_length + comment_length > directory.size()) throw inconsistent;
    // ZIP64 sizes and offset, each present only where its field is full.
    for (std::size_t field = extra_at; field + 4 <= extra_at + extra_length;) {
      const auto id = little_endian(directory, field, 2);
      const std::size_t length = little_endian(directory, field + 2, 2);
      if (field + 4 + length > extra_at + extra_length) break;
      if (id == 0x0001) {
        std::size_t value = field + 4;
        const auto take = [&](std::uint64_t& target) {
          if (target != 0xffffffff) return;
          if (value + 8 > field + 4 + length) throw inconsistent;
          target = little_endian(directory, value, 8);
          value += 8;
        };
        take(uncompressed);
        take(compressed);
        take(offset);
      }
      field += 4 + length;
    }
    const std::string local = bytes.at(offset, 30);
    if (local.size() != 30 || local.compare(0, 4, "PK\x03\x04") != 0) throw inconsistent;
    const std::uint64_t data = offset + 30 + little_endian(local, 26, 2) + little_endian(local, 28, 2);
    if (compressed > archive_size || data > archive_size - compressed) throw inconsistent;
    spans.push_back({offset, data + compressed});
    at = extra_at + extra_length + comment_length;
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::uint64_t next = i + 1 < spans.size() ? spans[i + 1].start : found.offset;
    if (spans[i].end > next) throw Error("entries overlap: the data of one runs into another");
  }
}

}  // namespace

namespace package_archive {

// The bytes libzip reads, from memory or through a descriptor, with the
// stop looked at on every read: opening an archive reads every local header
// in one call of libzip's, which nothing else can interrupt.
struct ArchiveSource {
  ArchiveBytes bytes;
  std::uint64_t position = 0;
  std::stop_token stop;
  bool stopped = false;
  zip_error_t error;
  int fd = -1;  // a duplicate of the caller's, closed with the source

  ArchiveSource() { zip_error_init(&error); }
  ~ArchiveSource() {
    zip_error_fini(&error);
    if (fd >= 0) ::close(fd);
  }
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  static zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& source = *static_cast<ArchiveSource*>(user);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        source.position = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        if (source.stop.stop_requested()) {
          source.stopped = true;
          zip_error_set(&source.error, ZIP_ER_CANCELLED, 0);
          return -1;
        }
        std::size_t got = 0;
        try {
          got = source.bytes.read(source.position, static_cast<char*>(data),
                                  static_cast<std::size_t>(std::min<zip_uint64_t>(length, SIZE_MAX)));
        } catch (const Error&) {
          zip_error_set(&source.error, ZIP_ER_READ, errno);
          return -1;
        }
        source.position += got;
        return static_cast<zip_int64_t>(got);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = source.bytes.size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source.error, data, length);
      case ZIP_SOURCE_FREE:
        return 0;  // the package owns the source's state
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t to =
            zip_source_seek_compute_offset(source.position, source.bytes.size, data, length, &source.error);
        if (to < 0) return -1;
        source.position = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(source.position);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

}  // namespace package_archive

namespace {

using package_archive::ArchiveSource;

// The central directory is read whole to check its entries: past this it
// is a limit of the reading, not a fault (a record may carry 196 KiB of
// names, extra fields and comments).
constexpr std::uint64_t kMaxDirectoryBytes = 64ull << 20;

zip_t* open_archive(ArchiveSource& source, const OpenLimits& limits) {
  if (source.bytes.at(0, kCompoundFileSignature.size()) == kCompoundFileSignature) {
    throw Error(
        "the file is encrypted (password-protected) or in an old format (Office 97-2003), not an Office Open XML "
        "package");
  }
  const CentralDirectory directory = find_central_directory(source.bytes);
  if (directory.entries > limits.max_entries) {
    throw TooManyEntries(limits.max_entries);
  }
  if (directory.size > kMaxDirectoryBytes) {
    throw TooLargeToPreview(fmt::format("a central directory past {} MB", kMaxDirectoryBytes >> 20));
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* zipped = zip_source_function_create(&ArchiveSource::callback, &source, &error);
  if (!zipped) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    throw Error(text);
  }
  zip_t* archive = zip_open_from_source(zipped, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    zip_source_free(zipped);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    if (source.stopped) throw Cancelled(std::string(kCancelled));
    throw Error(text);
  }
  zip_error_fini(&error);
  try {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    check_entries_apart(source.bytes, directory, count < 0 ? 0 : static_cast<std::uint64_t>(count), limits.stop);
  } catch (...) {
    zip_discard(archive);
    throw;
  }
  return archive;
}

}  // namespace

void ReadBudget::take(std::uint64_t bytes) {
  if (bytes > left_) {
    left_ = 0;
    throw WorkBudgetSpent();
  }
  left_ -= bytes;
}

struct ZipPackage::State {
  std::unique_ptr<ArchiveSource> source;
  zip_t* archive = nullptr;
  ReadBudget* budget = nullptr;
  ~State() {
    if (archive) zip_discard(archive);
  }
};

struct ZipEntryStream::State {
  zip_file_t* file = nullptr;
  std::uint64_t declared = 0;
  std::uint64_t delivered = 0;
  ReadBudget* budget = nullptr;
  const ArchiveSource* source = nullptr;
  ~State() {
    if (file) zip_fclose(file);
  }
};

ZipPackage::ZipPackage(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipPackage::ZipPackage(ZipPackage&&) noexcept = default;
ZipPackage& ZipPackage::operator=(ZipPackage&&) noexcept = default;
ZipPackage::~ZipPackage() = default;

ZipPackage ZipPackage::open_memory(std::string_view bytes, const OpenLimits& limits) {
  auto state = std::make_unique<State>();
  state->source = std::make_unique<ArchiveSource>();
  state->source->bytes = {bytes, -1, bytes.size()};
  state->source->stop = limits.stop;
  state->archive = open_archive(*state->source, limits);
  return ZipPackage(std::move(state));
}

ZipPackage ZipPackage::open_fd(int fd, const OpenLimits& limits) {
  auto state = std::make_unique<State>();
  state->source = std::make_unique<ArchiveSource>();
  ArchiveSource& source = *state->source;
  source.fd = ::dup(fd);
  if (source.fd < 0) throw Error(fmt::format("could not duplicate the file: {}", std::strerror(errno)));
  struct stat info {};
  if (::fstat(source.fd, &info) != 0) throw Error(fmt::format("could not read the file: {}", std::strerror(errno)));
  source.bytes = {{}, source.fd, static_cast<std::uint64_t>(info.st_size)};
  source.stop = limits.stop;
  state->archive = open_archive(source, limits);
  return ZipPackage(std::move(state));
}

std::optional<std::uint64_t> declared_zip_entries(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0) return std::nullopt;
  try {
    return find_central_directory({{}, fd, static_cast<std::uint64_t>(info.st_size)}).entries;
  } catch (const Error&) {
    return std::nullopt;
  }
}

void ZipPackage::use_budget(ReadBudget* budget) { state_->budget = budget; }

std::uint64_t ZipPackage::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(state_->archive, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

ZipEntryInfo ZipPackage::entry(std::uint64_t index) const {
  if (state_->source->stop.stop_requested()) throw Cancelled(std::string(kCancelled));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(state_->archive, index, 0, &st) != 0) {
    throw Error(zip_error_text(zip_get_error(state_->archive)));
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    throw Error(zip_code_text(ZIP_ER_NOPASSWD));
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0)) {
    throw Error(zip_code_text(ZIP_ER_COMPNOTSUPP));
  }
  if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) throw Error(zip_code_text(ZIP_ER_INCONS));
  return ZipEntryInfo{st.name, st.size};
}

std::optional<std::uint64_t> ZipPackage::find(const std::string& name) const {
  const zip_int64_t index = zip_name_locate(state_->archive, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

ZipEntryStream ZipPackage::open_entry(std::uint64_t index) const {
  const ZipEntryInfo info = entry(index);
  zip_file_t* file = zip_fopen_index(state_->archive, index, 0);
  if (!file) {
    if (state_->source->stopped) throw Cancelled(std::string(kCancelled));
    throw Error(zip_error_text(zip_get_error(state_->archive)));
  }
  auto state = std::make_unique<ZipEntryStream::State>();
  state->file = file;
  state->declared = info.size;
  state->budget = state_->budget;
  state->source = state_->source.get();
  return ZipEntryStream(std::move(state));
}

ZipEntryStream::ZipEntryStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipEntryStream::ZipEntryStream(ZipEntryStream&&) noexcept = default;
ZipEntryStream::~ZipEntryStream() = default;

std::size_t ZipEntryStream::read(char* buffer, std::size_t size) {
  // One byte beyond the declared size is asked for, so that an entry whose
  // data runs longer than its header said is caught, not silently cut.
  const std::uint64_t left = state_->declared - state_->delivered;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left + 1));
  const zip_int64_t got = zip_fread(state_->file, buffer, want);
  if (got < 0) {
    if (state_->source->stopped) throw Cancelled(std::string(kCancelled));
    throw Error(zip_error_text(zip_file_get_error(state_->file)));
  }
  state_->delivered += static_cast<std::uint64_t>(got);
  if (state_->delivered > state_->declared) throw Error("entry data is larger than its declared size");
  if (state_->budget) state_->budget->take(static_cast<std::uint64_t>(got));
  return static_cast<std::size_t>(got);
}

std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

namespace {

// The parser's memory, counted: each block carries its size and its
// parser's account ahead of it. Past the account's cap an allocation fails,
// and the parser stops with XML_ERROR_NO_MEMORY.
struct ParserMemory {
  std::size_t used = 0;
  std::size_t cap = XmlStreamReader::kMaxParserBytes;
};
thread_local ParserMemory* t_parser_memory = nullptr;

struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;
  ParserMemory* account;
};

// Sets the account that the parser's allocations on this thread go to.
class ParserMemoryScope {
 public:
  explicit ParserMemoryScope(ParserMemory& memory) : previous_(t_parser_memory) { t_parser_memory = &memory; }
  ~ParserMemoryScope() { t_parser_memory = previous_; }
  ParserMemoryScope(const ParserMemoryScope&) = delete;
  ParserMemoryScope& operator=(const ParserMemoryScope&) = delete;

 private:
  ParserMemory* previous_;
};

bool fits(const ParserMemory* account, std::size_t more) {
  return !account || more <= account->cap - std::min(account->used, account->cap);
}

void* counted_malloc(std::size_t size) {
  ParserMemory* account = t_parser_memory;
  if (!fits(account, size) || size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (!header) return nullptr;
  header->size = size;
  header->account = account;
  if (account) account->used += size;
  return header + 1;
}

void counted_free(void* block) {
  if (!block) return;
  auto* header = static_cast<BlockHeader*>(block) - 1;
  if (header->account) header->account->used -= header->size;
  std::free(header);
}

void* counted_realloc(void* block, std::size_t size) {
  if (!block) return counted_malloc(size);
  auto* header = static_cast<BlockHeader*>(block) - 1;
  ParserMemory* account = header->account;
  const std::size_t old_size = header->size;
  if (size > old_size && !fits(account, size - old_size)) return nullptr;
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + size));
  if (!moved) return nullptr;
  moved->size = size;
  if (account) account->used = account->used - old_size + size;
  return moved + 1;
}

const XML_Memory_Handling_Suite kCountedMemory = {counted_malloc, counted_realloc, counted_free};

struct ParseState {
  const XmlStreamReader::Handler* handler = nullptr;
  XML_Parser parser = nullptr;
  std::exception_ptr failure;
  bool doctype = false;
  bool stopped = false;
  std::size_t depth = 0;
  XmlStreamReader::Attributes attributes;
};

void stop_with(ParseState& state) { XML_StopParser(state.parser, XML_FALSE); }

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& state = *static_cast<ParseState*>(data);
  if (++state.depth > XmlStreamReader::kMaxDepth) {
    state.failure = std::make_exception_ptr(XmlTooComplex());
    stop_with(state);
    return;
  }
  if (!state.handler->on_start) return;
  try {
    state.attributes.clear();
    for (int i = 0; attrs[i]; i += 2) state.attributes.emplace_back(attrs[i], attrs[i + 1]);
    if (!state.handler->on_start(name, state.attributes)) {
      state.stopped = true;
      stop_with(state);
    }
  } catch (...) {
    state.failure = std::current_exception();
    stop_with(state);
  }
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto& state = *static_cast<ParseState*>(data);
  if (state.depth > 0) --state.depth;
  if (!state.handler->on_end) return;
  try {
    if (!state.handler->on_end(name)) {
      state.stopped = true;
      stop_with(state);
    }
  } catch (...) {
    state.failure = std::current_exception();
    stop_with(state);
  }
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto& state = *static_cast<ParseState*>(data);
  if (!state.handler->on_text) return;
  try {
    state.handler->on_text(std::string_view(text, static_cast<std::size_t>(length)));
  } catch (...) {
    state.failure = std::current_exception();
    stop_with(state);
  }
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& state = *static_cast<ParseState*>(data);
  state.doctype = true;
  stop_with(state);
}

// Follows the markup of an XML text as it arrives, to tell how much of what
// was read ends on a boundary the parser can take without holding anything
// back: the parser rescans an unfinished piece of markup on every later
// call, so a piece must reach it whole. Text (and the body of a CDATA
// section) is taken piecewise. Exact enough for well-formed XML; on any
// other input the parser reports the fault.
class MarkupTracker {
 public:
  static constexpr std::size_t kMaxMarkupBytes = XmlStreamReader::kMaxMarkupBytes;

  // Follows bytes [from, text.size()).
  void scan(std::string_view text, std::size_t from) {
    std::size_t at = from;
    next_open_ = kUnknown;
    while (at < text.size()) {
      if (state_ == State::kText) {
        at = next_markup(text, at);
        if (at == std::string_view::npos) break;
        start_ = at;
        state_ = text[at] == '<' ? State::kOpen : State::kReference;
        ++at;
        continue;
      }
      if (state_ == State::kReference) {
        // A reference ends at its ';'; a '<' first ends it too (it was none,
        // and the parser says so).
        if (next_open_ == kUnknown || next_open_ < at) {
          const auto* open = static_cast<const char*>(std::memchr(text.data() + at, '<', text.size() - at));
          next_open_ = open ? static_cast<std::size_t>(open - text.data()) : text.size();
        }
        const auto* end = static_cast<const char*>(std::memchr(text.data() + at, ';', next_open_ - at));
        if (end || next_open_ < text.size()) {
          at = end ? static_cast<std::size_t>(end - text.data()) + 1 : next_open_;
          if (at - start_ > kMaxMarkupBytes) throw XmlMarkupTooLong(kind());
          state_ = State::kText;
          continue;
        }
        at = text.size();
        break;
      }
      if ((state_ == State::kTag || state_ == State::kDeclaration) && quote_ == 0) {
        // Most of a worksheet is tags: skip to the next byte that matters.
        while (at < text.size() && !is_tag_stop(text[at])) ++at;
        if (at == text.size()) break;
      } else if (state_ == State::kTag && quote_ != 0) {
        at = text.find(quote_, at);
        if (at == std::string_view::npos) break;
      }
      if (state_ != State::kCdata && at - start_ >= kMaxMarkupBytes) throw XmlMarkupTooLong(kind());
      if (step(text[at])) ++at;
    }
    if (ready(text.size()) < text.size() && text.size() - start_ > kMaxMarkupBytes) throw XmlMarkupTooLong(kind());
  }

  // How many of the bytes followed so far the parser can take now.
  std::size_t ready(std::size_t followed) const {
    return state_ == State::kText || state_ == State::kCdata ? followed : start_;
  }
  // The first `count` bytes went to the parser.
  void consumed(std::size_t count) { start_ = start_ >= count ? start_ - count : 0; }

  // What the unfinished piece of markup is, for the bound's message.
  std::string_view kind() const {
    switch (state_) {
      case State::kComment: return "comment";
      case State::kInstruction: return "processing instruction";
      case State::kDeclaration: return "declaration";
      case State::kReference: return "reference";
      case State::kTag: return quote_ != 0 ? "attribute value" : "tag";
      default: return "tag";
    }
  }

 private:
  enum class State { kText, kReference, kOpen, kBang, kComment, kInstruction, kTag, kDeclaration, kCdata };

  // The first '<' or '&' from `at`: memchr scans, which run far faster than
  // a byte loop over long text. Where the next '<' lies is kept for the rest
  // of the scan, so text dense with references ("a &amp; b &lt; c") is not
  // searched to its next tag again after each one.
  std::size_t next_markup(std::string_view text, std::size_t at) {
    if (next_open_ == kUnknown || next_open_ < at) {
      const auto* open = static_cast<const char*>(std::memchr(text.data() + at, '<', text.size() - at));
      next_open_ = open ? static_cast<std::size_t>(open - text.data()) : text.size();
    }
    const auto* reference = static_cast<const char*>(std::memchr(text.data() + at, '&', next_open_ - at));
    if (reference) return static_cast<std::size_t>(reference - text.data());
    return next_open_ < text.size() ? next_open_ : std::string_view::npos;
  }
  static bool is_tag_stop(char c) { return c == '"' || c == '\'' || c == '>'; }

  // Follows one byte of markup; false when the byte starts the state it
  // moved to and must be followed again there.
  bool step(char c) {
    switch (state_) {
      case State::kText: break;
      case State::kReference:
        if (c == ';') state_ = State::kText;
        if (c == '<') state_ = State::kText;  // not a reference: the parser says so
        return c != '<';
      case State::kOpen:
        matched_ = 0;
        quote_ = 0;
        question_ = false;
        if (c == '!') {
          state_ = State::kBang;
        } else if (c == '?') {
          state_ = State::kInstruction;
        } else {
          state_ = State::kTag;
          return false;
        }
        break;
      case State::kBang: {
        // "<!--" opens a comment, "<![CDATA[" a CDATA section; anything else
        // is a declaration.
        constexpr std::string_view kComment = "--", kCdata = "[CDATA[";
        const bool comment = matched_ < kComment.size() && kComment[matched_] == c;
        const bool cdata = matched_ < kCdata.size() && kCdata[matched_] == c;
        ++matched_;
        if (comment && matched_ == kComment.size()) {
          state_ = State::kComment;
          dashes_ = 0;
        } else if (cdata && matched_ == kCdata.size()) {
          state_ = State::kCdata;
          brackets_ = 0;
        } else if (!comment && !cdata) {
          state_ = State::kDeclaration;
          return false;
        }
        break;
      }
      case State::kComment:
        if (c == '>' && dashes_ >= 2) state_ = State::kText;
        dashes_ = c == '-' ? dashes_ + 1 : 0;
        break;
      case State::kInstruction:
        if (c == '>' && question_) state_ = State::kText;
        question_ = c == '?';
        break;
      case State::kTag:
      case State::kDeclaration:
        if (quote_ != 0) {
          if (c == quote_) quote_ = 0;
        } else if (c == '"' || c == '\'') {
          quote_ = c;
        } else if (c == '>') {
          state_ = State::kText;
        }
        break;
      case State::kCdata:
        if (c == '>' && brackets_ >= 2) state_ = State::kText;
        brackets_ = c == ']' ? brackets_ + 1 : 0;
        break;
    }
    return true;
  }

  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  State state_ = State::kText;
  std::size_t start_ = 0;  // where the unfinished markup begins
  std::size_t next_open_ = kUnknown;  // the next '<' in this scan's text, or its size
  std::size_t matched_ = 0;
  std::size_t dashes_ = 0;
  std::size_t brackets_ = 0;
  bool question_ = false;
  char quote_ = 0;
};

// How a part's bytes are decoded before its markup is followed: as the
// parser tells them from its first bytes (a byte-order mark, or a zero byte
// among the first two, is UTF-16), else by the encoding its XML declaration
// names. The parser is told the text is UTF-8, which it then is. A part
// declared in an encoding not decoded here (Shift_JIS, GB2312, ...) is read
// as UTF-8 up to its first byte of 0x80 or more: such encodings agree with
// ASCII below it, and past it the reading ends (UnsupportedXmlEncoding).
class PartDecoder {
 public:
  // Chooses from the part's first bytes; returns how many of them to skip
  // (a UTF-16 byte-order mark).
  std::size_t choose(std::string_view first) {
    const auto byte = [&](std::size_t at) { return at < first.size() ? static_cast<unsigned char>(first[at]) : 0x100u; };
    const bool mark = (byte(0) == 0xFE && byte(1) == 0xFF) || (byte(0) == 0xFF && byte(1) == 0xFE);
    if (mark || (first.size() >= 2 && (byte(0) == 0 || byte(1) == 0))) {
      encoding_ = byte(0) == 0xFE || byte(0) == 0 ? Encoding::kUtf16Big : Encoding::kUtf16Little;
      return mark ? 2 : 0;
    }
    const auto declared = declared_encoding(first);
    if (!declared) return 0;
    const auto known = read_as(*declared);
    if (known) {
      // A UTF-8, US-ASCII or UTF-16 name (over bytes that are not UTF-16)
      // is read as the parser reads it, as UTF-8.
      encoding_ = *known;
    } else {
      encoding_ = Encoding::kAsciiOnly;
      name_ = *declared;
      // In an encoding whose bytes below 0x80 may mean other characters
      // (UTF-7's shifted runs, ISO-2022's escapes, EBCDIC), or one not known
      // here, not even those bytes are read: the part is not read at all.
      opaque_ = !agrees_with_ascii(*declared);
    }
    return 0;
  }

  bool decodes() const { return encoding_ != Encoding::kUtf8; }

  // Writes the UTF-8 of `raw` at `out`, which has room for three times its
  // size and 4 bytes more; returns how many bytes it wrote.
  std::size_t decode(std::string_view raw, char* out) {
    char* const begin = out;
    if (opaque_) {
      unsupported_ = unsupported_ || !raw.empty();
      return 0;
    }
    if (encoding_ == Encoding::kAsciiOnly) {
      const auto high = std::find_if(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      if (high != raw.end()) unsupported_ = true;
      std::copy(raw.begin(), high, out);
      return static_cast<std::size_t>(high - raw.begin());
    }
    if (encoding_ == Encoding::kLatin1 || encoding_ == Encoding::kWindows1252) {
      for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
          *out++ = c;
        } else if (encoding_ == Encoding::kWindows1252 && b < 0xA0 && kWindows1252High[b - 0x80] != 0) {
          out = utf8(kWindows1252High[b - 0x80], out);
        } else {
          *out++ = static_cast<char>(0xC0 | (b >> 6));
          *out++ = static_cast<char>(0x80 | (b & 0x3F));
        }
      }
      return static_cast<std::size_t>(out - begin);
    }
    const bool big = encoding_ == Encoding::kUtf16Big;
    std::size_t at = 0;
    if (odd_byte_ && !raw.empty()) {
      const auto b = static_cast<unsigned char>(raw[0]);
      out = unit(big ? (*odd_byte_ << 8 | b) : (b << 8 | *odd_byte_), out);
      odd_byte_.reset();
      at = 1;
    }
    for (; at + 1 < raw.size(); at += 2) {
      const auto first = static_cast<unsigned char>(raw[at]), second = static_cast<unsigned char>(raw[at + 1]);
      out = unit(big ? (first << 8 | second) : (second << 8 | first), out);
    }
    if (at < raw.size()) odd_byte_ = static_cast<unsigned char>(raw[at]);
    return static_cast<std::size_t>(out - begin);
  }

  // At the end of the part: nothing may be left of a character.
  void finish() const {
    if (odd_byte_ || high_) throw Error("invalid UTF-16: the part ends inside a character");
  }

  // A byte the decoder cannot read was met: the reading ends after what came
  // before it.
  void check_supported() const {
    if (unsupported_) throw UnsupportedXmlEncoding(name_);
  }

 private:
  enum class Encoding { kUtf8, kUtf16Little, kUtf16Big, kLatin1, kWindows1252, kAsciiOnly };

  // windows-1252 is ISO-8859-1 but for these 27 code points at 0x80-0x9F;
  // the other five (0x81, 0x8D, 0x8F, 0x90, 0x9D) keep their ISO-8859-1
  // ones, as browsers decode them.
  static constexpr char16_t kWindows1252High[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

  // The UTF-8 of a character of the basic plane.
  static char* utf8(char16_t code, char* out) {
    if (code < 0x800) {
      *out++ = static_cast<char>(0xC0 | (code >> 6));
    } else {
      *out++ = static_cast<char>(0xE0 | (code >> 12));
      *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    }
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
    return out;
  }

  // The encodings decoded here, by every name the IANA registry gives them
  // that an XML declaration can hold (not "ISO_8859-1:1987", whose colon
  // makes the declaration malformed) and the ones writers use beside those
  // ("UTF8", "latin1"), compared without case; nothing for any other.
  static std::optional<Encoding> read_as(std::string_view name) {
    static constexpr struct {
      std::string_view name;
      Encoding encoding;
    } kNames[] = {
        // UTF-8, and the UTF-16 names over bytes that are not UTF-16
        {"UTF-8", Encoding::kUtf8}, {"UTF8", Encoding::kUtf8}, {"csUTF8", Encoding::kUtf8},
        {"UTF-16", Encoding::kUtf8}, {"UTF-16LE", Encoding::kUtf8}, {"UTF-16BE", Encoding::kUtf8},
        {"csUTF16", Encoding::kUtf8}, {"csUTF16LE", Encoding::kUtf8}, {"csUTF16BE", Encoding::kUtf8},
        // US-ASCII
        {"US-ASCII", Encoding::kUtf8}, {"ANSI_X3.4-1968", Encoding::kUtf8}, {"iso-ir-6", Encoding::kUtf8},
        {"ANSI_X3.4-1986", Encoding::kUtf8}, {"ISO646-US", Encoding::kUtf8}, {"us", Encoding::kUtf8},
        {"IBM367", Encoding::kUtf8}, {"cp367", Encoding::kUtf8}, {"csASCII", Encoding::kUtf8},
        // ISO-8859-1
        {"ISO-8859-1", Encoding::kLatin1}, {"ISO_8859-1", Encoding::kLatin1}, {"iso-ir-100", Encoding::kLatin1},
        {"latin1", Encoding::kLatin1}, {"l1", Encoding::kLatin1}, {"IBM819", Encoding::kLatin1},
        {"CP819", Encoding::kLatin1}, {"csISOLatin1", Encoding::kLatin1},
        // windows-1252
        {"windows-1252", Encoding::kWindows1252}, {"cswindows1252", Encoding::kWindows1252},
        {"CP1252", Encoding::kWindows1252},
    };
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (const auto& known : kNames) {
      if (known.name.size() == name.size() &&
          std::equal(name.begin(), name.end(), known.name.begin(), [&](char a, char b) { return upper(a) == upper(b); })) {
        return known.encoding;
      }
    }
    return std::nullopt;
  }

  // Whether each byte below 0x80 of the named encoding, up to its first
  // byte of 0x80 or more, is the ASCII character it is: the single-byte
  // ISO and Windows pages and the multi-byte encodings whose every lead
  // byte is 0x80 or more. Compared without case.
  static bool agrees_with_ascii(std::string_view name) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    for (std::string_view prefix : {"ISO-8859-", "ISO8859-", "ISO_8859-", "LATIN", "WINDOWS-125", "CP125", "EUC-",
                                    "KOI8-", "X-MAC-"}) {
      if (upper.starts_with(prefix)) return true;
    }
    for (std::string_view known :
         {"ASCII", "ANSI_X3.4-1968", "SHIFT_JIS", "SHIFT-JIS", "SJIS", "MS_KANJI", "WINDOWS-31J", "CP932", "EUCJP",
          "GB2312", "GBK", "CP936", "GB18030", "BIG5", "BIG5-HKSCS", "CP950", "KS_C_5601-1987", "CP949", "UHC",
          "TIS-620", "WINDOWS-874", "CP874", "MACINTOSH", "MACROMAN", "CP437", "CP850", "CP852", "CP866"}) {
      if (upper == known) return true;
    }
    return false;
  }

  // The encoding an XML declaration at the start names, if it names one.
  static std::optional<std::string> declared_encoding(std::string_view text) {
    if (!text.starts_with("<?xml") || text.size() < 6 || !std::strchr(" \t\r\n", text[5])) return std::nullopt;
    const auto end = text.substr(0, 1024).find("?>");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view declaration = text.substr(0, end);
    auto at = declaration.find("encoding");
    if (at == std::string_view::npos) return std::nullopt;
    at += 8;
    const auto skip_space = [&] {
      while (at < declaration.size() && std::strchr(" \t\r\n", declaration[at])) ++at;
    };
    skip_space();
    if (at >= declaration.size() || declaration[at] != '=') return std::nullopt;
    ++at;
    skip_space();
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return std::nullopt;
    const auto close = declaration.find(declaration[at], at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string name(declaration.substr(at + 1, close - at - 1));
    // Only the name's printable ASCII, and not much of it, reaches a message.
    std::erase_if(name, [](char c) { return c < 0x21 || c > 0x7E; });
    if (name.size() > 40) name.resize(40);
    return name;
  }

  // Writes one UTF-16 code unit's UTF-8, pairing surrogates.
  char* unit(unsigned code, char* out) {
    if (high_) {
      if (code < 0xDC00 || code > 0xDFFF) throw Error("invalid UTF-16: an unpaired surrogate");
      const char32_t c = 0x10000 + ((*high_ - 0xD800) << 10) + (code - 0xDC00);
      high_.reset();
      *out++ = static_cast<char>(0xF0 | (c >> 18));
      *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
      return out;
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      high_ = code;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      throw Error("invalid UTF-16: an unpaired surrogate");
    } else if (code < 0x80) {
      *out++ = static_cast<char>(code);
    } else if (code < 0x800) {
      *out++ = static_cast<char>(0xC0 | (code >> 6));
      *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out++ = static_cast<char>(0xE0 | (code >> 12));
      *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
  }

  Encoding encoding_ = Encoding::kUtf8;
  std::string name_;                  // the declared name of an encoding not decoded
  bool unsupported_ = false;          // a byte of such an encoding was met
  bool opaque_ = false;               // none of its bytes is read (agrees_with_ascii)
  std::optional<unsigned> odd_byte_;  // the first byte of a code unit cut by a read
  std::optional<unsigned> high_;      // a high surrogate waiting for its pair
};

}  // namespace

std::optional<std::string> first_element_local_name(ZipEntryStream& stream, const std::stop_token& stop) {
  constexpr std::size_t kMaxName = 1024;
  enum class State { kText, kOpen, kInstruction, kBang, kComment, kName } state = State::kText;
  std::string name;
  std::size_t matched = 0;  // of "--" after "<!", of "?" or "-" before a closing ">"
  constexpr std::size_t kRead = XmlStreamReader::kBufferSize;
  std::unique_ptr<char[]> raw(new char[kRead]);
  std::unique_ptr<char[]> decoded(new char[3 * kRead + 16]);
  PartDecoder decoder;
  bool first = true;
  for (;;) {
    if (stop.stop_requested()) throw Cancelled("workbook reading cancelled");
    const std::size_t got = stream.read(raw.get(), kRead);
    std::string_view bytes(raw.get(), got);
    if (first) {
      first = false;
      bytes.remove_prefix(decoder.choose(bytes));
      if (!decoder.decodes() && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    }
    if (got == 0) {
      decoder.finish();
      return std::nullopt;
    }
    if (decoder.decodes()) bytes = std::string_view(decoded.get(), decoder.decode(bytes, decoded.get()));
    for (const char c : bytes) {
      switch (state) {
        case State::kText:
          if (c == '<') {
            state = State::kOpen;
          } else if (!std::strchr(" \t\r\n", c)) {
            return std::nullopt;
          }
          break;
        case State::kOpen:
          matched = 0;
          if (c == '?') {
            state = State::kInstruction;
          } else if (c == '!') {
            state = State::kBang;
          } else if (c == '/' || c == ':' || std::strchr(" \t\r\n>", c)) {
            return std::nullopt;
          } else {
            state = State::kName;
            name.assign(1, c);
          }
          break;
        case State::kInstruction:
          if (c == '>' && matched > 0) state = State::kText;
          matched = c == '?' ? 1 : 0;
          break;
        case State::kBang:
          if (c != '-') return std::nullopt;  // a declaration or a section: no root before it
          if (++matched == 2) {
            state = State::kComment;
            matched = 0;
          }
          break;
        case State::kComment:
          if (c == '>' && matched >= 2) state = State::kText;
          matched = c == '-' ? matched + 1 : 0;
          break;
        case State::kName:
          if (std::strchr(" \t\r\n/>", c)) return name;
          // A prefix, however long, is passed over: the local name decides.
          // Past 1 KiB a name is kept cut (no root's is that long), and read
          // on to its end or its colon.
          if (c == ':') {
            name.clear();
          } else if (name.size() <= kMaxName) {
            name.push_back(c);
          }
          break;
      }
    }
    decoder.check_supported();
  }
}

void XmlStreamReader::read(ZipEntryStream& stream, const Handler& handler, std::stop_token stop) {
  ParserMemory memory;
  const ParserMemoryScope counted(memory);
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate_MM("UTF-8", &kCountedMemory, nullptr), XML_ParserFree);
  if (!parser) throw Error("could not create an XML parser");
  ParseState state;
  state.handler = &handler;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // Bytes read (as UTF-8) and not yet parsed: at most one unfinished piece
  // of markup and one read, which decoding may make three times as long.
  // The buffer grows with the piece and is never zeroed.
  constexpr std::size_t kReadRoom = 3 * kBufferSize + 16;
  std::size_t capacity = 2 * kReadRoom;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  std::unique_ptr<char[]> raw;  // a read before decoding
  std::size_t held = 0;
  bool first = true;
  PartDecoder decoder;
  MarkupTracker markup;
  for (;;) {
    if (stop.stop_requested()) throw Cancelled("workbook reading cancelled");
    if (capacity - held < kReadRoom) {
      std::unique_ptr<char[]> grown(new char[capacity * 2]);
      std::memcpy(grown.get(), buffer.get(), held);
      buffer = std::move(grown);
      capacity *= 2;
    }
    const std::size_t followed = held;
    std::size_t got = 0;
    if (first || !decoder.decodes()) {
      got = stream.read(buffer.get() + held, kBufferSize);
      std::size_t skip = 0;
      if (first) {
        skip = decoder.choose(std::string_view(buffer.get() + held, got));
        first = false;
      }
      if (decoder.decodes()) {
        raw.reset(new char[kBufferSize]);
        std::memcpy(raw.get(), buffer.get() + held + skip, got - skip);
        held += decoder.decode(std::string_view(raw.get(), got - skip), buffer.get() + held);
      } else {
        held += got;
      }
    } else {
      got = stream.read(raw.get(), kBufferSize);
      held += decoder.decode(std::string_view(raw.get(), got), buffer.get() + held);
    }
    const bool last = got == 0;
    if (last) decoder.finish();
    const std::string_view pending(buffer.get(), held);
    markup.scan(pending, followed);
    const std::size_t ready = last ? held : markup.ready(held);
    if (ready > 0 || last) {
      if (XML_Parse(parser.get(), buffer.get(), static_cast<int>(ready), last) == XML_STATUS_ERROR) {
        if (state.failure) std::rethrow_exception(state.failure);
        if (state.doctype) throw Error("document type declarations are not allowed");
        if (state.stopped) return;
        if (XML_GetErrorCode(parser.get()) == XML_ERROR_NO_MEMORY) throw XmlTablesTooLarge();
        throw Error(fmt::format("{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                                XML_GetCurrentLineNumber(parser.get()), XML_GetCurrentColumnNumber(parser.get())));
      }
      std::memmove(buffer.get(), buffer.get() + ready, held - ready);
      held -= ready;
      markup.consumed(ready);
    }
    decoder.check_supported();
    if (last) return;
  }
}

}  // namespace norva::artifact_tool
