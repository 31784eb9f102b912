// The format-spec conventions and the pretty-printing helper.
#include "module/repr_pretty.hpp"
#include "module/text_format.hpp"
#include "testing.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

namespace nb = nanobind;
using namespace libtavo;

namespace {

// Writes the name of the form its spec selected.
struct FormProbe {};

}  // namespace

template <>
struct fmt::formatter<FormProbe> : libtavo::TextFormFormatter {
  auto format(FormProbe, fmt::format_context& ctx) const {
    const char* name = form == TextForm::Repr ? "repr" : form == TextForm::Latex ? "latex" : "str";
    return fmt::format_to(ctx.out(), "{}", name);
  }
};

void BindTextTests(nb::module_& m) {
  m.def("format_form", [](const std::string& spec) {
    const std::string format = spec.empty() ? std::string("{}") : fmt::format("{{:{}}}", spec);
    return fmt::format(fmt::runtime(format), FormProbe{});
  });
  m.def("format_object", [](const std::string& format, nb::handle obj) {
    return fmt::format(fmt::runtime(format), obj);
  });
  m.def("repr_pretty", &repr_pretty, nb::arg("printer"), nb::arg("cycle"), nb::arg("body"),
        nb::arg("strip"), nb::arg("class_path"));
}
