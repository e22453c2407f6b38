#include "sites/xhs/tools/note_stats.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace norva::sites::xhs {

void xhs_note_stats(const agent::ToolContext& context, std::string_view file_name, const nlohmann::json& value) {
  const std::filesystem::path dir = context.output_dir() / "stats";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  std::string text;
  try {
    text = value.dump(2);
  } catch (const nlohmann::json::exception&) {
    return;  // invalid UTF-8 in a timing label
  }
  std::ofstream out(dir / std::filesystem::path(std::string(file_name)), std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace norva::sites::xhs
