#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The agent skills: named procedures the agent loads only when it needs them.
// The system prompt lists a one-line catalogue; `read_skill` returns the full
// document. The catalogue is fixed and the documents are built into the
// program; on disk each skill only has a folder for its learning store.
namespace norva::agent::skills {

// One entry of the fixed catalogue, and the single source of skill names.
struct SkillCatalogEntry {
  std::string_view name;
  std::string_view description;
  // The stored document, front matter included, exactly as built in.
  std::string_view document;
};

// The catalogue in the order the prompt lists it.
std::span<const SkillCatalogEntry> skill_catalog();
// The catalogue names, for the `enum` of the skill tools' name argument.
std::vector<std::string> skill_catalog_names();

// A loaded catalogue skill.
struct SkillDocument {
  std::string name;
  std::string description;
  // The stored text byte for byte (line endings untouched).
  std::string document;
};

// The parts of a document that parse_skill_document checks.
struct ParsedSkillDocument {
  std::string name;
  std::string description;
  std::string instruction;
};

// Parses a document: "---" front matter with `name` and `description`, then
// a non-empty instruction. CRLF line endings are read as LF. Throws Error
// with the reason when the document breaks the format.
ParsedSkillDocument parse_skill_document(std::string_view text);

// The value of `key` in a front-matter text: the first "key: value" line
// with that exact key and a non-empty value, with one pair of matching
// surrounding quotes removed. Nothing when no line supplies it.
std::optional<std::string> frontmatter_value(std::string_view frontmatter, std::string_view key);

// The catalogue skill of that name (white space at both ends ignored).
// Throws Error "unknown skill \"x\"; available skills: ..." for other names.
SkillDocument load_builtin_skill(std::string_view name);

// NORVA_HOME/skills when NORVA_HOME is set and not blank, else
// ~/.norva/skills, else the relative path .norva/skills. Never fails.
std::filesystem::path skills_root();

// The text as a JSON-style quoted string: double quotes around it, quotes,
// backslashes and control characters escaped.
std::string quote_text(std::string_view text);

}  // namespace norva::agent::skills
