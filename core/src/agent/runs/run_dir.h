#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norva::agent {

// The folder under which new run directories are made, resolved afresh on
// each call: NORVA_RUNS_DIR (trimmed, when not blank), else the configuration
// key runs.dir (trimmed, "~" expanded), else <home>/.norva/runs, else the
// relative .norva/runs. Creates nothing.
std::filesystem::path runs_root_dir();

// A name made safe for the file system: every character that is neither a
// letter nor a digit (of any script) nor "-" becomes "_", "_" is trimmed from
// both ends, and an empty result becomes the fallback.
std::string safe_name(std::string_view name, std::string_view fallback);

// A label usable in a folder name: trimmed, every character that is not a
// letter, digit or "-" turned into "_", "_" trimmed from both ends, cut to
// 48 characters; the fallback when nothing is left.
std::string safe_dir_label(std::string_view label, std::string_view fallback);

// A fresh run directory "<runs root>/<YYYYmmdd_HHMMSS>_<label>" (local time),
// with "_2", "_3", ... appended while the name is taken. The directory is
// created here, which reserves it: two runs started in the same second never
// share one. When the folder cannot be created the path is still returned and
// the first write into it reports the failure.
std::filesystem::path new_run_dir(std::string_view label);

}  // namespace norva::agent
