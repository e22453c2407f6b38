#include "agent/skills/skill_catalog.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "agent/runs/utf8_text.h"
#include "agent/skills/embedded_documents.h"
#include "platform/home.h"
#include "util/error.h"
#include "util/text.h"

namespace norva::agent::skills {
using text::join;
using text::replace_all;
using text::split;

namespace {

constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxDescriptionChars = 1024;

const std::array<SkillCatalogEntry, 1>& catalog() {
  static const std::array<SkillCatalogEntry, 1> entries = {SkillCatalogEntry{
      "self-healing",
      "Diagnose failed or incomplete agent actions, apply the smallest safe recovery, verify the result, and "
      "retain only reusable verified learnings.",
      kSelfHealingDocument,
  }};
  return entries;
}

bool is_valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameChars) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  if (name.find("--") != std::string_view::npos) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

std::span<const SkillCatalogEntry> skill_catalog() { return catalog(); }

std::vector<std::string> skill_catalog_names() {
  std::vector<std::string> names;
  for (const auto& entry : catalog()) names.emplace_back(entry.name);
  return names;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> frontmatter_value(std::string_view frontmatter, std::string_view key) {
  for (std::string line : split(frontmatter, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (utf8::trim(std::string_view(line).substr(0, colon)) != key) continue;
    std::string_view value = utf8::trim(std::string_view(line).substr(colon + 1));
    if (value.empty()) continue;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

ParsedSkillDocument parse_skill_document(std::string_view text) {
  const std::string normalized = replace_all(text, "\r\n", "\n");
  constexpr std::string_view kOpening = "---\n";
  constexpr std::string_view kClosing = "\n---\n";
  if (!std::string_view(normalized).starts_with(kOpening)) {
    throw Error("skill document must start with YAML frontmatter");
  }
  const std::string_view rest = std::string_view(normalized).substr(kOpening.size());
  const auto end = rest.find(kClosing);
  if (end == std::string_view::npos) throw Error("skill document has no closing frontmatter delimiter");
  const std::string_view frontmatter = rest.substr(0, end);
  const std::string_view instruction = utf8::trim(rest.substr(end + kClosing.size()));
  if (instruction.empty()) throw Error("skill document instruction is empty");
  auto name = frontmatter_value(frontmatter, "name");
  if (!name) throw Error("skill frontmatter is missing `name`");
  auto description = frontmatter_value(frontmatter, "description");
  if (!description) throw Error("skill frontmatter is missing `description`");
  if (!is_valid_skill_name(*name)) {
    throw Error(fmt::format("invalid skill name {}; expected 1..=64 lowercase letters, digits, or single hyphens",
                            quote_text(*name)));
  }
  const std::size_t description_chars = utf8::char_count(*description);
  if (description_chars == 0 || description_chars > kMaxDescriptionChars) {
    throw Error("skill description must contain 1..=1024 characters");
  }
  return {std::move(*name), std::move(*description), std::string(instruction)};
}

SkillDocument load_builtin_skill(std::string_view name) {
  const std::string_view trimmed = utf8::trim(name);
  const SkillCatalogEntry* found = nullptr;
  for (const auto& entry : catalog()) {
    if (entry.name == trimmed) found = &entry;
  }
  if (!found) {
    throw Error(fmt::format("unknown skill {}; available skills: {}", quote_text(trimmed),
                            join(skill_catalog_names(), ", ")));
  }
  ParsedSkillDocument parsed = parse_skill_document(found->document);
  if (parsed.name != found->name || parsed.description != found->description) {
    throw Error(fmt::format("bundled {} metadata does not match its catalog entry", found->name));
  }
  return {std::move(parsed.name), std::move(parsed.description), std::string(found->document)};
}

std::filesystem::path skills_root() {
  if (const char* value = std::getenv("NORVA_HOME")) {
    const std::string_view home = utf8::trim(value);
    if (!home.empty() && utf8::is_valid(home)) return std::filesystem::path(std::string(home)) / "skills";
  }
  if (const auto home = platform::home_dir()) return *home / ".norva" / "skills";
  return std::filesystem::path(".norva") / "skills";
}

}  // namespace norva::agent::skills
