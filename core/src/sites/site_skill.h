#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

// Site skill packages: a manifest naming a site's hosts, its notes files and
// the browser tools its page scripts declare. Packages are local folders under
// the site-skills root or built into the program; a local package replaces the
// built-in one of the same id. Nothing is cached: every lookup reads the disk
// and validates the manifest again, so edits apply at the next call.
namespace norva::sites {

inline constexpr std::size_t kManifestByteLimit = 262144;
inline constexpr std::size_t kResourceByteLimit = 1048576;

// One declared browser tool. `args` and `returns` keep the declared JSON
// (JSON null when the manifest left them out, which validation refuses).
struct BrowserToolDefinition {
  bool action = false;
  std::string description;
  std::string path;
  std::optional<std::string> binding;
  std::optional<std::string> callable;
  nlohmann::json args;
  nlohmann::json returns;

  bool operator==(const BrowserToolDefinition&) const = default;
};

// The written form given to the model: "action" only when true, binding and
// callable as null when absent.
void to_json(nlohmann::json& out, const BrowserToolDefinition& tool);

struct SiteSkillManifest {
  std::string id;
  std::string name;
  std::vector<std::string> domains;
  std::vector<std::string> notes;
  // Ordered by tool name (byte order), the order every check walks them in.
  std::map<std::string, BrowserToolDefinition> browser_tools;

  bool operator==(const SiteSkillManifest&) const = default;
};

struct BuiltInSiteResource {
  std::string_view name;
  std::string_view text;
};

// A package compiled into the program (cmake/site_skills.cmake makes them).
struct BuiltInSiteSkill {
  std::string_view id;
  std::string_view manifest;
  std::vector<BuiltInSiteResource> resources;
};

// The program's built-in packages, in id order.
std::span<const BuiltInSiteSkill> builtin_site_skills();

struct LocalSource {
  std::filesystem::path dir;  // canonical package folder
};
struct BuiltInSource {
  const BuiltInSiteSkill* skill;
};
using SiteSkillSource = std::variant<LocalSource, BuiltInSource>;

// A resolved package.
struct SiteSkill {
  SiteSkillManifest manifest;
  SiteSkillSource source;
};

// `text` between double quotes, with quotes, backslashes and control
// characters escaped by a backslash: how ids, names and paths appear in
// messages.
std::string quoted_text(std::string_view text);

// The variable's value trimmed; nothing when unset, not UTF-8 or blank.
std::optional<std::string> env_var_non_empty(const char* name);

// NORVA_SITE_SKILLS_DIR, else NORVA_HOME/site-skills, else
// <home>/.norva/site-skills, else the relative .norva/site-skills.
std::filesystem::path site_skills_root();

// 1 to 64 characters of a-z, 0-9 and "-". Throws "invalid site skill id: <quoted>".
void check_site_skill_id(std::string_view id);

// Decodes and validates a manifest text; `label` names its source in
// messages. Throws Error.
SiteSkillManifest parse_site_skill_manifest(std::string_view text, std::string_view label);

// Throws "site skill path must be a safe relative path: <quoted>" unless the
// path is relative and made of plain names only.
void safe_relative_path(std::string_view path);

// A regular file of at most `limit` bytes read as UTF-8 text. Throws Error.
std::string read_text_file_limited(const std::filesystem::path& path, std::size_t limit);
// The name other parts of the system use for the same read.
inline std::string read_site_skill_text(const std::filesystem::path& path, std::size_t limit) {
  return read_text_file_limited(path, limit);
}

// manifest.json of a package folder, read under the manifest limit and parsed.
SiteSkillManifest load_local_manifest(const std::filesystem::path& package_dir);

// The local package `id` under `root`; nothing when its folder does not exist.
std::optional<SiteSkill> open_local_site_skill(const std::filesystem::path& root, std::string_view id);

// Local package first, then the built-in one of `builtins`.
SiteSkill find_site_skill(std::string_view id, std::span<const BuiltInSiteSkill> builtins);
SiteSkill find_site_skill(std::string_view id);

// Every installed manifest in id order; broken local packages are skipped
// (and hide the built-in package of their id). Throws only for a broken
// built-in manifest.
std::vector<SiteSkillManifest> scan_site_skills(std::span<const BuiltInSiteSkill> builtins);
std::vector<SiteSkillManifest> scan_site_skills();

std::string read_site_skill_resource(const SiteSkill& skill, std::string_view relative_path);

// The site's own notes and its package's notes joined by a blank line (each
// trimmed, empty ones left out). Never fails: a package that cannot be loaded
// is logged and counts as having no notes.
std::string load_site_skill_notes(std::string_view site_id, std::string_view base_notes);

// The manifests of installed skills with a domain pattern matching the URL's
// host, in id order; empty for an empty or unparsable URL.
std::vector<SiteSkillManifest> site_skills_for_url(std::string_view url);
// The same for a host already taken from a parsed URL (lower-case; trailing
// dots are ignored).
std::vector<SiteSkillManifest> site_skills_for_host(std::string_view host);

// Makes the runtime map page hosts to platform ids by the installed skills'
// domain patterns, the built-in host table answering where no skill does.
void install_site_skill_platform_lookup();

// ---- error wrappers: the text, then the path; the cause stays in the chain ----

Error inspect_error_context(Error cause, const std::filesystem::path& path);
Error stat_error_context(Error cause, const std::filesystem::path& path);
Error stat_site_skill_package_error(Error cause, const std::filesystem::path& path);
Error stat_site_skill_resource_error(Error cause, const std::filesystem::path& path);
// `what` is one of "site skills root", "site skill package", "site skill
// root", "site skill resource".
Error resolve_path_error(Error cause, std::string_view what, const std::filesystem::path& path);
Error read_error_context(Error cause, const std::filesystem::path& path);
Error open_error_context(Error cause, const std::filesystem::path& path);
Error create_error_context(Error cause, const std::filesystem::path& path);
Error write_error_context(Error cause, const std::filesystem::path& path);
Error sync_error_context(Error cause, const std::filesystem::path& path);
Error replace_error_context(Error cause, const std::filesystem::path& path);
Error lock_error_context(Error cause, const std::filesystem::path& path);

// The decoded manifest, or the decoding error under
// "invalid site skill manifest: <label>".
SiteSkillManifest invalid_manifest_context(const std::function<SiteSkillManifest()>& decode, std::string_view label);

// The tool's `args` (no `argument`), its `returns` (`part` "returns") or one
// argument schema as a JSON object; throws "browserTools.<tool>.args must be an
// object" and the like otherwise.
const nlohmann::json& require_manifest_object(const nlohmann::json* value, std::string_view tool,
                                              std::string_view part, std::optional<std::string_view> argument);

}  // namespace norva::sites
