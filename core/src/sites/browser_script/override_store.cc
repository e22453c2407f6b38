#include "sites/browser_script/override_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/time.h"
#include "sites/browser_script/site_overrides.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::sites::browser_script {
namespace stdfs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> store_log() { return log::logger("norva_core::sites::browser_script"); }

// The record's fields in file order; the first kRequiredFields must be present.
struct OverrideField {
  const char* name;
  std::variant<std::uint32_t ActiveOverride::*, std::uint64_t ActiveOverride::*, std::string ActiveOverride::*,
               OverrideStatus ActiveOverride::*>
      member;
};
constexpr OverrideField kFields[] = {
    {"version", &ActiveOverride::version},
    {"site", &ActiveOverride::site},
    {"tool", &ActiveOverride::tool},
    {"script", &ActiveOverride::script},
    {"sha256", &ActiveOverride::sha256},
    {"source_version", &ActiveOverride::source_version},
    {"created_at", &ActiveOverride::created_at},
    {"source_url", &ActiveOverride::source_url},
    {"timeout_ms", &ActiveOverride::timeout_ms},
    {"validated_with_version", &ActiveOverride::validated_with_version},
    {"tool_contract_version", &ActiveOverride::tool_contract_version},
    {"tool_impl_revision", &ActiveOverride::tool_impl_revision},
    {"last_validated_at", &ActiveOverride::last_validated_at},
    {"status_changed_at", &ActiveOverride::status_changed_at},
    {"status", &ActiveOverride::status},
    {"status_reason", &ActiveOverride::status_reason},
};
constexpr std::size_t kRequiredFields = 9;

std::string read_text(const nlohmann::json& value, const char* name) {
  if (!value.is_string()) throw Error(fmt::format("`{}` must be a string", name));
  return value.get<std::string>();
}

template <class T>
T read_unsigned(const nlohmann::json& value, const char* name) {
  if (!value.is_number_integer() || (value.is_number_integer() && !value.is_number_unsigned() &&
                                     value.get<std::int64_t>() < 0)) {
    throw Error(fmt::format("`{}` must be a non-negative integer", name));
  }
  const auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<T>::max()) throw Error(fmt::format("`{}` is out of range", name));
  return static_cast<T>(number);
}

OverrideStatus read_status(const nlohmann::json& value) {
  const std::string word = read_text(value, "status");
  if (word == "active") return OverrideStatus::Active;
  if (word == "stale") return OverrideStatus::Stale;
  if (word == "quarantined") return OverrideStatus::Quarantined;
  throw Error(fmt::format("unknown override status `{}`", word));
}

struct AssignField {
  ActiveOverride& record;
  const nlohmann::json& value;
  const char* name;
  void operator()(std::uint32_t ActiveOverride::*member) const {
    record.*member = read_unsigned<std::uint32_t>(value, name);
  }
  void operator()(std::uint64_t ActiveOverride::*member) const {
    record.*member = read_unsigned<std::uint64_t>(value, name);
  }
  void operator()(std::string ActiveOverride::*member) const { record.*member = read_text(value, name); }
  void operator()(OverrideStatus ActiveOverride::*member) const { record.*member = read_status(value); }
};

void assign_field(ActiveOverride& record, const OverrideField& field, const nlohmann::json& value) {
  std::visit(AssignField{record, value, field.name}, field.member);
}

std::string path_text(const stdfs::path& path) { return path.string(); }

void create_dirs(const stdfs::path& dir) {
  std::error_code ec;
  fs::create_folders(dir, ec);
  if (ec) throw Error(ec.message()).add_context(fmt::format("failed to create {}", path_text(dir)));
}

std::string read_bytes(const stdfs::path& path) {
  try {
    return fs::read_file(path);
  } catch (Error& e) {
    e.add_context(fmt::format("failed to read {}", path_text(path)));
    throw;
  }
}

// The stamp part of a metadata file name ("active-<rest>" or "state-<rest>"),
// when the name is one.
std::optional<std::string> metadata_rest(const std::string& name) {
  for (std::string_view prefix : {"active-", "state-"}) {
    if (name.starts_with(prefix)) {
      std::string rest = name.substr(prefix.size());
      if (rest.size() >= 5 && rest.ends_with(".json")) return rest;
    }
  }
  return std::nullopt;
}

// Parses the leading "%Y%m%d-%H%M%S.<9 digits>" of a metadata rest.
std::optional<std::chrono::system_clock::time_point> parse_stamp(std::string_view rest) {
  if (rest.size() < 25 || rest[8] != '-' || rest[15] != '.') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t count) -> std::optional<long long> {
    long long value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
      value = value * 10 + (rest[i] - '0');
    }
    return value;
  };
  const auto year = digits(0, 4), month = digits(4, 2), day = digits(6, 2), hour = digits(9, 2),
             minute = digits(11, 2), second = digits(13, 2), nanos = digits(16, 9);
  if (!year || !month || !day || !hour || !minute || !second || !nanos) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(*nanos));
}

// A metadata stamp that sorts after every stamp already in the directory, even
// when the clock stepped back: otherwise a newer state file would sort before
// the active file it retires, and the retirement would be silently lost.
std::chrono::system_clock::time_point next_stamp_time(const stdfs::path& tool_dir) {
  auto now = std::chrono::system_clock::now();
  std::optional<stdfs::path> latest;
  try {
    latest = OverrideStore::latest_metadata_path(tool_dir);
  } catch (const std::exception&) {
  }
  if (latest) {
    if (const auto rest = metadata_rest(latest->filename().string())) {
      if (const auto newest = parse_stamp(*rest)) {
        const auto after = *newest + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                         std::chrono::nanoseconds(1));
        now = std::max(now, after);
      }
    }
  }
  return now;
}

std::string id8() { return crypto::uuid_v4().substr(0, 8); }

ActiveOverride read_record(const stdfs::path& metadata_path) {
  const std::string bytes = read_bytes(metadata_path);
  try {
    return override_from_json(json::parse_strict(bytes));
  } catch (Error& e) {
    e.add_context(fmt::format("invalid local override {}", path_text(metadata_path)));
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what()).add_context(fmt::format("invalid local override {}", path_text(metadata_path)));
  }
}

}  // namespace

std::string_view to_string(OverrideStatus status) {
  switch (status) {
    case OverrideStatus::Active: return "active";
    case OverrideStatus::Stale: return "stale";
    case OverrideStatus::Quarantined: return "quarantined";
  }
  return "active";
}

nlohmann::ordered_json override_to_json(const ActiveOverride& r) {
  nlohmann::ordered_json out;
  out["version"] = r.version;
  out["site"] = r.site;
  out["tool"] = r.tool;
  out["script"] = r.script;
  out["sha256"] = r.sha256;
  out["source_version"] = r.source_version;
  out["created_at"] = r.created_at;
  out["source_url"] = r.source_url;
  out["timeout_ms"] = r.timeout_ms;
  out["validated_with_version"] = r.validated_with_version;
  out["tool_contract_version"] = r.tool_contract_version;
  out["tool_impl_revision"] = r.tool_impl_revision;
  out["last_validated_at"] = r.last_validated_at;
  out["status_changed_at"] = r.status_changed_at;
  out["status"] = std::string(to_string(r.status));
  out["status_reason"] = r.status_reason;
  return out;
}

ActiveOverride override_from_json(const nlohmann::json& value) {
  ActiveOverride record;
  record.version = 0;
  if (value.is_array()) {
    if (value.size() < kRequiredFields) {
      throw Error(fmt::format("missing field `{}`", kFields[value.size()].name));
    }
    for (std::size_t i = 0; i < value.size() && i < std::size(kFields); ++i) assign_field(record, kFields[i], value[i]);
    return record;
  }
  if (!value.is_object()) throw Error("a local override record must be an object or an array");
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    const auto it = value.find(kFields[i].name);
    if (it == value.end()) {
      if (i < kRequiredFields) throw Error(fmt::format("missing field `{}`", kFields[i].name));
      continue;
    }
    assign_field(record, kFields[i], *it);
  }
  return record;
}

bool supports_local_override(std::string_view site, std::string_view tool) {
  return override_contract(site, tool) != nullptr;
}

std::uint32_t tool_contract_version_for(std::string_view site, std::string_view tool) {
  const std::shared_ptr<const OverrideContract> contract = override_contract(site, tool);
  return contract ? contract->contract_version : 0;
}

std::uint32_t tool_impl_revision_for(std::string_view site, std::string_view tool) {
  const std::shared_ptr<const OverrideContract> contract = override_contract(site, tool);
  return contract ? contract->impl_revision : 0;
}

void check_override_component(std::string_view label, std::string_view value) {
  const bool valid = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!valid) throw Error(fmt::format("invalid {}: {}", label, value));
}

void check_override_script_path(const stdfs::path& relative) {
  std::vector<stdfs::path> parts(relative.begin(), relative.end());
  const bool valid = !relative.is_absolute() && parts.size() == 2 && parts[0] == "versions" &&
                     parts[1] != "." && parts[1] != ".." && !parts[1].empty() && parts[1].extension() == ".js" &&
                     parts[1].stem() != "";
  if (!valid) throw Error(fmt::format("invalid local override script path: {}", relative.string()));
}

std::string file_stamp(std::chrono::system_clock::time_point when) {
  const auto nanos_total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const auto seconds = static_cast<std::time_t>(nanos_total / 1000000000 - (nanos_total % 1000000000 < 0 ? 1 : 0));
  const long long nanos = ((nanos_total % 1000000000) + 1000000000) % 1000000000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) { return time_util::format_rfc3339_utc(when); }

std::string sanitize_source_url(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return {};
  if (parsed->host && !parsed->host->empty() && parsed->scheme != "file") {
    parsed->username.clear();
    parsed->password.clear();
  }
  parsed->query.reset();
  parsed->fragment.reset();
  return parsed->href();
}

std::string candidate_file_name(std::string_view tool) {
  return fmt::format("{}.{}.{}.js", tool, file_stamp(std::chrono::system_clock::now()), id8());
}

void write_file_atomically(const stdfs::path& path, std::string_view bytes) {
  create_dirs(path.parent_path().empty() ? stdfs::path(".") : path.parent_path());
  fs::write_file_atomic(path, bytes);
}

stdfs::path OverrideStore::path_for(std::string_view site, std::string_view tool) const {
  check_override_component("site", site);
  check_override_component("tool", tool);
  return root_ / std::string(site) / std::string(tool);
}

stdfs::path OverrideStore::ensure_dir(std::string_view site, std::string_view tool) const {
  const stdfs::path dir = path_for(site, tool);
  create_dirs(root_);
  create_dirs(root_ / std::string(site));
  create_dirs(dir);
  return dir;
}

std::optional<stdfs::path> OverrideStore::latest_metadata_path(const stdfs::path& tool_dir) {
  std::error_code ec;
  stdfs::directory_iterator it(tool_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    throw Error(ec.message()).add_context(fmt::format("failed to read {}", path_text(tool_dir)));
  }
  std::optional<stdfs::path> best;
  std::string best_rest;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(ec.message());
    const stdfs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (entry.is_symlink(type_ec) || entry.is_directory(type_ec)) continue;
    const std::string name = unicode::to_valid_utf8(entry.path().filename().string());
    const auto rest = metadata_rest(name);
    if (!rest) continue;
    if (!best || *rest > best_rest) {
      best = entry.path();
      best_rest = *rest;
    }
  }
  if (ec) throw Error(ec.message());
  return best;
}

std::optional<LoadedOverride> OverrideStore::load(std::string_view site, std::string_view tool) const {
  const stdfs::path dir = path_for(site, tool);
  const auto metadata_path = latest_metadata_path(dir);
  if (!metadata_path) return std::nullopt;
  ActiveOverride record = read_record(*metadata_path);
  if ((record.version != 2 && record.version != 3) || record.site != site || record.tool != tool) {
    throw Error(fmt::format("local override metadata does not match {}.{}: {}", site, tool,
                            path_text(*metadata_path)));
  }
  if (record.validated_with_version.empty()) record.validated_with_version = record.source_version;
  if (record.last_validated_at.empty()) record.last_validated_at = record.created_at;
  if (record.status_changed_at.empty()) record.status_changed_at = record.created_at;
  if (record.status != OverrideStatus::Active) return std::nullopt;
  check_override_script_path(stdfs::path(record.script));
  const stdfs::path script_path = dir / record.script;
  std::error_code ec;
  const auto status = stdfs::status(script_path, ec);
  if (ec || !stdfs::exists(status) || stdfs::is_directory(status)) {
    throw Error(fmt::format("local override script is missing: {}", path_text(script_path)));
  }
  std::string bytes = read_bytes(script_path);
  if (crypto::sha256_hex(bytes) != record.sha256) {
    throw Error(fmt::format("local override script hash mismatch: {}", path_text(script_path)));
  }
  if (!unicode::is_valid_utf8(bytes)) {
    throw Error("invalid UTF-8").add_context(fmt::format("local override is not UTF-8: {}", path_text(script_path)));
  }
  return LoadedOverride{std::move(record), *metadata_path, script_path, std::move(bytes)};
}

std::pair<ActiveOverride, stdfs::path> OverrideStore::activate(std::string_view site, std::string_view tool,
                                                               const stdfs::path& candidate,
                                                               std::string_view source_url,
                                                               std::uint64_t timeout_ms) const {
  const stdfs::path dir = ensure_dir(site, tool);
  const stdfs::path normal_candidate = candidate.lexically_normal();
  const stdfs::path normal_dir = dir.lexically_normal();
  auto dir_it = normal_dir.begin();
  auto cand_it = normal_candidate.begin();
  bool inside = true;
  for (; dir_it != normal_dir.end(); ++dir_it, ++cand_it) {
    if (dir_it->empty()) continue;  // a trailing separator
    if (cand_it == normal_candidate.end() || *dir_it != *cand_it) {
      inside = false;
      break;
    }
  }
  if (!inside) {
    throw Error(fmt::format("override candidate {} is outside {}", path_text(candidate), path_text(dir)));
  }
  const stdfs::path relative = normal_candidate.lexically_relative(normal_dir);
  const std::string relative_text = relative.string();
  if (!unicode::is_valid_utf8(relative_text)) throw Error("override script path is not UTF-8");
  check_override_script_path(relative);
  const std::string bytes = read_bytes(candidate);
  const std::string now = rfc3339_utc(std::chrono::system_clock::now());
  ActiveOverride record;
  record.version = 2;
  record.site = std::string(site);
  record.tool = std::string(tool);
  record.script = relative_text;
  record.sha256 = crypto::sha256_hex(bytes);
  record.source_version = std::string(app_version());
  record.created_at = now;
  record.source_url = sanitize_source_url(source_url);
  record.timeout_ms = timeout_ms;
  record.validated_with_version = std::string(app_version());
  record.tool_contract_version = tool_contract_version_for(site, tool);
  record.tool_impl_revision = tool_impl_revision_for(site, tool);
  record.last_validated_at = now;
  record.status_changed_at = now;
  record.status = OverrideStatus::Active;
  record.status_reason = "newly_activated";
  const stdfs::path written = write_metadata(record, "active");
  store_log()->info("local override activated site={} tool={} path={} sha256={} metadata={}", site, tool,
                    path_text(candidate), record.sha256, path_text(written));
  return {record, candidate};
}

stdfs::path OverrideStore::write_metadata(const ActiveOverride& record, std::string_view kind) const {
  const stdfs::path dir = ensure_dir(record.site, record.tool);
  const std::string name = fmt::format("{}-{}-{}.json", kind, file_stamp(next_stamp_time(dir)), id8());
  const stdfs::path path = dir / name;
  write_file_atomically(path, override_to_json(record).dump(2));
  return path;
}

ActiveOverride OverrideStore::transition(const ActiveOverride& current, const stdfs::path& expected_metadata,
                                         OverrideStatus status, std::string_view reason, bool revalidate) const {
  const stdfs::path dir = path_for(current.site, current.tool);
  const auto latest = latest_metadata_path(dir);
  if (!latest) throw Error("local override disappeared before state transition");
  if (latest->lexically_normal() != expected_metadata.lexically_normal()) {
    throw Error(fmt::format("local override changed before state transition: expected {}, found {}",
                            path_text(expected_metadata), path_text(*latest)));
  }
  ActiveOverride next = current;
  next.version = 3;
  next.status = status;
  next.status_reason = std::string(reason);
  next.status_changed_at = rfc3339_utc(std::chrono::system_clock::now());
  if (revalidate) {
    next.validated_with_version = std::string(app_version());
    next.tool_contract_version = tool_contract_version_for(current.site, current.tool);
    next.tool_impl_revision = tool_impl_revision_for(current.site, current.tool);
    next.last_validated_at = rfc3339_utc(std::chrono::system_clock::now());
  }
  const stdfs::path written = write_metadata(next, "state");
  store_log()->info("local override state changed site={} tool={} status={} reason={} path={} sha256={} metadata={}",
                    next.site, next.tool, to_string(status), reason, next.script, next.sha256, path_text(written));
  return next;
}

ActiveOverride OverrideStore::transition_or_keep(const ActiveOverride& current, const stdfs::path& expected_metadata,
                                                 OverrideStatus status, std::string_view reason,
                                                 bool revalidate) const {
  try {
    return transition(current, expected_metadata, status, reason, revalidate);
  } catch (const std::exception& e) {
    store_log()->warn("failed to persist local override state transition site={} tool={} error={}", current.site,
                      current.tool, e.what());
    return current;
  }
}

}  // namespace norva::sites::browser_script
