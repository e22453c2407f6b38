#pragma once

#include <filesystem>
#include <string>

// Structural checks that a file's content is what its extension names
// (PDF, Word, PowerPoint, Excel), bounded in what they read.
namespace norva::artifact_tool {

// Checks the open file by the path's extension (unknown ones pass) and seeks
// it back to its start. Throws Error with the message.
void check_artifact_content(const std::filesystem::path& path, int fd);

// Word and PowerPoint packages: entries, content type, package relationship
// and main document root. Throws Error with the message.
void check_ooxml_package(int fd, const std::string& label, const std::string& main_part,
                         const std::string& root_element, const std::string& content_type);

// Excel workbooks: the preview inspection, the content type and a read of
// the first sheet. Throws Error with the message.
void check_excel_workbook(int fd, const std::string& content_type);

}  // namespace norva::artifact_tool
