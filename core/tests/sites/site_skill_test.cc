#include "testing/error_text.h"
#include "sites/site_skill.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "site_skill_fixture.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::sites {
namespace {

namespace stdfs = std::filesystem;

using norva::testing::error_of;

std::vector<std::string> ids_of(const std::vector<SiteSkillManifest>& manifests) {
  std::vector<std::string> ids;
  for (const auto& manifest : manifests) ids.push_back(manifest.id);
  return ids;
}

TEST(SiteSkillManifestTest, FixtureManifestParsesUnchanged) {
  const std::string text = fs::read_file(fixture_package_dir() / "manifest.json");
  const SiteSkillManifest manifest = parse_site_skill_manifest(text, "fixture");
  EXPECT_EQ(manifest.id, "fixture");
  EXPECT_EQ(manifest.domains, (std::vector<std::string>{"fixture.test", "*.fixture.test"}));
  ASSERT_EQ(manifest.browser_tools.size(), 4u);
  const BrowserToolDefinition& tool = manifest.browser_tools.at("clickSteps");
  EXPECT_TRUE(tool.action);
  EXPECT_EQ(tool.binding, "window.NorvaFixtureScripts");
  // The written form: action only when true, absent binding/callable as null.
  const nlohmann::json scroll = manifest.browser_tools.at("scrollPage");
  EXPECT_FALSE(scroll.contains("action"));
  EXPECT_TRUE(scroll.at("binding").is_null());
  EXPECT_TRUE(scroll.at("callable").is_null());
  EXPECT_EQ(nlohmann::json(tool).at("action"), true);
}

TEST(SiteSkillManifestTest, BrokenManifestsGiveTheirExactMessage) {
  using Change = std::function<void(nlohmann::json&)>;
  const auto tool = [](nlohmann::json& m) -> nlohmann::json& { return m["browserTools"]["listItems"]; };
  const struct {
    Change change;
    std::string message;
  } cases[] = {
      {[](auto& m) { m["id"] = "Fixture"; }, "invalid site skill id: \"Fixture\""},
      {[](auto& m) { m["name"] = " \t"; }, "name must not be empty"},
      {[](auto& m) { m["domains"] = nlohmann::json::array(); }, "domains must not be empty"},
      {[](auto& m) { m["domains"] = {"*"}; }, "invalid site skill domain pattern: \"*\""},
      {[](auto& m) { m["domains"] = {"*."}; }, "invalid site skill domain pattern: \"*.\""},
      {[](auto& m) { m["domains"] = {"Fixture.test"}; }, "invalid site skill domain pattern: \"Fixture.test\""},
      {[](auto& m) { m["domains"] = {"a..test"}; }, "invalid site skill domain pattern: \"a..test\""},
      {[](auto& m) { m["domains"] = {".a.test"}; }, "invalid site skill domain pattern: \".a.test\""},
      {[](auto& m) { m["domains"] = {"a.test."}; }, "invalid site skill domain pattern: \"a.test.\""},
      {[](auto& m) { m["domains"] = {"-a.test"}; }, "invalid site skill domain pattern: \"-a.test\""},
      {[](auto& m) { m["domains"] = {fmt::format("{}.test", std::string(64, 'a'))}; },
       fmt::format("invalid site skill domain pattern: \"{}.test\"", std::string(64, 'a'))},
      {[](auto& m) { m["notes"] = {"Notes.MD"}; }, "note must be a markdown file: \"Notes.MD\""},
      {[](auto& m) { m["notes"] = {"notes.txt"}; }, "note must be a markdown file: \"notes.txt\""},
      {[](auto& m) { m["notes"] = {"../notes.md"}; }, "site skill path must be a safe relative path: \"../notes.md\""},
      {[](auto& m) { m["notes"] = {"/notes.md"}; }, "site skill path must be a safe relative path: \"/notes.md\""},
      {[](auto& m) { m["notes"] = {"a\\notes.md"}; },
       "site skill path must be a safe relative path: \"a\\\\notes.md\""},
      {[](auto& m) { m["notes"] = {""}; }, "site skill path must be a safe relative path: \"\""},
      {[&](auto& m) { tool(m).erase("args"); }, "browserTools.listItems.args must be an object"},
      {[&](auto& m) { tool(m)["args"]["limit"].erase("required"); },
       "browserTools.listItems.args.limit.required must be a boolean"},
      {[&](auto& m) { tool(m)["args"]["limit"]["type"] = nullptr; },
       "browserTools.listItems.args.limit.type must be a string"},
      {[&](auto& m) { tool(m)["args"]["limit"]["type"] = "float"; },
       "browserTools.listItems.args.limit.type has unsupported value \"float\""},
      {[&](auto& m) { tool(m)["args"]["limit"] = 3; }, "browserTools.listItems.args.limit must be an object"},
      {[&](auto& m) { tool(m)["args"]["bad name"] = tool(m)["args"]["limit"]; },
       "invalid browser tool name: \"bad name\""},
      {[&](auto& m) { tool(m)["returns"]["description"] = ""; },
       "browserTools.listItems.returns.description must not be empty"},
      {[&](auto& m) { tool(m).erase("callable"); },
       "browserTools.listItems must declare both binding and callable, or neither"},
      {[&](auto& m) { tool(m)["binding"] = "window..Scripts"; },
       "invalid browser tool binding: \"window..Scripts\""},
      {[&](auto& m) { tool(m)["binding"] = "window.1Scripts"; },
       "invalid browser tool binding: \"window.1Scripts\""},
      {[&](auto& m) { tool(m)["callable"] = "a.b"; }, "invalid browser tool callable: \"a.b\""},
      {[&](auto& m) { tool(m)["description"] = " "; }, "browserTools.listItems.description must not be empty"},
      {[&](auto& m) { tool(m)["path"] = "../x.js"; }, "site skill path must be a safe relative path: \"../x.js\""},
      // Two broken tools: the one first in name order is named.
      {[&](auto& m) {
         m["browserTools"]["wrongType"]["description"] = "";
         tool(m)["description"] = "";
       },
       "browserTools.listItems.description must not be empty"},
      {[](auto& m) { m.erase("domains"); }, "missing field `domains`"},
  };
  for (const auto& c : cases) {
    nlohmann::json manifest = SiteSkillsRoot::fixture_manifest();
    c.change(manifest);
    EXPECT_EQ(error_of([&] { parse_site_skill_manifest(manifest.dump(), "L"); }),
              "invalid site skill manifest: L: " + c.message)
        << manifest.dump();
  }
}

TEST(SiteSkillManifestTest, DecodingRefusesRepeatedFieldsAndTrailingText) {
  const std::string manifest = R"({"id":"a","id":"b","name":"n","domains":["a.test"]})";
  EXPECT_EQ(error_of([&] { parse_site_skill_manifest(manifest, "L"); }),
            "invalid site skill manifest: L: duplicate field `id`");
  const std::string tool =
      R"({"id":"a","name":"n","domains":["a.test"],"browserTools":{"t":{"path":"a.js","path":"b.js"}}})";
  EXPECT_EQ(error_of([&] { parse_site_skill_manifest(tool, "L"); }),
            "invalid site skill manifest: L: duplicate field `path`");
  EXPECT_NE(error_of([&] { parse_site_skill_manifest(R"({"id":"a","name":"n","domains":["a.test"]} x)", "L"); })
                .find("invalid site skill manifest: L: "),
            std::string::npos);
  EXPECT_NE(error_of([&] { parse_site_skill_manifest("[]", "L"); }).find("struct SiteSkillManifest"),
            std::string::npos);
  // Accepted: unknown keys, both domain forms, notes in a sub-folder, a
  // window-dot-name binding with a reserved-word callable.
  const auto ok = parse_site_skill_manifest(
      R"({"id":"a-1","name":"N","domains":["a.test","*.a.test"],"notes":["docs/k.md"],"extra":1})", "L");
  EXPECT_EQ(ok.notes, std::vector<std::string>{"docs/k.md"});
}

TEST(SiteSkillManifestTest, IdRule) {
  for (const std::string& id : {std::string(65, 'a'), std::string("Xhs"), std::string("x_s"), std::string()}) {
    EXPECT_EQ(error_of([&] { check_site_skill_id(id); }), "invalid site skill id: \"" + id + "\"");
  }
  EXPECT_EQ(error_of([] { check_site_skill_id(fmt::format("{}-9", std::string(62, 'a'))); }), "<no error>");
}

TEST(SiteSkillManifestTest, SafeRelativePaths) {
  for (const char* path : {"a.js", "dir/a.js", "dir//a.js", "dir/./a.js", "dir/"}) {
    EXPECT_EQ(error_of([&] { safe_relative_path(path); }), "<no error>") << path;
  }
  for (const char* path : {"", "./a.js", "../a.js", "dir/../a.js", "/a.js", "dir\\a.js"}) {
    EXPECT_EQ(error_of([&] { safe_relative_path(path); }),
              std::string("site skill path must be a safe relative path: ") + quoted_text(path))
        << path;
  }
}

TEST(SiteSkillManifestTest, ManifestSizeLimitIsInclusive) {
  const auto padded = [](std::size_t size) {
    std::string text = SiteSkillsRoot::fixture_manifest().dump();
    text.append(size - text.size(), ' ');
    return text;
  };
  EXPECT_EQ(parse_site_skill_manifest(padded(kManifestByteLimit), "L").id, "fixture");
  const std::string oversized = padded(kManifestByteLimit + 1);
  const std::vector<BuiltInSiteSkill> table = {{"fixture", oversized, {}}};
  SiteSkillsRoot root;
  EXPECT_EQ(error_of([&] { find_site_skill("fixture", table); }),
            "site skill manifest exceeds 262144 bytes: bundled skill fixture");

  // A local file one byte over is refused with the file-read wording.
  const auto dir = root.install_fixture();
  fs::write_file_atomic(dir / "manifest.json", padded(kManifestByteLimit + 1));
  EXPECT_EQ(error_of([&] { find_site_skill("fixture", {}); }),
            "site skill resource exceeds 262144 bytes: " + (dir / "manifest.json").string());
  fs::write_file_atomic(dir / "manifest.json", padded(kManifestByteLimit));
  EXPECT_EQ(find_site_skill("fixture", {}).manifest.id, "fixture");
}

TEST(SiteSkillLookupTest, BuiltInPackagesComeFromTheTable) {
  SiteSkillsRoot root;
  const SiteSkill skill = find_site_skill("fixture", test_site_skills());
  ASSERT_TRUE(std::holds_alternative<BuiltInSource>(skill.source));
  EXPECT_EQ(read_site_skill_resource(skill, "page_scripts.js"),
            fs::read_file(fixture_package_dir() / "page_scripts.js"));
  EXPECT_EQ(error_of([&] { read_site_skill_resource(skill, "./page_scripts.js"); }),
            "site skill path must be a safe relative path: \"./page_scripts.js\"");
  EXPECT_EQ(error_of([&] { read_site_skill_resource(skill, "missing.js"); }),
            "bundled site skill \"fixture\" is missing resource \"missing.js\"");
  EXPECT_EQ(error_of([&] { find_site_skill("web", test_site_skills()); }), "site skill not found: \"web\"");
  EXPECT_EQ(ids_of(scan_site_skills(test_site_skills())), std::vector<std::string>{"fixture"});
  // The program's own table holds the packages the site modules add.
  EXPECT_EQ(ids_of(scan_site_skills(builtin_site_skills())),
            (std::vector<std::string>{"dy", "instagram", "linkedin", "tiktok", "x", "xhs"}));
}

TEST(SiteSkillLookupTest, LocalPackagesReplaceAndBrokenOnesHideTheBuiltIn) {
  SiteSkillsRoot root;
  const auto dir = root.install_fixture();
  const SiteSkill local = find_site_skill("fixture", test_site_skills());
  ASSERT_TRUE(std::holds_alternative<LocalSource>(local.source));
  EXPECT_EQ(std::get<LocalSource>(local.source).dir, stdfs::canonical(dir));

  // Edits apply at the next call.
  nlohmann::json manifest = SiteSkillsRoot::fixture_manifest();
  manifest["name"] = "Edited";
  fs::write_file_atomic(dir / "manifest.json", manifest.dump());
  EXPECT_EQ(find_site_skill("fixture", test_site_skills()).manifest.name, "Edited");

  // No manifest: the built-in package is hidden both ways.
  stdfs::remove(dir / "manifest.json");
  EXPECT_EQ(error_of([&] { find_site_skill("fixture", test_site_skills()); }),
            "failed to stat " + (dir / "manifest.json").string() + ": No such file or directory");
  EXPECT_TRUE(scan_site_skills(test_site_skills()).empty());

  // A manifest that names another id.
  root.install_fixture("other");
  manifest["id"] = "fixture";
  fs::write_file_atomic(root.path() / "other" / "manifest.json", manifest.dump());
  EXPECT_EQ(error_of([&] { find_site_skill("other", {}); }),
            "local site skill directory \"other\" declares id \"fixture\"");

  // Invalid entries are skipped, valid local ones listed among the built-ins.
  stdfs::remove_all(dir);
  stdfs::create_directory(root.path() / "Bad_Name");
  root.install_fixture("zeta");
  EXPECT_EQ(ids_of(scan_site_skills(test_site_skills())), (std::vector<std::string>{"fixture", "zeta"}));
}

TEST(SiteSkillLookupTest, LinksAndSpecialFilesAreRefusedWithoutHanging) {
  SiteSkillsRoot root;
  testing::TempDir outside;
  const auto dir = root.install_fixture();
  fs::write_file_atomic(outside.path() / "secret.js", "secret");

  // A package folder that is a link, even to a folder inside the root.
  stdfs::create_directory_symlink(dir, root.path() / "linked");
  EXPECT_EQ(error_of([&] { find_site_skill("linked", {}); }),
            "site skill package must be a real directory: " + (root.path() / "linked").string());

  const SiteSkill skill = find_site_skill("fixture", {});
  stdfs::create_symlink(outside.path() / "secret.js", dir / "link.js");
  EXPECT_EQ(error_of([&] { read_site_skill_resource(skill, "link.js"); }),
            "site skill resource must be a regular file: \"link.js\"");
  stdfs::create_directory_symlink(outside.path(), dir / "sub");
  EXPECT_EQ(error_of([&] { read_site_skill_resource(skill, "sub/secret.js"); }),
            "site skill resource escapes its package: \"sub/secret.js\"");

  // FIFOs as resource and as manifest: refused at once, never opened for reading.
  ASSERT_EQ(::mkfifo((dir / "pipe.js").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { read_site_skill_resource(skill, "pipe.js"); }),
            "site skill resource must be a regular file: \"pipe.js\"");
  EXPECT_EQ(error_of([&] { read_text_file_limited(dir / "pipe.js", 10); }),
            "failed to read " + (dir / "pipe.js").string() + ": not a regular file");
  stdfs::remove(dir / "manifest.json");
  ASSERT_EQ(::mkfifo((dir / "manifest.json").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { find_site_skill("fixture", {}); }),
            "site skill manifest must be a regular file: " + (dir / "manifest.json").string());
}

TEST(SiteSkillLookupTest, ResourceLimitsAndEncoding) {
  SiteSkillsRoot root;
  const auto dir = root.install_fixture();
  const SiteSkill skill = find_site_skill("fixture", {});
  const auto canonical = stdfs::canonical(dir);
  fs::write_file_atomic(dir / "big.js", std::string(kResourceByteLimit, 'a'));
  EXPECT_EQ(read_site_skill_resource(skill, "big.js").size(), kResourceByteLimit);
  fs::write_file_atomic(dir / "big.js", std::string(kResourceByteLimit + 1, 'a'));
  EXPECT_EQ(error_of([&] { read_site_skill_resource(skill, "big.js"); }),
            "site skill resource exceeds 1048576 bytes: " + (canonical / "big.js").string());
  fs::write_file_atomic(dir / "latin1.js", "caf\xe9");
  EXPECT_EQ(error_of([&] { read_site_skill_resource(skill, "latin1.js"); }),
            "failed to read " + (canonical / "latin1.js").string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(error_of([&] { read_site_skill_resource(skill, "none.js"); }),
            "failed to stat site skill resource " + (canonical / "none.js").string() +
                ": No such file or directory");
}

TEST(SiteSkillLookupTest, NotesJoinBaseAndPackageNotes) {
  SiteSkillsRoot root;
  EXPECT_EQ(load_site_skill_notes("fixture", "  base \n"), "base");  // no package: warning, base alone
  const auto dir = root.install_fixture();
  const std::string knowledge = "# Fixture site\n\nItems are listed on the home page; `listItems` reads them.";
  EXPECT_EQ(load_site_skill_notes("fixture", ""), knowledge);
  EXPECT_EQ(load_site_skill_notes("fixture", "Base notes.\n"), "Base notes.\n\n" + knowledge);
  nlohmann::json manifest = SiteSkillsRoot::fixture_manifest();
  manifest["notes"].push_back("more.md");
  fs::write_file_atomic(dir / "more.md", "More.");
  fs::write_file_atomic(dir / "manifest.json", manifest.dump());
  EXPECT_EQ(load_site_skill_notes("fixture", ""), knowledge + "\n\n\n\nMore.");
  manifest.erase("notes");
  fs::write_file_atomic(dir / "manifest.json", manifest.dump());
  EXPECT_EQ(load_site_skill_notes("fixture", " base "), "base");
}

TEST(SiteSkillLookupTest, SkillsForUrlMatchTheHost) {
  SiteSkillsRoot root;
  root.install_fixture();
  for (const char* url : {"https://fixture.test/a", "https://WWW.Fixture.Test./", "a.b.fixture.test/x"}) {
    EXPECT_EQ(ids_of(site_skills_for_url(url)), std::vector<std::string>{"fixture"}) << url;
  }
  for (const char* url : {"https://notfixture.test/", "about:blank", "", "https://fixture.test.evil/"}) {
    EXPECT_TRUE(site_skills_for_url(url).empty()) << url;
  }
}

TEST(SiteSkillLookupTest, RootComesFromTheEnvironment) {
  testing::TempHome home;
  {
    testing::ScopedEnv dir("NORVA_SITE_SKILLS_DIR", "  /tmp/skills ");
    EXPECT_EQ(site_skills_root(), stdfs::path("/tmp/skills"));
  }
  testing::ScopedEnv unset("NORVA_SITE_SKILLS_DIR", " ");
  EXPECT_EQ(site_skills_root(), home.norva_home() / "site-skills");
  testing::ScopedEnv no_home("NORVA_HOME");
  EXPECT_EQ(site_skills_root(), home.home() / ".norva" / "site-skills");
}

}  // namespace
}  // namespace norva::sites
