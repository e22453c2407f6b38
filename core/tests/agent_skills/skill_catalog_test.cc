#include "agent/skills/skill_catalog.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "util/error.h"

namespace norva::agent::skills {
namespace {

namespace stdfs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::string read_source_document() {
  const stdfs::path path =
      stdfs::path(__FILE__).parent_path().parent_path().parent_path() / "src/agent/skills/self_healing.md";
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SkillCatalogTest, TheBuiltInSkillIsTheStoredDocumentByteForByte) {
  const std::string stored = read_source_document();
  ASSERT_FALSE(stored.empty());
  ASSERT_EQ(skill_catalog().size(), 1u);
  EXPECT_EQ(skill_catalog()[0].name, "self-healing");
  EXPECT_EQ(skill_catalog()[0].document, stored);

  const SkillDocument skill = load_builtin_skill(" self-healing\t");
  EXPECT_EQ(skill.name, "self-healing");
  EXPECT_EQ(skill.description,
            "Diagnose failed or incomplete agent actions, apply the smallest safe recovery, verify the result, and "
            "retain only reusable verified learnings.");
  EXPECT_EQ(skill.document, stored);
  EXPECT_EQ(parse_skill_document(stored).name, "self-healing");
}

TEST(SkillCatalogTest, NamesOutsideTheCatalogueAreRefusedWithTheQuotedName) {
  EXPECT_THAT([] { load_builtin_skill("Self-Healing"); },
              ThrowsMessage<Error>(StrEq("unknown skill \"Self-Healing\"; available skills: self-healing")));
  EXPECT_THAT([] { load_builtin_skill("a\"b\\c\n"); },
              ThrowsMessage<Error>(StrEq("unknown skill \"a\\\"b\\\\c\"; available skills: self-healing")));
}

TEST(SkillCatalogTest, ParsesDocumentsByTheFormatRules) {
  const std::string long_name(65, 'a');
  const std::string description_1024(1024, 'd');
  const std::string description_1025(1025, 'd');
  const struct {
    const char* label;
    std::string text;
    std::string name;         // expected on success
    std::string description;  // expected on success
    std::string error;        // expected on failure
  } kCases[] = {
      {"plain", "---\nname: alpha\ndescription: Does a.\n---\n# Alpha\n", "alpha", "Does a.", ""},
      {"crlf line endings", "---\r\nname: alpha\r\ndescription: Does a.\r\n---\r\nBody\r\n", "alpha", "Does a.", ""},
      {"no opening line", "name: alpha\n---\nBody", "", "", "skill document must start with YAML frontmatter"},
      {"no closing line", "---\nname: alpha\ndescription: d\nBody", "", "",
       "skill document has no closing frontmatter delimiter"},
      {"only white space after the closing line", "---\nname: alpha\ndescription: d\n---\n \n\t\n", "", "",
       "skill document instruction is empty"},
      {"empty first name line, value on a later one", "---\nname:   \nname: beta\ndescription: d\n---\nBody", "beta",
       "d", ""},
      {"quoted name", "---\nname: \"gamma\"\ndescription: 'said \"hi\"'\n---\nBody", "gamma", "said \"hi\"", ""},
      {"keys are case-sensitive", "---\nName: alpha\ndescription: d\n---\nBody", "", "",
       "skill frontmatter is missing `name`"},
      {"missing description", "---\nname: alpha\n---\nBody", "", "", "skill frontmatter is missing `description`"},
      {"leading hyphen", "---\nname: -alpha\ndescription: d\n---\nBody", "", "",
       "invalid skill name \"-alpha\"; expected 1..=64 lowercase letters, digits, or single hyphens"},
      {"trailing hyphen", "---\nname: alpha-\ndescription: d\n---\nBody", "", "",
       "invalid skill name \"alpha-\"; expected 1..=64 lowercase letters, digits, or single hyphens"},
      {"double hyphen", "---\nname: al--pha\ndescription: d\n---\nBody", "", "",
       "invalid skill name \"al--pha\"; expected 1..=64 lowercase letters, digits, or single hyphens"},
      {"upper-case letter", "---\nname: Alpha\ndescription: d\n---\nBody", "", "",
       "invalid skill name \"Alpha\"; expected 1..=64 lowercase letters, digits, or single hyphens"},
      {"65-character name", "---\nname: " + long_name + "\ndescription: d\n---\nBody", "", "",
       "invalid skill name \"" + long_name + "\"; expected 1..=64 lowercase letters, digits, or single hyphens"},
      {"1024-character description", "---\nname: a1\ndescription: " + description_1024 + "\n---\nBody", "a1",
       description_1024, ""},
      {"1025-character description", "---\nname: a1\ndescription: " + description_1025 + "\n---\nBody", "", "",
       "skill description must contain 1..=1024 characters"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (c.error.empty()) {
      const ParsedSkillDocument parsed = parse_skill_document(c.text);
      EXPECT_EQ(parsed.name, c.name);
      EXPECT_EQ(parsed.description, c.description);
    } else {
      EXPECT_THAT([&] { parse_skill_document(c.text); }, ThrowsMessage<Error>(StrEq(c.error)));
    }
  }
}

TEST(SkillCatalogTest, FrontmatterValuesComeFromTheFirstLineWithAValue) {
  const std::string frontmatter = "title\nkey:\nkey :  first \r\nkey: second\nother: \"x\nq: \"\"\n";
  EXPECT_EQ(frontmatter_value(frontmatter, "key"), "first");
  EXPECT_EQ(frontmatter_value(frontmatter, "other"), "\"x");  // one quote is not a pair
  EXPECT_EQ(frontmatter_value(frontmatter, "q"), "");
  EXPECT_EQ(frontmatter_value(frontmatter, "title"), std::nullopt);
  EXPECT_EQ(frontmatter_value(frontmatter, "missing"), std::nullopt);
}

TEST(SkillCatalogTest, TheSkillsRootFollowsNorvaHomeThenTheHomeFolder) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path().string());
  {
    testing::ScopedEnv norva_home("NORVA_HOME", "  /data/norva \n");
    EXPECT_EQ(skills_root(), stdfs::path("/data/norva/skills"));
  }
  {
    testing::ScopedEnv norva_home("NORVA_HOME", "   ");
    EXPECT_EQ(skills_root(), dir.path() / ".norva" / "skills");
  }
  testing::ScopedEnv unset("NORVA_HOME");
  EXPECT_EQ(skills_root(), dir.path() / ".norva" / "skills");
}

}  // namespace
}  // namespace norva::agent::skills
