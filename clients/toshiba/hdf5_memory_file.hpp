// A thin owner of an HDF5 file built in memory through the library's C API (the core driver
// without a backing store): no name on disk, nothing another user could read or replace. The
// finished file's bytes are taken with Image().
//
// Calls into the HDF5 library are not serialised here; the caller holds its own lock where several
// threads build files at once. HDF5 failures throw std::runtime_error naming the call and the
// library's messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace libtavo {

class Hdf5MemoryFile {
 public:
  // How a dataset is stored: contiguous, or one chunk spanning it (when the chunk fits the library's
  // 4 GiB chunk limit, else as many whole rows as fit), optionally shuffled and deflated at level 1.
  struct Storage {
    bool chunked = false;
    bool compressed = false;
  };

  Hdf5MemoryFile();
  ~Hdf5MemoryFile();
  Hdf5MemoryFile(const Hdf5MemoryFile&) = delete;
  Hdf5MemoryFile& operator=(const Hdf5MemoryFile&) = delete;

  // Creates the group at an absolute path, with its missing parents.
  void CreateGroup(const std::string& path);
  // Creates the dataset at `path` (in an existing group) with the shape `dims` (one or two
  // extents) and writes `values` (row-major) unless the dataset is empty. `format`, when not
  // null, becomes the dataset's scalar attribute "format" (a variable-length UTF-8 string).
  void WriteFloats(const std::string& path, std::span<const float> values, std::span<const std::uint64_t> dims,
                   Storage storage, const char* format = nullptr);
  void WriteUint32s(const std::string& path, std::span<const std::uint32_t> values,
                    std::span<const std::uint64_t> dims, Storage storage, const char* format = nullptr);
  // Flushes the file and returns its bytes. A failed flush throws std::runtime_error beginning
  // "Failed to flush file".
  std::string Image();

 private:
  void Write(const std::string& path, std::int64_t type, const void* values, std::span<const std::uint64_t> dims,
             std::size_t element_size, Storage storage, const char* format);

  std::int64_t file_ = -1;
};

}  // namespace libtavo
