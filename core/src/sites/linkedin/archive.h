#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sites/archive_reader.h"

// How LinkedIn's results enter the post archive: search results and one
// post read in full. Nothing of LinkedIn is saved in the background.
namespace norva::sites::linkedin {

std::optional<nlohmann::json> linkedin_search_entry(const nlohmann::json& item, const std::filesystem::path& run_dir);
std::optional<nlohmann::json> linkedin_post_entry(const nlohmann::json& result, const std::filesystem::path& run_dir);

// The readers of `searchResults` (a list of results) and `postDetail` (one post).
std::map<std::string, ArchiveReader, std::less<>> linkedin_archive_readers();

}  // namespace norva::sites::linkedin
