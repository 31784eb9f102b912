#include "module/python_error_text.hpp"

#include "core/runtime/never_destroyed.hpp"
#include "core/runtime/utf8.hpp"
#include "module/sequence_reading.hpp"
#include "net/control_escape.hpp"

#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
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

// A new str of UTF-8 text, or an invalid object (its error dropped).
nb::object NewStr(std::string_view text) {
  nb::object out = nb::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!out.is_valid()) PyErr_Clear();
  return out;
}

// The attribute, or an invalid object when it is missing or reading it fails (its error dropped).
nb::object AttrOf(nb::handle value, const char* name) {
  nb::object out = nb::steal(PyObject_GetAttrString(value.ptr(), name));
  if (!out.is_valid()) PyErr_Clear();
  return out;
}

bool SetAttr(nb::handle value, const char* name, nb::handle attr) {
  if (PyObject_SetAttrString(value.ptr(), name, attr.ptr()) == 0) return true;
  PyErr_Clear();
  return false;
}

std::string TypeName(nb::handle value) { return nb::type_name(value.type()).c_str(); }

bool IsException(nb::handle value) { return value.is_valid() && PyExceptionInstance_Check(value.ptr()); }

bool IsGroup(nb::handle value) {
  const int group = PyObject_IsInstance(value.ptr(), PyExc_BaseExceptionGroup);
  if (group < 0) PyErr_Clear();
  return group > 0;
}

// Sets the exception raised: `value` as it is, its traceback and chain kept (no context added).
[[noreturn]] void Raise(nb::handle value) {
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))), Py_NewRef(value.ptr()),
                PyException_GetTraceback(value.ptr()));
  throw nb::python_error();
}

// What masking leaves of an exception's own text (args, notes, text).
enum class Own {
  Kept,               // as it was, or with its args and notes masked in place
  Copied,             // a secret still shows: a masked copy takes its place
  CopiedFromOriginal  // the top error's text still needs escaping, and no secret shows: the module's
                      // RuntimeError raised from it
};

// An exception of the chain: the original, and what stands in its place.
struct Link {
  nb::object original;
  nb::object stand_in;
  Own own = Own::Kept;
  bool group = false;
  nb::object notes;  // the masked notes, for a copy
};

// The client's secrets masked along an exception's chain: the exception itself and each exception
// under it (its cause, its context also where suppressed, the members of a group), each once, cycles
// included. An exception whose text shows no secret is left as it is; its links change only where
// what they lead to does. So an error without a secret keeps its whole chain.
class ChainMasking {
 public:
  explicit ChainMasking(const SecretMask& secrets) : secrets_(secrets) {}

  // Masks the chain of `top` (the error leaving the module) and raises what must stand in its place;
  // returns when the error itself stays.
  void Apply(nb::handle top) {
    Add(top, true);
    if (!secrets_.empty()) {
      for (std::size_t i = 0; i < links_.size(); ++i) {
        const nb::object original = links_[i].original;
        AddUnder(original);
      }
      RebuildGroups();
      Relink();
    }
    const Link& first = links_.front();
    if (!first.stand_in.is_valid()) {
      PyErr_NoMemory();  // no copy could be made
      throw nb::python_error();
    }
    if (first.own == Own::CopiedFromOriginal) RaiseFrom(first.stand_in, TextOf(first.original));
    if (!first.stand_in.is(first.original)) Raise(first.stand_in);
  }

 private:
  // Whether the text shows one of the secrets, in any spelling the mask or the quoting knows.
  bool Shows(std::string_view text) const {
    static const NeverDestroyed<SecretMask> kNoSecrets;
    return !secrets_.empty() && QuoteServiceText(text, secrets_) != QuoteServiceText(text, *kNoSecrets);
  }
  bool ReadTextShows(const std::optional<std::string>& text) const { return text && Shows(*text); }
  std::string Quoted(std::string_view text) const { return QuoteServiceText(text, secrets_); }

  void AddUnder(nb::handle e) {
    for (const char* name : {"__cause__", "__context__"}) {
      nb::object next = AttrOf(e, name);
      if (IsException(next)) Add(next, false);
    }
    if (!IsGroup(e)) return;
    if (nb::object members = AttrOf(e, "exceptions"); members.is_valid() && PyTuple_Check(members.ptr())) {
      for (nb::handle member : nb::borrow<nb::tuple>(members)) {
        if (IsException(member)) Add(member, false);
      }
    }
  }

  void Add(nb::handle e, bool top) {
    if (!index_.emplace(e.ptr(), links_.size()).second) return;
    Link link{nb::borrow(e), nb::borrow(e), Own::Kept, false, {}};
    link.group = IsGroup(e);
    link.own = MaskOwnText(link, top);
    if (link.own == Own::Copied && !link.group) link.stand_in = Copy(link, {});
    links_.push_back(std::move(link));
  }

  // Masks the exception's args and notes in place; whether that is enough.
  Own MaskOwnText(Link& link, bool top) {
    nb::handle e = link.original;
    const std::optional<std::string> text = top ? TextOf(e) : std::nullopt;
    const bool escapes = top && text && Quoted(*text) != *text;
    if (!secrets_.empty()) link.notes = MaskNotes(e);
    if (!link.group && (escapes || !secrets_.empty())) MaskArgs(e, escapes);
    if (!secrets_.empty() && Exposes(link)) return Own::Copied;
    if (!escapes) return Own::Kept;
    const std::optional<std::string> after = TextOf(e);
    return after && Quoted(*after) != *after ? Own::CopiedFromOriginal : Own::Kept;
  }

  // Quotes in place each str argument that shows a secret (or, with `escape`, that quoting changes),
  // and puts the quoted text of each other argument that shows one in its place; an OSError's texts
  // likewise.
  void MaskArgs(nb::handle e, bool escape) const {
    nb::object args = AttrOf(e, "args");
    if (!args.is_valid() || !PyTuple_Check(args.ptr())) return;
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    nb::object masked = nb::steal(PyTuple_New(n));
    if (!masked.is_valid()) {
      PyErr_Clear();
      return;
    }
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::handle item = PyTuple_GET_ITEM(args.ptr(), i);
      nb::object replacement = nb::borrow(item);
      std::optional<std::string> text;
      if (PyUnicode_Check(item.ptr())) {
        text = Utf8Of(item.ptr());
        if (text && !(Shows(*text) || (escape && Quoted(*text) != *text))) text.reset();
      } else {
        const auto shown = TextOf(item);
        const auto represented = TextOf(item, PyObject_Repr);
        if (ReadTextShows(shown) || ReadTextShows(represented)) text = shown ? shown : represented;
      }
      if (text) {
        replacement = NewStr(Quoted(*text));
        if (!replacement.is_valid()) return;
        changed = true;
      }
      PyTuple_SET_ITEM(masked.ptr(), i, replacement.release().ptr());
    }
    if (changed) SetAttr(e, "args", masked);
    // An OSError shows these rather than its args.
    if (secrets_.empty() || !PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_OSError))) return;
    for (const char* name : {"strerror", "filename", "filename2"}) {
      nb::object attr = AttrOf(e, name);
      if (!attr.is_valid() || !PyUnicode_Check(attr.ptr())) continue;
      if (const auto text = Utf8Of(attr.ptr()); ReadTextShows(text)) {
        if (nb::object quoted = NewStr(Quoted(*text)); quoted.is_valid()) SetAttr(e, name, quoted);
      }
    }
  }

  // The exception's notes with each that shows a secret quoted, set in place where they change. As
  // traceback prints them: each item of a sequence by its str, anything else by its repr.
  nb::object MaskNotes(nb::handle e) const {
    nb::object notes = AttrOf(e, "__notes__");
    if (!notes.is_valid()) return notes;
    std::vector<nb::object> items;
    const bool text = PyUnicode_Check(notes.ptr()) || PyBytes_Check(notes.ptr());
    nb::list masked;
    if (!text && PySequence_Check(notes.ptr()) && ReadSequenceItems(notes, items)) {
      bool changed = false;
      for (nb::object& item : items) {
        if (const auto note = TextOf(item); ReadTextShows(note)) {
          item = NewStr(Quoted(*note));
          if (!item.is_valid()) return {};
          changed = true;
        }
        masked.append(item);
      }
      if (!changed) return notes;
    } else {
      const auto shown = TextOf(notes, PyObject_Repr);
      if (!ReadTextShows(shown)) return notes;
      nb::object quoted = NewStr(Quoted(*shown));
      if (!quoted.is_valid()) return {};
      masked.append(quoted);
    }
    SetAttr(e, "__notes__", masked);
    return masked;
  }

  // Whether a text of the exception still shows a secret: traceback's lines of it (its text, notes
  // and, for a syntax error, its source), its repr and each argument's own text. A group's members
  // are exceptions of the chain of their own.
  bool Exposes(const Link& link) const {
    nb::handle e = link.original;
    PyObject* lines = nullptr;
    if (nb::object format = FormatExceptionOnly(); format.is_valid()) lines = PyObject_CallOneArg(format.ptr(), e.ptr());
    if (!lines) {
      PyErr_Clear();
      return true;  // what traceback shows is not known
    }
    nb::object joined = nb::steal(PyUnicode_Join(nb::str("").ptr(), lines));
    Py_DECREF(lines);
    if (!joined.is_valid()) {
      PyErr_Clear();
      return true;
    }
    if (ReadTextShows(Utf8Of(joined.ptr()))) return true;
    if (link.group) return false;
    if (ReadTextShows(TextOf(e, PyObject_Repr))) return true;
    nb::object args = AttrOf(e, "args");
    if (!args.is_valid() || !PyTuple_Check(args.ptr())) return false;
    for (nb::handle item : nb::borrow<nb::tuple>(args)) {
      if (PyUnicode_Check(item.ptr()) ? ReadTextShows(Utf8Of(item.ptr()))
                                      : ReadTextShows(TextOf(item)) || ReadTextShows(TextOf(item, PyObject_Repr))) {
        return true;
      }
    }
    return false;
  }

  static nb::object FormatExceptionOnly() {
    nb::object traceback = nb::steal(PyImport_ImportModule("traceback"));
    if (!traceback.is_valid()) {
      PyErr_Clear();
      return traceback;
    }
    return AttrOf(traceback, "format_exception_only");
  }

  // A masked copy of the exception: a RuntimeError "<type>: <quoted text>" (a group of the masked
  // `members`: of its own type's kind, its message so prefixed where it showed a secret), with its
  // traceback and masked notes; its links are set once every stand-in is known. Invalid when it
  // cannot be made.
  nb::object Copy(const Link& link, nb::handle members) const {
    nb::handle e = link.original;
    nb::object copy;
    if (link.group) {
      nb::object message_object = AttrOf(e, "message");
      const std::string message = message_object.is_valid() ? TextOf(message_object).value_or("") : "";
      // A group of the standard types keeps its message where it shows no secret.
      const bool plain = link.own != Own::Copied && (e.type().is(PyExc_BaseExceptionGroup) ||
                                                     e.type().is(PyDict_GetItemString(PyEval_GetBuiltins(), "ExceptionGroup")));
      nb::object text = NewStr(plain ? message : Quoted(TypeName(e) + ": " + message));
      if (text.is_valid()) {
        copy = nb::steal(PyObject_CallFunctionObjArgs(PyExc_BaseExceptionGroup, text.ptr(), members.ptr(), nullptr));
      }
    } else {
      const std::string text = TypeName(e) + ": " + TextOf(e).value_or("<exception str() failed>");
      if (nb::object quoted = NewStr(Quoted(text)); quoted.is_valid()) {
        copy = nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, quoted.ptr()));
      }
    }
    if (!copy.is_valid()) {
      PyErr_Clear();
      return copy;
    }
    if (PyObject* traceback = PyException_GetTraceback(e.ptr())) {
      PyException_SetTraceback(copy.ptr(), traceback);
      Py_DECREF(traceback);
    }
    if (link.notes.is_valid()) SetAttr(copy, "__notes__", link.notes);
    return copy;
  }

  // What stands in place of `e` in the chain: its copy, or itself; None for a copy that could not be
  // made.
  nb::object StandIn(nb::handle e) const {
    if (!IsException(e)) return nb::borrow(e);
    const auto found = index_.find(e.ptr());
    if (found == index_.end()) return nb::borrow(e);
    const nb::object& stand_in = links_[found->second].stand_in;
    return stand_in.is_valid() ? stand_in : nb::none();
  }

  // Groups whose message shows a secret or whose members changed, made again of their members'
  // stand-ins; members before the groups that hold them.
  void RebuildGroups() {
    for (std::size_t i = links_.size(); i-- > 0;) {
      Link& link = links_[i];
      if (!link.group) continue;
      nb::object members = AttrOf(link.original, "exceptions");
      if (!members.is_valid() || !PyTuple_Check(members.ptr())) continue;
      nb::list masked;
      bool changed = link.own == Own::Copied;
      for (nb::handle member : nb::borrow<nb::tuple>(members)) {
        nb::object stand_in = StandIn(member);
        changed = changed || !stand_in.is(member);
        if (!stand_in.is_none()) masked.append(stand_in);
      }
      if (!changed) continue;
      link.stand_in = masked.size() > 0 ? Copy(link, masked) : nb::object();
      if (!link.stand_in.is_valid()) {
        // No group can be made: the group's own text alone.
        Link alone = link;
        alone.group = false;
        link.stand_in = Copy(alone, {});
      }
    }
  }

  // Each stand-in linked to the stand-ins of its cause and context: a copy takes the original's links
  // and whether its context is suppressed; an exception that stays changes only the links that lead to
  // a copy.
  void Relink() const {
    for (const Link& link : links_) {
      if (!link.stand_in.is_valid()) continue;
      nb::object cause = AttrOf(link.original, "__cause__");
      nb::object context = AttrOf(link.original, "__context__");
      if (!cause.is_valid() || !context.is_valid()) continue;
      nb::object new_cause = StandIn(cause), new_context = StandIn(context);
      const bool copy = !link.stand_in.is(link.original);
      if (!copy && new_cause.is(cause) && new_context.is(context)) continue;
      nb::object suppress = AttrOf(link.original, "__suppress_context__");
      PyException_SetCause(link.stand_in.ptr(), new_cause.is_none() ? nullptr : new_cause.release().ptr());
      PyException_SetContext(link.stand_in.ptr(), new_context.is_none() ? nullptr : new_context.release().ptr());
      if (suppress.is_valid()) SetAttr(link.stand_in, "__suppress_context__", suppress);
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

  const SecretMask& secrets_;
  std::vector<Link> links_;
  std::unordered_map<PyObject*, std::size_t> index_;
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
