#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace norva::platform {

// The user's home folder: HOME when it is set and not empty, else the
// password database entry of the current user; nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

// Known folders, following the XDG base-directory rules: the variable when it
// holds an absolute path, else the default under the home folder. Nothing
// when there is no home folder to build the default from.
std::optional<std::filesystem::path> config_dir();  // XDG_CONFIG_HOME, ~/.config
std::optional<std::filesystem::path> data_dir();    // XDG_DATA_HOME, ~/.local/share
std::optional<std::filesystem::path> cache_dir();   // XDG_CACHE_HOME, ~/.cache
// XDG_DOWNLOAD_DIR / XDG_DESKTOP_DIR from the environment or from the user's
// user-dirs.dirs file (where "$HOME/..." is expanded), else ~/Downloads and
// ~/Desktop.
std::optional<std::filesystem::path> downloads_dir();
std::optional<std::filesystem::path> desktop_dir();

// Opens a file or folder with the desktop's default application (xdg-open),
// without waiting for it. The path is made absolute so it can never be read as
// an option. Only for things the user asked to open. Throws Error
// "cannot open <path>: <reason>" when the opener can't be started.
void open_path(const std::filesystem::path& path);
// Opens an http, https or mailto URL in the default application. Throws Error
// "cannot open <url>: ..." for any other or an invalid URL.
void open_url(std::string_view url);

}  // namespace norva::platform
