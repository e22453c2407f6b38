#pragma once

// A clean environment for provider tests: a temporary home, and none of the
// variables that choose a provider or hold a key set from outside.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/test_env.h"

namespace norva::llm::test {

inline const std::vector<std::string>& provider_variables() {
  static const std::vector<std::string> names = {
      "ANTHROPIC_API_KEY",      "OPENAI_API_KEY",          "KIMI_API_KEY",          "MOONSHOT_API_KEY",
      "QWEN_API_KEY",           "DASHSCOPE_API_KEY",       "QWEN_INTL_API_KEY",     "DASHSCOPE_INTL_API_KEY",
      "DOUBAO_API_KEY",         "DEEPSEEK_API_KEY",        "OPENROUTER_API_KEY",    "NORVA_LLM_PROVIDER",
      "NORVA_MODEL",            "NORVA_CODEX_AUTH_PATH",   "NORVA_OPENAI_BASE_URL", "NORVA_KIMI_BASE_URL",
      "NORVA_QWEN_BASE_URL",    "NORVA_QWEN_INTL_BASE_URL", "NORVA_DOUBAO_BASE_URL", "NORVA_DEEPSEEK_BASE_URL",
      "NORVA_OPENROUTER_BASE_URL", "NORVA_ANTHROPIC_BASE_URL", "NORVA_CODEX_BASE_URL",
  };
  return names;
}

class CleanProviderEnv {
 public:
  CleanProviderEnv() {
    for (const auto& name : provider_variables()) unset_.push_back(std::make_unique<testing::ScopedEnv>(name));
  }
  const std::filesystem::path& home() const { return home_.home(); }
  std::filesystem::path auth_path() const { return home_.norva_home() / "auth.json"; }
  void write_auth(const std::string& text) const { write(auth_path(), text); }
  void set(const std::string& name, const std::string& value) {
    set_.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  testing::TempHome home_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> unset_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> set_;
};

}  // namespace norva::llm::test
