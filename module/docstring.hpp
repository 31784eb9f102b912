// Structured docstrings: the record, the parsed signature of an overload and the renderer that
// lays them out as the `__doc__` text (signature lines, summary, Args, Returns, ...), plus the
// pass that installs the rendered texts on a module's functions and properties.
#pragma once

#include <nanobind/nanobind.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace libtavo {

// The docstring record of one overload. A record made from one text has only its summary.
struct docstring {
  std::string summary;
  std::string description;
  std::vector<std::string> args;  // i-th argument of the signature, counting without `self`
  std::string returns;
  std::string returns_extra;
  std::vector<std::pair<std::string, std::string>> raises;  // (exception name, description)
  std::string note;
  std::string example;
  std::string extra;

  docstring() = default;
  docstring(std::string text) : summary(std::move(text)) {}
};

struct SignatureArgument {
  std::string_view name;  // with its "*" or "**" for variadic arguments
  std::string_view annotation;
  std::string_view default_text;
};

// One overload's signature line, split into its arguments (without `self` and the "/" and "*"
// markers) and its return type. Views into the line.
struct ParsedSignature {
  std::vector<SignatureArgument> arguments;
  std::string_view return_type;
};

ParsedSignature ParseSignature(std::string_view line);

// Rewrites a type annotation in the `A | B` style: Union[A, B] -> A | B, Optional[A] -> A | None,
// ndarray parameters dropped, other brackets rewritten piecewise.
std::string RewriteAnnotation(std::string_view text);

// Appends the docstring of a function with the given overload signature lines and records (one
// per overload; an empty summary becomes `name`, or `name property` in property mode).
// In property mode no signature line is written and the summary has no leading line break.
void RenderDocstring(std::string& out, std::string_view name, std::span<const std::string> lines,
                     std::span<docstring> records, bool property_mode);

// Renders the docstrings of every function of `m` and every method, static method and property of
// the classes `m` registered (nested classes included) from their signatures and the plain doc
// each overload was given (its summary), and installs them: a function's `__doc__` then reads the
// rendered text, a property is replaced by a Python property carrying its property-mode text.
// Run once per module, after its last registration.
void RenderModuleDocstrings(nanobind::module_ m);

}  // namespace libtavo
