#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/verified_recovery.h"

// Skill learnings: short, generalised lessons retained after a recovery that
// the runtime itself verified, stored per skill in
// <skills root>/<skill>/learnings.json and shown to later runs as advisory
// data. The store is small and bounded, read whole and rewritten whole, and
// never passes through a symbolic link.
namespace norva::agent::skills {

inline constexpr std::size_t kMaxStoredLearnings = 24;
inline constexpr std::size_t kMaxLearningStoreBytes = 65536;
inline constexpr std::size_t kMaxLearningChars = 600;

struct SkillLearning {
  std::string id;          // lower-case hyphenated random UUID
  std::string created_at;  // RFC 3339, UTC written +00:00
  std::string symptom;
  std::string root_cause;
  std::string recovery;
  std::string validation;
  VerifiedRecovery evidence;

  bool operator==(const SkillLearning&) const = default;
};

// The stored form of one learning, members in their fixed order.
nlohmann::ordered_json learning_json(const SkillLearning& learning);

struct AppendOutcome {
  enum class Kind { Appended, Duplicate };
  Kind kind = Kind::Appended;
  // The new learning's id, or the stored one that holds the same texts.
  std::string id;
  // Older entries removed to stay within the limits (appended only).
  std::uint32_t evicted = 0;
};

struct LearningStore {
  std::uint32_t version = 1;
  std::vector<SkillLearning> learnings;  // oldest first

  // Reads and validates the store; a missing file is an empty store. Never
  // changes or creates anything. Throws Error with the reason.
  static LearningStore load(const std::filesystem::path& path);

  // Adds a learning unless one with the same four texts is stored, evicting
  // the oldest entries to stay within the limits, and replaces the file
  // atomically. Serialised within the process by one mutex and across
  // processes by an flock on .learnings.lock beside the store; both waits
  // end with Cancelled when `stop` is requested, with nothing written.
  // Creates the skills root and skill folder when missing. Throws Error on
  // any failure, leaving the file as it was.
  static AppendOutcome append(const std::filesystem::path& path, const SkillLearning& learning,
                              std::stop_token stop);

  // The file's bytes: pretty-printed with two-space indentation, no line
  // feed at the end.
  std::string serialize() const;
};

// <skills root>/<skill>/learnings.json
std::filesystem::path learnings_path(const std::filesystem::path& skills_root, std::string_view skill);

enum class CreateDirs { No, Yes };

// Checks that the path names a learnings.json two levels below a skills
// root and that none of root, skill folder and file is a symbolic link; with
// CreateDirs::Yes also creates the root and skill folder. Throws Error.
void check_learning_store_path(const std::filesystem::path& path, CreateDirs create);

// Refuses text that may carry credentials or session data (known secret
// markers, or long token-like runs of letters mixed with digits or
// punctuation) and prompt-control text. Matching ignores ASCII case and
// never spans two of the texts. Throws Error with the refusal.
void screen_learning_text(std::string_view symptom, std::string_view root_cause, std::string_view recovery,
                          std::string_view validation);

// Refuses, when a learning is recorded, text that would have a later run do
// more than use the site: a shell command (or the shell), a tool other than
// `own_tools` (by name, as an identifier or in words), a file path or a file
// or folder of the user's (the run's own files included), an address (a URL,
// a host name, an IP address, spelt out or internationalised) outside
// `site_domains` and their subdomains, or a request to quote, send, publish
// or read data; in English, Chinese and the other common languages, with
// full-width or look-alike letters and invisible characters seen through.
// Throws Error with the reason. Stored learnings are not screened again, so
// those of earlier versions stay readable.
void screen_learning_reach(std::string_view symptom, std::string_view root_cause, std::string_view recovery,
                           std::string_view validation, const std::vector<std::string>& site_domains,
                           const std::vector<std::string>& own_tools = {});

// A verified recovery is one call failing and the same call then passing:
// it shows only that the site recovered, which a page can arrange. So the
// recovery it supports says to wait and retry; any other is refused (Error
// with the reason).
void screen_learning_recovery(std::string_view recovery, const VerifiedRecovery& evidence);

// The input member `name` as text with its white space collapsed; 1 to 600
// characters. Throws Error naming the member otherwise.
std::string required_learning_field(const nlohmann::json& input, std::string_view name);

}  // namespace norva::agent::skills
