#include "agent/tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "agent/runs/utf8_text.h"
#include "agent/sandbox/protected_files.h"
#include "agent/sandbox/tool_view.h"
#include "agent/sandbox/shell_sandbox.h"
#include "platform/home.h"
#include "util/coded.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/text.h"

namespace norva::agent {
namespace {

std::optional<std::string> image_media_type(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return std::nullopt;
  ext = text::to_lower_ascii(ext.substr(1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  return std::nullopt;
}

std::filesystem::path expand_home(std::string_view text) {
  const auto home = platform::home_dir();
  if (home) {
    if (text == "~") return *home;
    if (text.starts_with("~/") || text.starts_with("~\\")) return *home / std::string(text.substr(2));
  }
  return std::filesystem::path(std::string(text));
}

// Lines split at "\n" with a trailing "\r" removed; a final line feed does not
// open an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<std::uint64_t> usable_integer(const nlohmann::json& input, const char* key) {
  const auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t start,
                       std::size_t count) {
  std::string out;
  for (std::size_t i = start; i < lines.size() && i - start < count; ++i) {
    if (i != start) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// A file opened for the tool; closed when dropped.
struct OpenedFile {
  int fd = -1;
  std::string shown;
  OpenedFile(int fd_in, std::string shown_in) : fd(fd_in), shown(std::move(shown_in)) {}
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }

  // At most `max_bytes`; "cannot read <path>: <reason>" on failure.
  std::string read_all(std::size_t max_bytes) const {
    std::string out;
    char buffer[64 * 1024];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw CodedError(cannot_read_refusal(shown, errno));
      if (n == 0) return out;
      if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
        // It grew past its bound since it was measured.
        throw CodedError(fmt::format("cannot read {}: file is larger than {} bytes", shown, max_bytes),
                         Coded{"read_file.grew_too_large", {{"path", shown}, {"bound", max_bytes}}});
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
};

}  // namespace

std::filesystem::path tool_base_dir(const ToolContext& context) {
  std::error_code ec;
  if (!context.run_dir().empty() && std::filesystem::is_directory(context.run_dir(), ec)) {
    return context.run_dir();
  }
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return ".";
  return cwd;
}

std::filesystem::path normalize_path_lexically(const std::filesystem::path& path) {
  std::filesystem::path out = path.root_path();
  std::vector<std::filesystem::path> parts;
  for (const auto& component : path.relative_path()) {
    if (component == "." || component.empty()) continue;
    if (component == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!path.has_root_path()) {
        parts.push_back(component);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(component);
  }
  for (const auto& part : parts) out /= part;
  return out;
}

std::filesystem::path resolve_tool_path(const std::filesystem::path& path,
                                        const std::filesystem::path& base) {
  return normalize_path_lexically(path.is_absolute() ? path : base / path);
}

std::string ReadFileTool::description() const {
  std::string text =
      "Read a local file. Text files return their contents (optionally a line window via `offset`/`limit`); image "
      "files (png/jpg/webp/gif) are returned as an image you can actually see \u2014 use this to inspect screenshot "
      "artifacts from this conversation's earlier run dirs. ";
  text += shell_sandbox_mode() == ShellSandboxMode::On
              ? "It reads what `shell` commands see: "
              : "It reads what a sandboxed `shell` command would see, though commands run unconfined on this "
                "computer: ";
  return text +
         "the task's folder, the system's programs, the tools on PATH and the folders the user chose to share "
         "(`shell.readable` in ~/.norva/config.json); nothing else of the user's files, and nothing of /proc. For "
         "plain text you may also just use `shell`, but images must go through this tool.";
}

nlohmann::json ReadFileTool::input_schema() const {
  return {{"type", "object"},
          {"required", {"path"}},
          {"properties",
           {{"path",
             {{"type", "string"},
              {"description", "File path (absolute, relative to cwd, or ~/...)."}}},
            {"offset",
             {{"type", "integer"}, {"description", "1-based start line for text files."}}},
            {"limit",
             {{"type", "integer"}, {"description", "Max lines to return for text files."}}}}}};
}

ToolResult ReadFileTool::call(nlohmann::json input, const ToolContext& context) {
  const auto path_it = input.is_object() ? input.find("path") : input.end();
  if (!input.is_object() || path_it == input.end() || !path_it->is_string()) {
    throw Error("read_file requires a `path`");
  }
  const std::string_view raw = utf8::trim(path_it->get_ref<const std::string&>());
  // A name with a NUL in it would be cut there by the kernel: no file's
  // name holds a control character the model could mean.
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    const std::string quoted =
        nlohmann::json(std::string(raw)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    throw CodedError(fmt::format("cannot read {}: a file's path holds no control characters", quoted),
                     Coded{"read_file.control_character", {{"path", quoted}}});
  }
  const auto path = resolve_tool_path(expand_home(raw), tool_base_dir(context));
  const std::string shown = path.string();

  // Opened in a sandbox of the shell's own view, with a command's rights:
  // what a command of the task would read, and no more, whether the
  // sandbox is on or off.
  const std::vector<std::filesystem::path> writable = sandbox_writable_dirs(context.run_dir());
  const ViewOpen opened = open_in_view(tool_view(tool_base_dir(context), writable), path, shown);
  if (opened.fd < 0) throw CodedError(opened.refusal);
  const OpenedFile file(opened.fd, shown);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) throw CodedError(cannot_stat_refusal(shown, errno));
  if (S_ISDIR(info.st_mode)) throw CodedError(directory_refusal(shown));
  const auto size = static_cast<std::uintmax_t>(info.st_size);

  if (const auto media_type = image_media_type(path)) {
    if (size > kMaxImageBytes) {
      std::string note = fmt::format("Image {} is {} bytes \u2014 too large to inline. Reference it by path.", shown, size);
      ToolResult result = ToolResult::text(note);
      result.notes.push_back({std::move(note), Coded{"read_file.image_too_large", {{"path", shown}, {"size", size}}}});
      return result;
    }
    const std::string bytes = file.read_all(kMaxImageBytes);
    return ToolResult{{TextBlock{fmt::format("Image {}", shown)},
                       ImageBlock{crypto::base64_encode(bytes), *media_type}},
                      false};
  }

  if (size > kMaxTextBytes) {
    throw CodedError(fmt::format("{} is {} bytes \u2014 too large to read; use offset/limit", shown, size),
                     Coded{"read_file.too_large", {{"path", shown}, {"size", size}}});
  }
  std::string contents = file.read_all(kMaxTextBytes);
  if (!utf8::is_valid(contents)) {
    throw CodedError(fmt::format("cannot read {}: stream did not contain valid UTF-8", shown),
                     Coded{"read_file.not_utf8", {{"path", shown}}});
  }

  const auto offset = usable_integer(input, "offset");
  const auto limit = usable_integer(input, "limit");
  const auto lines = split_lines(contents);
  if (offset || limit) {
    const std::size_t start = offset && *offset >= 1 ? static_cast<std::size_t>(*offset - 1) : 0;
    const std::size_t count = limit ? static_cast<std::size_t>(*limit) : kDefaultLines;
    return ToolResult::text(join_lines(lines, start, count));
  }
  if (lines.size() <= kDefaultLines) return ToolResult::text(std::move(contents));
  return ToolResult::text(fmt::format("{}\n\n[truncated at {} of {} lines; use offset/limit for more]",
                                      join_lines(lines, 0, kDefaultLines), kDefaultLines,
                                      lines.size()));
}

}  // namespace norva::agent
