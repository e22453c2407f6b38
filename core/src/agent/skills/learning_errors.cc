#include "agent/skills/learning_errors.h"

#include <string_view>
#include <system_error>
#include <utility>

namespace norva::agent::skills {
namespace {

Error with_path(Error cause, std::string_view message, const std::filesystem::path& path) {
  cause.add_context(std::string(message) + path.string());
  return cause;
}

}  // namespace

Error system_error(int err) { return Error(std::generic_category().message(err)); }

Error inspect_error_context(Error cause, const std::filesystem::path& path) {
  return with_path(std::move(cause), "failed to inspect ", path);
}
Error read_learnings_error_context(Error cause, const std::filesystem::path& path) {
  return with_path(std::move(cause), "failed to read skill learnings from ", path);
}
Error parse_learnings_error_context(Error cause, const std::filesystem::path& path) {
  return with_path(std::move(cause), "failed to parse skill learnings at ", path);
}
Error create_error_context(Error cause, const std::filesystem::path& path) {
  return with_path(std::move(cause), "failed to create ", path);
}
Error open_error_context(Error cause, const std::filesystem::path& path) {
  return with_path(std::move(cause), "failed to open ", path);
}
Error write_error_context(Error cause, const std::filesystem::path& path) {
  return with_path(std::move(cause), "failed to write ", path);
}
Error sync_error_context(Error cause, const std::filesystem::path& path) {
  return with_path(std::move(cause), "failed to sync ", path);
}
Error replace_error_context(Error cause, const std::filesystem::path& path) {
  return with_path(std::move(cause), "failed to replace ", path);
}
Error lock_error_context(Error cause, const std::filesystem::path& path) {
  return with_path(std::move(cause), "failed to lock ", path);
}

}  // namespace norva::agent::skills
