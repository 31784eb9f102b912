#include "module/python_outputs.hpp"

#include "core/runtime/diagnostics.hpp"
#include "module/interpreter_exit.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

namespace nb = nanobind;

namespace libtavo {
namespace {

// A weak reference to the "zandrel" logger, kept for the life of the process: records of late exit
// handlers still reach the logger, and the logger (with its handlers and what they hold) goes when
// logging lets it go.
PyObject* module_logger = nullptr;

// A record that no handler can take any more goes to stderr as logging.lastResort writes it: the
// message alone, from WARNING up.
bool LastResortLog(LogLevel level, const std::string& message) {
  if (level < LogLevel::Warning) return true;
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  return true;
}

bool PythonLogSink(LogLevel level, std::string message) {
  if (PythonFinalizes()) return LastResortLog(level, message);
  if (!PyGILState_Check() || module_logger == nullptr) return false;
  nb::handle logger = PyWeakref_GetObject(module_logger);
  if (logger.is_none()) return LastResortLog(level, message);
  const char* method = "debug";
  switch (level) {
    case LogLevel::Info: method = "info"; break;
    case LogLevel::Warning: method = "warning"; break;
    case LogLevel::Error: method = "error"; break;
    case LogLevel::Critical: method = "critical"; break;
    default: break;
  }
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), nullptr);
  if (!text) throw nb::python_error();
  nb::object str = nb::steal(text);
  nb::object held = nb::borrow(logger);
  held.attr(method)(str);
  return true;
}

bool PythonWarningSink(WarnCategory category, std::string message) {
  if (PythonFinalizes()) return ConsoleWarningOutput()(category, std::move(message));
  if (!PyGILState_Check()) return false;
  PyObject* cls = PyExc_Warning;
  switch (category) {
    case WarnCategory::Deprecation: cls = PyExc_DeprecationWarning; break;
    case WarnCategory::Future: cls = PyExc_FutureWarning; break;
    case WarnCategory::PendingDeprecation: cls = PyExc_PendingDeprecationWarning; break;
    default: break;
  }
  if (PyErr_WarnEx(cls, message.c_str(), 1) != 0) {
    PyErr_Clear();
    throw std::runtime_error("Unknown internal error occurred");
  }
  return true;
}

// A record whose delivery would nest deeper than the thread's C stack allows: the call that made it
// raises what Python raises where a call of a Python object goes too deep.
void TranslateNestedDeliveryTooDeep(const std::exception_ptr& error, void*) {
  try {
    std::rethrow_exception(error);
  } catch (const NestedDeliveryTooDeep&) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
  }
}

}  // namespace

void SetModuleLogger(nb::handle logger) {
  PyObject* reference = PyWeakref_NewRef(logger.ptr(), nullptr);
  if (reference == nullptr) throw nb::python_error();
  Py_XSETREF(module_logger, reference);
}

void ConfigureModuleLogger() {
  nb::module_ logging = nb::module_::import_("logging");
  nb::object logger = logging.attr("getLogger")("zandrel");
  SetModuleLogger(logger);
  logger.attr("setLevel")(logging.attr("INFO"));
  nb::object handler = logging.attr("StreamHandler")();
  nb::object formatter = logging.attr("Formatter")("%(asctime)s [%(name)s:%(levelname)s] %(message)s",
                                                   nb::arg("datefmt") = "%Y-%m-%d %H:%M:%S");
  handler.attr("setFormatter")(formatter);
  logger.attr("addHandler")(handler);
}

// A thread that Python knows delivers its own messages, as it runs Python with the interpreter lock;
// the module's workers and threads Python does not know send theirs through another (diagnostics.hpp).
static bool KnownToPython() { return !PythonFinalizes() && PyGILState_GetThisThreadState() != nullptr; }

// At the very end of the interpreter's shutdown: the records still queued, in every thread's queue,
// go to stderr. With none queued it returns at once; it waits for no other thread's delivery (one
// stuck in a Python handler is taken over).
static void FlushAfterFinalizing() {
  try {
    flush_pending_messages();
  } catch (...) {
    // Nothing is left to report it to.
  }
}

void InstallPythonOutputs() {
  nb::register_exception_translator(&TranslateNestedDeliveryTooDeep);
  Py_AtExit(&FlushAfterFinalizing);
  SetFinalOutputsCheck(&PythonFinalizes);
  SetDeliveringThreadCheck(&KnownToPython);
  SetWarningOutput(PythonWarningSink);
  SetLoggingOutput(PythonLogSink);
}

}  // namespace libtavo
