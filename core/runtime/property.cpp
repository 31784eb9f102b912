/*
 * Instantiates Property once for each client value type, pairing the extern template declarations
 * in property.hpp, so other translation units use these instantiations instead of building their
 * own; a type missing here fails at link time.
 */
#include "core/runtime/property.hpp"

namespace libtavo {

template class Property<bool>;
template class Property<std::string>;
template class Property<std::optional<bool>>;
template class Property<std::optional<std::string>>;
template class Property<std::optional<std::filesystem::path>>;
template class Property<std::optional<std::vector<double>>>;
template class Property<std::optional<std::int32_t>>;
template class Property<std::optional<std::uint32_t>>;
template class Property<std::optional<std::int64_t>>;
template class Property<std::optional<float>>;
template class Property<std::optional<double>>;
template class Property<std::optional<std::chrono::seconds>>;
template class Property<std::optional<std::chrono::milliseconds>>;

}  // namespace libtavo
