// Drives IPython's pretty printer (`text`, `breakable`, `group`) for the classes with `_repr_pretty_`.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace libtavo {

namespace detail {

// The open group of ReprPretty: `class_path({` ... `})`, or `{` ... `}` without a class path.
class PrettyGroup {
 public:
  PrettyGroup(nanobind::handle printer, std::string_view class_path, std::string_view separator);
  // A group between the texts `open` and `close`.
  PrettyGroup(nanobind::handle printer, std::string_view open, std::string_view close, std::string_view separator);
  // One line; all but the first come after `separator` (when not empty) and a break.
  void operator()(std::string_view line);
  // One line made by the printer calls of print() (text, nested groups, other objects'
  // _repr_pretty_), placed like a text line.
  template <class Print>
  void Line(Print&& print) {
    Separate();
    print();
  }
  void Close();

 private:
  void Separate();

  nanobind::handle printer_;
  nanobind::object group_;
  std::string_view separator_;
  bool first_ = true;
};

// Prints `class_path(...)` (or `...`) and returns true on a cycle.
bool PrettyCycle(nanobind::handle printer, bool cycle, std::string_view class_path);

}  // namespace detail

// The driver: on a cycle `class_path(...)`; otherwise a group `class_path({` ... `})` whose lines
// print_lines(line) prints, `separator` and a break between two lines. Printer errors propagate.
template <class PrintLines>
void ReprPretty(nanobind::handle printer, bool cycle, std::string_view class_path, std::string_view separator,
                PrintLines&& print_lines) {
  if (detail::PrettyCycle(printer, cycle, class_path)) return;
  detail::PrettyGroup group(printer, class_path, separator);
  print_lines(group);
  group.Close();
}

// The same between the texts `open` and `close` (such as `class_path([` and `])`).
template <class PrintLines>
void ReprPretty(nanobind::handle printer, bool cycle, std::string_view class_path, std::string_view open,
                std::string_view close, std::string_view separator, PrintLines&& print_lines) {
  if (detail::PrettyCycle(printer, cycle, class_path)) return;
  detail::PrettyGroup group(printer, open, close, separator);
  print_lines(group);
  group.Close();
}

// Prints `body`, an object's indented JSON text, as `class_path({...})` with one field per
// printer line (each line without its first `strip` characters); a cycle prints
// `class_path(...)`. A body on one line (such as "{}") prints as `class_path({})`.
// Errors raised by the printer propagate.
void repr_pretty(nanobind::handle printer, bool cycle, std::string_view body, int strip,
                 std::string_view class_path);

}  // namespace libtavo
