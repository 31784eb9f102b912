// Request and response files: the exact bytes of a request or an answer, written whole, and the two
// settings of a client that name them.
#pragma once

#include "core/runtime/setting.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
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

// The settings write_request_data and write_response_data of a client: the request it makes and the
// answer it receives are written to these paths, each when it is set and not empty. A client derives
// from this and lists both settings in its kSettings.
struct RequestResponseFiles {
  Setting<std::optional<std::filesystem::path>> write_request_data{"write_request_data"};
  Setting<std::optional<std::filesystem::path>> write_response_data{"write_response_data"};

  bool WritesRequest() const;
  bool WritesResponse() const;
  // WriteStringToFile of `data` to the file when it is written, else nothing.
  void WriteRequestFile(std::string_view data) const;
  void WriteResponseFile(std::string_view data) const;
};

// UTF-8 form of a wide string (UTF-32 here); a value that is no Unicode scalar becomes U+FFFD.
std::string WideToUtf8(std::wstring_view text);

}  // namespace libtavo
