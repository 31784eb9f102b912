// Test-only extension: reaches internals that the module does not expose to Python.
// It links the same library as the module, with its own copy of the module-wide state.
#include "core/runtime/diagnostics.hpp"
#include "module/docstring.hpp"
#include "module/init.hpp"
#include "module/interrupt_hooks.hpp"
#include "module/python_outputs.hpp"
#include "core/runtime/thread_pool.hpp"
#include "testing.hpp"
#include "module/interpreter_lock.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace nb = nanobind;
using namespace libtavo;

void RegisterValuesTesting(nb::module_& m);
void RegisterPolyTesting(nb::module_& m);
void RegisterPolyArrayTesting(nb::module_& m);
void RegisterArrayTesting(nb::module_& m);
void RegisterElementwiseTesting(nb::module_& m);

namespace {

void FailingRegistrar(nb::module_&) { throw std::invalid_argument("registrar failed"); }

// Calls `f` the way code written with no thought for interpreter exit would: inside a noexcept
// function whose catch (...) swallows everything, holding a reference.
void CallInNoexcept(nb::handle f) noexcept {
  nb::object held = nb::borrow(f);
  try {
    held();
  } catch (...) {
  }
}

}  // namespace

NB_MODULE(_zandrel_testing, m) {
  SetModuleLogger(nb::module_::import_("logging").attr("getLogger")("zandrel"));
  InstallPythonOutputs();
  InstallInterruptHooks();  // Ctrl-C in the extension's calls as in the module's
  m.def("install_python_outputs", &InstallPythonOutputs);
  m.def("install_console_outputs", [] {
    SetWarningOutput(ConsoleWarningOutput());
    SetLoggingOutput(ConsoleLoggingOutput());
  });
  m.def("log_message", [](int level, std::string text) {
    return log_message(static_cast<LogLevel>(level), std::move(text));
  });
  m.def("warn", [](int category, std::string text) {
    switch (category) {
      case 1: return warn_deprecated(std::move(text));
      case 2: return warn_future(std::move(text));
      default: return warn(std::move(text));
    }
  });
  m.def("flush_pending_messages", &flush_pending_messages);
  m.def("pending_counts", [] { return std::make_tuple(pending_log_count(), pending_warning_count()); });
  // Emits each (channel, level or category, text) on a fresh thread without the interpreter lock.
  m.def("emit_on_thread", [](std::vector<std::tuple<std::string, int, std::string>> messages) {
    std::vector<bool> results;
    std::thread worker([&] {
      for (auto& [channel, kind, text] : messages) {
        if (channel == "log") {
          results.push_back(log_message(static_cast<LogLevel>(kind), text));
        } else {
          results.push_back(kind == 1 ? warn_deprecated(text) : kind == 2 ? warn_future(text) : warn(text));
        }
      }
    });
    RunWithoutInterpreterLock([&] { worker.join(); });
    return results;
  });
  // Runs the import steps on `target` with a registrar that throws.
  m.def("init_with_failing_registrar", [](nb::module_ target) {
    try {
      const Registrar registrars[] = {FailingRegistrar};
      InitModule(target, registrars);
    } catch (const std::exception& e) {
      throw nb::import_error(e.what());
    }
  });
  // Submits a task to the global pool that sleeps for `ms` milliseconds, then sets a flag.
  m.def("pool_sleep_task", [](int ms) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    global_thread_pool().detach_task([ms, done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      done->store(true);
    });
    return nb::cpp_function([done] { return done->load(); });
  });
  m.def("call_in_noexcept", &CallInNoexcept);
  m.def("pool_thread_count", [] { return global_thread_pool().get_thread_count(); });
  m.def("pool_reset", [](std::uint32_t n) { global_thread_pool().reset(n); });
  BindPropertyTests(m);
  BindSettingTests(m);
  BindDocstringTests(m);
  BindTextTests(m);
  RegisterValuesTesting(m);
  RegisterPolyTesting(m);
  RegisterPolyArrayTesting(m);
  RegisterArrayTesting(m);
  RegisterElementwiseTesting(m);
  BindConstraintTests(m);
  BindModelTests(m);
  BindConversionTests(m);
  BindKelvorthTests(m);
  BindEmbeddingTests(m);
  BindNetTests(m);
  BindResultTests(m);
  BindDASTests(m);
  BindNECTests(m);
  BindToshibaTests(m);
  // Keep last: renders the docstrings of everything registered above.
  RenderModuleDocstrings(m);
}
