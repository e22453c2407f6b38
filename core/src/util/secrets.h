#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// What norva keeps away from the agent's tools and from its own records: the
// secret values it holds (provider keys, cloud tokens, the app server's
// session key), the files they are stored in, the browser profile folders it
// manages and the processes whose memory holds them. Each layer registers
// what it owns; the agent loop, the file tool, the trace recorder and the
// telemetry redaction read it here. Thread-safe.
namespace norva::secrets {

inline constexpr std::string_view kRedacted = "[redacted]";
// Shorter values are not secrets worth matching (and would match by chance).
inline constexpr std::size_t kMinSecretBytes = 8;

// Remembers a secret value for the life of the process (surrounding white
// space trimmed; blank or short values are ignored).
void remember(std::string_view value);

// Values that can change while norva runs (a credentials file the user
// edits). Asked again at most once a second; what a source ever gave stays
// remembered. A source added under a name already used replaces it.
using ValueSource = std::function<std::vector<std::string>()>;
void add_value_source(const std::string& name, ValueSource source);

// The string values of a credentials document's secret members ("api_key",
// "access_token", "refresh_token", "id_token", "device_token", "token",
// "bearer_token", "client_secret", "secret", "password", "OPENAI_API_KEY"),
// at any depth.
std::vector<std::string> secret_values_in(const nlohmann::json& document);

// Every value remembered or given by a source so far.
std::vector<std::string> known_values();

// The text with every known secret value replaced by "[redacted]": as
// written, JSON-escaped, and as base64 (standard or URL alphabet, at any byte
// alignment inside a longer encoding, also when wrapped over lines). Private
// keys are replaced whole: PEM blocks from "-----BEGIN … PRIVATE KEY-----" to
// their END line (to the end of the text when it was cut off) and unarmoured
// OpenSSH key bodies.
std::string redact(std::string_view text);

// Files the agent's tools may not read.
enum class Protection {
  CredentialFile,  // one file
  BrowserProfile,  // a folder and everything in it
};
struct ProtectedPath {
  std::filesystem::path path;
  Protection kind = Protection::CredentialFile;
};
using PathSource = std::function<std::vector<ProtectedPath>()>;
// Asked on every check (the paths follow configuration and environment).
void add_path_source(const std::string& name, PathSource source);
void protect_path(std::filesystem::path path, Protection kind);
std::vector<ProtectedPath> protected_paths();

// Processes norva started whose /proc views the tools may not read (the
// browser, the window), with their descendants.
void protect_process(pid_t pid);
std::vector<pid_t> protected_processes();

}  // namespace norva::secrets
