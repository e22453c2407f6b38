#include "agent/loop/claim_check.h"

#include <gtest/gtest.h>

namespace norva::agent {
namespace {

using Kinds = std::vector<std::string>;

TEST(ClaimedDeliverableKindsTest, NegatedAndHedgedClaimsDoNotCount) {
  const struct {
    const char* text;
    Kinds kinds;
  } kCases[] = {
      {"The Excel report has been generated.", {"excel"}},
      {"I generated report.xlsx and summary.xlsx.", {"excel"}},
      {"The file was not generated.", {}},
      {"It has not yet been generated.", {}},
      {"I could not open the page, so I created a summary file.", {"generic"}},
      {"No Excel file was created.", {}},
      {"No errors occurred and the Excel file was created.", {"excel"}},
      {"The export failed to be saved.", {}},
      {"The report is unavailable for download.", {}},
      {"The report file is available for download.", {"generic"}},
      {"报告不可下载", {}},
      {"报告已生成为 PDF 文件。", {"pdf"}},
      {"Based on the data, I created the PDF from the CSV source.", {"pdf"}},
      {"I created an Excel spreadsheet.", {"excel"}},
      {"Here are the findings about coffee shops.", {}},
      {"I saved the CSV and created a PDF report.", {"csv", "pdf"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(claimed_deliverable_kinds(c.text), c.kinds);
  }
}

TEST(RequestedDeliverablesTest, PublishedFilesSatisfyOneKindEach) {
  const struct {
    const char* name;
    const char* request;
    std::vector<std::string> published;
    Kinds requested;
    bool missing;
  } kCases[] = {
      {"two workbooks need two files", "Create an Excel file with report.xlsx and data.xlsx", {"a/report.xlsx"},
       {"excel", "excel"}, true},
      {"two workbooks published", "Create an Excel file with report.xlsx and data.xlsx",
       {"a/report.xlsx", "data.XLSM"}, {"excel", "excel"}, false},
      {"generic by any file", "Make a document about the market", {"notes"}, {"generic"}, false},
      {"generic without files", "Make a document about the market", {}, {"generic"}, true},
      {"extension case is ignored", "Export a spreadsheet", {"Report.XLSX"}, {"spreadsheet"}, false},
      {"no extension satisfies no kind", "Export a PDF", {"report"}, {"pdf"}, true},
      {"chinese request", "请整理成 Excel 表格", {"out.xlsx"}, {"excel"}, false},
      {"nothing requested", "What is trending today?", {}, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Kinds requested = requested_deliverable_kinds(c.request);
    EXPECT_EQ(requested, c.requested);
    EXPECT_EQ(deliverables_missing(c.published, requested), c.missing);
  }
}

TEST(DeliverableVerdictTest, ChoosesTheOutcomeAndTheLanguageOfTheRequest) {
  RunState with_pdf("t");
  with_pdf.record_artifact("report.pdf", "report", "deliverable", "publish_artifact", "Report", 3,
                           {{"category", "deliverable"}}, std::nullopt);
  RunState empty("t");
  llm::LLMResponse calls_tool;
  calls_tool.tool_calls.push_back({"c1", "shell", {}});
  const llm::LLMResponse plain;
  using Kind = DeliverableVerdict::Kind;
  const struct {
    const char* name;
    const char* request;
    const llm::LLMResponse* reply;
    const char* text;
    const RunState* state;
    PublishToolRegistered publish;
    RunDegraded degraded;
    Kind kind;
    bool unverified;
    const char* message_start;
  } kCases[] = {
      {"backed claim", "Create a PDF report", &plain, "I created the PDF report.", &with_pdf,
       PublishToolRegistered::Yes, RunDegraded::No, Kind::Accept, false, ""},
      {"unbacked claim", "Summarise", &plain, "I exported the CSV file.", &empty, PublishToolRegistered::Yes,
       RunDegraded::No, Kind::Replace, true, "The final summary claimed"},
      {"unbacked claim, chinese", "总结一下", &plain, "已导出 CSV 文件。", &empty, PublishToolRegistered::Yes,
       RunDegraded::No, Kind::Replace, true, "最终总结声称"},
      {"request unmet", "Create a PDF report", &plain, "Findings follow.", &empty, PublishToolRegistered::Yes,
       RunDegraded::No, Kind::PartialNote, false, "The task reached its execution limit before"},
      {"degraded runs ignore the request", "Create a PDF report", &plain, "Findings follow.", &empty,
       PublishToolRegistered::Yes, RunDegraded::Yes, Kind::Accept, false, ""},
      {"without the publish tool only calls matter", "Create a PDF report", &plain, "I exported the CSV file.",
       &empty, PublishToolRegistered::No, RunDegraded::No, Kind::Accept, false, ""},
      {"tool call", "Summarise", &calls_tool, "Done.", &empty, PublishToolRegistered::No, RunDegraded::No,
       Kind::Replace, false, "The task reached its execution limit while still attempting"},
      {"markup as text", "Summarise", &plain, "Here you go <invoke name=x>", &empty, PublishToolRegistered::No,
       RunDegraded::No, Kind::Replace, false, "The task reached its execution limit while still attempting"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto verdict = deliverable_verdict(c.request, *c.reply, c.text, *c.state, c.publish, c.degraded);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.unverified_claim, c.unverified);
    EXPECT_TRUE(verdict.message.starts_with(c.message_start)) << verdict.message;
  }
}

TEST(UnverifiedDeliverableFallbackTest, KeepsTheSentencesThatClaimNothing) {
  const std::string english =
      "No verified deliverable is available. The partial findings below are based on the evidence already "
      "gathered:";
  const std::string chinese = "交付文件尚未完成验证，当前没有可用下载文件。以下为基于已有数据整理的部分结果：";
  EXPECT_EQ(unverified_deliverable_fallback("Summarise", "Findings A. The CSV file was exported. Findings B."),
            english + "\n\nFindings A. Findings B.");
  EXPECT_EQ(unverified_deliverable_fallback("Summarise", "The report.pdf was created."), english);
  EXPECT_EQ(unverified_deliverable_fallback("总结咖啡店", "要点一。已导出 Excel 表格。要点二。"),
            chinese + "\n\n要点一。要点二。");
  EXPECT_EQ(unverified_deliverable_fallback("Summarise", "Version 2.5 is out! The file was saved."),
            english + "\n\nVersion 2.5 is out!");
}

TEST(TextualToolCallMarkupTest, FindsTheMarkupInAnyCase) {
  EXPECT_TRUE(has_textual_tool_call_markup("<Function_Calls><invoke name=\"x\">"));
  EXPECT_TRUE(has_textual_tool_call_markup("&lt;tool_calls&gt;"));
  EXPECT_FALSE(has_textual_tool_call_markup("use the <b>function</b> name"));
}

}  // namespace
}  // namespace norva::agent
