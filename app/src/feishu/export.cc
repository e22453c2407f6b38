#include "feishu/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/runs/notes.h"
#include "feishu/accounts.h"
#include "feishu/export_telemetry.h"
#include "feishu/lark_cli.h"
#include "tasks/task_snapshot.h"
#include "timeline/task_timeline.h"
#include "util/error.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::feishu {

namespace {

constexpr std::size_t kTitleChars = 80;
constexpr int kExportFileAttempts = 100;

bool export_text_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

std::string export_error_text(int error) { return std::generic_category().message(error); }

// A label inside "[...]": the brackets and the backslash that escapes them
// are escaped, so page text can't close the label or undo an escape.
std::string escape_link_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (const char c : label) {
    if (c == '\\' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

// The note's page as a link target: an http(s) URL as the parser writes it
// out (no blanks or angle brackets left), with the parentheses that would end
// a Markdown link target escaped.
std::optional<std::string> note_link_target(const std::string& raw) {
  const auto parsed = url::parse(raw);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  std::string out;
  for (const char c : parsed->href()) {
    if (c == '(') {
      out += "%28";
    } else if (c == ')') {
      out += "%29";
    } else {
      out += c;
    }
  }
  return out;
}

struct CitedNote {
  std::string note_id;
  std::string label;
  std::string target;
};

std::optional<CitedNote> cited_note(const nlohmann::json& note) {
  if (!note.is_object()) return std::nullopt;
  const auto id = note.find("note_id");
  const auto url = note.find("url");
  if (id == note.end() || !id->is_string() || url == note.end() || !url->is_string()) return std::nullopt;
  const auto& raw_url = url->get_ref<const std::string&>();
  if (raw_url.find("xsec_token=") == std::string::npos) return std::nullopt;
  auto target = note_link_target(raw_url);
  if (!target) return std::nullopt;
  CitedNote cited{id->get<std::string>(), id->get<std::string>(), std::move(*target)};
  if (const auto title = note.find("title");
      title != note.end() && title->is_string() && !export_text_blank(title->get_ref<const std::string&>())) {
    cited.label = title->get<std::string>();
  }
  return cited;
}

// The working text with the spans of the links written into it, so that no
// later citation search reads into one of them.
class LinkedText {
 public:
  explicit LinkedText(std::string text) : text_(std::move(text)) {}

  // Rewrites the citations `target` of one note, from the start, each into
  // `link`. A citation whose "[" can't be found outside written links ends
  // the search, as does the end of the text.
  void rewrite(const std::string& target, const std::string& link) {
    std::size_t from = 0;
    while (true) {
      const std::size_t at = text_.find(target, from);
      if (at == std::string::npos) return;
      const std::size_t end = at + target.size();
      if (const auto* span = written_span_overlapping(at, end)) {
        from = span->second;
        continue;
      }
      const std::size_t floor = end_of_written_before(at);
      const std::size_t open = text_.rfind('[', at);
      if (open == std::string::npos || open < floor) return;
      text_.replace(open, end - open, link);
      const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(link.size()) - static_cast<std::ptrdiff_t>(end - open);
      for (auto& span : written_) {
        if (span.first >= end) {
          span.first = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(span.first) + shift);
          span.second = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(span.second) + shift);
        }
      }
      written_.emplace_back(open, open + link.size());
      from = open + link.size();
    }
  }

  std::string take() && { return std::move(text_); }

 private:
  const std::pair<std::size_t, std::size_t>* written_span_overlapping(std::size_t begin, std::size_t end) const {
    for (const auto& span : written_) {
      if (span.first < end && begin < span.second) return &span;
    }
    return nullptr;
  }
  std::size_t end_of_written_before(std::size_t at) const {
    std::size_t floor = 0;
    for (const auto& span : written_) {
      if (span.second <= at) floor = std::max(floor, span.second);
    }
    return floor;
  }

  std::string text_;
  std::vector<std::pair<std::size_t, std::size_t>> written_;  // [begin, end) of each written link
};

// Deletes the export file and its private folder when the export leaves its
// scope, however it ends.
class ExportFileGuard {
 public:
  explicit ExportFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~ExportFileGuard() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    std::filesystem::remove_all(path_.parent_path(), ignored);
  }
  ExportFileGuard(const ExportFileGuard&) = delete;
  ExportFileGuard& operator=(const ExportFileGuard&) = delete;

 private:
  std::filesystem::path path_;
};

std::uint64_t export_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count()));
}

FeishuExportResult read_export_reply(const Json& reply, std::string title) {
  const Json& body = reply.is_object() && reply.contains("data") ? reply["data"] : reply;
  const auto document = body.is_object() ? body.find("document") : body.end();
  if (!body.is_object() || document == body.end() || !document->is_object()) {
    throw Error("飞书已返回成功，但响应里没有 document");
  }
  auto text_member = [&](const char* key) {
    const auto it = document->find(key);
    return it != document->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  FeishuExportResult result{text_member("document_id"), text_member("url"), std::move(title)};
  if (result.document_id.empty() || result.url.empty()) throw Error("飞书已创建文档，但响应里缺少文档 ID 或链接");
  return result;
}

FeishuExportResult export_document(const shell::AppHandle& app, const std::string& task_id, const std::string& profile,
                                   const std::string& content, std::stop_token stop,
                                   std::chrono::milliseconds time_limit) {
  require_feishu_connection(profile, stop);
  wait_for_feishu_scope(profile, "docx:document:create", "创建飞书文档", stop);
  const auto task = app.registry().get(task_id);
  if (!task) throw Error(fmt::format("unknown task: {}", task_id));
  if (export_text_blank(content)) throw Error("这个答案没有可导出的内容");
  if (!task->run_dir || export_text_blank(*task->run_dir)) throw Error("这个任务没有运行产物目录");

  const std::filesystem::path file = prepare_export_dir(tasks::app_data_dir(), build_export_markdown(*task, content));
  ExportFileGuard guard(file);
  const std::string name = file.filename().string();
  if (name.empty() || !unicode::is_valid_utf8(name)) throw Error("无法生成飞书导出文件名");
  if (!file.has_parent_path()) throw Error("无法确定飞书导出目录");
  std::string title = feishu_task_title(task->task);
  check_profile_name(profile);
  // The title is the user's own text: it goes in one "--title=" argument so
  // that a title starting with "-" can't be read as an option.
  LarkCliOutput output = run_lark_cli({"--profile", profile, "docs", "+create", "--as", "user", "--doc-format",
                                       "markdown", "--title=" + title, "--content", "@./" + name, "--format", "json"},
                                      time_limit, std::string(kLarkCliTimedOut), file.parent_path(), stop);
  const Json reply = parse_lark_cli_response(std::move(output));
  return read_export_reply(reply, std::move(title));
}

}  // namespace

nlohmann::ordered_json FeishuExportResult::to_json() const {
  nlohmann::ordered_json out;
  out["document_id"] = document_id;
  out["url"] = url;
  out["title"] = title;
  return out;
}

std::string feishu_task_title(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (unicode::char_count(trimmed) <= kTitleChars) return std::string(trimmed);
  return std::string(unicode::truncate_chars(trimmed, kTitleChars - 1)) + "…";
}

std::string build_export_markdown(const tasks::AgentTaskSnapshot& task, const std::string& content) {
  LinkedText text(content);
  for (const auto& run : timeline::load_task_timeline(task)) {
    for (const auto& note : agent::load_notes_json(run.path)) {
      const auto cited = cited_note(note);
      if (!cited) continue;
      const std::string link = fmt::format("[{}]({})", escape_link_label(cited->label), cited->target);
      for (const char* prefix : {"note:", "#note:"}) {
        text.rewrite(fmt::format("]({}{})", prefix, cited->note_id), link);
      }
    }
  }
  return std::move(text).take();
}

std::filesystem::path prepare_export_dir(const std::filesystem::path& parent, const std::string& markdown) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw Error(fmt::format("无法准备飞书导出目录：{}", ec.message()));
  const std::filesystem::path base = std::filesystem::canonical(parent, ec);
  if (ec) throw Error(fmt::format("无法解析飞书导出目录：{}", ec.message()));
  // A folder of this export alone, readable by the user only: nobody else can
  // put a link in the place of the file before the client reads it by name.
  std::string folder_template = (base / fmt::format("{}XXXXXX", kExportFilePrefix)).string();
  if (::mkdtemp(folder_template.data()) == nullptr) {
    throw Error(fmt::format("无法准备飞书导出目录：{}", export_error_text(errno)));
  }
  const std::filesystem::path dir(folder_template);
  for (int attempt = 0; attempt < kExportFileAttempts; ++attempt) {
    const std::filesystem::path path = dir / fmt::format("{}{}-{}.md", kExportFilePrefix, export_clock_ms(), attempt);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      const int error = errno;
      std::filesystem::remove_all(dir, ec);
      throw Error(fmt::format("无法准备飞书导出内容：{}", export_error_text(error)));
    }
    std::size_t written = 0;
    while (written < markdown.size()) {
      const ssize_t n = ::write(fd, markdown.data() + written, markdown.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : EIO;
        ::close(fd);
        std::filesystem::remove_all(dir, ec);  // a half-written file is no use to anyone
        throw Error(fmt::format("无法准备飞书导出内容：{}", export_error_text(error)));
      }
      written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
      const int error = errno;
      std::filesystem::remove_all(dir, ec);
      throw Error(fmt::format("无法准备飞书导出内容：{}", export_error_text(error)));
    }
    return path;
  }
  std::filesystem::remove_all(dir, ec);
  throw Error("无法生成唯一的飞书导出文件");
}

FeishuExportResult feishu_export_task(const shell::AppHandle& app, const std::string& task_id,
                                      const std::string& profile, const std::string& content, std::stop_token stop,
                                      std::chrono::milliseconds time_limit) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> run_id;
  if (const auto task = app.registry().get(task_id)) run_id = task->run_id;
  try {
    FeishuExportResult result = export_document(app, task_id, profile, content, stop, time_limit);
    record_feishu_export(app.telemetry(), task_id, run_id, started, FeishuExportForm::Document, nullptr);
    return result;
  } catch (const Error& e) {
    // Every outcome is recorded, a cancelled export too (with its text).
    const FeishuStageError failure = stage_failure("export_document", e.what());
    record_feishu_export(app.telemetry(), task_id, run_id, started, FeishuExportForm::Document, &failure);
    throw;
  } catch (const Cancelled& e) {
    const FeishuStageError failure = stage_failure("export_document", e.what());
    record_feishu_export(app.telemetry(), task_id, run_id, started, FeishuExportForm::Document, &failure);
    throw;
  }
}

}  // namespace norva::feishu
