// Python errors of vendor packages on their way out of the module: their text carries no raw
// control characters and none of the client's secrets (as for text from a service,
// net/control_escape.hpp).
#pragma once

#include "core/runtime/secret.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace libtavo {

// Escapes the control characters of the error's text, and masks `secrets` in it, where it has any:
// the string arguments of the exception are quoted in place (QuoteServiceText), so that it keeps
// its type and traceback. An exception whose text still needs it after that (a class with a str()
// of its own) is replaced by a RuntimeError "<type>: <quoted text>" raised from it, thrown as a new
// python_error.
void EscapePythonErrorText(nanobind::python_error& error, const SecretMask& secrets = {});

// "<type>: <text>" of a Python exception ("<type>" alone for an empty text), control characters
// escaped.
std::string PythonErrorText(const nanobind::python_error& error);

// Registers the translator that raises a C++ error whose text is not UTF-8 with those bytes
// escaped ("\xHH"), as the Python error its type maps to. Registered after every other translator,
// it is the first one asked.
void InstallUndecodableTextTranslator();

// Runs call(); a Python error that it raises leaves with its text escaped and
// `secrets` masked.
template <class F>
decltype(auto) CallPythonPackage(F&& call, const SecretMask& secrets = {}) {
  try {
    return call();
  } catch (nanobind::python_error& e) {
    EscapePythonErrorText(e, secrets);
    throw;
  }
}

}  // namespace libtavo
