#pragma once

// Office packages built in code with libzip for the artifact tests.

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/fs.h"

namespace norva::artifact_tool::testing_packages {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes the entries, in order, as a ZIP file (deflated unless `store`, at
// zlib's `level`, 0 for its default).
// A new archive at the path, the entries added (not yet written).
inline zip_t* open_zip_with(const std::filesystem::path& path, const Entries& entries, bool store, int level) {
  std::filesystem::create_directories(path.parent_path());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : entries) {
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                             static_cast<zip_uint32_t>(level));
  }
  return archive;
}

inline void write_zip(const std::filesystem::path& path, const Entries& entries, bool store = false, int level = 0) {
  if (zip_close(open_zip_with(path, entries, store, level)) != 0) throw std::runtime_error("zip_close failed");
}

// An entry made as it is written, never held whole: `head`, then `pattern`
// as often as it fits in `size` bytes less the two ends, then `tail`.
struct GeneratedEntry {
  std::string name;
  std::string head, pattern, tail;
  std::uint64_t size = 0;
};

inline void write_zip_with_generated(const std::filesystem::path& path, const Entries& entries,
                                     const std::vector<GeneratedEntry>& generated) {
  struct Source {
    const GeneratedEntry* entry;
    std::uint64_t repeats = 0, total = 0, at = 0;
    // The pattern repeated to about 64 KiB, so that the middle is copied in
    // large runs rather than one short pattern at a time.
    std::string tile;
    // Copies bytes [offset, offset + n) of the entry, a run at a time.
    void fill(char* out, std::uint64_t offset, std::uint64_t n) const {
      const auto& e = *entry;
      const std::uint64_t middle_end = e.head.size() + repeats * e.pattern.size();
      while (n > 0) {
        std::string_view run;
        std::uint64_t skip = 0;
        if (offset < e.head.size()) {
          run = e.head;
          skip = offset;
        } else if (offset < middle_end) {
          run = tile;
          skip = (offset - e.head.size()) % e.pattern.size();
          run = run.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(run.size(), middle_end - offset + skip)));
        } else {
          run = e.tail;
          skip = offset - middle_end;
        }
        const std::uint64_t take = std::min<std::uint64_t>(n, run.size() - skip);
        std::memcpy(out, run.data() + skip, static_cast<std::size_t>(take));
        out += take;
        offset += take;
        n -= take;
      }
    }
  };
  const auto callback = [](void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) -> zip_int64_t {
    auto& source = *static_cast<Source*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        source.at = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const std::uint64_t n = std::min<std::uint64_t>(length, source.total - source.at);
        source.fill(static_cast<char*>(data), source.at, n);
        source.at += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = source.total;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return 2 * sizeof(int);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        return -1;
    }
  };
  zip_t* archive = open_zip_with(path, entries, false, 0);
  std::vector<Source> sources;
  sources.reserve(generated.size());
  for (const auto& entry : generated) {
    Source& source = sources.emplace_back();
    source.entry = &entry;
    const std::uint64_t ends = entry.head.size() + entry.tail.size();
    source.repeats = (entry.size - ends) / entry.pattern.size();
    source.total = ends + source.repeats * entry.pattern.size();
    while (source.tile.size() < (std::size_t{64} << 10)) source.tile += entry.pattern;
    zip_source_t* zipped = zip_source_function(archive, +callback, &source);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), zipped, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

inline std::string zip_bytes(const std::filesystem::path& scratch, const Entries& entries, bool store = false) {
  write_zip(scratch, entries, store);
  return fs::read_file(scratch, std::size_t{1} << 30);
}

inline const char* kSheetContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";

struct Sheet {
  std::string name;
  std::string body;  // the worksheet part's XML
};

// "<worksheet><dimension/><sheetData>rows</sheetData></worksheet>"
inline std::string worksheet(const std::string& rows, const std::string& dimension = "") {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  if (!dimension.empty()) xml += R"(<dimension ref=")" + dimension + R"("/>)";
  return xml + "<sheetData>" + rows + "</sheetData></worksheet>";
}

// An inline-string cell and a number cell.
inline std::string text_cell(const std::string& ref, const std::string& text) {
  return R"(<c r=")" + ref + R"(" t="inlineStr"><is><t>)" + text + "</t></is></c>";
}
inline std::string number_cell(const std::string& ref, const std::string& value, int style = -1) {
  const std::string s = style >= 0 ? fmt::format(R"( s="{}")", style) : "";
  return R"(<c r=")" + ref + R"(")" + s + "><v>" + value + "</v></c>";
}

// A workbook package; `extra` entries are appended after the standard parts.
// Style 1 is a date format (built-in 14).
inline Entries workbook_entries(const std::vector<Sheet>& sheets, const Entries& extra = {},
                                const std::string& content_type = kSheetContentType) {
  std::string types = R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType=")" +
                      content_type + R"("/></Types>)";
  std::string book = R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels = R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  Entries entries = {{"[Content_Types].xml", types},
                     {"_rels/.rels",
                      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"}};
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    book += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", sheets[i].name, i + 1, i + 1);
    rels += fmt::format(
        R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet{}.xml"/>)",
        i + 1, i + 1);
  }
  rels += R"(<Relationship Id="rStyles" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)";
  book += "</sheets></workbook>";
  entries.emplace_back("xl/workbook.xml", book);
  entries.emplace_back("xl/_rels/workbook.xml.rels", rels);
  entries.emplace_back("xl/styles.xml",
                       R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)");
  // A package needs a worksheet part even when its sheet list is empty.
  if (sheets.empty()) entries.emplace_back("xl/worksheets/sheet1.xml", worksheet(""));
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    entries.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", i + 1), sheets[i].body);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

// Word and PowerPoint packages with a main part and its content type.
inline Entries office_entries(const std::string& main_part, const std::string& root, const std::string& content_type,
                              const std::string& target) {
  return {
      {"[Content_Types].xml",
       R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Override PartName="/)" +
           main_part + R"(" ContentType=")" + content_type + R"("/></Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target=")" +
           target + R"("/></Relationships>)"},
      {main_part, R"(<?xml version="1.0"?><w:)" + root + R"( xmlns:w="urn:x"><w:body/></w:)" + root + ">"},
  };
}

// A workbook whose reading takes long: beside a small sheet, a document
// part of `mib` MiB of empty elements, which every inspection reads whole.
inline Entries slow_workbook_entries(std::size_t mib) {
  std::string many = "<a>";
  many.reserve((mib << 20) + 16);
  while (many.size() < (mib << 20)) many += "<b/>";
  return workbook_entries({{"S", worksheet(text_cell("A1", "x"))}}, {{"docProps/custom.xml", many + "</a>"}});
}

// ZIP records written by hand (stored entries), for layouts no library
// writes.
namespace hand_zip {

inline void u16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
inline void u32(std::string& out, std::uint32_t v) {
  u16(out, v & 0xffff);
  u16(out, v >> 16);
}
inline void u64(std::string& out, std::uint64_t v) {
  u32(out, static_cast<std::uint32_t>(v));
  u32(out, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

struct Entry {
  std::string name;
  std::uint32_t offset, crc, size;
};

inline std::string local_header(const std::string& name, std::uint32_t crc, std::uint32_t size) {
  std::string h;
  u32(h, 0x04034b50), u16(h, 20), u16(h, 0), u16(h, 0), u16(h, 0), u16(h, 0x21);
  u32(h, crc), u32(h, size), u32(h, size), u16(h, static_cast<std::uint32_t>(name.size())), u16(h, 0);
  return h + name;
}

// Appends each entry's local header and data to `body`.
inline std::vector<Entry> append_entries(std::string& body, const Entries& entries) {
  std::vector<Entry> written;
  written.reserve(entries.size());
  for (const auto& [name, data] : entries) {
    const std::uint32_t crc = crc_of(data), size = static_cast<std::uint32_t>(data.size());
    written.push_back({name, static_cast<std::uint32_t>(body.size()), crc, size});
    body += local_header(name, crc, size) + data;
  }
  return written;
}

inline std::string central_directory(const std::vector<Entry>& entries) {
  std::string directory;
  for (const auto& e : entries) {
    u32(directory, 0x02014b50), u16(directory, 20), u16(directory, 20), u16(directory, 0), u16(directory, 0);
    u16(directory, 0), u16(directory, 0x21), u32(directory, e.crc), u32(directory, e.size), u32(directory, e.size);
    u16(directory, static_cast<std::uint32_t>(e.name.size())), u16(directory, 0), u16(directory, 0), u16(directory, 0);
    u16(directory, 0), u32(directory, 0), u32(directory, e.offset);
    directory += e.name;
  }
  return directory;
}

// The end record of a directory of `count` entries at `offset`, with a
// comment `comment` bytes long (which the caller appends). Past 65,535
// entries the ZIP64 end record and its locator come first, their fields in
// the plain record full, as Python's zipfile writes them; at exactly
// 65,535 the plain record alone holds the count.
inline std::string end_records(std::uint64_t count, std::uint64_t size, std::uint64_t offset, std::size_t comment = 0) {
  std::string end;
  const bool zip64 = count > 0xffff;
  if (zip64) {
    const std::uint64_t record = offset + size;
    u32(end, 0x06064b50), u64(end, 44), u16(end, 45), u16(end, 45), u32(end, 0), u32(end, 0);
    u64(end, count), u64(end, count), u64(end, size), u64(end, offset);
    u32(end, 0x07064b50), u32(end, 0), u64(end, record), u32(end, 1);
  }
  const auto count16 = static_cast<std::uint32_t>(zip64 ? 0xffff : count);
  u32(end, 0x06054b50), u16(end, 0), u16(end, 0), u16(end, count16), u16(end, count16);
  u32(end, static_cast<std::uint32_t>(size)), u32(end, static_cast<std::uint32_t>(offset));
  u16(end, static_cast<std::uint32_t>(comment));
  return end;
}

}  // namespace hand_zip

// A ZIP whose entries overlap, written by hand (stored entries): first the
// `honest` entries, each on its own, then the overlapping ones. With
// `shared_header`, every central entry of `names` points at the one local
// header of the first; otherwise each has its own local header, laid one
// after another, and the data of each runs over all the headers after it to
// the end of `kernel` ("quoted" overlap). Each entry's local header agrees
// with its central one. The data of the overlapping ones is appended to
// `body` and their entries to `entries`.
inline void append_overlapping(std::string& body, std::vector<hand_zip::Entry>& entries,
                               const std::vector<std::string>& names, const std::string& kernel, bool shared_header) {
  using namespace hand_zip;
  const auto start = static_cast<std::uint32_t>(body.size());
  if (shared_header) {
    body += local_header(names[0], crc_of(kernel), static_cast<std::uint32_t>(kernel.size())) + kernel;
    for (const auto& name : names) entries.push_back({name, start, crc_of(kernel), static_cast<std::uint32_t>(kernel.size())});
    return;
  }
  // Built from the last entry back: each one's data is all that follows it.
  std::string tail = kernel;
  std::vector<Entry> reversed;
  for (std::size_t i = names.size(); i-- > 0;) {
    const std::uint32_t crc = crc_of(tail), size = static_cast<std::uint32_t>(tail.size());
    tail = local_header(names[i], crc, size) + tail;
    reversed.push_back({names[i], 0, crc, size});
  }
  body += tail;
  std::uint32_t offset = start;
  for (std::size_t i = reversed.size(); i-- > 0;) {
    reversed[i].offset = offset;
    offset += 30 + static_cast<std::uint32_t>(reversed[i].name.size());
    entries.push_back(reversed[i]);
  }
}

inline std::string overlapping_zip(const Entries& honest, const std::vector<std::string>& names,
                                   const std::string& kernel, bool shared_header) {
  using namespace hand_zip;
  std::string body;
  std::vector<Entry> entries = append_entries(body, honest);
  append_overlapping(body, entries, names, kernel, shared_header);
  const std::string directory = central_directory(entries);
  return body + directory + end_records(entries.size(), directory.size(), body.size());
}

// The entries, then `empty` more of no data ("e/<n>"), stored, with the
// end records Python's zipfile writes for their count. The empty ones are
// laid from two record templates, a million in well under a second.
inline std::string many_entries_zip(const Entries& entries, std::size_t empty) {
  using namespace hand_zip;
  std::string body;
  body.reserve((entries.size() + empty) * 48);
  std::vector<Entry> written = append_entries(body, entries);
  std::string directory = central_directory(written);
  directory.reserve(directory.size() + empty * 64);
  const std::string local = local_header("", 0, 0);
  const std::string central = central_directory({{"", 0, 0, 0}});
  char name[32] = "e/";
  for (std::size_t i = 0; i < empty; ++i) {
    const auto length = static_cast<std::size_t>(std::to_chars(name + 2, name + sizeof name, i).ptr - name);
    const auto offset = static_cast<std::uint32_t>(body.size());
    const std::size_t local_at = body.size(), central_at = directory.size();
    body.append(local).append(name, length);
    directory.append(central).append(name, length);
    body[local_at + 26] = static_cast<char>(length);
    directory[central_at + 28] = static_cast<char>(length);
    for (int b = 0; b < 4; ++b) directory[central_at + 42 + b] = static_cast<char>((offset >> (8 * b)) & 0xff);
  }
  const std::size_t count = written.size() + empty;
  return body + directory + end_records(count, directory.size(), body.size());
}

// The entries of two_directories_zip and zip64_record_apart_zip: the
// body, and the first and second directories' entries.
struct TwoDirectoriesParts {
  std::string body;
  std::vector<hand_zip::Entry> first, second;
};

inline TwoDirectoriesParts two_directories_parts(const Entries& honest, const std::vector<std::string>& names,
                                                 const std::string& kernel) {
  using namespace hand_zip;
  TwoDirectoriesParts parts;
  Entries padding;
  for (std::size_t i = 0; i < names.size(); ++i) padding.emplace_back(fmt::format("d/{}", i), "");
  parts.second = append_entries(parts.body, padding);
  parts.first = append_entries(parts.body, honest);
  parts.second.insert(parts.second.end(), parts.first.begin(), parts.first.end());
  append_overlapping(parts.body, parts.first, names, kernel, false);
  return parts;
}

// Two central directories, each right before an end record: the first
// lists the `honest` entries and overlapping ones (as overlapping_zip's
// quoted ones), the second the honest ones and as many empty entries laid
// before them, which overlap nothing. The first end record's comment holds
// the second directory and record, so both end where the file ends. Each
// directory agrees with its local headers; the first spans more bytes.
inline std::string two_directories_zip(const Entries& honest, const std::vector<std::string>& names,
                                       const std::string& kernel) {
  using namespace hand_zip;
  auto [body, first, second] = two_directories_parts(honest, names, kernel);
  const std::string first_directory = central_directory(first), second_directory = central_directory(second);
  const std::uint64_t second_offset = body.size() + first_directory.size() + 22;
  const std::string second_end = end_records(second.size(), second_directory.size(), second_offset);
  return body + first_directory +
         end_records(first.size(), first_directory.size(), body.size(), second_directory.size() + second_end.size()) +
         second_directory + second_end;
}

// As two_directories_zip, but the first directory's end is a ZIP64 record
// (with its locator and a plain record of full fields) laid 16 bytes after
// the directory instead of right at its end: a record that names a
// directory not ending at it.
inline std::string zip64_record_apart_zip(const Entries& honest, const std::vector<std::string>& names,
                                          const std::string& kernel) {
  using namespace hand_zip;
  auto [body, first, second] = two_directories_parts(honest, names, kernel);
  const std::string first_directory = central_directory(first), second_directory = central_directory(second);
  const std::string gap(16, '\0');
  const std::uint64_t record = body.size() + first_directory.size() + gap.size();
  const std::uint64_t second_offset = record + 56 + 20 + 22;
  const std::string second_end = end_records(second.size(), second_directory.size(), second_offset);
  std::string end;
  u32(end, 0x06064b50), u64(end, 44), u16(end, 45), u16(end, 45), u32(end, 0), u32(end, 0);
  u64(end, first.size()), u64(end, first.size()), u64(end, first_directory.size()), u64(end, body.size());
  u32(end, 0x07064b50), u32(end, 0), u64(end, record), u32(end, 1);
  u32(end, 0x06054b50), u16(end, 0), u16(end, 0), u16(end, 0xffff), u16(end, 0xffff);
  u32(end, 0xffffffff), u32(end, 0xffffffff);
  u16(end, static_cast<std::uint32_t>(second_directory.size() + second_end.size()));
  return body + first_directory + gap + end + second_directory + second_end;
}

// UTF-8 text as UTF-16, little- or big-endian, with a byte-order mark or
// without.
inline std::string utf16(std::string_view text, bool little, bool mark) {
  std::string out;
  const auto unit = [&](std::uint32_t u) {
    const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xff);
    out += little ? low : high;
    out += little ? high : low;
  };
  if (mark) unit(0xFEFF);
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t code = b;
    std::size_t length = 1;
    if (b >= 0xF0) {
      code = (b & 0x07) << 18 | (static_cast<unsigned char>(text[i + 1]) & 0x3F) << 12 |
             (static_cast<unsigned char>(text[i + 2]) & 0x3F) << 6 | (static_cast<unsigned char>(text[i + 3]) & 0x3F);
      unit(0xD800 + ((code - 0x10000) >> 10));
      unit(0xDC00 + ((code - 0x10000) & 0x3FF));
      i += 4;
      continue;
    }
    if (b >= 0xE0) {
      code = (b & 0x0F) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6 | (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      length = 3;
    } else if (b >= 0xC0) {
      code = (b & 0x1F) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      length = 2;
    }
    unit(code);
    i += length;
  }
  return out;
}

}  // namespace norva::artifact_tool::testing_packages
