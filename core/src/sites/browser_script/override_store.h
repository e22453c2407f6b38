#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/app_version.h"

// Local overrides: agent-written scripts that replace a failing built-in site
// tool, kept per site and tool with append-only metadata files.
namespace norva::sites::browser_script {

// The application version that overrides record and are compared with.
using norva::app_version;

enum class OverrideStatus { Active, Stale, Quarantined };
std::string_view to_string(OverrideStatus status);

// The metadata record of one override; members in their file order.
struct ActiveOverride {
  std::uint32_t version = 2;
  std::string site;
  std::string tool;
  std::string script;  // "versions/<file>.js", relative to the tool directory
  std::string sha256;
  std::string source_version;
  std::string created_at;
  std::string source_url;
  std::uint64_t timeout_ms = 0;
  std::string validated_with_version;
  std::uint32_t tool_contract_version = 1;
  std::uint32_t tool_impl_revision = 0;
  std::string last_validated_at;
  std::string status_changed_at;
  OverrideStatus status = OverrideStatus::Active;
  std::string status_reason;

  friend bool operator==(const ActiveOverride&, const ActiveOverride&) = default;
};

// The record as its file holds it (members in declared order).
nlohmann::ordered_json override_to_json(const ActiveOverride& record);
// Reads the object form or the array form (fields in order, at least the nine
// required ones). Throws Error with the problem.
ActiveOverride override_from_json(const nlohmann::json& value);

// What load() returns for an override in force.
struct LoadedOverride {
  ActiveOverride record;
  std::filesystem::path metadata_path;
  std::filesystem::path script_path;
  std::string script;
};

// Which (site, tool) pairs may be overridden, and the contract version and
// implementation revision each built-in currently has (0 for other pairs).
bool supports_local_override(std::string_view site, std::string_view tool);
std::uint32_t tool_contract_version_for(std::string_view site, std::string_view tool);
std::uint32_t tool_impl_revision_for(std::string_view site, std::string_view tool);

// Throws "invalid <label>: <value>" unless the value is non-empty ASCII
// letters, digits, "-" and "_".
void check_override_component(std::string_view label, std::string_view value);
// Throws "invalid local override script path: <path>" unless the path is
// exactly "versions/<name>.js".
void check_override_script_path(const std::filesystem::path& relative);

// The stamp of a metadata or candidate file name: "%Y%m%d-%H%M%S.<9 digits>" UTC.
std::string file_stamp(std::chrono::system_clock::time_point when);
// RFC 3339 UTC with the shortest exact fraction (3, 6 or 9 digits) and "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point when);
// The address without user name, password, query and fragment; empty when it
// does not parse.
std::string sanitize_source_url(std::string_view address);
// The candidate file name "<tool>.<stamp>.<8 hex>.js".
std::string candidate_file_name(std::string_view tool);

class OverrideStore {
 public:
  explicit OverrideStore(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path path_for(std::string_view site, std::string_view tool) const;
  // Creates the root, the site directory and the tool directory.
  std::filesystem::path ensure_dir(std::string_view site, std::string_view tool) const;
  // The newest active- or state- file of the directory, by the text after the prefix.
  static std::optional<std::filesystem::path> latest_metadata_path(const std::filesystem::path& tool_dir);

  // The override in force, nothing when there is none (or it is retired).
  std::optional<LoadedOverride> load(std::string_view site, std::string_view tool) const;
  // Activates the candidate script; returns the record and the candidate path.
  std::pair<ActiveOverride, std::filesystem::path> activate(std::string_view site, std::string_view tool,
                                                            const std::filesystem::path& candidate,
                                                            std::string_view source_url,
                                                            std::uint64_t timeout_ms) const;
  // Writes the record as a new "<kind>-<stamp>-<id8>.json"; returns its path.
  std::filesystem::path write_metadata(const ActiveOverride& record, std::string_view kind) const;
  // A new state file for `current`, unless another metadata file was written
  // since `expected_metadata`.
  ActiveOverride transition(const ActiveOverride& current, const std::filesystem::path& expected_metadata,
                            OverrideStatus status, std::string_view reason, bool revalidate) const;
  // transition(), logging a failure and returning `current` unchanged.
  ActiveOverride transition_or_keep(const ActiveOverride& current, const std::filesystem::path& expected_metadata,
                                    OverrideStatus status, std::string_view reason, bool revalidate) const;

 private:
  std::filesystem::path root_;
};

// Writes the whole file through a temporary sibling and a rename.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace norva::sites::browser_script
