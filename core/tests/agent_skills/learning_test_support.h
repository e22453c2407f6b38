#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "agent/skills/learning_store.h"

// Builders of valid learnings and stores, and file helpers, for the tests of
// the learning store and the skill tools.
namespace norva::agent::skills::test_support {

inline SkillLearning make_learning(int i) {
  SkillLearning learning;
  learning.id = fmt::format("00000000-0000-4000-8000-{:012d}", i);
  learning.created_at = "2026-03-14T09:30:05+00:00";
  learning.symptom = fmt::format("symptom {}", i);
  learning.root_cause = fmt::format("root cause {}", i);
  learning.recovery = fmt::format("recovery {}", i);
  learning.validation = fmt::format("validation {}", i);
  learning.evidence = {"flaky_tool", std::string(64, 'a'), 1, 2};
  return learning;
}

inline LearningStore make_store(int count) {
  LearningStore store;
  for (int i = 1; i <= count; ++i) store.learnings.push_back(make_learning(i));
  return store;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_bytes(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::set<std::string> file_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace norva::agent::skills::test_support
