#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm/provider_kind.h"

namespace norva::llm {

// The user's home folder: HOME when set and not empty, else the password
// database; none when neither gives one.
std::optional<std::filesystem::path> user_home_dir();

// The credentials file: $NORVA_HOME/auth.json when NORVA_HOME is set, else
// <home>/.norva/auth.json; none when no home folder is known.
std::optional<std::filesystem::path> auth_file_path();
// The lock file every writer of auth.json takes: "auth.json.lock" beside it.
std::filesystem::path auth_file_lock_path(const std::filesystem::path& auth_path);

using AuthMembers = std::map<std::string, nlohmann::json>;

// Reads one credentials file as a map of its top-level members. A missing,
// unreadable or damaged file reads as empty; nothing is reported.
AuthMembers read_auth_file(const std::filesystem::path& path);
// The credentials files to look in, in order (one, or none without a home).
std::vector<std::pair<std::filesystem::path, AuthMembers>> load_auth_files();

// Reads auth.json, lets `change` edit the whole object and writes it back
// (mode 0600, temporary file and rename), all under the shared lock file. A
// missing file starts from an empty object; a file that exists but cannot be
// read or is not a JSON object is kept and the update fails. Members that
// `change` does not touch keep their values. Returns the file's path.
// Throws Error "could not resolve $HOME" without a home folder.
std::filesystem::path update_auth_file(const std::function<void(nlohmann::json& document)>& change);

// The same for the credentials file at `path` (the cloud account keeps its
// record in a file of its own choosing). Missing folders are created with
// mode 0700. With `keep_missing`, a missing file stays missing: nothing is
// written and the result is false.
bool update_auth_file(const std::filesystem::path& path,
                      const std::function<void(nlohmann::json& document)>& change, bool keep_missing = false);

// Replaces the credentials file at `path` by `document` (two-space indent,
// members sorted, no newline at the end; mode 0600, temporary file and
// rename) under the shared lock file.
void write_auth_json(const std::filesystem::path& path, const nlohmann::json& document);

// Stores the provider's API key (trimmed) and makes it the default provider.
// Throws Error "API key looks too short (N chars). Paste the full key." for a
// key under 8 bytes (nothing written).
std::filesystem::path save_provider_api_key(ProviderKind kind, std::string_view key);
// Makes the provider the default one and, when the model is not blank, stores
// it as that provider's default model.
std::filesystem::path save_default_model(ProviderKind kind, std::string_view model);

}  // namespace norva::llm
