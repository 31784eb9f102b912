// Functions, a class and properties whose docstrings the module's docstring pass renders, the
// annotation rewriting, and a timing entry for the pass.
#include "module/docstring.hpp"
#include "testing.hpp"

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <string>

namespace nb = nanobind;
using namespace libtavo;

namespace {

// DocThing gives the docstring pass a class with two constructors, a read-only field, a read-write
// field, a method, a static method and a static property to render.
struct DocThing {
  DocThing() = default;
  explicit DocThing(int v) : value(v) {}
  // The default of 0 is what both the no-argument constructor and `make` leave in `value`.
  int value = 0;
  std::string label;
};

enum class DocColor { Red, Blue };

}  // namespace

void BindDocstringTests(nb::module_& m) {
  nb::class_<DocThing> thing(m, "DocThing");
  thing.def(nb::init<>());
  // With the default constructor above, `__init__` gets two overloads: one with no arguments and
  // one taking the named `value`.
  thing.def(nb::init<int>(), nb::arg("value"));
  thing.def_ro("value", &DocThing::value);
  thing.def_rw("label", &DocThing::label, "The label of the thing.");
  // The int value is widened to double before the product, so a value of 3 scaled by 0.5 gives
  // 1.5.
  thing.def("scaled", [](const DocThing& t, double factor) { return t.value * factor; }, nb::arg("factor"),
            "Scales the value.");
  thing.def_static("make", [] { return DocThing(); });
  // The static read-only property ignores the class handle it receives and always returns 7.
  thing.def_prop_ro_static("kind", [](nb::handle) { return 7; });

  // `flipped` maps Red to Blue and every other value, here only Blue, to Red.
  nb::enum_<DocColor>(m, "DocColor")
      .value("Red", DocColor::Red)
      .value("Blue", DocColor::Blue)
      .def("flipped", [](DocColor c) { return c == DocColor::Red ? DocColor::Blue : DocColor::Red; });

  // Three overloads under one name differ in arity, and only the last takes bare *args and returns
  // a DocThing.
  m.def("doc_overloaded", [](int) {}, nb::arg("x"));
  m.def("doc_overloaded", [](double x, double y) { return x + y; }, nb::arg("x"), nb::arg("y"));
  m.def("doc_overloaded", [](nb::args) { return DocThing(); });
  // The first and third overloads share the summary "First form." and the second one between them
  // differs.
  m.def("doc_summaries", [](int) {}, nb::arg("x"), "First form.");
  m.def("doc_summaries", [](const std::string&) {}, nb::arg("text"), "Second form.");
  m.def("doc_summaries", [](double) {}, nb::arg("x"), "First form.");
  m.def("doc_returns_thing", [] { return DocThing(); });
  m.def("doc_varargs", [](nb::args) {});
  // The defaults are n=0 and name="a", and the docstring has a newline so its text spans two
  // lines.
  m.def("doc_defaults", [](int, const std::string&) {}, nb::arg("n") = 0, nb::arg("name") = "a",
        "Takes defaults.\nOver two lines.");
  // nb::sig supplies the whole signature text, so the four parameter annotations and the return
  // annotation come only from that string and not from the handle types.
  m.def(
      "doc_annotations", [](nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); },
      nb::sig("def doc_annotations(a: Optional[zandrel.Poly], b: Union[zandrel.Poly, float], "
              "c: numpy.ndarray[Any, numpy.dtype[numpy.float64]], d: list[int]) -> Optional[zandrel.Poly]"));

  m.def("rewrite_annotation", [](const std::string& text) { return RewriteAnnotation(text); });
  // Renders a docstring from signature lines and per-overload records given as
  // (summary, description, args, returns, returns_extra, raises, note, example, extra).
  m.def("render_docstring", [](const std::string& name, const std::vector<std::string>& lines,
                               const std::vector<nb::dict>& fields, bool property_mode) {
    // There is one record for each signature line. Dicts past the last line are ignored, and lines
    // past the last dict keep empty records. For example, 3 lines with 1 dict leaves records 1 and
    // 2 default-constructed.
    std::vector<docstring> records(lines.size());
    for (std::size_t k = 0; k < fields.size() && k < records.size(); ++k) {
      const nb::dict& f = fields[k];
      docstring& r = records[k];
      // A field is copied only when its key is present, so an absent key keeps the default. A
      // value that is not a string makes nb::cast throw.
      auto text = [&](const char* key, std::string& out) {
        if (f.contains(key)) out = nb::cast<std::string>(f[key]);
      };
      text("summary", r.summary);
      text("description", r.description);
      text("returns", r.returns);
      text("returns_extra", r.returns_extra);
      text("note", r.note);
      text("example", r.example);
      text("extra", r.extra);
      // `args` must be a list of strings and `raises` a list of string pairs, or the cast throws.
      if (f.contains("args")) r.args = nb::cast<std::vector<std::string>>(f["args"]);
      if (f.contains("raises"))
        r.raises = nb::cast<std::vector<std::pair<std::string, std::string>>>(f["raises"]);
    }
    std::string out;
    RenderDocstring(out, name, lines, records, property_mode);
    return out;
  });

  // Seconds the docstring pass takes over a fresh module of `count` functions, each with two
  // overloads of three named arguments, one with a default.
  m.def("time_docstring_pass", [](int count) {
    // PyModule_New returns a new reference, which steal takes over, so the module is released when
    // `target` goes out of scope.
    nb::module_ target = nb::steal<nb::module_>(PyModule_New("docstring_bench"));
    for (int i = 0; i < count; ++i) {
      // Both overloads go under the same name for each i, so a count of 100 gives 100 functions
      // with 200 overloads.
      const std::string name = "function_" + std::to_string(i);
      target.def(name.c_str(), [](int, double, const std::string&) { return 0.0; }, nb::arg("a"),
                 nb::arg("b"), nb::arg("c") = "x", "Does a thing.");
      target.def(name.c_str(), [](const DocThing&, nb::args) { return DocThing(); }, nb::arg("thing"),
                 nb::arg("args"));
    }
    // Only RenderModuleDocstrings is inside the timed span; building the module is not.
    const auto start = std::chrono::steady_clock::now();
    RenderModuleDocstrings(target);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
}
