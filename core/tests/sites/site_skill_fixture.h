#pragma once

#include <filesystem>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "sites/site_skill.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::sites {

// The tests' built-in table: the neutral package testing/fixtures/site-skills/fixture,
// embedded by the same CMake function as the program's own packages.
std::span<const BuiltInSiteSkill> test_site_skills();

inline std::filesystem::path fixture_package_dir() {
  return std::filesystem::path(NORVA_FIXTURES_DIR) / "site-skills" / "fixture";
}

// A temporary site-skills root (NORVA_SITE_SKILLS_DIR) under a temporary home.
class SiteSkillsRoot {
 public:
  SiteSkillsRoot() : env_("NORVA_SITE_SKILLS_DIR", dir_.path().string()) {}

  const std::filesystem::path& path() const { return dir_.path(); }

  // Copies the fixture package in as `id` (its manifest id changed to match).
  std::filesystem::path install_fixture(const std::string& id = "fixture") const {
    const auto dir = path() / id;
    std::filesystem::copy(fixture_package_dir(), dir, std::filesystem::copy_options::recursive);
    if (id != "fixture") {
      nlohmann::json manifest = nlohmann::json::parse(fs::read_file(dir / "manifest.json"));
      manifest["id"] = id;
      fs::write_file_atomic(dir / "manifest.json", manifest.dump(2));
    }
    return dir;
  }

  static nlohmann::json fixture_manifest() {
    return nlohmann::json::parse(fs::read_file(fixture_package_dir() / "manifest.json"));
  }

 private:
  testing::TempHome home_;
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

}  // namespace norva::sites
