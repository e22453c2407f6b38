#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

// Structural checks that a file's content is what its extension names
// (PDF, Word, PowerPoint, Excel), bounded in what they read.
namespace norva::artifact_tool {

// Checks the open file by the path's extension (unknown ones pass) and seeks
// it back to its start. Throws Error with the message, Cancelled when the
// stop is requested while a workbook is read.
void check_artifact_content(const std::filesystem::path& path, int fd, std::stop_token stop);

// Word and PowerPoint packages: entries, content type, package relationship
// and main document root. Throws Error with the message.
void check_ooxml_package(int fd, const std::string& label, const std::string& main_part,
                         const std::string& root_element, const std::string& content_type, std::stop_token stop);

// Excel workbooks: the package's faults, the content type and a read of the
// first sheet. The preview's cost bounds refuse nothing here: a workbook over
// them is still one (its preview says it is too large). Throws Error with
// the message.
void check_excel_workbook(int fd, const std::string& content_type, std::stop_token stop);

}  // namespace norva::artifact_tool
