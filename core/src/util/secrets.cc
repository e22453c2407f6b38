#include "util/secrets.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/crypto.h"
#include "util/unicode.h"

namespace norva::secrets {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSourceRefresh = std::chrono::seconds(1);

// One text to look for. Base64 needles may also be found with line breaks
// between their characters.
struct Needle {
  std::string text;
  bool base64 = false;
};
using Needles = std::vector<Needle>;

struct Registry {
  std::mutex mutex;
  std::set<std::string> values;
  std::map<std::string, ValueSource> value_sources;
  Clock::time_point sources_read{};
  bool sources_dirty = true;
  std::shared_ptr<const Needles> needles = std::make_shared<Needles>();
  bool needles_dirty = false;
  std::map<std::string, PathSource> path_sources;
  std::vector<ProtectedPath> paths;
  std::vector<pid_t> processes;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: used until the very end
  return *instance;
}

// Under the registry's lock.
void add_value_locked(Registry& r, std::string_view value) {
  const std::string_view trimmed = unicode::trim_white_space(value);
  if (trimmed.size() < kMinSecretBytes) return;
  if (r.values.emplace(trimmed).second) r.needles_dirty = true;
}

// The characters of the base64 encoding of `value` that depend on its bytes
// alone when it starts `offset` bytes (0 to 2) into a longer encoded text.
std::string base64_core(std::string_view value, std::size_t offset, bool url) {
  std::string buffer(offset, '\0');
  buffer.append(value);
  const std::string encoded = url ? crypto::base64url_encode(buffer) : crypto::base64_encode(buffer);
  const std::size_t bits_before = 8 * offset;
  const std::size_t bits_end = 8 * (offset + value.size());
  const std::size_t first = (bits_before + 5) / 6;
  const std::size_t last = bits_end / 6;  // one past the last whole character
  if (last <= first || last > encoded.size()) return {};
  return encoded.substr(first, last - first);
}

std::shared_ptr<const Needles> compile(const std::set<std::string>& values) {
  auto needles = std::make_shared<Needles>();
  std::set<std::string> seen;
  auto add = [&](std::string text, bool base64) {
    if (text.size() < kMinSecretBytes || !seen.insert(text).second) return;
    needles->push_back({std::move(text), base64});
  };
  for (const std::string& value : values) {
    add(value, false);
    try {
      std::string escaped = nlohmann::json(value).dump();
      add(escaped.substr(1, escaped.size() - 2), false);
      std::string slashes;
      for (char c : escaped.substr(1, escaped.size() - 2)) {
        if (c == '/') slashes.push_back('\\');
        slashes.push_back(c);
      }
      add(std::move(slashes), false);
    } catch (const std::exception&) {
      // Not valid UTF-8: it can't appear JSON-escaped either.
    }
    for (std::size_t offset = 0; offset < 3; ++offset) {
      add(base64_core(value, offset, false), true);
      add(base64_core(value, offset, true), true);
    }
  }
  // Longer first, so a value that contains another is replaced whole.
  std::stable_sort(needles->begin(), needles->end(),
                   [](const Needle& a, const Needle& b) { return a.text.size() > b.text.size(); });
  return needles;
}

std::shared_ptr<const Needles> current_needles() {
  Registry& r = registry();
  std::vector<ValueSource> due;
  {
    std::lock_guard lock(r.mutex);
    const auto now = Clock::now();
    if (!r.value_sources.empty() && (r.sources_dirty || now - r.sources_read >= kSourceRefresh)) {
      r.sources_read = now;
      r.sources_dirty = false;
      for (const auto& [name, source] : r.value_sources) due.push_back(source);
    }
  }
  // Sources read files: not under the lock, and free to call remember().
  std::vector<std::string> found;
  for (const ValueSource& source : due) {
    try {
      for (std::string& value : source()) found.push_back(std::move(value));
    } catch (const std::exception&) {
      // A source that can't be read now gives nothing this time.
    }
  }
  std::lock_guard lock(r.mutex);
  for (const std::string& value : found) add_value_locked(r, value);
  if (r.needles_dirty) {
    r.needles = compile(r.values);
    r.needles_dirty = false;
  }
  return r.needles;
}

using Range = std::pair<std::size_t, std::size_t>;

void find_all(std::string_view text, std::string_view needle, std::vector<Range>& hits,
              const std::vector<std::size_t>* map = nullptr) {
  std::size_t from = 0;
  while (from + needle.size() <= text.size()) {
    const void* found = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    if (found == nullptr) return;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (map) {
      hits.emplace_back((*map)[at], (*map)[at + needle.size() - 1] + 1);
    } else {
      hits.emplace_back(at, at + needle.size());
    }
    from = at + needle.size();
  }
}

bool is_label_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '; }

// "-----BEGIN <label>-----" (or the "---- BEGIN <label> ----" of RFC 4716
// keys) whose label names a private key, up to the END line of the same
// label, or to the end of the text.
void find_private_key_blocks(std::string_view text, std::vector<Range>& hits) {
  std::size_t from = 0;
  while (true) {
    const std::size_t begin_word = text.find("BEGIN ", from);
    if (begin_word == std::string_view::npos) return;
    from = begin_word + 6;
    if (begin_word < 5) continue;
    const std::string_view armour = text.substr(begin_word - 5, 5);
    if (armour != "-----" && armour != "---- ") continue;
    std::size_t start = begin_word - 5;
    while (start > 0 && text[start - 1] == '-') --start;
    std::size_t label_end = from;
    while (label_end < text.size() && label_end - from < 80 && is_label_char(text[label_end])) ++label_end;
    if (label_end >= text.size() || text[label_end] != '-') continue;
    std::string_view label = text.substr(from, label_end - from);
    while (label.ends_with(' ')) label.remove_suffix(1);
    if (label.find("PRIVATE KEY") == std::string_view::npos) continue;
    const std::string end_marker = "END " + std::string(label);
    std::size_t end = text.find(end_marker, label_end);
    if (end == std::string_view::npos) {
      end = text.size();
    } else {
      end += end_marker.size();
      while (end < text.size() && (text[end] == '-' || text[end] == ' ')) ++end;
    }
    hits.emplace_back(start, end);
    from = end;
  }
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// The body of an OpenSSH private key without its armour: base64 of
// "openssh-key-v1\0", running on over line breaks.
void find_openssh_bodies(std::string_view text, std::vector<Range>& hits) {
  constexpr std::string_view kMagic = "b3BlbnNzaC1rZXktdjE";
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(kMagic, from);
    if (at == std::string_view::npos) return;
    std::size_t end = at;
    while (end < text.size()) {
      if (is_base64_char(text[end]) || text[end] == '\n' || text[end] == '\r') {
        ++end;
      } else if (text[end] == '\\' && end + 1 < text.size() && (text[end + 1] == 'n' || text[end + 1] == 'r')) {
        end += 2;  // JSON-escaped line breaks
      } else {
        break;
      }
    }
    hits.emplace_back(at, end);
    from = end;
  }
}

constexpr std::array<std::string_view, 12> kSecretMembers = {
    "api_key",      "apikey", "access_token", "refresh_token", "id_token", "device_token",
    "bearer_token", "token",  "client_secret", "secret",       "password", "openai_api_key",
};

void collect_secret_values(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& item : value) collect_secret_values(item, out);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    if (member.is_string() && std::find(kSecretMembers.begin(), kSecretMembers.end(), lower) != kSecretMembers.end()) {
      out.push_back(member.get<std::string>());
    } else {
      collect_secret_values(member, out);
    }
  }
}

}  // namespace

std::vector<std::string> secret_values_in(const nlohmann::json& document) {
  std::vector<std::string> out;
  collect_secret_values(document, out);
  return out;
}

void remember(std::string_view value) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  add_value_locked(r, value);
}

void add_value_source(const std::string& name, ValueSource source) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.value_sources[name] = std::move(source);
  r.sources_dirty = true;
}

std::vector<std::string> known_values() {
  current_needles();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return {r.values.begin(), r.values.end()};
}

std::string redact(std::string_view text) {
  std::vector<Range> hits;
  const auto needles = current_needles();
  bool any_base64 = false;
  for (const Needle& needle : *needles) {
    find_all(text, needle.text, hits);
    any_base64 = any_base64 || needle.base64;
  }
  // `base64` wraps its output at 76 characters, PEM-style tools at 64: look
  // again with the line breaks taken out.
  if (any_base64 && text.find_first_of("\r\n") != std::string_view::npos) {
    std::string joined;
    std::vector<std::size_t> map;
    joined.reserve(text.size());
    map.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' || text[i] == '\r') continue;
      joined.push_back(text[i]);
      map.push_back(i);
    }
    for (const Needle& needle : *needles) {
      if (needle.base64) find_all(joined, needle.text, hits, &map);
    }
  }
  find_private_key_blocks(text, hits);
  find_openssh_bodies(text, hits);
  if (hits.empty()) return std::string(text);

  std::sort(hits.begin(), hits.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < hits.size()) {
    std::size_t start = hits[i].first;
    std::size_t end = hits[i].second;
    for (++i; i < hits.size() && hits[i].first < end; ++i) end = std::max(end, hits[i].second);
    if (start < copied) start = copied;
    out.append(text.substr(copied, start - copied));
    out.append(kRedacted);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

void add_path_source(const std::string& name, PathSource source) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.path_sources[name] = std::move(source);
}

void protect_path(std::filesystem::path path, Protection kind) {
  if (path.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.push_back({std::move(path), kind});
}

std::vector<ProtectedPath> protected_paths() {
  std::vector<ProtectedPath> out;
  std::vector<PathSource> sources;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    out = r.paths;
    for (const auto& [name, source] : r.path_sources) sources.push_back(source);
  }
  for (const PathSource& source : sources) {
    try {
      for (ProtectedPath& path : source()) {
        if (!path.path.empty()) out.push_back(std::move(path));
      }
    } catch (const std::exception&) {
      // A source that can't say now (no home folder) protects nothing.
    }
  }
  return out;
}

void protect_process(pid_t pid) {
  if (pid <= 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (std::find(r.processes.begin(), r.processes.end(), pid) == r.processes.end()) r.processes.push_back(pid);
}

std::vector<pid_t> protected_processes() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.processes;
}

}  // namespace norva::secrets
