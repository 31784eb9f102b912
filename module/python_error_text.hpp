// Python errors of vendor packages on their way out of the module: their text carries no raw
// control characters and none of the client's secrets (as for text from a service,
// net/control_escape.hpp).
#pragma once

#include "core/runtime/secret.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace libtavo {

// Escapes the control characters of the error's text and masks `secrets` in every part of its chain.
// The error's own string arguments are quoted in place (QuoteServiceText) where its text needs it, so
// that it keeps its type and traceback. Along the chain (each cause, each context also where it is
// suppressed, the members of a group, cycles included), an exception whose text, repr, arguments or
// notes (as traceback shows it) show a secret has its arguments (each by its own text) and notes
// masked in place; one that still shows it then is replaced by a masked copy that takes its place:
// a RuntimeError "<type>: <quoted text>" (a group of its members' stand-ins) with its traceback,
// notes and links. The error itself, when its text still needs escaping, is replaced by such a
// RuntimeError raised from it where it shows no secret, else by its copy; either is thrown as a new
// python_error. An exception without a secret is left as it is, with its whole chain.
void EscapePythonErrorText(nanobind::python_error& error, const SecretMask& secrets = {});

// "<type>: <text>" of a Python exception ("<type>" alone for an empty text), control characters
// escaped.
std::string PythonErrorText(const nanobind::python_error& error);

// Registers the translator that raises a C++ error whose text is not UTF-8 with those bytes
// escaped ("\xHH"), as the Python error its type maps to. Registered after every other translator,
// it is the first one asked.
void InstallUndecodableTextTranslator();

// Runs call() on a package that holds no secret of a client; a Python error that it raises leaves with
// its text escaped. Objects that hold a client's secrets are reached through PackageObject
// (module/package_object.hpp).
template <class F>
decltype(auto) CallPythonPackage(F&& call) {
  try {
    return call();
  } catch (nanobind::python_error& e) {
    EscapePythonErrorText(e);
    throw;
  }
}

}  // namespace libtavo
