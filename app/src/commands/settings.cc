#include "commands/settings.h"

#include <cstdlib>
#include <string>

#include "platform/home.h"
#include "util/config.h"
#include "util/unicode.h"

namespace norva::commands {

namespace {

// The runs directory that applies when runs.dir is not set. NORVA_HOME is not
// consulted: the front end shows where runs land by default for this user.
std::string default_output_dir() {
  if (const char* env = std::getenv("NORVA_RUNS_DIR")) {
    const std::string trimmed(unicode::trim_white_space(unicode::to_valid_utf8(env)));
    if (!trimmed.empty()) return trimmed;
  }
  if (const auto home = platform::home_dir()) return unicode::to_valid_utf8(home->string()) + "/.norva/runs";
  return ".norva/runs";
}

}  // namespace

nlohmann::ordered_json config_view() {
  const NorvaConfig config = NorvaConfig::load();
  nlohmann::ordered_json view;
  view["chrome_source"] = config.chrome_profile ? std::string(to_string(*config.chrome_profile)) : "";
  view["chrome_profile_dir"] = config.chrome_profile_dir.value_or("");
  view["chrome_profile_dir_default"] = unicode::to_valid_utf8(managed_profile_dir().string());
  view["output_dir"] = config.runs_dir.value_or("");
  view["output_dir_default"] = default_output_dir();
  return view;
}

}  // namespace norva::commands
