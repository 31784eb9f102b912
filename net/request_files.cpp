#include "net/request_files.hpp"

#include "core/runtime/fork_safety.hpp"
#include "core/runtime/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <functional>
#include <ios>
#include <mutex>
#include <string>
#include <system_error>

namespace libtavo {
namespace {

[[noreturn]] void Fail(const std::filesystem::path& path, int error) {
  throw std::ios_base::failure("cannot write file '" + path.string() + "'",
                               std::error_code(error, std::system_category()));
}

// One writer per path at a time: paths share one of these locks by the hash of their absolute form.
// A forked child gets them free: a write of the parent's goes on in the parent.
ForkRenewedMutex& PathLock(const std::filesystem::path& path) {
  static auto& locks = *new std::array<ForkRenewedMutex, 64>();  // never destroyed: writes may end at exit
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  return locks[std::hash<std::string>{}(key.lexically_normal().native()) % locks.size()];
}

// Returns 0 or the errno of the failing write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Closes `fd` and returns the first error of writing, syncing (`sync`) and closing, or 0.
int WriteAndClose(int fd, std::string_view data, bool sync) {
  int error = WriteAll(fd, data);
  if (error == 0 && sync && ::fsync(fd) != 0 && errno != EINVAL) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

void WriteInPlace(const std::filesystem::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) Fail(path, errno);
  if (const int error = WriteAndClose(fd, data, false)) Fail(path, error);
}

std::filesystem::path TemporaryName(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
  std::string name = ".";
  name += target.filename().native();
  name += ".tmp-";
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter.fetch_add(1));
  return target.parent_path() / name;
}

}  // namespace

void WriteStringToFile(const std::filesystem::path& path, std::string_view data) {
  std::lock_guard lock(PathLock(path));
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) Fail(path, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    WriteInPlace(path, data);
    return;
  }
  // A symbolic link keeps pointing where it did: the file it names is replaced.
  std::filesystem::path target = path;
  if (exists) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) target = std::move(resolved);
  }
  std::filesystem::path temporary;
  int fd = -1;
  do {
    temporary = TemporaryName(target);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) Fail(path, errno);
  if (exists) ::fchmod(fd, st.st_mode & 07777);
  int error = WriteAndClose(fd, data, true);
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    Fail(path, error);
  }
}

void WriteJsonToFile(const std::filesystem::path& path, const char* json, std::size_t length) {
  WriteStringToFile(path, std::string_view(json, length));
}

namespace {

bool IsSetPath(const std::optional<std::filesystem::path>& path) { return path && !path->empty(); }

}  // namespace

bool RequestResponseFiles::WritesRequest() const { return IsSetPath(write_request_data.get()); }

bool RequestResponseFiles::WritesResponse() const { return IsSetPath(write_response_data.get()); }

void RequestResponseFiles::WriteRequestFile(std::string_view data) const {
  if (WritesRequest()) WriteStringToFile(*write_request_data.get(), data);
}

void RequestResponseFiles::WriteResponseFile(std::string_view data) const {
  if (WritesResponse()) WriteStringToFile(*write_response_data.get(), data);
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t c : text) AppendUtf8(out, static_cast<char32_t>(static_cast<std::uint32_t>(c)));
  return out;
}

}  // namespace libtavo
