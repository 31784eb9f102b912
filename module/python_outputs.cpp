#include "module/python_outputs.hpp"

#include "core/runtime/diagnostics.hpp"
#include "module/interpreter_lock.hpp"

#include <stdexcept>
#include <string>

namespace nb = nanobind;

namespace libtavo {
namespace {

PyObject* module_logger = nullptr;

bool PythonLogSink(LogLevel level, std::string message) {
  if (!PyGILState_Check() || module_logger == nullptr) return false;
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
  nb::handle(module_logger).attr(method)(str);
  return true;
}

bool PythonWarningSink(WarnCategory category, std::string message) {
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

}  // namespace

void SetModuleLogger(nb::handle logger) {
  PyObject* old = module_logger;
  module_logger = logger.inc_ref().ptr();
  Py_XDECREF(old);
}

void ReleaseModuleLogger() {
  PyObject* old = module_logger;
  module_logger = nullptr;
  Py_XDECREF(old);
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

// A thread holding the interpreter lock releases it while it waits for another thread's delivery
// (not once the interpreter is exiting: the message then waits for the deliverer).
// A thread without it does not wait: the Python outputs could not deliver there anyway, and the
// deliverer may itself be waiting for the lock.
static bool WaitLettingPythonRun(const std::function<void()>& block) {
  if (!Py_IsInitialized()) {
    block();
    return true;
  }
  if (!PyGILState_Check()) return false;
  return RunWithoutInterpreterLock(block);
}

void InstallPythonOutputs() {
  SetChannelWait(WaitLettingPythonRun);
  SetWarningOutput(PythonWarningSink);
  SetLoggingOutput(PythonLogSink);
}

}  // namespace libtavo
