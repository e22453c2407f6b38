#include "sites/site_skill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/home.h"
#include "runtime/platform_id.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::sites {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxIdChars = 64;
constexpr std::size_t kMaxToolNameChars = 128;
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxManifestDepth = 128;

auto logger() { return log::logger("norva_core::sites::learning"); }

bool is_declared_type(std::string_view type) {
  return type == "string" || type == "number" || type == "integer" || type == "boolean" || type == "array" ||
         type == "object";
}

bool is_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// ---- decoding ----

// How a decoding error names the value it found.
std::string unexpected(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", quoted_text(value.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

[[noreturn]] void invalid_type(const nlohmann::json& value, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", unexpected(value), expected));
}

std::string decode_string(const nlohmann::json& value) {
  if (!value.is_string()) invalid_type(value, "a string");
  return value.get<std::string>();
}

std::vector<std::string> decode_strings(const nlohmann::json& value) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : value) out.push_back(decode_string(item));
  return out;
}

std::optional<std::string> decode_optional_string(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return decode_string(*it);
}

const nlohmann::json& required_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw Error(fmt::format("missing field `{}`", key));
  return *it;
}

BrowserToolDefinition decode_tool(const nlohmann::json& value) {
  if (!value.is_object()) invalid_type(value, "struct BrowserToolDefinition");
  BrowserToolDefinition tool;
  if (const auto it = value.find("action"); it != value.end()) {
    if (!it->is_boolean()) invalid_type(*it, "a boolean");
    tool.action = it->get<bool>();
  }
  tool.description = decode_string(required_field(value, "description"));
  tool.path = decode_string(required_field(value, "path"));
  tool.binding = decode_optional_string(value, "binding");
  tool.callable = decode_optional_string(value, "callable");
  if (const auto it = value.find("args"); it != value.end()) tool.args = *it;
  if (const auto it = value.find("returns"); it != value.end()) tool.returns = *it;
  return tool;
}

SiteSkillManifest decode_manifest(const nlohmann::json& value) {
  if (!value.is_object()) invalid_type(value, "struct SiteSkillManifest");
  SiteSkillManifest manifest;
  manifest.id = decode_string(required_field(value, "id"));
  manifest.name = decode_string(required_field(value, "name"));
  manifest.domains = decode_strings(required_field(value, "domains"));
  if (const auto it = value.find("notes"); it != value.end()) manifest.notes = decode_strings(*it);
  if (const auto it = value.find("browserTools"); it != value.end()) {
    if (!it->is_object()) invalid_type(*it, "a map");
    for (const auto& [name, tool] : it->items()) manifest.browser_tools.emplace(name, decode_tool(tool));
  }
  return manifest;
}

// Parses the manifest text, refusing a repeated key of the manifest or of a
// tool declaration (other objects keep their last value, as JSON allows).
nlohmann::json parse_manifest_json(std::string_view text) {
  enum class Role { Manifest, Tools, Tool, Other };
  struct Frame {
    Role role;
    std::set<std::string> keys;
    std::string key;
  };
  static const std::set<std::string, std::less<>> kManifestFields = {"id", "name", "domains", "notes",
                                                                     "browserTools"};
  static const std::set<std::string, std::less<>> kToolFields = {"action",   "description", "path", "binding",
                                                                 "callable", "args",        "returns"};
  std::vector<Frame> frames;
  const auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start: {
        if (frames.size() >= kMaxManifestDepth) throw Error("recursion limit exceeded");
        Role role = Role::Other;
        if (event == Event::object_start) {
          if (frames.empty()) {
            role = Role::Manifest;
          } else if (frames.back().role == Role::Manifest && frames.back().key == "browserTools") {
            role = Role::Tools;
          } else if (frames.back().role == Role::Tools) {
            role = Role::Tool;
          }
        }
        frames.push_back(Frame{role, {}, {}});
        break;
      }
      case Event::object_end:
      case Event::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Event::key: {
        if (frames.empty()) break;
        Frame& frame = frames.back();
        frame.key = parsed.get<std::string>();
        const auto* fields = frame.role == Role::Manifest ? &kManifestFields
                             : frame.role == Role::Tool   ? &kToolFields
                                                          : nullptr;
        if (fields && fields->contains(frame.key) && !frame.keys.insert(frame.key).second) {
          throw Error(fmt::format("duplicate field `{}`", frame.key));
        }
        break;
      }
      case Event::value:
        break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

// ---- validation ----

bool is_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolNameChars) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_domain_pattern(std::string_view pattern) {
  std::string_view host = pattern;
  if (host.starts_with("*.")) host.remove_prefix(2);
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  if (text::to_lower_ascii(host) != host) return false;
  for (const std::string& label : text::split(host, ".")) {
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (label.front() == '-' || label.back() == '-') return false;
  }
  return true;
}

bool is_script_identifier(std::string_view segment) {
  if (segment.empty()) return false;
  const auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
  if (!start(segment.front())) return false;
  for (char c : segment.substr(1)) {
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool is_binding(std::string_view binding) {
  for (const std::string& segment : text::split(binding, ".")) {
    if (!is_script_identifier(segment)) return false;
  }
  return true;
}

// The `type` of an argument or result schema: a string naming a declared type.
void check_declared_type(const nlohmann::json& schema, const std::string& label) {
  const auto type = schema.find("type");
  if (type == schema.end() || !type->is_string()) throw Error(label + " must be a string");
  const std::string& name = type->get_ref<const std::string&>();
  if (!is_declared_type(name)) throw Error(fmt::format("{} has unsupported value {}", label, quoted_text(name)));
}

bool has_description(const nlohmann::json& schema) {
  const auto it = schema.find("description");
  return it != schema.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>());
}

void validate_tool(const std::string& name, const BrowserToolDefinition& tool) {
  if (!is_tool_name(name)) throw Error("invalid browser tool name: " + quoted_text(name));
  const std::string prefix = "browserTools." + name;
  if (is_blank(tool.description)) throw Error(prefix + ".description must not be empty");
  safe_relative_path(tool.path);
  const nlohmann::json& args = require_manifest_object(&tool.args, name, "args", std::nullopt);
  for (const auto& [arg, value] : args.items()) {
    if (!is_tool_name(arg)) throw Error("invalid browser tool name: " + quoted_text(arg));
    const std::string arg_prefix = prefix + ".args." + arg;
    const nlohmann::json& schema = require_manifest_object(&value, name, "args", arg);
    check_declared_type(schema, arg_prefix + ".type");
    const auto required = schema.find("required");
    if (required == schema.end() || !required->is_boolean()) throw Error(arg_prefix + ".required must be a boolean");
    if (!has_description(schema)) throw Error(arg_prefix + ".description must not be empty");
  }
  require_manifest_object(&tool.returns, name, "returns", std::nullopt);
  check_declared_type(tool.returns, prefix + ".returns.type");
  if (!has_description(tool.returns)) throw Error(prefix + ".returns.description must not be empty");
  if (tool.binding.has_value() != tool.callable.has_value()) {
    throw Error(prefix + " must declare both binding and callable, or neither");
  }
  if (tool.binding && !is_binding(*tool.binding)) {
    throw Error("invalid browser tool binding: " + quoted_text(*tool.binding));
  }
  if (tool.callable && !is_script_identifier(*tool.callable)) {
    throw Error("invalid browser tool callable: " + quoted_text(*tool.callable));
  }
}

void validate_manifest(const SiteSkillManifest& manifest) {
  check_site_skill_id(manifest.id);
  if (is_blank(manifest.name)) throw Error("name must not be empty");
  if (manifest.domains.empty()) throw Error("domains must not be empty");
  for (const std::string& pattern : manifest.domains) {
    if (!is_domain_pattern(pattern)) throw Error("invalid site skill domain pattern: " + quoted_text(pattern));
  }
  for (const std::string& note : manifest.notes) {
    safe_relative_path(note);
    if (note.size() < 3 || !note.ends_with(".md")) throw Error("note must be a markdown file: " + quoted_text(note));
  }
  for (const auto& [name, tool] : manifest.browser_tools) validate_tool(name, tool);
}

// ---- file system ----

Error errno_error(int code) { return Error(std::generic_category().message(code)); }

// lstat of the path: nothing when it does not exist; throws the system's
// error otherwise.
std::optional<struct stat> own_metadata(const stdfs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return info;
  if (errno == ENOENT) return std::nullopt;
  throw errno_error(errno);
}

stdfs::path canonical_or_throw(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path out = stdfs::canonical(path, ec);
  if (ec) throw Error(ec.message());
  return out;
}

const BuiltInSiteSkill* find_builtin(std::span<const BuiltInSiteSkill> builtins, std::string_view id) {
  for (const BuiltInSiteSkill& skill : builtins) {
    if (skill.id == id) return &skill;
  }
  return nullptr;
}

// A built-in package's manifest is fixed text, read on every tool call and
// every paced action: it is parsed and checked once, and each caller gets a
// copy. Keyed by the text itself, so a table a caller builds at run time is
// never taken for another one. Local packages are read afresh each time,
// since their files may change while norva runs.
SiteSkillManifest builtin_manifest(const BuiltInSiteSkill& builtin) {
  // More than the built-in packages only when callers pass tables of their
  // own; the bound keeps such callers from growing it without end.
  constexpr std::size_t kMaxCachedManifests = 64;
  static std::mutex mutex;
  static std::unordered_map<std::string, SiteSkillManifest> parsed;
  {
    const std::lock_guard lock(mutex);
    if (const auto found = parsed.find(std::string(builtin.manifest)); found != parsed.end()) return found->second;
  }
  SiteSkillManifest manifest = parse_site_skill_manifest(builtin.manifest, fmt::format("bundled skill {}", builtin.id));
  const std::lock_guard lock(mutex);
  if (parsed.size() >= kMaxCachedManifests) parsed.clear();
  parsed.insert_or_assign(std::string(builtin.manifest), manifest);
  return manifest;
}

}  // namespace

void to_json(nlohmann::json& out, const BrowserToolDefinition& tool) {
  out = nlohmann::json::object();
  if (tool.action) out["action"] = true;
  out["description"] = tool.description;
  out["path"] = tool.path;
  out["binding"] = tool.binding ? nlohmann::json(*tool.binding) : nlohmann::json(nullptr);
  out["callable"] = tool.callable ? nlohmann::json(*tool.callable) : nlohmann::json(nullptr);
  out["args"] = tool.args;
  out["returns"] = tool.returns;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::decode_next(text, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += "\"";
  return out;
}

std::optional<std::string> env_var_non_empty(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !unicode::is_valid_utf8(raw)) return std::nullopt;
  const std::string_view trimmed = unicode::trim_white_space(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::filesystem::path site_skills_root() {
  if (auto dir = env_var_non_empty("NORVA_SITE_SKILLS_DIR")) return stdfs::path(*dir);
  if (auto home = env_var_non_empty("NORVA_HOME")) return stdfs::path(*home) / "site-skills";
  if (auto home = platform::home_dir()) return *home / ".norva" / "site-skills";
  return stdfs::path(".norva") / "site-skills";
}

void check_site_skill_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= kMaxIdChars;
  for (char c : id) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) throw Error("invalid site skill id: " + quoted_text(id));
}

SiteSkillManifest parse_site_skill_manifest(std::string_view text, std::string_view label) {
  if (text.size() > kManifestByteLimit) {
    throw Error(fmt::format("site skill manifest exceeds {} bytes: {}", kManifestByteLimit, label));
  }
  try {
    SiteSkillManifest manifest = decode_manifest(parse_manifest_json(text));
    validate_manifest(manifest);
    return manifest;
  } catch (Error& e) {
    e.add_context(fmt::format("invalid site skill manifest: {}", label));
    throw;
  }
}

void safe_relative_path(std::string_view path) {
  const auto refuse = [&] { throw Error("site skill path must be a safe relative path: " + quoted_text(path)); };
  if (path.empty() || path.find('\\') != std::string_view::npos || path.front() == '/') refuse();
  const std::vector<std::string> parts = text::split(path, "/");
  if (parts.front() == ".") refuse();
  for (const std::string& part : parts) {
    if (part == "..") refuse();
  }
}

std::string read_text_file_limited(const std::filesystem::path& path, std::size_t limit) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw stat_error_context(errno_error(errno), path);
  // Only regular files: a FIFO or a device could block the read or never end.
  if (!S_ISREG(info.st_mode)) throw read_error_context(Error("not a regular file"), path);
  const auto too_big = [&] {
    return Error(fmt::format("site skill resource exceeds {} bytes: {}", limit, path.string()));
  };
  if (static_cast<std::uint64_t>(info.st_size) > limit) throw too_big();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw read_error_context(errno_error(errno), path);
  std::string data;
  try {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) throw read_error_context(errno_error(errno), path);
    if (!S_ISREG(opened.st_mode)) throw read_error_context(Error("not a regular file"), path);
    // Reads stop one byte past the limit, so a file that grew is caught
    // without reading all of it.
    char buffer[65536];
    while (data.size() <= limit) {
      const std::size_t want = std::min(sizeof buffer, limit + 1 - data.size());
      const ssize_t got = ::read(fd, buffer, want);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw read_error_context(errno_error(errno), path);
      }
      if (got == 0) break;
      data.append(buffer, static_cast<std::size_t>(got));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (data.size() > limit) throw too_big();
  if (!unicode::is_valid_utf8(data)) {
    throw read_error_context(Error("stream did not contain valid UTF-8"), path);
  }
  return data;
}

SiteSkillManifest load_local_manifest(const std::filesystem::path& package_dir) {
  const stdfs::path manifest_path = package_dir / "manifest.json";
  const std::string text = read_text_file_limited(manifest_path, kManifestByteLimit);
  return parse_site_skill_manifest(text, manifest_path.string());
}

std::optional<SiteSkill> open_local_site_skill(const std::filesystem::path& root, std::string_view id) {
  check_site_skill_id(id);
  const stdfs::path package_dir = root / std::string(id);
  const stdfs::path manifest_path = package_dir / "manifest.json";
  std::optional<struct stat> package_info;
  try {
    package_info = own_metadata(package_dir);
  } catch (Error& e) {
    throw stat_site_skill_package_error(std::move(e), package_dir);
  }
  if (!package_info) return std::nullopt;
  if (!S_ISDIR(package_info->st_mode)) {
    throw Error("site skill package must be a real directory: " + package_dir.string());
  }
  std::optional<struct stat> manifest_info;
  try {
    manifest_info = own_metadata(manifest_path);
    if (!manifest_info) throw errno_error(ENOENT);
  } catch (Error& e) {
    throw stat_error_context(std::move(e), manifest_path);
  }
  if (!S_ISREG(manifest_info->st_mode)) {
    throw Error("site skill manifest must be a regular file: " + manifest_path.string());
  }
  stdfs::path canonical_root;
  stdfs::path canonical_package;
  try {
    canonical_root = canonical_or_throw(root);
  } catch (Error& e) {
    throw resolve_path_error(std::move(e), "site skills root", root);
  }
  try {
    canonical_package = canonical_or_throw(package_dir);
  } catch (Error& e) {
    throw resolve_path_error(std::move(e), "site skill package", package_dir);
  }
  if (!fs::lies_within(canonical_package, canonical_root)) {
    throw Error("site skill package escapes configured root: " + package_dir.string());
  }
  SiteSkillManifest manifest = load_local_manifest(canonical_package);
  if (manifest.id != id) {
    throw Error(fmt::format("local site skill directory {} declares id {}", quoted_text(id), quoted_text(manifest.id)));
  }
  return SiteSkill{std::move(manifest), LocalSource{std::move(canonical_package)}};
}

SiteSkill find_site_skill(std::string_view id, std::span<const BuiltInSiteSkill> builtins) {
  check_site_skill_id(id);
  if (auto local = open_local_site_skill(site_skills_root(), id)) return std::move(*local);
  if (const BuiltInSiteSkill* builtin = find_builtin(builtins, id)) {
    return SiteSkill{builtin_manifest(*builtin), BuiltInSource{builtin}};
  }
  throw Error("site skill not found: " + quoted_text(id));
}

SiteSkill find_site_skill(std::string_view id) { return find_site_skill(id, builtin_site_skills()); }

std::vector<SiteSkillManifest> scan_site_skills(std::span<const BuiltInSiteSkill> builtins) {
  std::map<std::string, SiteSkillManifest> found;
  for (const BuiltInSiteSkill& builtin : builtins) {
    SiteSkillManifest manifest = builtin_manifest(builtin);
    const std::string id = manifest.id;
    found.insert_or_assign(id, std::move(manifest));
  }
  const stdfs::path root = site_skills_root();
  std::error_code ec;
  stdfs::directory_iterator entries(root, ec);
  if (!ec) {
    for (auto it = entries; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const stdfs::path path = it->path();
      const std::string name = path.filename().native();
      if (!unicode::is_valid_utf8(name)) {
        logger()->warn("skipping non-UTF-8 site skill directory path={}", unicode::to_valid_utf8(path.native()));
        continue;
      }
      try {
        check_site_skill_id(name);
      } catch (const Error& e) {
        logger()->warn("skipping invalid site skill directory path={} error={}", path.string(), e.what());
        continue;
      }
      try {
        auto local = open_local_site_skill(root, name);
        if (!local) continue;
        found.insert_or_assign(name, std::move(local->manifest));
      } catch (const Error& e) {
        found.erase(name);
        logger()->warn("skipping invalid local site skill site={} error={}", name, e.what());
      }
    }
  }
  std::vector<SiteSkillManifest> out;
  out.reserve(found.size());
  for (auto& [id, manifest] : found) out.push_back(std::move(manifest));
  return out;
}

std::vector<SiteSkillManifest> scan_site_skills() { return scan_site_skills(builtin_site_skills()); }

std::string read_site_skill_resource(const SiteSkill& skill, std::string_view relative_path) {
  safe_relative_path(relative_path);
  if (const auto* builtin = std::get_if<BuiltInSource>(&skill.source)) {
    for (const BuiltInSiteResource& resource : builtin->skill->resources) {
      if (resource.name == relative_path) return std::string(resource.text);
    }
    throw Error(fmt::format("bundled site skill {} is missing resource {}", quoted_text(skill.manifest.id),
                            quoted_text(relative_path)));
  }
  const stdfs::path& dir = std::get<LocalSource>(skill.source).dir;
  stdfs::path package;
  try {
    package = canonical_or_throw(dir);
  } catch (Error& e) {
    throw resolve_path_error(std::move(e), "site skill root", dir);
  }
  const stdfs::path candidate = package / std::string(relative_path);
  std::optional<struct stat> info;
  try {
    info = own_metadata(candidate);
    if (!info) throw errno_error(ENOENT);
  } catch (Error& e) {
    throw stat_site_skill_resource_error(std::move(e), candidate);
  }
  if (!S_ISREG(info->st_mode)) throw Error("site skill resource must be a regular file: " + quoted_text(relative_path));
  stdfs::path resolved;
  try {
    resolved = canonical_or_throw(candidate);
  } catch (Error& e) {
    throw resolve_path_error(std::move(e), "site skill resource", candidate);
  }
  if (!fs::lies_within(resolved, package)) throw Error("site skill resource escapes its package: " + quoted_text(relative_path));
  return read_text_file_limited(resolved, kResourceByteLimit);
}

std::string load_site_skill_notes(std::string_view site_id, std::string_view base_notes) {
  std::string package_notes;
  try {
    const SiteSkill skill = find_site_skill(site_id);
    std::vector<std::string> texts;
    for (const std::string& note : skill.manifest.notes) texts.push_back(read_site_skill_resource(skill, note));
    package_notes = text::join(texts, "\n\n");
  } catch (const Error& e) {
    logger()->warn("failed to load site skill notes site={} error={}", site_id, e.what());
    package_notes.clear();
  }
  const std::string_view base = unicode::trim_white_space(base_notes);
  const std::string_view package = unicode::trim_white_space(package_notes);
  if (!base.empty() && !package.empty()) return fmt::format("{}\n\n{}", base, package);
  return std::string(base.empty() ? package : base);
}

std::vector<SiteSkillManifest> site_skills_for_url(std::string_view url) {
  return site_skills_for_host(runtime::ensure_url_scheme(url));
}

std::vector<SiteSkillManifest> site_skills_for_host(std::string_view host_text) {
  std::string_view host = host_text;
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return {};
  std::vector<SiteSkillManifest> out;
  for (SiteSkillManifest& manifest : scan_site_skills()) {
    for (const std::string& pattern : manifest.domains) {
      if (runtime::host_matches_pattern(host, pattern)) {
        out.push_back(std::move(manifest));
        break;
      }
    }
  }
  return out;
}

void install_site_skill_platform_lookup() {
  runtime::set_platform_lookup([](std::string_view host) -> std::string {
    try {
      for (const SiteSkillManifest& manifest : scan_site_skills()) {
        for (const std::string& pattern : manifest.domains) {
          if (runtime::host_matches_pattern(host, pattern)) return manifest.id;
        }
      }
    } catch (const Error& e) {
      logger()->warn("failed to list site skills for pacing host={} error={}", host, e.what());
    }
    return runtime::builtin_platform_for_host(host);
  });
}

Error inspect_error_context(Error cause, const std::filesystem::path& path) {
  cause.add_context("failed to inspect " + path.string());
  return cause;
}
Error stat_error_context(Error cause, const std::filesystem::path& path) {
  cause.add_context("failed to stat " + path.string());
  return cause;
}
Error stat_site_skill_package_error(Error cause, const std::filesystem::path& path) {
  cause.add_context("failed to stat site skill package " + path.string());
  return cause;
}
Error stat_site_skill_resource_error(Error cause, const std::filesystem::path& path) {
  cause.add_context("failed to stat site skill resource " + path.string());
  return cause;
}
Error resolve_path_error(Error cause, std::string_view what, const std::filesystem::path& path) {
  cause.add_context(fmt::format("failed to resolve {} {}", what, path.string()));
  return cause;
}
Error read_error_context(Error cause, const std::filesystem::path& path) {
  cause.add_context("failed to read " + path.string());
  return cause;
}
Error open_error_context(Error cause, const std::filesystem::path& path) {
  cause.add_context("failed to open " + path.string());
  return cause;
}

Error create_error_context(Error cause, const std::filesystem::path& path) {
  cause.add_context("failed to create " + path.string());
  return cause;
}
Error write_error_context(Error cause, const std::filesystem::path& path) {
  cause.add_context("failed to write " + path.string());
  return cause;
}
Error sync_error_context(Error cause, const std::filesystem::path& path) {
  cause.add_context("failed to sync " + path.string());
  return cause;
}
Error replace_error_context(Error cause, const std::filesystem::path& path) {
  cause.add_context("failed to replace " + path.string());
  return cause;
}
Error lock_error_context(Error cause, const std::filesystem::path& path) {
  cause.add_context("failed to lock " + path.string());
  return cause;
}

SiteSkillManifest invalid_manifest_context(const std::function<SiteSkillManifest()>& decode, std::string_view label) {
  try {
    return decode();
  } catch (Error& e) {
    e.add_context(fmt::format("invalid site skill manifest: {}", label));
    throw;
  }
}

const nlohmann::json& require_manifest_object(const nlohmann::json* value, std::string_view tool,
                                              std::string_view part, std::optional<std::string_view> argument) {
  if (value && value->is_object()) return *value;
  if (argument) throw Error(fmt::format("browserTools.{}.args.{} must be an object", tool, *argument));
  throw Error(fmt::format("browserTools.{}.{} must be an object", tool, part));
}

}  // namespace norva::sites
