#include "module/python_error_text.hpp"

#include "core/runtime/utf8.hpp"
#include "net/control_escape.hpp"

#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace nb = nanobind;

namespace libtavo {
namespace {

// str(value), or nothing when str() itself fails (its error is dropped).
std::optional<std::string> StrOf(nb::handle value) {
  PyObject* text = PyObject_Str(value.ptr());
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  std::optional<std::string> out;
  if (data) {
    out.emplace(data, static_cast<std::size_t>(size));
  } else {
    PyErr_Clear();
  }
  Py_DECREF(text);
  return out;
}

// The exception's args with every str quoted; false when it has none to change or they cannot be set.
bool EscapeArgs(nb::handle value, const SecretMask& secrets) {
  PyObject* args = PyObject_GetAttrString(value.ptr(), "args");
  if (!args || !PyTuple_Check(args)) {
    Py_XDECREF(args);
    PyErr_Clear();
    return false;
  }
  nb::object old_args = nb::steal(args);
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  nb::object new_args = nb::steal(PyTuple_New(n));
  if (!new_args.is_valid()) {
    PyErr_Clear();
    return false;
  }
  bool changed = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item = PyTuple_GET_ITEM(args, i);
    nb::object replacement = nb::borrow(item);
    if (PyUnicode_Check(item.ptr())) {
      if (const auto text = StrOf(item); text && QuoteServiceText(*text, secrets) != *text) {
        const std::string escaped = QuoteServiceText(*text, secrets);
        replacement = nb::steal(PyUnicode_FromStringAndSize(escaped.data(), static_cast<Py_ssize_t>(escaped.size())));
        if (!replacement.is_valid()) {
          PyErr_Clear();
          return false;
        }
        changed = true;
      }
    }
    PyTuple_SET_ITEM(new_args.ptr(), i, replacement.release().ptr());
  }
  if (!changed) return false;
  if (PyObject_SetAttrString(value.ptr(), "args", new_args.ptr()) != 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

std::string TypeName(nb::handle value) { return nb::type_name(value.type()).c_str(); }

// The Python error of a standard error, as nanobind's own translation chooses it.
PyObject* PythonErrorType(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return PyExc_MemoryError;
  if (dynamic_cast<const std::out_of_range*>(&e)) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&e)) return PyExc_OverflowError;
  if (dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::invalid_argument*>(&e) ||
      dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e)) {
    return PyExc_ValueError;
  }
  return PyExc_RuntimeError;
}

// An error whose text is not UTF-8 (service or library bytes that no quoting escaped) is raised
// with those bytes escaped; every other error goes on to the next translator.
void TranslateUndecodableText(const std::exception_ptr& error, void*) {
  try {
    std::rethrow_exception(error);
  } catch (const nb::python_error&) {
    throw;
  } catch (const nb::builtin_exception&) {
    throw;
  } catch (const std::exception& e) {
    const char* text = e.what();
    if (text == nullptr || IsValidUtf8(text)) throw;
    PyErr_SetString(PythonErrorType(e), EscapeInvalidUtf8(text).c_str());
  }
}

}  // namespace

void InstallUndecodableTextTranslator() { nb::register_exception_translator(&TranslateUndecodableText); }

void EscapePythonErrorText(nb::python_error& error, const SecretMask& secrets) {
  nb::handle value = error.value();
  if (!value) return;
  const auto quoted = [&secrets](const std::string& text) { return QuoteServiceText(text, secrets); };
  const auto text = StrOf(value);
  if (!text || quoted(*text) == *text) return;
  EscapeArgs(value, secrets);
  const auto after = StrOf(value);
  if (after && quoted(*after) == *after) return;
  const std::string replacement = quoted(TypeName(value) + ": " + *text);
  nb::object cause = nb::borrow(value);
  PyErr_SetString(PyExc_RuntimeError, replacement.c_str());
  nb::python_error raised;
  PyException_SetCause(raised.value().ptr(), cause.release().ptr());
  throw raised;
}

std::string PythonErrorText(const nb::python_error& error) {
  nb::handle value = error.value();
  std::string text = TypeName(value);
  const auto message = StrOf(value);
  if (!message) {
    text += ": <exception str() failed>";
  } else if (!message->empty()) {
    text += ": " + *message;
  }
  return EscapeControlCharacters(text);
}

}  // namespace libtavo
