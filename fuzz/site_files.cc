// Site files under ~/.norva read on demand: the social action store's
// receipts, a local site-skill package (manifest.json and the notes files it
// names) and the browser-script override store's metadata. The first byte
// chooses the file; the rest is its content.
//
// Invariants: each reader gives norva::Error for a bad file, as it promises;
// no reader rewrites the file; a receipt that loads is written into text that
// loads as the same receipt; a package never reads a file outside its folder;
// an override in force names a script inside its tool folder.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <spdlog/spdlog.h>

#include "fuzz_support.h"
#include "sites/actions/action_receipt.h"
#include "sites/actions/action_store.h"
#include "sites/browser_script/override_store.h"
#include "sites/site_skill.h"
#include "util/error.h"
#include "util/stop.h"

namespace {

namespace stdfs = std::filesystem;

void write_file(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr std::string_view kActionId = "3f0c6a1e9b2d4c8e7a5b1d0f2e4c6a8b9d1e3f5a7c9b0d2e4f6a8c0e1b3d5f7a";
constexpr std::string_view kOutsideText = "outside the package";

bool is_inside(const stdfs::path& dir, const stdfs::path& path) {
  const auto rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& home = norva::fuzz::scratch_dir();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("NORVA_HOME", (home / ".norva").c_str(), 1);
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, content] = norva::fuzz::select(data, size);
  norva::fuzz::empty_scratch_dir();
  const stdfs::path norva_home = norva::fuzz::scratch_dir() / ".norva";

  stdfs::path path;
  switch (selector % 3) {
    case 0: {  // an action receipt
      const norva::sites::actions::ActionStore store(norva_home / "actions", norva::kNoStop);
      path = store.receipt_path(kActionId);
      write_file(path, content);
      std::optional<norva::sites::actions::ActionReceipt> loaded;
      try {
        loaded = store.load(kActionId);
      } catch (const norva::Error&) {
      }
      try {
        (void)store.find(kActionId);
      } catch (const norva::Error&) {
      }
      if (loaded) {
        const std::string written = loaded->to_json_text();
        try {
          const auto again = norva::sites::actions::ActionReceipt::from_json_text(written);
          again.validate();
          NORVA_FUZZ_CHECK(again.to_json_text() == written, written);
        } catch (const norva::Error& e) {
          norva::fuzz::fail(__FILE__, __LINE__, "a written receipt does not load", std::string(e.what()) + "\n" + written);
        }
      }
      break;
    }
    case 1: {  // a local site-skill package
      const stdfs::path root = norva_home / "site-skills";
      path = root / "fixture" / "manifest.json";
      write_file(path, content);
      write_file(root / "fixture" / "notes.md", "Search results load lazily; scroll before reading.\n");
      write_file(root / "secret.md", kOutsideText);
      write_file(norva_home / "secret.md", kOutsideText);
      try {
        (void)norva::sites::parse_site_skill_manifest(content, "fixture/manifest.json");
      } catch (const norva::Error&) {
      }
      std::optional<norva::sites::SiteSkill> skill;
      try {
        skill = norva::sites::open_local_site_skill(root, "fixture");
      } catch (const norva::Error&) {
      }
      if (skill) {
        for (const auto& note : skill->manifest.notes) {
          try {
            const std::string text = norva::sites::read_site_skill_resource(*skill, note);
            NORVA_FUZZ_CHECK(text != kOutsideText, note);
          } catch (const norva::Error&) {
          }
        }
      }
      (void)norva::sites::load_site_skill_notes("fixture", "Base notes.");
      break;
    }
    case 2: {  // browser-script override metadata
      const norva::sites::browser_script::OverrideStore store(norva_home / "browser-script-overrides");
      const stdfs::path dir = store.path_for("xhs", "search");
      path = dir / "active-20260105-101500.123456789-0badf00d.json";
      write_file(path, content);
      write_file(dir / "versions" / "search.js", "return {ok: true};\n");
      try {
        if (const auto loaded = store.load("xhs", "search")) {
          NORVA_FUZZ_CHECK(is_inside(dir, loaded->script_path), loaded->script_path.string());
          NORVA_FUZZ_CHECK(loaded->record.site == "xhs" && loaded->record.tool == "search");
        }
      } catch (const norva::Error&) {
      }
      break;
    }
  }
  NORVA_FUZZ_CHECK(read_file(path) == content, "the file was rewritten by its reader");
  return 0;
}
