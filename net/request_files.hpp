// Request and response files: the exact bytes of a request or an answer, written whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace libtavo {

// Replaces the file at `path` with exactly `data`. A regular file is written under a temporary name
// in the same folder and renamed into place, so readers never see a partial file; a device or a
// pipe is written in place. Writers of one path take turns. Every failure, in opening, writing,
// flushing or closing, throws std::ios_base::failure naming the path and the system's reason; no
// directory is created.
void WriteStringToFile(const std::filesystem::path& path, std::string_view data);
void WriteJsonToFile(const std::filesystem::path& path, const char* json, std::size_t length);

// UTF-8 form of a wide string (UTF-32 here); a value that is no Unicode scalar becomes U+FFFD.
std::string WideToUtf8(std::wstring_view text);

}  // namespace libtavo
