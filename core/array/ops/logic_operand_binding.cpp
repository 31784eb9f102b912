#include "core/array/ops/logic_operand_binding.hpp"

#include "core/array/list_operand_binding.hpp"
#include "core/array/ndarray_operand_binding.hpp"

namespace nb = nanobind;

namespace libtavo {
namespace {

template <class Engine, class Loaded>
Engine Convert(const Loaded& loaded) {
  return std::visit(
      [](const auto& alternative) -> Engine {
        using T = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<T, nb::list>) {
          return Engine{ListToXtarray<bool>(alternative)};
        } else if constexpr (std::is_same_v<T, LogicNdArray>) {
          return Engine{NdarrayToBoolXtarray<bool>(alternative)};
        } else {
          return Engine{alternative};
        }
      },
      loaded.value);
}

}  // namespace

elementwise::LogicOperand ToEngineOperand(const PolyArrayLogicOperand& operand) {
  return Convert<elementwise::LogicOperand>(operand);
}
elementwise::ReflectedLogicOperand ToEngineOperand(const PolyArrayReflectedLogicOperand& operand) {
  return Convert<elementwise::ReflectedLogicOperand>(operand);
}

namespace detail {

bool LoadLogicArray(nb::handle src, std::uint32_t flags, nb::detail::cleanup_list* cleanup, LogicNdArray& out) noexcept {
  // Only the conversion bit is passed on: with it NumPy casts other element types to bool.
  const std::uint32_t convert = flags & static_cast<std::uint32_t>(nb::detail::cast_flags::convert);
  nb::detail::make_caster<LogicNdArray> caster;
  if (!caster.from_python(src, convert, cleanup)) {
    PyErr_Clear();
    // A NumPy array of bools or numbers that the import refuses (byte-swapped) loads as its native copy.
    const nb::object copy = NumpyNativeCopy(src);
    if (!copy.is_valid() || !caster.from_python(copy, convert, cleanup)) {
      PyErr_Clear();
      return false;
    }
  }
  out = std::move(caster.value);
  return true;
}

}  // namespace detail
}  // namespace libtavo
