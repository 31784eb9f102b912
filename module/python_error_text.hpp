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
// that it keeps its type and traceback. The chain (each cause, each context also where it is
// suppressed, the members of a group, the exceptions held in args and notes; cycles and exceptions
// reached along several paths included) is walked once, each exception's texts read once, with one map
// from each original to what stands in its place. Every value an exception prints (its args, notes,
// and the fields that traceback or the interpreter print: a SyntaxError's file name and text, an
// OSError's, a SystemExit's code, ...) that shows a secret, in any spelling the mask reads, also
// through the escapes a repr writes, is masked in place, keeping its type where it can: str, bytes
// (read as UTF-8), bytearray, tuples, lists, dicts and sets element by element, paths, and an
// exception by its stand-in; any other value becomes the str of its masked text. An exception whose
// own text still shows a secret is replaced by a masked copy with its traceback, notes and links: of
// its own type, made of its masked args and attributes, where that shows none; else a RuntimeError
// "<type>: <quoted text>". A group whose message shows a secret or whose members changed is made
// again of its members' stand-ins (by its derive() where that keeps its type). The error itself, when
// its text still needs escaping, is replaced by a RuntimeError raised from it; either replacement is
// thrown as a new python_error. An exception without a secret is left as it is, with its whole chain,
// whatever part of it cannot be read.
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
