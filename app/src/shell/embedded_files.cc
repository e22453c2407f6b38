#include "shell/embedded_files.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "util/log.h"

namespace norva::shell {

namespace {

auto files_log() { return log::logger("norva_app::shell::files"); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a malformed escape stays as written.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

const EmbeddedFile* find_entry(const EmbeddedFileSet& set, std::string_view key) {
  for (const EmbeddedFile& file : set.files) {
    if (file.path == key) return &file;
  }
  return nullptr;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The q-value an Accept-Encoding list gives `coding` ("*" stands for any
// coding not named); -1 when neither is listed.
double accepted_quality(std::string_view header, std::string_view coding) {
  double named = -1;
  double any = -1;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    double quality = 1;
    if (const auto semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view parameter = trimmed(item.substr(semi + 1));
      item = item.substr(0, semi);
      if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
        const std::string value(trimmed(parameter.substr(2)));
        char* end = nullptr;
        quality = std::strtod(value.c_str(), &end);
        if (end == value.c_str()) quality = 0;
      }
    }
    item = trimmed(item);
    if (equals_ignoring_case(item, coding)) named = quality;
    if (item == "*") any = quality;
  }
  return named >= 0 ? named : any;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [suffix, type] : kTypes) {
    if (suffix == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<FoundFile> lookup_embedded_file(const EmbeddedFileSet& set, std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decoded(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                              "/index.html"};
  for (const std::string& key : candidates) {
    if (const EmbeddedFile* file = find_entry(set, key)) return FoundFile{key, content_type_for(key), file};
    files_log()->debug("embedded file missing path={}", key);
  }
  return std::nullopt;
}

FileRepresentation choose_representation(const EmbeddedFile& file, std::string_view accept_encoding) {
  const std::string base(file.digest);
  if (!file.brotli.empty() && accepted_quality(accept_encoding, "br") > 0) {
    return {file.brotli, "br", "\"" + base + "-br\""};
  }
  if (!file.gzip.empty() && accepted_quality(accept_encoding, "gzip") > 0) {
    return {file.gzip, "gzip", "\"" + base + "-gzip\""};
  }
  return {file.identity, "", "\"" + base + "\""};
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  const auto opaque = [](std::string_view tag) {
    tag = trimmed(tag);
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    return tag;
  };
  while (!if_none_match.empty()) {
    const auto comma = if_none_match.find(',');
    const std::string_view item = trimmed(if_none_match.substr(0, comma));
    if_none_match = comma == std::string_view::npos ? std::string_view{} : if_none_match.substr(comma + 1);
    if (item == "*" || (!item.empty() && opaque(item) == opaque(etag))) return true;
  }
  return false;
}

}  // namespace norva::shell
