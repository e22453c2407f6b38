#include "sites/xhs/tools/note_stats.h"

#include <filesystem>

#include "util/fs.h"

namespace norva::sites::xhs {

void xhs_note_stats(const agent::ToolContext& context, std::string_view file_name, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const nlohmann::json::exception&) {
    return;  // invalid UTF-8 in a timing label
  }
  try {
    fs::write_file_atomic(context.output_dir() / "stats" / std::filesystem::path(std::string(file_name)), text,
                          fs::kDefaultFileMode, fs::Durability::ProgramCrash);
  } catch (const std::exception&) {
    // A timing record lost is no loss to the call.
  }
}

}  // namespace norva::sites::xhs
