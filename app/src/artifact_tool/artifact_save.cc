#include "artifact_tool/artifact_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "artifact_tool/desktop_launcher.h"
#include "util/error.h"

namespace norva::artifact_tool {

namespace stdfs = std::filesystem;

void save_artifact_copy(const ArtifactRecord& record, const stdfs::path& artifact_path,
                        const stdfs::path& destination) {
  UniqueFd source = open_listed_artifact(record);
  struct stat st {};
  if (::stat(destination.c_str(), &st) == 0) {
    FileIdentity original;
    FileIdentity chosen;
    try {
      original = identity_of_path(artifact_path);
      chosen = identity_of_path(destination);
    } catch (const Error& e) {
      throw Error(fmt::format("could not compare artifact paths: {}", e.root_cause()));
    }
    if (original == chosen) throw Error("cannot save an artifact over its original file");
  }
  if (!destination.has_parent_path() || destination.parent_path() == destination) {
    throw Error("save destination has no parent directory");
  }
  std::string temp = (destination.parent_path() / ".tmpXXXXXX").string();
  const int temp_fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (temp_fd < 0) throw Error(fmt::format("could not create a temporary save file: {}", system_error_text(errno)));
  UniqueFd temp_file(temp_fd);
  try {
    copy_fd(source.get(), temp_file.get());
  } catch (const Error& e) {
    temp_file.reset();
    ::unlink(temp.c_str());
    throw Error(fmt::format("could not copy artifact: {}", e.root_cause()));
  }
  // The copy gets ordinary file permissions rather than mkstemp's 0600.
  ::fchmod(temp_file.get(), 0644);
  temp_file.reset();
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw Error(fmt::format("could not save {}: {}", destination.string(), system_error_text(error)));
  }
}

namespace {

// Runs one zenity dialog and returns the local path it answered, nothing for
// a cancel. `what` names the dialog in its failures, `answer` the answer.
std::optional<stdfs::path> ask_zenity(const std::vector<std::string>& argv, std::string_view what,
                                      std::string_view answer_kind) {
  LaunchResult result;
  try {
    result = launch_and_wait(argv);
  } catch (const Error& e) {
    throw Error(fmt::format("{} failed: {}", what, e.root_cause()));
  }
  // zenity answers 1 for a cancelled dialog, other codes for its failures.
  if (result.exit_code == 1) return std::nullopt;
  if (result.exit_code != 0) throw Error(fmt::format("{} failed: {}", what, exit_status_text(result.exit_code)));
  std::string answer = result.stdout_text;
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  if (answer.empty() || answer.front() != '/') throw Error(fmt::format("{}: {}", answer_kind, answer));
  return stdfs::path(answer);
}

}  // namespace

std::optional<stdfs::path> choose_save_destination(const std::string& proposed_name) {
  return ask_zenity({"zenity", "--file-selection", "--save", "--filename=" + proposed_name}, "save dialog",
                    "invalid save destination: not a local file path");
}

std::optional<stdfs::path> choose_folder(const std::string& start) {
  std::vector<std::string> argv{"zenity", "--file-selection", "--directory"};
  // zenity opens a folder given with a closing slash, else its parent.
  if (!start.empty() && start.front() == '/') argv.push_back("--filename=" + (start.ends_with('/') ? start : start + "/"));
  return ask_zenity(argv, "folder dialog", "invalid folder: not a local folder path");
}

}  // namespace norva::artifact_tool
