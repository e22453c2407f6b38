#pragma once

#include <nlohmann/json.hpp>

// What the settings popover shows: the configured browser source, profile and
// output directories, and the defaults that apply when they are not set.
namespace norva::commands {

// {chrome_source, chrome_profile_dir, chrome_profile_dir_default, output_dir,
// output_dir_default}, in that order, all strings; unset values are empty.
// Throws the configuration's load error.
nlohmann::ordered_json config_view();

}  // namespace norva::commands
