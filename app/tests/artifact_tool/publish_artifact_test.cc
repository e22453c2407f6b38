#include "artifact_tool/publish_artifact_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/sandbox/sandbox_bounds.h"
#include "agent/sandbox/write_bound.h"
#include "agent/tools/run_state.h"
#include "artifact_tool/content_checks.h"
#include "package_fixtures.h"
#include "testing/error_text.h"
#include "testing/stopped_call.h"
#include "testing/test_env.h"
#include "util/coded.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::artifact_tool {
namespace {

namespace stdfs = std::filesystem;
namespace tp = testing_packages;

class PublishTest : public ::testing::Test {
 protected:
  PublishTest() {
    stdfs::create_directories(run_);
    context_ = context_.with_run_state(state_);
  }
  ~PublishTest() override { set_publish_step_hook_for_testing({}); }

  nlohmann::json publish(const std::string& path, std::optional<stdfs::path> conversation) {
    PublishArtifactTool tool(std::move(conversation));
    const auto result = tool.call({{"path", path}}, context_);
    return nlohmann::json::parse(std::get<agent::TextBlock>(result.content.at(0)).text);
  }
  std::string publish_error(const std::string& path, std::optional<stdfs::path> conversation = std::nullopt) {
    return testing::error_of([&] { publish(path, std::move(conversation)); });
  }
  std::vector<std::string> run_names() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(run_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  stdfs::path conversation_ = stdfs::canonical(dir_.path()) / "conv";
  stdfs::path run_ = conversation_ / "turn-02";
  std::shared_ptr<agent::RunState> state_ = std::make_shared<agent::RunState>("task");
  agent::ToolContext context_{"session", run_};
};

TEST_F(PublishTest, CopiesIntoOutputsAndRecordsTheDeliverable) {
  fs::write_file_atomic(run_ / "report.csv", "a,b\n1,2\n");
  const auto result = publish("  report.csv \n", std::nullopt);
  EXPECT_EQ(result.dump(),
            R"({"artifact":{"name":"report.csv","path":"outputs/report.csv","size_bytes":8},"message":"Artifact published. The desktop app will display a download card.","ok":true})");
  EXPECT_EQ(fs::read_file(run_ / "outputs/report.csv"), "a,b\n1,2\n");
  EXPECT_EQ(fs::read_file(run_ / "report.csv"), "a,b\n1,2\n");
  EXPECT_EQ(run_names(), (std::vector<std::string>{"outputs", "report.csv"}));  // no .tmp left
  const auto records = state_->artifacts();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].format, "deliverable");
  EXPECT_EQ(records[0].title, "User-downloadable file report.csv");
  EXPECT_EQ(records[0].metadata, nlohmann::json::parse(R"({"category":"deliverable","name":"report.csv","size_bytes":8})"));

  // Already in outputs: recorded again, no copy, not refused.
  EXPECT_EQ(publish((run_ / "outputs/report.csv").string(), std::nullopt)["artifact"]["path"], "outputs/report.csv");
  EXPECT_EQ(state_->artifacts().size(), 2u);

  // Another file of the same name is refused and nothing changes.
  stdfs::create_directories(run_ / "other");
  fs::write_file_atomic(run_ / "other/report.csv", "different");
  EXPECT_EQ(publish_error("other/report.csv"), "an artifact named `report.csv` is already published for this turn");
  EXPECT_EQ(fs::read_file(run_ / "outputs/report.csv"), "a,b\n1,2\n");
  EXPECT_EQ(run_names(), (std::vector<std::string>{"other", "outputs", "report.csv"}));
}

// A copy counts toward the run's bound on what its commands take of the
// disk, as much as it holds, and keeps the source's holes: files published
// and removed in turn cannot fill the disk. The bound is lowered (to 48 MiB,
// 30 MiB files), so that the test writes little.
TEST_F(PublishTest, CopiesCountTowardTheRunsBoundAndKeepTheirHoles) {
  struct Lower {
    Lower() { agent::set_sandbox_bounds_for_testing(agent::SandboxBoundValues{.writable_bytes = std::uint64_t{48} << 20}); }
    ~Lower() { agent::set_sandbox_bounds_for_testing(std::nullopt); }
  } lower;
  // The figure the run's bound counts from, as the agent loop takes it at
  // the run's start.
  const agent::RunWritesScope writes(run_);
  const auto sparse = [&](const std::string& name) {
    fs::write_file_atomic(run_ / name, "");
    stdfs::resize_file(run_ / name, std::uintmax_t{30} << 20);
    // Some data in the middle, between the holes.
    const int fd = ::open((run_ / name).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, "data", 4, std::int64_t{12} << 20), 4);
    ::close(fd);
  };
  sparse("first.bin");
  EXPECT_EQ(publish("first.bin", std::nullopt)["artifact"]["size_bytes"], std::uint64_t{30} << 20);
  struct stat copy {};
  ASSERT_EQ(::stat((run_ / "outputs" / "first.bin").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_size, std::int64_t{30} << 20);
  EXPECT_LT(copy.st_blocks * 512, std::int64_t{1} << 20) << "the copy is not sparse";
  std::string middle(4, '\0');
  const int fd = ::open((run_ / "outputs" / "first.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::pread(fd, middle.data(), 4, std::int64_t{12} << 20), 4);
  ::close(fd);
  EXPECT_EQ(middle, "data");
  stdfs::remove(run_ / "first.bin");
  // Files that hold their bytes: a copy beside its source passes the bound.
  for (const char* name : {"second.bin", "third.bin"}) {
    SCOPED_TRACE(name);
    fs::write_file_atomic(run_ / name, std::string(std::size_t{30} << 20, 'x'));
    const std::string refused = publish_error(name);
    EXPECT_THAT(refused, ::testing::StartsWith(fmt::format(
                             "publishing {} would bring what this run's commands wrote and published to ", name)));
    EXPECT_THAT(refused, ::testing::EndsWith(" bytes, more than its 48 MiB cap; remove files the run no longer needs, "
                                             "then publish it"));
    EXPECT_FALSE(stdfs::exists(run_ / "outputs" / name));
    // With its code, the sizes in bytes.
    try {
      publish(name, std::nullopt);
      ADD_FAILURE() << "published";
    } catch (const CodedError& e) {
      EXPECT_EQ(e.coded().code, "publish.past_bound");
      EXPECT_EQ(e.coded().params.at("path"), name);
      EXPECT_EQ(e.coded().params.at("bound"), std::uint64_t{48} << 20);
      EXPECT_THAT(refused, ::testing::HasSubstr(fmt::format(" to {} bytes,", e.coded().params.at("held").get<std::int64_t>())));
    }
    stdfs::remove(run_ / name);
  }
  // A small one fits.
  fs::write_file_atomic(run_ / "small.txt", "small");
  EXPECT_EQ(publish("small.txt", std::nullopt)["artifact"]["name"], "small.txt");
}

TEST_F(PublishTest, SourcesOutsideOrNotRegularAreRefused) {
  const auto earlier = conversation_ / "turn-01/data.txt";
  stdfs::create_directories(earlier.parent_path());
  fs::write_file_atomic(earlier, "earlier turn");
  EXPECT_EQ(publish(earlier.string(), conversation_)["artifact"]["name"], "data.txt");
  stdfs::remove(run_ / "outputs/data.txt");
  EXPECT_EQ(publish_error(earlier.string()), "artifact source is outside the current conversation: " + earlier.string());

  fs::write_file_atomic(run_ / "real.txt", "x");
  stdfs::create_symlink(run_ / "real.txt", run_ / "link.txt");
  stdfs::create_directories(run_ / "folder");
  for (const char* name : {"link.txt", "folder"}) {
    EXPECT_EQ(publish_error(name), "artifact source must be a regular file and cannot be a symbolic link: " +
                                       (run_ / name).string());
  }
  // A hard link to a file elsewhere looks like a plain file of the run.
  fs::write_file_atomic(dir_.path() / "secret.txt", "outside");
  stdfs::create_hard_link(dir_.path() / "secret.txt", run_ / "linked.txt");
  EXPECT_EQ(publish_error("linked.txt"),
            "artifact source has more than one hard link and cannot be published: " + (run_ / "linked.txt").string());
  EXPECT_FALSE(stdfs::exists(run_ / "outputs/linked.txt"));
  EXPECT_EQ(publish_error("   "), "publish_artifact requires a non-empty `path`");
  EXPECT_EQ(testing::error_of([&] { PublishArtifactTool(std::nullopt).call({{"path", 7}}, context_); }),
            "publish_artifact requires a non-empty `path`");
  EXPECT_EQ(publish_error("missing.txt").rfind("could not inspect artifact source " + (run_ / "missing.txt").string(), 0),
            0u);
}

// norva's own records of a run are never a deliverable (the placeholders the
// run's start leaves hold nothing yet), nor is an empty file: the reason
// says what to do instead.
TEST_F(PublishTest, NorvasRecordsAndEmptyFilesAreRefusedWithAReason) {
  fs::write_file_atomic(run_ / "report.md", "");
  fs::write_file_atomic(run_ / "notes.json", "[]");
  fs::write_file_atomic(run_ / "llm" / "001.response.json", "{}");
  fs::write_file_atomic(conversation_ / "turn-01" / "report.md", "the first answer");
  fs::write_file_atomic(conversation_ / "conversation.json", "{}");
  fs::write_file_atomic(run_ / "empty.csv", "");
  const std::string reason = "written by norva at the run's end; publish your file under another name";
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"report.md", "report.md is norva's own record of the run (report.md), " + reason},
      {"notes.json", "notes.json is norva's own record of the run (notes.json), " + reason},
      {"llm/001.response.json", "llm/001.response.json is norva's own record of the run (llm/), " + reason},
      {"../turn-01/report.md", "../turn-01/report.md is norva's own record of the run (report.md), " + reason},
      {"../conversation.json", "../conversation.json is norva's own record of the run (conversation.json), " + reason},
      {"empty.csv", "empty.csv is empty, which is no deliverable; write the file's content first, then publish it"},
  };
  for (const auto& c : cases) EXPECT_EQ(publish_error(c.path, conversation_), c.error) << c.path;
  EXPECT_FALSE(stdfs::exists(run_ / "outputs" / "report.md"));
  fs::write_file_atomic(run_ / "summary.md", "# Summary\n");
  EXPECT_EQ(publish("summary.md", conversation_)["artifact"]["name"], "summary.md");
}

TEST_F(PublishTest, OutputsMustBeARealDirectory) {
  fs::write_file_atomic(run_ / "a.txt", "x");
  fs::write_file_atomic(run_ / "outputs", "a file");
  EXPECT_EQ(publish_error("a.txt"), "artifact output path must be a regular directory: " + (run_ / "outputs").string());
  stdfs::remove(run_ / "outputs");
  stdfs::create_directories(conversation_ / "elsewhere");
  stdfs::create_directory_symlink(conversation_ / "elsewhere", run_ / "outputs");
  EXPECT_EQ(publish_error("a.txt"), "artifact output path must be a regular directory: " + (run_ / "outputs").string());
  EXPECT_TRUE(stdfs::is_empty(conversation_ / "elsewhere"));
}

TEST_F(PublishTest, SwapsDuringTheCallAreCaught) {
  fs::write_file_atomic(run_ / "a.txt", "original");
  // The source replaced between its open and the identity check.
  set_publish_step_hook_for_testing([&](std::string_view step) {
    if (step == "source opened") fs::write_file_atomic(run_ / "a.txt", "swapped");
  });
  EXPECT_EQ(publish_error("a.txt"), "artifact source changed while publishing: " + (run_ / "a.txt").string());

  // The run directory swapped for another one before the staged file is
  // checked.
  set_publish_step_hook_for_testing([&](std::string_view step) {
    if (step != "before staging checks") return;
    stdfs::rename(run_, conversation_ / "turn-02-old");
    stdfs::create_directories(run_ / "outputs");
  });
  EXPECT_EQ(publish_error("a.txt"), "current run directory changed while publishing: " + run_.string());
  EXPECT_TRUE(stdfs::is_empty(run_ / "outputs"));
  stdfs::remove_all(run_);
  stdfs::rename(conversation_ / "turn-02-old", run_);
  EXPECT_EQ(run_names(), (std::vector<std::string>{"a.txt", "outputs"}));  // the staged file was removed

  // outputs replaced by a link to another folder just before the link.
  stdfs::create_directories(conversation_ / "elsewhere");
  set_publish_step_hook_for_testing([&](std::string_view step) {
    if (step != "before link") return;
    stdfs::rename(run_ / "outputs", run_ / "outputs-old");
    stdfs::create_directory_symlink(conversation_ / "elsewhere", run_ / "outputs");
  });
  EXPECT_EQ(publish_error("a.txt"), "artifact output directory changed while publishing: " + (run_ / "outputs").string());
  EXPECT_TRUE(stdfs::is_empty(conversation_ / "elsewhere"));
  EXPECT_TRUE(stdfs::is_empty(run_ / "outputs-old"));
}

TEST_F(PublishTest, ContentMustMatchTheExtension) {
  fs::write_file_atomic(run_ / "fake.PDF", "not a pdf at all");
  EXPECT_EQ(publish_error("fake.PDF"), "artifact extension/content mismatch: invalid PDF header");
  EXPECT_FALSE(stdfs::exists(run_ / "outputs/fake.PDF"));
}

// A stop asked for while the check reads a long part ends the publication
// within a second, and nothing is published.
TEST_F(PublishTest, AStopDuringALongCheckEndsIt) {
  tp::write_zip(run_ / "slow.xlsx", tp::slow_workbook_entries(40), false, 1);
  const auto stopped = testing::stop_after(
      [&](std::stop_token stop) {
        PublishArtifactTool(std::nullopt).call({{"path", "slow.xlsx"}}, context_.with_stop_token(stop));
      },
      std::chrono::milliseconds(500));
  EXPECT_EQ(stopped.outcome, "cancelled");
  EXPECT_LT(stopped.took, std::chrono::seconds(1)) << stopped.took.count() << " ms";
  EXPECT_FALSE(stdfs::exists(run_ / "outputs/slow.xlsx"));
}

class ContentCheckTest : public ::testing::Test {
 protected:
  std::string check(const std::string& name, const tp::Entries& entries) const {
    const auto path = dir_.path() / name;
    tp::write_zip(path, entries);
    return check_file(path);
  }
  std::string check_bytes(const std::string& name, const std::string& data) const {
    const auto path = dir_.path() / name;
    fs::write_file_atomic(path, data);
    return check_file(path);
  }
  std::string check_file(const stdfs::path& path) const {
    UniqueFd fd(::open(path.c_str(), O_RDONLY));
    const auto error = testing::error_of([&] { check_artifact_content(path, fd.get(), kNoStop); });
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "left positioned away from the start";
    return error;
  }
  testing::TempDir dir_;
};

constexpr const char* kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
constexpr const char* kPptxType =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml";

TEST_F(ContentCheckTest, PdfWordAndPowerPoint) {
  const std::string tail_marker = "%PDF-1.7\n" + std::string(2000, ' ') + "%%EOF";
  const std::string early_marker = "%PDF-1.7\n%%EOF" + std::string(1024, ' ');
  const struct {
    const char* name;
    std::string data;
    const char* error;
  } files[] = {
      {"a.pdf", tail_marker, "<no error>"},
      {"short.pdf", "%PDF-1.", "artifact extension/content mismatch: invalid PDF header"},
      {"b.pdf", early_marker, "artifact extension/content mismatch: PDF end marker is missing"},
      {"small.pdf", "%PDF-1.4 %%EOF" + std::string(286, 'x'), "<no error>"},
      {"notes.csv", "anything", "<no error>"},
      {"old.doc", "anything", "<no error>"},
      {"noext", "anything", "<no error>"},
  };
  for (const auto& f : files) EXPECT_EQ(check_bytes(f.name, f.data), f.error) << f.name;

  const auto docx = [](const std::string& type, const std::string& target) {
    return tp::office_entries("word/document.xml", "document", type, target);
  };
  const struct {
    const char* name;
    tp::Entries entries;
    const char* error;
  } packages[] = {
      {"a.docx", docx(kDocxType, "word/document.xml"), "<no error>"},
      {"b.docx", docx(kDocxType, "/word/document.xml"), "<no error>"},
      {"c.docx", docx(kDocxType, "./word/document.xml"),
       "artifact extension/content mismatch: Word document package does not target its main document"},
      {"d.docx", docx("text/plain", "word/document.xml"),
       "artifact extension/content mismatch: Word document main content type is missing or invalid"},
      {"e.docx", tp::office_entries("ppt/presentation.xml", "presentation", kPptxType, "ppt/presentation.xml"),
       "artifact extension/content mismatch: Word document is missing required OOXML entries"},
      {"f.pptx", tp::office_entries("ppt/presentation.xml", "presentation", kPptxType, "ppt/presentation.xml"),
       "<no error>"},
      {"g.pptx", tp::office_entries("ppt/presentation.xml", "document", kPptxType, "ppt/presentation.xml"),
       "artifact extension/content mismatch: invalid PowerPoint presentation main document root"},
  };
  for (const auto& p : packages) EXPECT_EQ(check(p.name, p.entries), p.error) << p.name;
}

TEST_F(ContentCheckTest, ExcelWorkbooks) {
  const auto sheet = tp::worksheet(tp::text_cell("A1", "x"));
  EXPECT_EQ(check("a.xlsx", tp::workbook_entries({{"S", sheet}})), "<no error>");
  EXPECT_EQ(check("b.xlsm", tp::workbook_entries({{"S", sheet}})),
            "artifact extension/content mismatch: Excel workbook main content type is missing or invalid");
  // Bounds of the preview's cost refuse nothing here.
  EXPECT_EQ(check("c.xlsx", tp::workbook_entries({{"S", sheet}}, {{"xl/sharedStrings.xml", R"(<sst uniqueCount="100001"/>)"}})),
            "<no error>");
  EXPECT_EQ(check("d.xlsx", tp::workbook_entries({})),
            "artifact extension/content mismatch: Excel workbook has no worksheets");
  tp::Entries many = tp::workbook_entries({{"S", sheet}});
  while (many.size() < 4097) many.emplace_back("m/" + std::to_string(many.size()), "");
  EXPECT_EQ(check("e.xlsx", many), "<no error>");

  // The main part is typed by an Override that names it, or else by the
  // Default of its extension (compared without case).
  const auto typed = [&](const std::string& types) {
    auto entries = tp::workbook_entries({{"S", sheet}});
    entries[0].second = R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)" + types + "</Types>";
    return entries;
  };
  const std::string main = tp::kSheetContentType;
  const struct {
    const char* name;
    std::string types;
    const char* error;
  } types[] = {
      {"default.xlsx", R"(<Default Extension="xml" ContentType=")" + main + R"("/>)", "<no error>"},
      {"upper.xlsx", R"(<Default Extension="XML" ContentType=")" + main + R"("/>)", "<no error>"},
      {"override-first.xlsx",
       R"(<Override PartName="/xl/workbook.xml" ContentType="application/xml"/><Default Extension="xml" ContentType=")" +
           main + R"("/>)",
       "artifact extension/content mismatch: Excel workbook main content type is missing or invalid"},
      {"plain-default.xlsx", R"(<Default Extension="xml" ContentType="application/xml"/>)",
       "artifact extension/content mismatch: Excel workbook main content type is missing or invalid"},
      {"other-extension.xlsx", R"(<Default Extension="bin" ContentType=")" + main + R"("/>)",
       "artifact extension/content mismatch: Excel workbook main content type is missing or invalid"},
  };
  for (const auto& t : types) EXPECT_EQ(check(t.name, typed(t.types)), t.error) << t.name;
}

// The publish check refuses damage and lies, never cost: entries that
// overlap are damage; a part larger than the check reads ends its reading
// and the file passes.
TEST_F(ContentCheckTest, ReadingWithinABudgetAndOverlapsRefused) {
  const auto sheet = tp::worksheet(tp::text_cell("A1", "x"));
  // Whole packages (which published before) with 1,000 more entries that
  // overlap: sharing one local header, or each running over the next.
  const std::string kernel = "<a>" + std::string(16u << 10, ' ') + "</a>";
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back(fmt::format("xl/worksheets/extra{}.xml", i));
  const auto book = tp::workbook_entries({{"S", sheet}});
  const auto document = tp::office_entries("word/document.xml", "document", kDocxType, "word/document.xml");
  const struct {
    const char* name;
    std::string data;
    const char* error;
  } overlaps[] = {
      {"shared.xlsx", tp::overlapping_zip(book, names, kernel, true),
       "artifact extension/content mismatch: invalid Excel workbook: Zip archive inconsistent"},
      {"quoted.xlsx", tp::overlapping_zip(book, names, kernel, false),
       "artifact extension/content mismatch: invalid Excel workbook: entries overlap: the data of one runs into another"},
      {"quoted.docx", tp::overlapping_zip(document, {"word/media/a.bin", "word/media/b.bin"}, kernel, false),
       "artifact extension/content mismatch: invalid Word document: entries overlap: the data of one runs into another"},
      {"honest.xlsx", tp::overlapping_zip(book, {}, "", false), "<no error>"},
  };
  for (const auto& o : overlaps) EXPECT_EQ(check_bytes(o.name, o.data), o.error) << o.name;

  // Honest parts past what the check reads: 256 MiB of shared strings, and
  // a document part of 1 GiB.
  const std::string strings = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  const auto with_large = dir_.path() / "large.xlsx";
  tp::write_zip_with_generated(with_large, tp::workbook_entries({{"S", sheet}}),
                               {{"xl/sharedStrings.xml", strings, "<si><t>a string of a table</t></si>", "</sst>", 256ull << 20},
                                {"docProps/custom.xml", "<Properties>", "<property name=\"p\"><lpwstr>v</lpwstr></property>",
                                 "</Properties>", 1ull << 30}});
  EXPECT_EQ(check_file(with_large), "<no error>");
}

// Word and PowerPoint are read as workbooks are: the number of entries, their
// declared sizes and the reader's bounds on markup and nesting end reading
// (the file passes); only damage and lies are mismatches. The same holds for
// a workbook's content types.
TEST_F(ContentCheckTest, WordAndPowerPointReadAsWorkbooksAre) {
  const std::string long_attribute(2u << 20, 'v');
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<w:p>";
  for (int i = 0; i < 300; ++i) deep += "</w:p>";
  const auto main_with = [](const std::string& root, const std::string& inner) {
    return R"(<?xml version="1.0"?><w:)" + root + R"( xmlns:w="urn:x">)" + inner + "</w:" + root + ">";
  };
  for (const bool word : {true, false}) {
    const std::string ext = word ? "docx" : "pptx";
    const std::string part = word ? "word/document.xml" : "ppt/presentation.xml";
    const std::string root = word ? "document" : "presentation";
    const std::string label = word ? "Word document" : "PowerPoint presentation";
    const auto package = [&](const std::string& main_xml) {
      auto entries = tp::office_entries(part, root, word ? kDocxType : kPptxType, part);
      entries[2].second = main_xml;
      return entries;
    };
    auto many = package(main_with(root, "<w:body/>"));
    while (many.size() < 4097) many.emplace_back(fmt::format("media/m{}.bin", many.size()), "");
    const struct {
      std::string name;
      tp::Entries entries;
      std::string error;
    } cases[] = {
        {"many." + ext, many, "<no error>"},
        {"attribute." + ext, package(main_with(root, "<w:body w:v=\"" + long_attribute + "\"/>")), "<no error>"},
        {"deep." + ext, package(main_with(root, deep)), "<no error>"},
        {"doctype." + ext, package("<!DOCTYPE w:" + root + " [<!ENTITY e \"x\">]>" + main_with(root, "&e;")),
         "artifact extension/content mismatch: invalid " + label + " main document XML: document type declarations are not allowed"},
        {"root." + ext, package(main_with(word ? "presentation" : "document", "")),
         "artifact extension/content mismatch: invalid " + label + " main document root"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.name, c.entries), c.error) << c.name;
    // 70 MB of media beside the document.
    const auto media = dir_.path() / ("media." + ext);
    tp::write_zip_with_generated(media, package(main_with(root, "<w:body/>")),
                                 {{word ? "word/media/image1.png" : "ppt/media/media1.mp4", "", "\x89PNG....", "", 70'000'000}});
    EXPECT_EQ(check_file(media), "<no error>") << media;
  }
  // A workbook's content types with a 2 MiB attribute.
  auto entries = tp::workbook_entries({{"S", tp::worksheet(tp::text_cell("A1", "x"))}});
  entries[0].second.insert(entries[0].second.find("<Default"), "<Default Extension=\"bin\" ContentType=\"" + long_attribute + "\"/>");
  EXPECT_EQ(check("types.xlsx", entries), "<no error>");
}

}  // namespace
}  // namespace norva::artifact_tool
