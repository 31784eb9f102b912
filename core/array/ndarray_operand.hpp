// Typed NumPy operands: read-only strided views of an imported array's buffer, one alternative per
// supported element type, in the fixed order that every family of typed kernels follows:
//   0 int64, 1 int32, 2 int16, 3 int8, 4 uint64, 5 uint32, 6 uint16, 7 uint8, 8 bool, 9 float64,
//   10 float32.
// A view copies no element; strides are counted in elements, and axes of extent 1 get stride 0 so
// that broadcasting reads them correctly. Kernels read elements with ElementToDouble/ElementToBool,
// which read a bool as its byte (any nonzero byte is true).
#pragma once

#include "core/array/block_buffer.hpp"
#include "core/array/poly_array.hpp"

#include <cstdint>
#include <cstring>
#include <variant>

namespace libtavo {

template <class T>
using NdArrayView =
    xt::xarray_adaptor<BlockBuffer<const T, NoOwner>, xt::layout_type::dynamic, ArrayShape, xt::xtensor_expression_tag>;

using NdArrayVariant =
    std::variant<NdArrayView<std::int64_t>, NdArrayView<std::int32_t>, NdArrayView<std::int16_t>,
                 NdArrayView<std::int8_t>, NdArrayView<std::uint64_t>, NdArrayView<std::uint32_t>,
                 NdArrayView<std::uint16_t>, NdArrayView<std::uint8_t>, NdArrayView<bool>, NdArrayView<double>,
                 NdArrayView<float>>;

using BoolNdArray = NdArrayView<bool>;

// Applies X to each element type of NdArrayVariant, in alternative order (explicit instantiations).
#define ZANDREL_FOR_EACH_NDARRAY_TYPE(X)                                                             \
  X(std::int64_t) X(std::int32_t) X(std::int16_t) X(std::int8_t) X(std::uint64_t) X(std::uint32_t) \
  X(std::uint16_t) X(std::uint8_t) X(bool) X(double) X(float)

inline constexpr const char* kVectorOrDeviceError = "incompatible with tensor of vectorized types or not cpu types";

// An element as a double (a bool byte: 1.0 when nonzero).
template <class T>
inline double ElementToDouble(const T& v) noexcept {
  if constexpr (std::is_same_v<T, bool>) {
    unsigned char byte;
    std::memcpy(&byte, &v, 1);
    return byte != 0 ? 1.0 : 0.0;
  } else {
    return static_cast<double>(v);
  }
}

// A bool element (any nonzero byte is true).
inline bool ElementToBool(const bool& v) noexcept {
  unsigned char byte;
  std::memcpy(&byte, &v, 1);
  return byte != 0;
}

// DLPack's element type codes and CPU device type.
enum class DlpackCode : std::uint8_t { Int = 0, UInt = 1, Float = 2, Bool = 6 };
inline constexpr std::int32_t kDlpackCpu = 1;

// What a typed view needs of an imported array.
struct NdArrayInfo {
  const void* data = nullptr;  // the data pointer advanced by the byte offset
  std::int32_t device_type = 0;
  std::uint8_t dtype_code = 0;
  std::uint8_t dtype_bits = 0;
  std::uint16_t dtype_lanes = 1;
  std::size_t ndim = 0;
  const std::int64_t* shape = nullptr;
  const std::int64_t* strides = nullptr;
};

namespace detail {
// Throws kVectorOrDeviceError unless the array is on the CPU with one lane.
void CheckCpuScalarArray(const NdArrayInfo& info);
// Shape and strides of the view (stride 0 on axes of extent 1); the element count, checked.
std::size_t ViewLayout(const NdArrayInfo& info, ArrayShape& shape, ArrayStrides& strides);

template <class T>
NdArrayView<T> MakeNdArrayView(const NdArrayInfo& info) {
  ArrayShape shape;
  ArrayStrides strides;
  const std::size_t n = ViewLayout(info, shape, strides);
  return NdArrayView<T>(BlockBuffer<const T, NoOwner>(static_cast<const T*>(info.data), n), shape, strides);
}

NdArrayVariant NdArrayToVariant(const NdArrayInfo& info);
}  // namespace detail

// A new PolyArray of the operand's shape holding the constant polynomials of its values.
PolyArray CreatePolyArrayFromNdArray(const NdArrayVariant& operand);

}  // namespace libtavo
