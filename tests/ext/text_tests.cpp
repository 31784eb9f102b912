// The format-spec conventions, the pretty-printing helper, and the masking of a package's errors.
#include "module/python_error_text.hpp"
#include "module/repr_pretty.hpp"
#include "module/text_format.hpp"
#include "testing.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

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
  // call(), its Python error leaving as a package's does with these secrets (EscapePythonErrorText).
  m.def(
      "call_package",
      [](nb::handle call, const std::vector<std::string>& secrets, const std::vector<std::string>& urls) {
        SecretMask mask;
        for (const std::string& secret : secrets) mask.AddSecret(secret);
        for (const std::string& url : urls) mask.AddUrlCredentials(url);
        try {
          return call();
        } catch (nb::python_error& e) {
          EscapePythonErrorText(e, mask);
          throw;
        }
      },
      nb::arg("call"), nb::arg("secrets") = std::vector<std::string>{}, nb::arg("urls") = std::vector<std::string>{});
}
