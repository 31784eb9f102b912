// Installs rendered docstrings into nanobind's function objects. nanobind computes a function's
// `__doc__` as its signature lines, each followed by a line break, then, when every overload
// shares one doc, a line break, that doc and a line break, less the final line break. The pass
// stores in the first overload the rendered text after the signature lines and their blank line,
// so `__doc__` reads exactly the rendered text. This needs nanobind's function record layout, taken
// from the installed nanobind's own internal header; the version is pinned.
#include "module/docstring.hpp"

#include <nanobind/nanobind.h>
#include <nb_internals.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

static_assert(NB_VERSION_MAJOR == 3 && NB_VERSION_MINOR == 1 && NB_VERSION_PATCH == 0 && NB_VERSION_DEV == 0,
              "the docstring pass reads nanobind 3.1.0's function records; check them before moving");

namespace nb = nanobind;
namespace nbd = nanobind::detail;

namespace libtavo {
namespace {

constexpr auto kHasDoc = static_cast<std::uint32_t>(nbd::func_flags::has_doc);
constexpr auto kHasName = static_cast<std::uint32_t>(nbd::func_flags::has_name);
constexpr auto kHasSignature = static_cast<std::uint32_t>(nbd::func_flags::has_signature);

std::string_view Utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) throw nb::python_error();
  return {data, static_cast<std::size_t>(size)};
}

char* CopyText(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

class DocstringPass {
 public:
  explicit DocstringPass(nb::module_ m)
      : internals_(nbd::internals), module_name_(m.attr("__name__")),
        signature_attr_(nb::str("__nb_signature__")) {}

  void VisitScope(PyObject* dict, PyObject* scope) {
    std::vector<std::pair<nb::object, nb::object>> replaced_properties;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (IsFunction(value)) {
        if (visited_.insert(value).second) RenderFunction(value);
      } else if (PyType_Check(value)) {
        VisitClass(value);
      } else if (scope && PyObject_TypeCheck(value, &PyProperty_Type)) {
        if (nb::object property = RenderProperty(value, key); property.is_valid())
          replaced_properties.emplace_back(nb::borrow(key), std::move(property));
      }
    }
    for (auto& [name, property] : replaced_properties) nb::setattr(scope, name, property);
  }

 private:
  bool IsFunction(PyObject* o) const {
    PyTypeObject* type = Py_TYPE(o);
    return type == internals_->nb_func || type == internals_->nb_method;
  }

  void VisitClass(PyObject* type) {
    if (visited_.contains(type)) return;
    PyObject* owner = PyObject_GetAttrString(type, "__module__");
    if (!owner) throw nb::python_error();
    const int same = PyObject_RichCompareBool(owner, module_name_.ptr(), Py_EQ);
    Py_DECREF(owner);
    if (same < 0) throw nb::python_error();
    if (!same) return;
    visited_.insert(type);
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
    if (dict) VisitScope(dict, type);
  }

  // Renders into text_ the docstring of `func`; returns the length of its signature lines.
  std::size_t Render(PyObject* func, std::string_view name, bool property_mode) {
    nb::object signatures = nb::steal(PyObject_GetAttr(func, signature_attr_.ptr()));
    if (!signatures.is_valid()) throw nb::python_error();
    const nbd::func_data* data = nbd::nb_func_data(func);
    const std::size_t n = static_cast<std::size_t>(Py_SIZE(func));
    lines_.resize(n);
    records_.assign(n, docstring());
    std::size_t signatures_size = 0;
    for (std::size_t k = 0; k < n; ++k) {
      PyObject* item = PyTuple_GET_ITEM(signatures.ptr(), k);
      SignatureLine(lines_[k], Utf8(PyTuple_GET_ITEM(item, 0)), PyTuple_GET_ITEM(item, 2),
                    data[k].flags & kHasSignature);
      if (PyObject* doc = PyTuple_GET_ITEM(item, 1); doc != Py_None) records_[k].summary = Utf8(doc);
      signatures_size += lines_[k].size() + 1;
    }
    text_.clear();
    RenderDocstring(text_, name, lines_, records_, property_mode);
    return signatures_size;
  }

  void RenderFunction(PyObject* func) {
    const nbd::func_data* data = nbd::nb_func_data(func);
    const std::size_t signatures_size = Render(func, data->name, false);
    // The rendered text goes on with a line break after the signature lines; nanobind writes that
    // one itself and drops the final line break of what follows, which the text keeps.
    InstallDoc(func, std::string_view(text_).substr(signatures_size + 1));
  }

  nb::object RenderProperty(PyObject* property, PyObject* name) {
    nb::object getter = nb::borrow(property).attr("fget"), setter = nb::borrow(property).attr("fset");
    PyObject* func = getter.is_none() ? setter.ptr() : getter.ptr();
    if (!IsFunction(func)) return {};
    std::string_view property_name = Utf8(name);
    nbd::func_data* data = nbd::nb_func_data(func);
    if (!(data->flags & kHasName)) {
      char* renamed = CopyText(property_name);
      std::free(const_cast<char*>(data->name));
      data->name = renamed;
      data->flags |= kHasName;
    }
    Render(func, property_name, true);
    nb::str doc(text_.data(), text_.size());
    return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(property)))(getter, setter, nb::none(), doc);
  }

  // The line nanobind's `__doc__` shows for an overload, from its `__nb_signature__` form: without
  // "def ", with the default placeholders filled in as `__doc__` shows them.
  static void SignatureLine(std::string& out, std::string_view sig, PyObject* defaults, bool custom) {
    out.clear();
    if (custom) {
      if (std::size_t last = sig.rfind('\n'); last != std::string_view::npos) sig = sig.substr(last + 1);
    }
    if (sig.starts_with("def ")) sig = sig.substr(4);
    if (defaults == Py_None) {
      out.assign(sig);
      return;
    }
    constexpr std::string_view kMark = " = \\";
    for (std::size_t pos = 0;;) {
      std::size_t mark = sig.find(kMark, pos);
      if (mark == std::string_view::npos) {
        out.append(sig.substr(pos));
        return;
      }
      out.append(sig.substr(pos, mark - pos));
      std::size_t p = mark + kMark.size();
      const bool literal = p < sig.size() && sig[p] == '=';
      if (literal) ++p;
      std::size_t index = 0;
      while (p < sig.size() && sig[p] >= '0' && sig[p] <= '9') index = index * 10 + (sig[p++] - '0');
      pos = p;
      if (index >= static_cast<std::size_t>(PyTuple_GET_SIZE(defaults))) continue;
      PyObject* value = PyTuple_GET_ITEM(defaults, index);
      PyObject* text = literal ? Py_NewRef(value) : PyObject_Repr(value);
      if (!text) {
        PyErr_Clear();  // nanobind shows no default whose repr fails
        continue;
      }
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(text, &size);
      if (data) {
        out.append(" = ");
        out.append(data, static_cast<std::size_t>(size));
      } else {
        PyErr_Clear();
      }
      Py_DECREF(text);
    }
  }

  static void InstallDoc(PyObject* func, std::string_view text) {
    char* copy = CopyText(text);
    nbd::func_data* data = nbd::nb_func_data(func);
    const std::size_t n = static_cast<std::size_t>(Py_SIZE(func));
    for (std::size_t k = 0; k < n; ++k) {
      if (data[k].flags & kHasDoc) std::free(const_cast<char*>(data[k].doc));
      data[k].doc = nullptr;
      data[k].flags &= ~kHasDoc;
    }
    data[0].doc = copy;
    data[0].flags |= kHasDoc;
    reinterpret_cast<nbd::nb_func*>(func)->doc_uniform = true;
  }

  nbd::nb_internals* internals_;
  nb::object module_name_;
  nb::str signature_attr_;
  std::unordered_set<PyObject*> visited_;
  std::vector<std::string> lines_;
  std::vector<docstring> records_;
  std::string text_;
};

}  // namespace

void RenderModuleDocstrings(nb::module_ m) {
  DocstringPass pass(m);
  pass.VisitScope(PyModule_GetDict(m.ptr()), nullptr);
}

}  // namespace libtavo
