#include "module/python_error_text.hpp"

#include "core/runtime/utf8.hpp"
#include "module/sequence_reading.hpp"
#include "net/control_escape.hpp"

#include <cstddef>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace libtavo {
namespace {

// The text of a str as UTF-8 (a lone surrogate shown as Python's "backslashreplace" shows it), or
// nothing when it cannot be encoded at all.
std::optional<std::string> Utf8Of(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
  if (!bytes) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// f(value) (PyObject_Str, PyObject_Repr) as UTF-8, or nothing when it fails (its error is dropped).
std::optional<std::string> TextOf(nb::handle value, PyObject* (*f)(PyObject*) = PyObject_Str) {
  PyObject* text = f(value.ptr());
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::string> out = PyUnicode_Check(text) ? Utf8Of(text) : std::nullopt;
  Py_DECREF(text);
  return out;
}

// A new object from f(args...), or an invalid object (its error dropped).
template <class F, class... A>
nb::object Made(F f, A... args) {
  nb::object out = nb::steal(f(args...));
  if (!out.is_valid()) PyErr_Clear();
  return out;
}

// A new str of UTF-8 text, or an invalid object (its error dropped).
nb::object NewStr(std::string_view text) {
  return Made(PyUnicode_FromStringAndSize, text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The attribute, or an invalid object when it is missing or reading it fails (its error dropped).
nb::object AttrOf(nb::handle value, const char* name) { return Made(PyObject_GetAttrString, value.ptr(), name); }

bool SetAttr(nb::handle value, const char* name, nb::handle attr) {
  if (PyObject_SetAttrString(value.ptr(), name, attr.ptr()) == 0) return true;
  PyErr_Clear();
  return false;
}

std::string TypeName(nb::handle value) { return nb::type_name(value.type()).c_str(); }

bool IsException(nb::handle value) { return value.is_valid() && PyExceptionInstance_Check(value.ptr()); }

bool IsGroup(nb::handle value) {
  return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup));
}

PyTypeObject* BaseExceptionType() { return reinterpret_cast<PyTypeObject*>(PyExc_BaseException); }

// Sets the exception raised: `value` as it is, its traceback and chain kept (no context added).
[[noreturn]] void Raise(nb::handle value) {
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))), Py_NewRef(value.ptr()),
                PyException_GetTraceback(value.ptr()));
  throw nb::python_error();
}

// The text as Python reads back a repr that quotes it: "\\", "\'", "\"", "\n", "\r", "\t" and
// "\UXXXXXXXX" read as their characters, and a run of "\xHH" as the UTF-8 characters its bytes make
// (a byte that makes none as U+00HH, as a str's repr writes it). Other backslashes stay, so that the
// JSON escapes of the text ("\uXXXX", "\/") are the mask's to read.
std::string ReprRead(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string run;
  const auto hex_at = [&](std::size_t at, std::size_t n) {
    long value = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      const int digit = k < text.size() ? HexDigitValue(static_cast<unsigned char>(text[k])) : -1;
      if (digit < 0) return -1L;
      value = value * 16 + digit;
    }
    return value;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i++];
      continue;
    }
    const char c = text[i + 1];
    if (c == 'x') {
      run.clear();
      for (long byte; text.substr(i, 2) == "\\x" && (byte = hex_at(i + 2, 2)) >= 0; i += 4) {
        run += static_cast<char>(byte);
      }
      if (run.empty()) {
        out += text[i++];
        continue;
      }
      for (std::size_t k = 0; k < run.size();) {
        const std::size_t length = Utf8CharacterLength(run, k);
        if (length == 0) {
          AppendUtf8(out, static_cast<unsigned char>(run[k++]));
        } else {
          out.append(run, k, length);
          k += length;
        }
      }
      continue;
    }
    const long code = c == 'U' ? hex_at(i + 2, 8) : -1;
    if (code >= 0 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff)) {
      AppendUtf8(out, static_cast<char32_t>(code));
      i += 10;
      continue;
    }
    const std::string_view shorts = "\\'\"nrt", read = "\\'\"\n\r\t";
    if (const std::size_t k = shorts.find(c); k != std::string_view::npos) {
      out += read[k];
      i += 2;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// What stands in place of an exception of the chain, once it is masked.
enum class State : unsigned char { New, Reading, Done };

struct Node {
  nb::object original;
  nb::object stand_in;  // the original, its masked copy, or invalid where none could be made
  nb::object args, notes, members;
  nb::object cause, context;
  State state = State::New;
  bool copied = false;  // its own text still showed a secret
};

// The fields, other than args, that traceback, the interpreter or the exception's own text print.
struct PrintedFields {
  PyObject* const* type;
  const char* names[4];
};
const PrintedFields kPrintedFields[] = {
    {&PyExc_SyntaxError, {"msg", "filename", "text", "print_file_and_line"}},
    {&PyExc_OSError, {"strerror", "filename", "filename2", nullptr}},
    {&PyExc_SystemExit, {"code", nullptr, nullptr, nullptr}},
    {&PyExc_ImportError, {"msg", "name", "path", nullptr}},
    {&PyExc_UnicodeError, {"encoding", "reason", nullptr, nullptr}},
    {&PyExc_StopIteration, {"value", nullptr, nullptr, nullptr}},
    {&PyExc_AttributeError, {"name", nullptr, nullptr, nullptr}},
    {&PyExc_NameError, {"name", nullptr, nullptr, nullptr}},
};

// How deep masking reads into containers (and the exceptions they hold); what lies deeper is masked by
// its text.
constexpr int kMostValueDepth = 32;
// The levels of a repr's escapes read (a repr of a repr of ...), and the rounds of masking them.
constexpr int kMostReprLevels = 4;
constexpr int kMostMaskRounds = 8;

// The client's secrets masked along an exception's chain: the exception itself and each exception
// under it (its cause, its context also where suppressed, the members of a group, the exceptions its
// args, notes and fields hold), each read once and masked once, cycles included: one map from each
// original to what stands in its place, used wherever the original is reached. An exception whose texts
// show no secret is left as it is; its links change only where what they lead to does. So an error
// without a secret keeps its whole chain, whatever part of it cannot be read.
class ChainMasking {
 public:
  explicit ChainMasking(const SecretMask& secrets) : secrets_(secrets) {}

  // Masks the chain of `top` (the error leaving the module) and raises what must stand in its place;
  // returns when the error itself stays.
  void Apply(nb::handle top) {
    roots_.push_back(NodeOf(top));
    for (std::size_t r = 0; r < roots_.size(); ++r) Visit(roots_[r]);
    Relink();
    const Node& first = nodes_.front();
    if (!first.stand_in.is_valid()) {
      PyErr_NoMemory();  // no copy could be made
      throw nb::python_error();
    }
    if (top_from_original_) RaiseFrom(first.stand_in, TextOf(first.original));
    if (!first.stand_in.is(first.original)) Raise(first.stand_in);
  }

 private:
  bool Walks() const { return !secrets_.empty(); }

  std::size_t NodeOf(nb::handle e) {
    const auto [found, added] = index_.emplace(e.ptr(), nodes_.size());
    if (added) {
      nodes_.emplace_back();
      nodes_.back().original = nb::borrow(e);
    }
    return found->second;
  }

  // -- masking of texts

  // Whether a secret shows in the text as it is (with `quote`, also once its control characters are
  // escaped).
  bool ShowsDirectly(std::string_view text, bool quote) const {
    if (secrets_.Apply(text) != text) return true;
    if (!quote) return false;
    const std::string escaped = EscapeControlCharacters(text);
    return escaped.size() != text.size() && secrets_.Apply(escaped) != escaped;
  }

  // The first reading of the text's repr escapes (ReprRead, level by level) that shows a secret.
  std::optional<std::string> ShowingReprReading(std::string_view text, bool quote) const {
    if (text.find('\\') == std::string_view::npos) return std::nullopt;
    std::string reading(text);
    for (int level = 0; level < kMostReprLevels; ++level) {
      std::string next = ReprRead(reading);
      if (next == reading) break;
      if (ShowsDirectly(next, quote)) return next;
      reading = std::move(next);
    }
    return std::nullopt;
  }

  // The text with each secret masked, in every spelling the mask reads, in the text as it is and in
  // each reading of its repr escapes (where one shows a secret, the text becomes that reading, masked):
  // nothing when none shows. With `quote`, the text as an error quotes it (QuoteServiceText: control
  // characters escaped); else a value's text, masked only.
  std::optional<std::string> MaskText(std::string_view text, bool quote) const {
    if (secrets_.empty()) return std::nullopt;
    std::optional<std::string> out;
    std::string_view current = text;
    for (int round = 0; round < kMostMaskRounds; ++round) {
      if (ShowsDirectly(current, quote)) {
        out = quote ? QuoteServiceText(current, secrets_) : secrets_.Apply(current);
        current = *out;
      }
      std::optional<std::string> reading = ShowingReprReading(current, quote);
      if (!reading) return out;
      out = std::move(reading);
      current = *out;
    }
    return std::string("****");  // escapes nested beyond reading
  }

  // The text as an error quotes it: secrets masked (MaskText), control characters escaped.
  std::string Quoted(std::string_view text) const {
    std::optional<std::string> masked = MaskText(text, true);
    return masked ? std::move(*masked) : EscapeControlCharacters(text);
  }

  // -- masking of values

  // What stands in place of a value that an error shows: the value itself where it shows no secret;
  // else a masked value of its type where one can be made (str, bytes and bytearray read as UTF-8
  // text, tuples, lists, dicts and sets element by element, paths, an exception's stand-in); else a
  // str of its masked text. Invalid when none can be made.
  nb::object MaskValue(nb::handle v, int depth = 0) {
    PyObject* p = v.ptr();
    if (p == Py_None || PyLong_Check(p) || PyFloat_Check(p) || PyComplex_Check(p)) return nb::borrow(v);
    if (PyExceptionInstance_Check(p)) {
      if (const auto found = index_.find(p); found != index_.end() && nodes_[found->second].state == State::Done) {
        return StandInOf(v);
      }
      return MaskShownText(v);  // reached again while its own args are masked (a cycle), or too deep
    }
    auto [entry, added] = values_.try_emplace(p);
    if (!added) return entry->second.masked.is_valid() ? entry->second.masked : MaskShownText(v);
    entry->second.original = nb::borrow(v);
    nb::object masked = MaskNewValue(v, depth);
    if (!masked.is_valid()) {
      values_.erase(p);
      return masked;
    }
    values_[p].masked = masked;
    return masked;
  }

  nb::object MaskNewValue(nb::handle v, int depth) {
    PyObject* p = v.ptr();
    if (PyUnicode_Check(p)) {
      const std::optional<std::string> text = Utf8Of(p);
      const std::optional<std::string> masked = text ? MaskText(*text, false) : std::nullopt;
      return masked ? NewStr(*masked) : nb::borrow(v);
    }
    if (PyBytes_Check(p) || PyByteArray_Check(p)) {
      const bool bytes = PyBytes_Check(p);
      const std::string_view content(bytes ? PyBytes_AS_STRING(p) : PyByteArray_AS_STRING(p),
                                     static_cast<std::size_t>(Py_SIZE(p)));
      const std::optional<std::string> masked = MaskText(content, false);
      if (!masked) return nb::borrow(v);
      const auto size = static_cast<Py_ssize_t>(masked->size());
      return bytes ? Made(PyBytes_FromStringAndSize, masked->data(), size)
                   : Made(PyByteArray_FromStringAndSize, masked->data(), size);
    }
    if (depth < kMostValueDepth &&
        (PyTuple_Check(p) || PyList_CheckExact(p) || PyDict_CheckExact(p) || PyAnySet_CheckExact(p))) {
      return MaskContainer(v, depth);
    }
    if (nb::object path = MaskPath(v); !path.is(v)) return path;
    return MaskShownText(v);
  }

  // A tuple (of any tuple type), list, dict or set, element by element (a dict's keys too), made again
  // where one changes: of its own type (a named tuple by its _make), else a tuple.
  nb::object MaskContainer(nb::handle v, int depth) {
    PyObject* p = v.ptr();
    std::vector<nb::object> items;
    if (PyTuple_Check(p) || PyList_Check(p)) {
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
      items.reserve(static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) items.push_back(nb::borrow(PySequence_Fast_GET_ITEM(p, i)));
    } else if (PyDict_Check(p)) {
      items.reserve(2 * static_cast<std::size_t>(PyDict_GET_SIZE(p)));
      PyObject *key = nullptr, *value = nullptr;
      for (Py_ssize_t pos = 0; PyDict_Next(p, &pos, &key, &value);) {
        items.push_back(nb::borrow(key));
        items.push_back(nb::borrow(value));
      }
    } else {
      nb::object iterator = Made(PyObject_GetIter, p);
      if (!iterator.is_valid()) return iterator;
      while (PyObject* item = PyIter_Next(iterator.ptr())) items.push_back(nb::steal(item));
      if (PyErr_Occurred()) {
        PyErr_Clear();
        return {};
      }
    }
    bool changed = false;
    for (nb::object& item : items) {
      nb::object masked = MaskValue(item, depth + 1);
      if (!masked.is_valid()) return masked;
      changed = changed || !masked.is(item);
      item = std::move(masked);
    }
    if (!changed) return nb::borrow(v);
    const auto n = static_cast<Py_ssize_t>(items.size());
    if (PyDict_Check(p)) {
      nb::object out = Made(PyDict_New);
      for (std::size_t i = 0; out.is_valid() && i < items.size(); i += 2) {
        if (PyDict_SetItem(out.ptr(), items[i].ptr(), items[i + 1].ptr()) != 0) {
          PyErr_Clear();
          return {};
        }
      }
      return out;
    }
    nb::object list = Made(PyList_New, n);
    if (!list.is_valid()) return list;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyList_SET_ITEM(list.ptr(), i, items[static_cast<std::size_t>(i)].release().ptr());
    }
    if (PyList_Check(p)) return list;
    if (PyFrozenSet_Check(p)) return Made(PyFrozenSet_New, list.ptr());
    if (PyAnySet_Check(p)) return Made(PySet_New, list.ptr());
    nb::object tuple = Made(PyList_AsTuple, list.ptr());
    if (!tuple.is_valid() || PyTuple_CheckExact(p)) return tuple;
    if (nb::object make = AttrOf(v.type(), "_make"); make.is_valid()) {
      nb::object same = Made(PyObject_CallOneArg, make.ptr(), tuple.ptr());
      if (same.is_valid() && Py_TYPE(same.ptr()) == Py_TYPE(p)) return same;
    }
    return tuple;
  }

  // A path (pathlib's) whose text shows a secret made again of its masked text; else the value itself.
  nb::object MaskPath(nb::handle v) {
    if (!pure_path_.is_valid()) {
      if (nb::object pathlib = Made(PyImport_GetModule, nb::str("pathlib").ptr()); pathlib.is_valid()) {
        pure_path_ = AttrOf(pathlib, "PurePath");
      }
      if (!pure_path_.is_valid()) pure_path_ = nb::none();
    }
    const int path = pure_path_.is_none() ? 0 : PyObject_IsInstance(v.ptr(), pure_path_.ptr());
    if (path <= 0) {
      if (path < 0) PyErr_Clear();
      return nb::borrow(v);
    }
    const std::optional<std::string> text = TextOf(v);
    const std::optional<std::string> masked = text ? MaskText(*text, false) : std::nullopt;
    if (!masked) return text ? nb::borrow(v) : MaskShownText(v);
    nb::object masked_text = NewStr(*masked);
    if (!masked_text.is_valid()) return masked_text;
    nb::object same = Made(PyObject_CallOneArg, reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())), masked_text.ptr());
    if (same.is_valid() && Py_TYPE(same.ptr()) == Py_TYPE(v.ptr())) {
      if (const auto shown = TextOf(same); shown && !MaskText(*shown, true)) return same;
    }
    return NewStr(Quoted(*masked));
  }

  // Any other value by the texts it prints, str and repr: the value itself where neither shows a
  // secret, else a str of its masked text.
  nb::object MaskShownText(nb::handle v) const {
    const std::optional<std::string> shown = TextOf(v), represented = TextOf(v, PyObject_Repr);
    std::optional<std::string> masked = shown ? MaskText(*shown, false) : std::nullopt;
    std::optional<std::string> masked_repr = represented ? MaskText(*represented, false) : std::nullopt;
    if (!masked && !masked_repr) return nb::borrow(v);
    return NewStr(masked ? *masked : shown ? *shown : *masked_repr);
  }

  // The exceptions a value holds, as nodes of the chain (so masked before it).
  void CollectExceptions(nb::handle v, std::vector<std::size_t>& out, int depth = 0) {
    PyObject* p = v.ptr();
    if (PyExceptionInstance_Check(p)) {
      out.push_back(NodeOf(v));
      return;
    }
    if (depth >= kMostValueDepth) return;
    if (PyTuple_Check(p) || PyList_CheckExact(p)) {
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(p); ++i) {
        CollectExceptions(PySequence_Fast_GET_ITEM(p, i), out, depth + 1);
      }
    } else if (PyDict_CheckExact(p)) {
      PyObject *key = nullptr, *value = nullptr;
      for (Py_ssize_t pos = 0; PyDict_Next(p, &pos, &key, &value);) {
        CollectExceptions(key, out, depth + 1);
        CollectExceptions(value, out, depth + 1);
      }
    }
  }

  // -- the chain

  // Masks the exceptions under `root` that are not masked yet, each after those it holds (the members
  // of a group, the exceptions in its args and notes), without recursion.
  void Visit(std::size_t root) {
    std::vector<std::size_t> stack{root}, held;
    while (!stack.empty()) {
      const std::size_t k = stack.back();
      if (nodes_[k].state == State::Done) {
        stack.pop_back();
      } else if (nodes_[k].state == State::New) {
        nodes_[k].state = State::Reading;
        held.clear();
        Read(k, held);
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
          if (nodes_[*it].state == State::New) stack.push_back(*it);
        }
      } else {
        stack.pop_back();
        Process(k);
        nodes_[k].state = State::Done;
      }
    }
  }

  // Reads the parts of an exception that masking looks at; its cause and context become roots, the
  // exceptions it holds `held`.
  void Read(std::size_t k, std::vector<std::size_t>& held) {
    const nb::object e = nodes_[k].original;
    nb::object args = AttrOf(e, "args");
    if (args.is_valid() && !PyTuple_Check(args.ptr())) args = {};
    nodes_[k].args = args;
    if (!Walks()) return;
    nb::object notes = AttrOf(e, "__notes__"), members;
    const nb::object cause = Made(PyException_GetCause, e.ptr()), context = Made(PyException_GetContext, e.ptr());
    if (IsGroup(e)) {
      members = AttrOf(e, "exceptions");
      if (members.is_valid() && !PyTuple_Check(members.ptr())) members = {};
      if (members.is_valid()) CollectExceptions(members, held);
    } else if (args.is_valid()) {
      CollectExceptions(args, held);
    }
    if (notes.is_valid()) CollectExceptions(notes, held);
    for (const nb::object& next : {cause, context}) {
      if (IsException(next)) roots_.push_back(NodeOf(next));
    }
    Node& node = nodes_[k];
    node.notes = std::move(notes);
    node.members = std::move(members);
    node.cause = cause;
    node.context = context;
  }

  // Masks the exception's own texts in place (its args, notes and printed fields) and makes what
  // stands in its place: itself, or, where a text still shows a secret, a masked copy.
  void Process(std::size_t k) {
    const nb::object e = nodes_[k].original;
    const bool top = k == 0, group = IsGroup(e);
    bool failed = false;
    // The error leaving the call has its text escaped: each str argument that quoting changes is
    // quoted in place.
    bool escape = false;
    if (top) {
      const std::optional<std::string> text = TextOf(e);
      escape = text && Quoted(*text) != *text;
    }
    if (!group && (escape || Walks())) failed = !MaskArgs(k, escape);
    if (Walks()) failed = !MaskNotes(k) || !MaskFields(e) || failed;
    std::optional<std::string> text;
    if (Walks() || top) text = TextOf(e);
    bool copied = failed;
    if (Walks() && !copied) {
      copied = (text && MaskText(*text, true)) ||
               (Py_TYPE(e.ptr())->tp_repr != BaseExceptionType()->tp_repr && ShowsIn(TextOf(e, PyObject_Repr)));
    }
    Node& node = nodes_[k];
    node.copied = copied;
    if (group) {
      node.stand_in = GroupStandIn(k);
    } else if (copied) {
      nb::object copy = TypedCopy(k, top);
      node.stand_in = copy.is_valid() ? copy : RuntimeErrorCopy(k);
    } else {
      node.stand_in = e;
    }
    if (top && !copied) top_from_original_ = text && Quoted(*text) != *text;
  }

  bool ShowsIn(const std::optional<std::string>& text) const { return text && MaskText(*text, true); }

  // The args masked element by element (with `escape`, each str that quoting changes quoted), set in
  // place where they change; false where that fails.
  bool MaskArgs(std::size_t k, bool escape) {
    const nb::object args = nodes_[k].args;
    if (!args.is_valid()) return true;
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    std::vector<nb::object> items;
    items.reserve(static_cast<std::size_t>(n));
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::handle item = PyTuple_GET_ITEM(args.ptr(), i);
      nb::object masked;
      if (escape && PyUnicode_Check(item.ptr())) {
        const std::optional<std::string> text = Utf8Of(item.ptr());
        masked = text && Quoted(*text) != *text ? NewStr(Quoted(*text)) : nb::borrow(item);
      } else {
        masked = MaskValue(item);
      }
      if (!masked.is_valid()) return false;
      changed = changed || !masked.is(item);
      items.push_back(std::move(masked));
    }
    if (!changed) return true;
    nb::object tuple = Made(PyTuple_New, n);
    if (!tuple.is_valid()) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyTuple_SET_ITEM(tuple.ptr(), i, items[static_cast<std::size_t>(i)].release().ptr());
    }
    nodes_[k].args = tuple;
    return SetAttr(nodes_[k].original, "args", tuple);
  }

  // The notes, as traceback prints them (each item of a sequence by its str, anything else by its
  // repr), masked and set in place where they change. Notes that cannot be read are left as they are,
  // but a sequence read in part whose items read show a secret becomes those items masked.
  bool MaskNotes(std::size_t k) {
    const nb::object notes = nodes_[k].notes;
    if (!notes.is_valid()) return true;
    nb::object masked;
    PyObject* p = notes.ptr();
    if (PyList_CheckExact(p) || PyTuple_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p) || !PySequence_Check(p)) {
      masked = MaskValue(notes);
    } else {
      std::vector<nb::object> items;
      ReadSequenceItems(notes, items);
      nb::list list;
      bool changed = false;
      for (const nb::object& item : items) {
        nb::object note = MaskValue(item);
        if (!note.is_valid()) return false;
        changed = changed || !note.is(item);
        list.append(note);
      }
      masked = changed ? nb::object(list) : notes;
    }
    if (!masked.is_valid()) return false;
    if (masked.is(notes)) return true;
    nodes_[k].notes = masked;
    return SetAttr(nodes_[k].original, "__notes__", masked);
  }

  // The fields other than args that the exception's type prints (kPrintedFields), masked in place.
  bool MaskFields(nb::handle e) {
    for (const PrintedFields& fields : kPrintedFields) {
      if (!PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject*>(*fields.type))) continue;
      for (const char* name : fields.names) {
        if (name == nullptr) break;
        const nb::object value = AttrOf(e, name);
        if (!value.is_valid() || value.is_none()) continue;
        const nb::object masked = MaskValue(value);
        if (!masked.is_valid() || (!masked.is(value) && !SetAttr(e, name, masked))) return false;
      }
    }
    return true;
  }

  // What stands in place of `e` in the chain: its stand-in once masked, None where none could be made;
  // `e` itself outside the chain.
  nb::object StandInOf(nb::handle e) const {
    if (!IsException(e)) return nb::borrow(e);
    const auto found = index_.find(e.ptr());
    if (found == index_.end() || nodes_[found->second].state != State::Done) return nb::borrow(e);
    const nb::object& stand_in = nodes_[found->second].stand_in;
    return stand_in.is_valid() ? stand_in : nb::none();
  }

  // The copy's traceback and masked notes, from the original.
  void CopyParts(std::size_t k, nb::handle copy) const {
    const Node& node = nodes_[k];
    if (PyObject* traceback = PyException_GetTraceback(node.original.ptr())) {
      PyException_SetTraceback(copy.ptr(), traceback);
      Py_DECREF(traceback);
    }
    if (node.notes.is_valid()) SetAttr(copy, "__notes__", node.notes);
  }

  // A copy of the exception's type, made of its masked args and masked attributes (its __dict__),
  // where its type is a plain exception class (made by BaseException's __new__, without fields of its
  // own) and the copy's texts show no secret (for the top error, need no escaping either); else
  // invalid.
  nb::object TypedCopy(std::size_t k, bool top) {
    const nb::object e = nodes_[k].original;
    PyTypeObject* type = Py_TYPE(e.ptr());
    PyTypeObject* solid = type;
    while (solid->tp_base != nullptr && (solid->tp_flags & Py_TPFLAGS_HEAPTYPE)) solid = solid->tp_base;
    if (type->tp_new != BaseExceptionType()->tp_new || solid->tp_basicsize != BaseExceptionType()->tp_basicsize) {
      return {};
    }
    nb::object args = nodes_[k].args.is_valid() ? nodes_[k].args : nb::object(nb::tuple());
    nb::object copy = Made(type->tp_new, type, args.ptr(), static_cast<PyObject*>(nullptr));
    if (!copy.is_valid()) return copy;
    if (nb::object dict = AttrOf(e, "__dict__"); dict.is_valid() && PyDict_CheckExact(dict.ptr())) {
      nb::object masked = MaskValue(dict);
      if (masked.is(dict)) masked = Made(PyDict_Copy, dict.ptr());
      if (!masked.is_valid() || !SetAttr(copy, "__dict__", masked)) return {};
    }
    const std::optional<std::string> text = TextOf(copy);
    if (!text || MaskText(*text, true) || (top && EscapeControlCharacters(*text) != *text)) return {};
    if (type->tp_repr != BaseExceptionType()->tp_repr && ShowsIn(TextOf(copy, PyObject_Repr))) return {};
    CopyParts(k, copy);
    return copy;
  }

  // The module's masked copy of any exception: a RuntimeError "<type>: <quoted text>" with its
  // traceback and masked notes; invalid when it cannot be made.
  nb::object RuntimeErrorCopy(std::size_t k) const {
    const nb::object& e = nodes_[k].original;
    nb::object text = NewStr(Quoted(TypeName(e) + ": " + TextOf(e).value_or("<exception str() failed>")));
    nb::object copy = text.is_valid() ? Made(PyObject_CallOneArg, PyExc_RuntimeError, text.ptr()) : text;
    if (copy.is_valid()) CopyParts(k, copy);
    return copy;
  }

  // A group stands as it is where its message shows no secret and its members stay; else it is made
  // again of its members' stand-ins: by its own derive() where the message shows no secret and that
  // gives a group of its type with those members whose text shows none; else a group of the standard
  // types (its message prefixed with its type where that is not one of them). A group that cannot be
  // made stands as a RuntimeError copy of its own text.
  nb::object GroupStandIn(std::size_t k) {
    const nb::object e = nodes_[k].original, members = nodes_[k].members;
    const bool copied = nodes_[k].copied;
    if (!members.is_valid()) return copied ? RuntimeErrorCopy(k) : e;
    nb::list masked;
    bool changed = copied;
    for (nb::handle member : nb::borrow<nb::tuple>(members)) {
      nb::object stand_in = StandInOf(member);
      changed = changed || !stand_in.is(member);
      if (!stand_in.is_none()) masked.append(stand_in);
    }
    if (!changed) return e;
    nb::object copy;
    if (masked.size() > 0 && !copied) {
      copy = Derived(e, masked);
    }
    if (masked.size() > 0 && !copy.is_valid()) {
      nb::object message_object = AttrOf(e, "message");
      const std::string message = message_object.is_valid() ? TextOf(message_object).value_or("") : "";
      const bool standard = e.type().is(PyExc_BaseExceptionGroup) ||
                            e.type().is(PyDict_GetItemString(PyEval_GetBuiltins(), "ExceptionGroup"));
      nb::object text = NewStr(Quoted(standard ? message : TypeName(e) + ": " + message));
      if (text.is_valid()) {
        copy = nb::steal(PyObject_CallFunctionObjArgs(PyExc_BaseExceptionGroup, text.ptr(), masked.ptr(), nullptr));
        if (!copy.is_valid()) PyErr_Clear();
      }
    }
    if (!copy.is_valid()) return RuntimeErrorCopy(k);
    CopyParts(k, copy);
    return copy;
  }

  // e.derive(members) where it gives a group of e's type with exactly those members, whose text shows
  // no secret; else invalid.
  nb::object Derived(nb::handle e, const nb::list& members) const {
    nb::object derived = Made(PyObject_CallMethodOneArg, e.ptr(), nb::str("derive").ptr(), members.ptr());
    if (!derived.is_valid() || Py_TYPE(derived.ptr()) != Py_TYPE(e.ptr())) return {};
    nb::object exceptions = AttrOf(derived, "exceptions");
    if (!exceptions.is_valid() || !PyTuple_Check(exceptions.ptr()) ||
        PyTuple_GET_SIZE(exceptions.ptr()) != static_cast<Py_ssize_t>(members.size())) {
      return {};
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto at = static_cast<Py_ssize_t>(i);
      if (PyTuple_GET_ITEM(exceptions.ptr(), at) != PyList_GET_ITEM(members.ptr(), at)) return {};
    }
    const std::optional<std::string> text = TextOf(derived);
    if (!text || MaskText(*text, true)) return {};
    return derived;
  }

  // Each stand-in linked to the stand-ins of its cause and context: a copy takes the original's links
  // and whether its context is suppressed; an exception that stays changes only the links that lead to
  // a copy.
  void Relink() const {
    for (const Node& node : nodes_) {
      if (node.state != State::Done || !node.stand_in.is_valid()) continue;
      nb::object new_cause = node.cause.is_valid() ? StandInOf(node.cause) : nb::none();
      nb::object new_context = node.context.is_valid() ? StandInOf(node.context) : nb::none();
      const bool copy = !node.stand_in.is(node.original);
      if (!copy && new_cause.is(node.cause.is_valid() ? node.cause : nb::none()) &&
          new_context.is(node.context.is_valid() ? node.context : nb::none())) {
        continue;
      }
      nb::object suppress = AttrOf(node.original, "__suppress_context__");
      PyException_SetCause(node.stand_in.ptr(), new_cause.is_none() ? nullptr : new_cause.release().ptr());
      PyException_SetContext(node.stand_in.ptr(), new_context.is_none() ? nullptr : new_context.release().ptr());
      if (suppress.is_valid()) SetAttr(node.stand_in, "__suppress_context__", suppress);
    }
  }

  // Raises the module's RuntimeError "<type>: <quoted text>" from `cause`.
  [[noreturn]] void RaiseFrom(nb::handle cause, const std::optional<std::string>& text) const {
    const std::string replacement = Quoted(TypeName(cause) + ": " + text.value_or(""));
    PyErr_SetString(PyExc_RuntimeError, replacement.c_str());
    nb::python_error raised;
    PyException_SetCause(raised.value().ptr(), nb::borrow(cause).release().ptr());
    throw raised;
  }

  struct MaskedValue {
    nb::object original;  // kept alive while its address is a key
    nb::object masked;    // invalid while it is being masked
  };

  const SecretMask& secrets_;
  std::vector<Node> nodes_;
  std::unordered_map<PyObject*, std::size_t> index_;
  std::unordered_map<PyObject*, MaskedValue> values_;
  std::vector<std::size_t> roots_;
  nb::object pure_path_;  // pathlib.PurePath, None where pathlib is not loaded
  bool top_from_original_ = false;
};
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
  if (nb::handle value = error.value()) ChainMasking(secrets).Apply(value);
}

std::string PythonErrorText(const nb::python_error& error) {
  nb::handle value = error.value();
  std::string text = TypeName(value);
  const auto message = TextOf(value);
  if (!message) {
    text += ": <exception str() failed>";
  } else if (!message->empty()) {
    text += ": " + *message;
  }
  return EscapeControlCharacters(text);
}

}  // namespace libtavo
