/*
 * Turns the description of an imported array into a typed read-only view over its buffer, and a
 * view into a PolyArray of constants. NdArrayToVariant checks device and lanes, picks the view
 * type from the DLPack type code and bit width, and MakeNdArrayView builds the view from the shape
 * and strides ViewLayout derives. CreatePolyArrayFromNdArray visits whichever alternative is held
 * and converts every element through ElementToDouble.
 */
#include "core/array/ndarray_operand.hpp"

#include "core/array/strided_walk.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace libtavo {
namespace detail {

void CheckCpuScalarArray(const NdArrayInfo& info) {
  if (info.dtype_lanes != 1 || info.device_type != kDlpackCpu) {
    throw std::invalid_argument(kVectorOrDeviceError);
  }
}

std::size_t ViewLayout(const NdArrayInfo& info, ArrayShape& shape, ArrayStrides& strides) {
  shape.resize(info.ndim);
  strides.resize(info.ndim);
  for (std::size_t i = 0; i < info.ndim; ++i) {
    // Extents arrive as signed 64-bit values; a negative one is rejected before the cast to size_t
    // would turn it huge.
    if (info.shape[i] < 0) throw std::invalid_argument("negative dimensions are not allowed");
    shape[i] = static_cast<std::size_t>(info.shape[i]);
    strides[i] = shape[i] == 1 ? 0 : static_cast<std::ptrdiff_t>(info.strides[i]);
  }
  return ElementCount(shape);
}

NdArrayVariant NdArrayToVariant(const NdArrayInfo& info) {
  CheckCpuScalarArray(info);
  // Example: code Int with 16 bits selects the int16_t view; Bool is accepted only at 8 bits, and
  // any other code or width throws with that code or width in the message.
  const unsigned code = info.dtype_code, bits = info.dtype_bits;
  switch (static_cast<DlpackCode>(code)) {
    case DlpackCode::Int:
      switch (bits) {
        case 64: return MakeNdArrayView<std::int64_t>(info);
        case 32: return MakeNdArrayView<std::int32_t>(info);
        case 16: return MakeNdArrayView<std::int16_t>(info);
        case 8: return MakeNdArrayView<std::int8_t>(info);
        default: throw std::invalid_argument(fmt::format("incompatible with int{} tensor", bits));
      }
    case DlpackCode::UInt:
      switch (bits) {
        case 64: return MakeNdArrayView<std::uint64_t>(info);
        case 32: return MakeNdArrayView<std::uint32_t>(info);
        case 16: return MakeNdArrayView<std::uint16_t>(info);
        case 8: return MakeNdArrayView<std::uint8_t>(info);
        default: throw std::invalid_argument(fmt::format("incompatible with uint{} tensor", bits));
      }
    case DlpackCode::Float:
      switch (bits) {
        case 64: return MakeNdArrayView<double>(info);
        case 32: return MakeNdArrayView<float>(info);
        default: throw std::invalid_argument(fmt::format("incompatible with float{} tensor", bits));
      }
    case DlpackCode::Bool:
      if (bits == 8) return MakeNdArrayView<bool>(info);
      break;
    default:
      break;
  }
  throw std::invalid_argument(fmt::format("incompatible with dtype code {} tensor", code));
}

}  // namespace detail

namespace {

template <class T>
PolyArray ConstantsFromView(const NdArrayView<T>& view) {
  const std::size_t n = view.size();
  PolyBlock block = AllocatePolyBlock(n);
  Poly* out = block.get();
  const T* in = view.data();
  // Elements are written densely, one per visited offset, in the order ForEachOffset walks the
  // strided view, so the result is contiguous whatever the input strides.
  ForEachOffset(view.shape(), view.strides().data(), [&](std::ptrdiff_t offset) {
    *out++ += ElementToDouble(in[offset]);
  });
  return CreatePolyArrayOnBlock(std::move(block), view.shape());
}

}  // namespace

PolyArray CreatePolyArrayFromNdArray(const NdArrayVariant& operand) {
  return std::visit([](const auto& view) { return ConstantsFromView(view); }, operand);
}

}  // namespace libtavo
