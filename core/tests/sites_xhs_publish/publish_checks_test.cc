#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sites/actions/action_receipt.h"
#include "sites/actions/action_store.h"
#include "sites/xhs/publish/commands.h"
#include "sites/xhs/publish/creator_page.h"
#include "sites/xhs/publish/media_staging.h"
#include "sites/xhs/publish/publish_intent.h"
#include "testing/error_text.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::sites::xhs::publish {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using norva::testing::error_of;

// The hex digest `sha256sum` prints for the bytes.
std::string sha256sum_of(const stdfs::path& scratch, std::string_view bytes) {
  const stdfs::path file = scratch / "bytes.bin";
  fs::write_file_atomic(file, bytes);
  std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char out[65] = {};
  const std::size_t got = std::fread(out, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(out, got);
}

std::string zero_joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out.push_back('\0');
    out += part;
    first = false;
  }
  return out;
}

class PublishChecksTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(pictures()); }

  stdfs::path pictures() const { return home_.home() / "Pictures"; }
  stdfs::path write(const stdfs::path& path, std::string_view bytes) {
    stdfs::create_directories(path.parent_path());
    fs::write_file_atomic(path, bytes);
    return path;
  }

  testing::TempHome home_;
  testing::TempDir runs_;
  testing::ScopedEnv runs_env_{"NORVA_RUNS_DIR", runs_.path().string()};
  testing::TempDir elsewhere_;
};

TEST_F(PublishChecksTest, ImageChecksAcceptOnlyImagesInUploadFolders) {
  const stdfs::path cover = write(pictures() / "Cover.JPG", "jpeg bytes");
  const StagedMedia checked = check_publish_image(cover.string());
  EXPECT_EQ(checked.source_path, stdfs::canonical(cover));
  EXPECT_EQ(checked.staged_path, checked.source_path);
  EXPECT_EQ(checked.bytes, 10u);
  EXPECT_EQ(checked.sha256, sha256sum_of(elsewhere_.path(), "jpeg bytes"));
  EXPECT_EQ(image_mime_for_path(cover), "image/jpeg");

  const stdfs::path largest = write(pictures() / "largest.png", "");
  stdfs::resize_file(largest, 20971520);
  EXPECT_EQ(check_publish_image(largest.string()).bytes, 20971520u);
  // A file in the runs folder is something a run produced.
  const stdfs::path produced = write(runs_.path() / "run-1" / "chart.webp", "webp");
  EXPECT_EQ(check_publish_image(produced.string()).bytes, 4u);

  const stdfs::path too_large = write(pictures() / "too-large.png", "");
  stdfs::resize_file(too_large, 20971521);
  const stdfs::path empty = write(pictures() / "empty.png", "");
  const stdfs::path gif = write(pictures() / "notes.gif", "gif");
  const stdfs::path bare = write(pictures() / "noext", "x");
  stdfs::create_directories(pictures() / "album.jpg");
  const stdfs::path key = write(home_.home() / ".ssh" / "id.jpg", "secret");
  const stdfs::path outside = write(elsewhere_.path() / "outside.jpg", "x");
  stdfs::create_symlink(outside, pictures() / "link.jpg");
  const stdfs::path profile = write(home_.norva_home() / "browser" / "shot.png", "x");
  const std::string missing = (pictures() / ".." / "Pictures" / "missing.jpg").string();

  const std::string pics = stdfs::canonical(pictures()).string();
  const struct {
    const char* name;
    std::string path;
    std::string error;
  } kCases[] = {
      {"one byte too many", too_large.string(), "image size must be between 1 byte and 20 MiB: " + pics + "/too-large.png"},
      {"empty", empty.string(), "image size must be between 1 byte and 20 MiB: " + pics + "/empty.png"},
      {"gif", gif.string(), "unsupported image extension: .gif"},
      {"no extension", bare.string(), "unsupported image extension: ."},
      {"folder", (pictures() / "album.jpg").string(), "media path is not a file: " + pics + "/album.jpg"},
      {"missing, as passed", missing, "media file does not exist: " + missing + ": No such file or directory"},
      {"hidden folder of home", key.string(),
       "media file is outside the allowed upload folders: " + stdfs::canonical(key).string()},
      {"system file", "/etc/passwd", "media file is outside the allowed upload folders: /etc/passwd"},
      {"home link to outside", (pictures() / "link.jpg").string(),
       "media file is outside the allowed upload folders: " + stdfs::canonical(outside).string()},
      {"data directory", profile.string(),
       "media file is outside the allowed upload folders: " + stdfs::canonical(profile).string()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { check_publish_image(c.path); }), c.error);
  }
}

TEST_F(PublishChecksTest, AVisibleDataDirectoryInHomeIsStillRefused) {
  const stdfs::path data = home_.home() / "norva-data";
  testing::ScopedEnv data_env("NORVA_HOME", data.string());
  const stdfs::path shot = write(data / "actions" / "evidence" / "x" / "media" / "00.png", "x");
  EXPECT_EQ(error_of([&] { check_publish_image(shot.string()); }),
            "media file is outside the allowed upload folders: " + stdfs::canonical(shot).string());
}

TEST_F(PublishChecksTest, TheFirstFailingImageEndsTheChecks) {
  const stdfs::path first = write(pictures() / "1.png", "1");
  const stdfs::path third = write(pictures() / "3.png", "3");
  const std::string second = (pictures() / "2.png").string();
  EXPECT_EQ(error_of([&] { check_media_files({first.string(), second, third.string()}); }),
            "media file does not exist: " + second + ": No such file or directory");
  EXPECT_EQ(check_media_files({first.string(), third.string()}).size(), 2u);
}

TEST_F(PublishChecksTest, StagingNamesByPositionAndReusesAnIntactCopy) {
  const stdfs::path a1 = write(pictures() / "one" / "a.png", "first");
  const stdfs::path a2 = write(pictures() / "two" / "a.png", "second");
  const stdfs::path cover = write(pictures() / "Cover.JPG", "cover");
  const std::vector<StagedMedia> checked = check_media_files({cover.string(), a1.string(), a2.string()});
  const stdfs::path evidence = home_.home() / "evidence";

  const std::vector<StagedMedia> staged = stage_media_files(evidence, checked);
  ASSERT_EQ(staged.size(), 3u);
  EXPECT_EQ(staged[0].staged_path, evidence / "media" / "00.jpg");
  EXPECT_EQ(staged[1].staged_path, evidence / "media" / "01.png");
  EXPECT_EQ(staged[2].staged_path, evidence / "media" / "02.png");
  EXPECT_EQ(staged[2].source_path, stdfs::canonical(a2));
  EXPECT_EQ(fs::read_file(staged[1].staged_path), "first");
  EXPECT_EQ(staged[0].to_json(), (nlohmann::json{{"bytes", 5},
                                                 {"sha256", checked[0].sha256},
                                                 {"source_path", stdfs::canonical(cover).string()},
                                                 {"staged_path", (evidence / "media" / "00.jpg").string()}}));

  // Staged again: the same file, not a new copy.
  struct stat before {};
  ASSERT_EQ(::stat(staged[0].staged_path.c_str(), &before), 0);
  stage_media_files(evidence, checked);
  struct stat after {};
  ASSERT_EQ(::stat(staged[0].staged_path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  fs::write_file_atomic(staged[0].staged_path, "other");
  EXPECT_EQ(error_of([&] { stage_media_files(evidence, checked); }),
            "staged media hash changed: " + staged[0].staged_path.string());
}

TEST_F(PublishChecksTest, ALeftOverTemporaryFileIsNeverReused) {
  const stdfs::path cover = write(pictures() / "cover.png", "cover");
  const std::vector<StagedMedia> checked = check_media_files({cover.string()});
  const stdfs::path media = home_.home() / "evidence" / "media";
  const stdfs::path left_over = write(media / ".00.7d1f0c8e-0000-4000-8000-000000000000.tmp", "cov");

  const StagedMedia staged = stage_publish_media(0, checked[0], media);
  EXPECT_EQ(fs::read_file(staged.staged_path), "cover");
  EXPECT_EQ(fs::read_file(left_over), "cov");
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(media)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".00.7d1f0c8e-0000-4000-8000-000000000000.tmp", "00.png"}));
}

TEST_F(PublishChecksTest, TheExpectedUploadSignatureNamesTheStagedCopies) {
  StagedMedia entry;
  entry.source_path = "/somewhere/photo.WEBP";
  entry.staged_path = "/evidence/media/03.webp";
  entry.sha256 = std::string(64, 'a');
  entry.bytes = 5;
  EXPECT_EQ(collect_media_entries({entry}),
            nlohmann::json::parse(R"([{"name": "03.webp", "bytes": 5, "mime": "image/webp", "sha256": ")" +
                                  std::string(64, 'a') + R"("}])"));
  EXPECT_EQ(image_mime_for_path("x.PnG"), "image/png");
  EXPECT_EQ(image_mime_for_path("x.gif"), std::nullopt);
  EXPECT_EQ(image_mime_for_path("x"), std::nullopt);
}

TEST_F(PublishChecksTest, IntentSignaturesHashTheDocumentedBytes) {
  StagedMedia one;
  one.sha256 = std::string(64, '1');
  StagedMedia two;
  two.sha256 = std::string(64, '2');
  const std::string tag = "norva-xhs-image-note-v1";
  const stdfs::path scratch = elsewhere_.path();
  const struct {
    const char* name;
    std::vector<StagedMedia> media;
    std::string bytes;
  } kCases[] = {
      {"no image", {}, zero_joined({tag, "abc", "d"})},
      {"two images", {one, two}, zero_joined({tag, "abc", "d", one.sha256, two.sha256})},
      {"swapped", {two, one}, zero_joined({tag, "abc", "d", two.sha256, one.sha256})},
      {"a duplicate", {one, one}, zero_joined({tag, "abc", "d", one.sha256, one.sha256})},
  };
  std::set<std::string> seen;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string signature = publish_intent_signature("abc", "d", c.media);
    EXPECT_EQ(signature, "xhs-note:" + sha256sum_of(scratch, c.bytes));
    seen.insert(signature);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_NE(publish_intent_signature("abc ", "d", {}), publish_intent_signature("abc", "d", {}));

  // The page side gives the same signature for the same title, body and files.
  const CreatorEditorState state = {{"title", "abc"},
                                    {"text", "d"},
                                    {"file_signature", {{{"sha256", one.sha256}}, {{"sha256", two.sha256}}}}};
  EXPECT_EQ(creator_state_intent_signature(state), publish_intent_signature("abc", "d", {one, two}));
  EXPECT_EQ(error_of([&] { creator_state_intent_signature({{"title", 1}, {"text", "d"}}); }),
            "creator state is missing the title");
  EXPECT_EQ(error_of([&] {
              creator_state_intent_signature({{"title", "t"}, {"text", "d"}, {"file_signature", {{{"name", "x"}}}}});
            }),
            "upload-file identity is missing sha256");
  EXPECT_EQ(collect_sha256_fields({{{"name", "x"}}, {{"sha256", "h"}}}), (std::vector<std::string>{"", "h"}));
}

TEST_F(PublishChecksTest, CreatorIdentityHashesContextNameAndAvatar) {
  const CreatorEditorState state = {
      {"actor", "  小红薯 "}, {"browser_context_id", "CTX1"}, {"actor_avatar", "https://a.example/x.png"}};
  const actions::ActionActor actor = creator_actor(state);
  EXPECT_EQ(actor.display_name, "小红薯");
  EXPECT_EQ(actor.id, "xhs-creator:" + sha256sum_of(elsewhere_.path(),
                                                    zero_joined({"norva-xhs-browser-ui-account-v1", "CTX1", "小红薯",
                                                                 "https://a.example/x.png"})));
  CreatorEditorState other_context = state;
  other_context["browser_context_id"] = "CTX2";
  EXPECT_NE(creator_actor(other_context).id, actor.id);

  const struct {
    const char* name;
    CreatorEditorState state;
    const char* error;
  } kCases[] = {
      {"nothing", nlohmann::json::object(), "could not identify the logged-in creator account"},
      {"empty context", {{"actor", "a"}, {"browser_context_id", ""}, {"actor_avatar", "x"}},
       "could not identify the Chrome profile context"},
      {"no avatar", {{"actor", "a"}, {"browser_context_id", "c"}, {"actor_avatar", 3}},
       "could not identify the visible creator avatar"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { creator_actor(c.state); }), c.error);
  }
}

TEST_F(PublishChecksTest, PageChecksCompareJsonStrictly) {
  const CreatorEditorState base = {{"actor", "a"},
                                   {"browser_context_id", "c"},
                                   {"actor_avatar", "v"},
                                   {"title", "T"},
                                   {"text", "B"},
                                   {"media_count", 3},
                                   {"file_signature", {{{"sha256", "h"}, {"bytes", 5}}}},
                                   {"media_signature", {{{"x", 1}, {"y", 2}}, {{"x", 3}, {"y", 2}}}}};
  const std::string actor_id = creator_actor(base).id;
  const nlohmann::json files = {{{"bytes", 5}, {"sha256", "h"}}};
  const nlohmann::json previews = {{{"y", 2}, {"x", 1}}, {{"y", 2}, {"x", 3}}};
  const auto with = [&](const char* key, nlohmann::json value) {
    CreatorEditorState state = base;
    state[key] = std::move(value);
    return state;
  };
  const struct {
    const char* name;
    CreatorEditorState state;
    const char* error;  // empty: passes
  } kCases[] = {
      {"same, keys in another order", base, ""},
      {"another account", with("actor", "b"), "creator account changed after prepare; refusing to continue"},
      {"title", with("title", "T "), "visible title does not match the prepared receipt"},
      {"body", with("text", 7), "visible body does not match the prepared receipt"},
      {"count as float", with("media_count", 3.0), "visible media count does not match the prepared receipt"},
      {"count as text", with("media_count", "3"), "visible media count does not match the prepared receipt"},
      {"bytes as float", with("file_signature", {{{"sha256", "h"}, {"bytes", 5.0}}}),
       "selected upload files do not match the staged media hashes"},
      {"previews reordered", with("media_signature", {{{"x", 3}, {"y", 2}}, {{"x", 1}, {"y", 2}}}),
       "visible media previews changed after prepare"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of([&] { check_creator_state(c.state, actor_id, "T", "B", 3, files, previews); });
    EXPECT_EQ(error, *c.error ? std::string(c.error) : "<no error>");
  }

  EXPECT_EQ(media_preview_identity(base, 1).size(), 2u);
  EXPECT_EQ(error_of([&] { media_preview_identity(base, 3); }),
            "creator media preview identity is incomplete: expected at least 3, found 2");
  EXPECT_EQ(error_of([&] { media_preview_identity(with("media_signature", nullptr), 1); }),
            "creator editor did not expose media preview identity");
}

TEST_F(PublishChecksTest, TheFinalControlMustBeUsableAndIdentified) {
  const nlohmann::json good = {
      {"ok", true}, {"disabled", false}, {"hit_owned", true}, {"backend_node_id", 12}, {"x", 10.5}, {"y", 20}};
  const auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json control = good;
    control[key] = std::move(value);
    return control;
  };
  const std::string obscured = "final publish control is not enabled or is obscured";
  const std::string unidentified = "final publish control is missing stable CDP identity or coordinates";
  const struct {
    const char* name;
    nlohmann::json control;
    std::string error;
  } kCases[] = {
      {"usable", good, "<no error>"},
      {"disabled as text", with("disabled", "true"), "<no error>"},
      {"negative node id", with("backend_node_id", -1), "<no error>"},
      {"disabled", with("disabled", true), obscured},
      {"covered", with("hit_owned", false), obscured},
      {"not found", {{"ok", false}, {"reason", "not found"}}, obscured},
      {"node id too large", with("backend_node_id", nlohmann::json::parse("9223372036854775808")), unidentified},
      {"node id fraction", with("backend_node_id", 1.5), unidentified},
      {"no y", with("y", nullptr), unidentified},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { check_final_publish_control(c.control); }), c.error);
  }
}

// A publish receipt as the prepare step leaves it, with one staged image.
actions::ActionReceipt publish_receipt(const std::string& action_id, const nlohmann::json& media) {
  actions::ActionReceipt receipt;
  receipt.action_id = action_id;
  receipt.platform = "xhs";
  receipt.action = actions::SocialActionKind::kPublish;
  receipt.actor = {"xhs-creator:me", "me"};
  receipt.target = {"xhs-note:sig", "https://creator.xiaohongshu.com/publish/publish?source=official"};
  receipt.preview.text = "B";
  receipt.preview.evidence = {{"title", "T"}, {"text", "B"}, {"media", media}};
  return receipt;
}

TEST_F(PublishChecksTest, AnExistingReceiptMustHoldTheSameActorAndContent) {
  StagedMedia image;
  image.sha256 = "h1";
  const actions::ActionReceipt receipt =
      publish_receipt(std::string(64, 'a'), nlohmann::json::array({{{"sha256", "h1"}}}));
  const auto check = [&](std::string_view actor, std::string_view title, std::vector<StagedMedia> media) {
    return error_of([&] { check_existing_publish_action(receipt, actor, "xhs-note:sig", title, "B", media); });
  };
  EXPECT_EQ(check("xhs-creator:me", "T", {image}), "<no error>");
  EXPECT_EQ(check("xhs-creator:other", "T", {image}), "existing action belongs to a different actor or publish target");
  EXPECT_EQ(check("xhs-creator:me", "T2", {image}), "existing action content does not match the requested publish intent");
  EXPECT_EQ(check("xhs-creator:me", "T", {image, image}), "existing action media hashes do not match the requested images");

  actions::ActionReceipt comment = receipt;
  comment.action = actions::SocialActionKind::kComment;
  EXPECT_EQ(error_of([&] { check_existing_publish_action(comment, "xhs-creator:me", "xhs-note:sig", "T", "B", {}); }),
            "action receipt is not an XHS publish action");
  // An empty media list matches no requested images.
  EXPECT_EQ(error_of([&] {
              check_existing_publish_action(publish_receipt(receipt.action_id, nlohmann::json::array()),
                                            "xhs-creator:me", "xhs-note:sig", "T", "B", {});
            }),
            "<no error>");
}

TEST_F(PublishChecksTest, StagedMediaMustStayInsideItsEvidenceAndUnchanged) {
  const actions::ActionStore store(home_.norva_home() / "actions", kNoStop);
  const std::string id = std::string(64, 'b');
  const stdfs::path evidence = store.evidence_dir(id);
  const stdfs::path staged = write(evidence / "media" / "00.png", "hello");
  const std::string hash = sha256sum_of(elsewhere_.path(), "hello");
  const auto receipt_for = [&](const std::string& path, nlohmann::json bytes) {
    return publish_receipt(id, nlohmann::json::array({{{"staged_path", path}, {"sha256", hash}, {"bytes", bytes}}}));
  };
  const auto verify = [&](const actions::ActionReceipt& receipt) {
    return error_of([&] { verify_staged_media(receipt, store); });
  };
  EXPECT_EQ(verify(receipt_for(staged.string(), 5)), "<no error>");

  const stdfs::path outside = write(elsewhere_.path() / "00.png", "hello");
  stdfs::create_symlink(outside, evidence / "media" / "01.png");
  const stdfs::path sibling = write(store.evidence_dir(std::string(64, 'c')) / "media" / "00.png", "hello");
  const std::string dotted = (evidence / ".." / std::string(64, 'c') / "media" / "00.png").string();
  EXPECT_EQ(sibling, stdfs::path(dotted).lexically_normal());
  EXPECT_EQ(verify(receipt_for(dotted, 5)), "staged media escaped its action evidence directory");
  EXPECT_EQ(verify(receipt_for((evidence / "media" / "01.png").string(), 5)),
            "staged media escaped its action evidence directory");
  EXPECT_EQ(verify(receipt_for(staged.string(), 5.0)), "publish receipt is missing staged media size");
  EXPECT_EQ(verify(receipt_for(staged.string(), "5")), "publish receipt is missing staged media size");
  EXPECT_EQ(verify(publish_receipt(id, nlohmann::json::array())), "publish receipt contains no staged media");

  fs::write_file_atomic(staged, "jello");  // same size, other bytes
  EXPECT_EQ(verify(receipt_for(staged.string(), 5)),
            "staged media changed after prepare: " + stdfs::canonical(staged).string());
  stdfs::remove(staged);
  EXPECT_EQ(verify(receipt_for(staged.string(), 5)), "No such file or directory");
}

TEST_F(PublishChecksTest, EvidenceFilesArePrettyAndReplacedWhole) {
  const stdfs::path dir = home_.home() / "evidence" / "deeper";
  write_evidence_json(dir, "prepare.json", {{"b", 1}, {"a", {{"z", true}}}});
  EXPECT_EQ(fs::read_file(dir / "prepare.json"), "{\n  \"a\": {\n    \"z\": true\n  },\n  \"b\": 1\n}");
  write_evidence_json(dir, "prepare.json", {{"c", 2}});
  EXPECT_EQ(fs::read_file(dir / "prepare.json"), "{\n  \"c\": 2\n}");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(PublishChecksTest, TheMediaArgumentMustBeAnArrayOfStrings) {
  EXPECT_EQ(media_paths_arg({{"media", {"a.png", " b.png "}}}), (std::vector<std::string>{"a.png", " b.png "}));
  EXPECT_EQ(media_paths_arg({{"media", nlohmann::json::array()}}), std::vector<std::string>{});
  EXPECT_EQ(error_of([&] { media_paths_arg({{"media", "a.png"}}); }), "missing required argument: media");
  EXPECT_EQ(error_of([&] { media_paths_arg({{"media", {{"a", 1}}}}); }), "missing required argument: media");
  EXPECT_EQ(error_of([&] { media_paths_arg({{"title", "t"}}); }), "missing required argument: media");
  EXPECT_EQ(error_of([&] { media_paths_arg({{"media", {"a.png", 3}}}); }), "media paths must be strings");
}

}  // namespace
}  // namespace norva::sites::xhs::publish
