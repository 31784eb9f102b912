/*
 * Builds an HDF5 file wholly in memory and hands back its bytes. The constructor opens the file
 * with the core driver. CreateGroup and the two typed writers add groups and datasets through one
 * private Write, and Image flushes the file and copies its image. Each temporary library handle is
 * held by an Id that closes it on scope exit, and a failed checked call throws std::runtime_error
 * carrying the messages read and cleared from the thread's error stack.
 */
#include "clients/toshiba/hdf5_memory_file.hpp"

#include <hdf5.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <utility>

namespace libtavo {

namespace {

// The messages of the calling thread's HDF5 error stack, innermost first, then the stack cleared.
std::string ErrorDetails() {
  std::string details;
  // Walks upward from the innermost error, joining the non-empty descriptions with "; ".
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned, const H5E_error2_t* e, void* data) -> herr_t {
        auto& text = *static_cast<std::string*>(data);
        if (e->desc && *e->desc) {
          if (!text.empty()) text.append("; ");
          text.append(e->desc);
        }
        return 0;
      },
      &details);
  // Clears the stack so the next failure reports only its own messages.
  H5Eclear2(H5E_DEFAULT);
  return details;
}

[[noreturn]] void Fail(std::string_view call) {
  const std::string details = ErrorDetails();
  if (details.empty()) throw std::runtime_error(fmt::format("HDF5: {} failed", call));
  throw std::runtime_error(fmt::format("HDF5: {} failed: {}", call, details));
}

// An owned identifier, closed by its kind's close function.
class Id {
 public:
  // Throws at once for a negative id, so a constructed Id always holds a valid handle and closes
  // it once.
  Id(hid_t id, herr_t (*close)(hid_t), std::string_view call) : id_(id), close_(close) {
    if (id_ < 0) Fail(call);
  }
  ~Id() {
    if (id_ >= 0) close_(id_);
  }
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  hid_t get() const noexcept { return id_; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

void Check(herr_t status, std::string_view call) {
  if (status < 0) Fail(call);
}

// The library's limit on the bytes of one chunk.
constexpr std::uint64_t kMaxChunkBytes = 0xFFFFFFFFull;

// Gives each memory file a distinct name within the process, even when several threads create
// files.
std::atomic<std::uint64_t> file_counter{0};

}  // namespace

Hdf5MemoryFile::Hdf5MemoryFile() {
  // Errors are reported through exceptions, not printed by the library.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  Id access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose, "H5Pcreate");
  // The core driver grows the image in 65536-byte steps (1 << 16), and a backing store flag of 0
  // means nothing is written to disk.
  Check(H5Pset_fapl_core(access.get(), 1 << 16, 0), "H5Pset_fapl_core");
  // The name only tells open files apart inside the library; no file of that name is created.
  const std::string name = fmt::format("zandrel-memory-{}.h5", file_counter.fetch_add(1));
  file_ = H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get());
  if (file_ < 0) Fail("H5Fcreate");
}

Hdf5MemoryFile::~Hdf5MemoryFile() {
  if (file_ >= 0) H5Fclose(file_);
}

void Hdf5MemoryFile::CreateGroup(const std::string& path) {
  Id link(H5Pcreate(H5P_LINK_CREATE), H5Pclose, "H5Pcreate");
  // Lets a path such as /a/b/c also create /a and /a/b when they are missing.
  Check(H5Pset_create_intermediate_group(link.get(), 1), "H5Pset_create_intermediate_group");
  // The group handle is needed only for the creation and is closed when the call returns.
  Id group(H5Gcreate2(file_, path.c_str(), link.get(), H5P_DEFAULT, H5P_DEFAULT), H5Gclose, "H5Gcreate2");
}

void Hdf5MemoryFile::WriteFloats(const std::string& path, std::span<const float> values,
                                 std::span<const std::uint64_t> dims, Storage storage, const char* format) {
  Write(path, H5T_NATIVE_FLOAT, values.data(), dims, sizeof(float), storage, format);
}

void Hdf5MemoryFile::WriteUint32s(const std::string& path, std::span<const std::uint32_t> values,
                                  std::span<const std::uint64_t> dims, Storage storage, const char* format) {
  Write(path, H5T_NATIVE_UINT, values.data(), dims, sizeof(std::uint32_t), storage, format);
}

void Hdf5MemoryFile::Write(const std::string& path, std::int64_t type, const void* values,
                           std::span<const std::uint64_t> dims, std::size_t element_size, Storage storage,
                           const char* format) {
  // At most two extents are used and any further dims are ignored. Empty dims give rank 0, a
  // scalar space with count 1.
  std::array<hsize_t, 2> extent{};
  const int rank = static_cast<int>(std::min<std::size_t>(dims.size(), extent.size()));
  std::uint64_t count = 1;
  for (int k = 0; k < rank; ++k) {
    extent[k] = dims[k];
    // count is the element total: dims {3, 4} give 12, and any zero extent gives 0.
    count *= dims[k];
  }
  Id space(H5Screate_simple(rank, extent.data(), nullptr), H5Sclose, "H5Screate_simple");
  Id create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "H5Pcreate");
  // Chunking is skipped for an empty dataset, because chunk extents must be positive.
  if (storage.chunked && count > 0) {
    // One chunk over the whole dataset; when that passes the chunk limit, as many leading rows as fit.
    std::array<hsize_t, 2> chunk = extent;
    // Bytes in one leading row. For float dims {1000, 500} a row is 4 * 500 = 2000 bytes, so
    // 0xFFFFFFFF / 2000 = 2147483 rows would fit, and all 1000 are kept.
    const std::uint64_t row_bytes = element_size * (rank == 2 ? extent[1] : 1);
    // At least one row, even when a single row passes the limit.
    const std::uint64_t max_rows = std::max<std::uint64_t>(1, kMaxChunkBytes / std::max<std::uint64_t>(row_bytes, 1));
    if (chunk[0] > max_rows) chunk[0] = max_rows;
    Check(H5Pset_chunk(create.get(), rank, chunk.data()), "H5Pset_chunk");
    if (storage.compressed) {
      // Filters run in the order they are added, so the shuffle regroups bytes before deflate
      // compresses them.
      Check(H5Pset_shuffle(create.get()), "H5Pset_shuffle");
      Check(H5Pset_deflate(create.get(), 1), "H5Pset_deflate");
    }
  }
  Id dataset(H5Dcreate2(file_, path.c_str(), type, space.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT), H5Dclose,
             "H5Dcreate2");
  // Values are written only when there are elements, so an empty span's pointer is never read.
  if (count > 0) Check(H5Dwrite(dataset.get(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), "H5Dwrite");
  if (format != nullptr) {
    // The attribute is a variable-length UTF-8 string, so H5Awrite takes the address of the char
    // pointer, not the characters themselves.
    Id text(H5Tcopy(H5T_C_S1), H5Tclose, "H5Tcopy");
    Check(H5Tset_size(text.get(), H5T_VARIABLE), "H5Tset_size");
    Check(H5Tset_cset(text.get(), H5T_CSET_UTF8), "H5Tset_cset");
    Id scalar(H5Screate(H5S_SCALAR), H5Sclose, "H5Screate");
    Id attribute(H5Acreate2(dataset.get(), "format", text.get(), scalar.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                 "H5Acreate2");
    Check(H5Awrite(attribute.get(), text.get(), &format), "H5Awrite");
  }
}

std::string Hdf5MemoryFile::Image() {
  // Flushing first makes the image include everything written so far.
  if (H5Fflush(file_, H5F_SCOPE_GLOBAL) < 0) {
    const std::string details = ErrorDetails();
    throw std::runtime_error(details.empty() ? "Failed to flush file" : "Failed to flush file: " + details);
  }
  // A null buffer asks only for the size. The second call copies the bytes into a string of
  // exactly that size.
  const ssize_t size = H5Fget_file_image(file_, nullptr, 0);
  if (size < 0) Fail("H5Fget_file_image");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0 && H5Fget_file_image(file_, bytes.data(), bytes.size()) < 0) Fail("H5Fget_file_image");
  return bytes;
}

}  // namespace libtavo
