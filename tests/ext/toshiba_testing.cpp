// ToshibaSQBM2Client internals: version parsing, the endpoint, the answer reader, the request and
// body writers with `converted` set (as the solve pipeline calls them) and client copies.
#include "clients/toshiba/toshiba_client.hpp"
#include "clients/toshiba/toshiba_request.hpp"
#include "core/constraint/constraint_binding.hpp"
#include "core/runtime/semantic_version.hpp"
#include "constraint_arg.hpp"
#include "testing.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <tuple>
#include <vector>

namespace nb = nanobind;
using namespace libtavo;

namespace {

// Passes the size explicitly, so bytes after an embedded zero byte in a body are kept.
nb::bytes Bytes(const std::string& s) { return nb::bytes(s.data(), s.size()); }

}  // namespace

void BindToshibaTests(nb::module_& m) {
  // Returns the parsed parts as a tuple, with the pre-release kind cast to int for Python.
  m.def("toshiba_semver", [](const std::string& text) {
    const SemanticVersion v = ParseSemanticVersion(text);
    return std::make_tuple(v.major, v.minor, v.patch, static_cast<int>(v.pre_release), v.pre_release_number);
  });
  // Parses both strings and compares them with the version type's own ordering.
  m.def("toshiba_semver_less", [](const std::string& a, const std::string& b) {
    return ParseSemanticVersion(a) < ParseSemanticVersion(b);
  });
  m.def("toshiba_resolve_endpoint", [](const ToshibaSQBM2Client& c) { return c.ResolveEndpoint(); });
  // Pads kToshibaRelayTokenPrefix with 'x' up to kToshibaRelayTokenLength. With valid false the
  // last character is dropped, leaving the token one character short of that length.
  m.def("toshiba_relay_token", [](bool valid) {
    std::string token(kToshibaRelayTokenPrefix);
    token.resize(kToshibaRelayTokenLength, 'x');
    if (!valid) token.pop_back();
    return std::make_tuple(token, std::string(kToshibaRelayUrl));
  });
  // Copy-constructs a client, so tests can check that the copy reproduces the original's
  // behaviour.
  m.def("toshiba_copy_client", [](const ToshibaSQBM2Client& c) { return ToshibaSQBM2Client(c); });
  m.def("toshiba_move_client", [](ToshibaSQBM2Client& c) { return ToshibaSQBM2Client(std::move(c)); });
  // Parses the text with an empty second argument.
  m.def("toshiba_parse_result", [](const std::string& text) { return ParseToshibaSQBM2ClientResultText(text, {}); });
  // Wraps the spec as "{:spec}"; an empty spec gives "{:}", which is the default form.
  m.def("toshiba_result_format", [](const std::string& text, const std::string& spec) {
    return fmt::format(fmt::runtime("{:" + spec + "}"), ParseToshibaSQBM2ClientResultText(text, {}));
  });
  // Two overloads share this name, one taking a Poly and one a Matrix objective; nanobind tries
  // them in registration order against the argument types.
  m.def(
      "toshiba_request",
      [](const ToshibaSQBM2Client& c, const Poly& objective, nb::handle constraints, bool converted) {
        // converted defaults to true, as the solve pipeline passes it; the request path, body
        // bytes and offset come back as a tuple.
        ToshibaSQBM2ClientRequest r = c.MakeRequest(objective, LoadConstraints(constraints), converted);
        return std::make_tuple(r.path, Bytes(r.body), r.offset);
      },
      nb::arg("client"), nb::arg("objective"), nb::arg("constraints") = nb::list(), nb::arg("converted") = true);
  m.def(
      "toshiba_request",
      [](const ToshibaSQBM2Client& c, const Matrix& objective, nb::handle constraints, bool converted) {
        ToshibaSQBM2ClientRequest r = c.MakeRequest(objective, LoadConstraints(constraints), converted);
        return std::make_tuple(r.path, Bytes(r.body), r.offset);
      },
      nb::arg("client"), nb::arg("objective"), nb::arg("constraints") = nb::list(), nb::arg("converted") = true);
  m.def(
      "toshiba_hdf5_body",
      [](const Poly& objective, nb::handle constraints, bool converted, bool compress, bool with_constraints) {
        // The constraints are loaded even when with_constraints is false, so a list that cannot be
        // loaded fails either way.
        const auto list = LoadConstraints(constraints);
        // with_constraints picks the writer that includes the constraint list; otherwise the list
        // is not written.
        ToshibaBody b = with_constraints ? MakeHdf5BodyWithConstraints(objective, list, converted, compress)
                                         : MakeHdf5Body(objective, converted, compress);
        return std::make_tuple(Bytes(b.body), b.offset);
      },
      nb::arg("objective"), nb::arg("constraints") = nb::list(), nb::arg("converted") = true,
      nb::arg("compress") = false, nb::arg("with_constraints") = false);
  m.def(
      "toshiba_hdf5_body",
      [](const Matrix& objective, nb::handle constraints, bool converted, bool compress, bool with_constraints) {
        // Same steps as the Poly overload, for a Matrix objective.
        const auto list = LoadConstraints(constraints);
        ToshibaBody b = with_constraints ? MakeHdf5BodyWithConstraints(objective, list, converted, compress)
                                         : MakeHdf5Body(objective, converted, compress);
        return std::make_tuple(Bytes(b.body), b.offset);
      },
      nb::arg("objective"), nb::arg("constraints") = nb::list(), nb::arg("converted") = true,
      nb::arg("compress") = false, nb::arg("with_constraints") = false);
  // Builds the CSR form of poly with false as its second argument, then returns the data, indices
  // and indptr arrays after Resize(rows). The offset it writes is discarded.
  m.def("toshiba_csr_resize", [](const Poly& poly, std::size_t rows) {
    double offset = 0.0;
    ToshibaSQBM2ClientCsrMatrix csr = MakeToshibaCsr(poly, false, offset);
    csr.Resize(rows);
    return std::make_tuple(csr.data, csr.indices, csr.indptr);
  });
}
