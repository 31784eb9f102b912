/*
 * Runs the import steps in order, with the registrars between the runtime hooks and
 * set_num_threads, then renders the docstrings of everything registered. A Python error from any
 * step becomes a std::runtime_error carrying its text.
 */
#include "module/init.hpp"

#include "module/docstring.hpp"
#include "module/interrupt_hooks.hpp"
#include "module/python_error_text.hpp"
#include "module/python_outputs.hpp"
#include "core/runtime/thread_pool.hpp"

#include <nanobind/stl/string.h>

#include <stdexcept>

namespace nb = nanobind;

namespace libtavo {
namespace {

void SetNumThreads(std::uint32_t n) { global_thread_pool().set_user_thread_count(n); }

void Steps(nb::module_ m, std::span<const Registrar> registrars) {
  m.attr("__version__") = kVersion;
  nb::set_leak_warnings(false);
  if (!PyGILState_Check()) throw std::runtime_error("GIL is not acquired");
  global_thread_pool();  // starts the workers; no worker at all fails the import
  ConfigureModuleLogger();
  InstallPythonOutputs();
  InstallInterruptHooks();
  for (Registrar registrar : registrars) registrar(m);
  InstallUndecodableTextTranslator();  // last: asked first
  m.def("set_num_threads", &SetNumThreads);
  // Last, so that every function and class registered above, set_num_threads included, gets its
  // rendered docstring.
  RenderModuleDocstrings(m);
}

}  // namespace

void InitModule(nb::module_ m, std::span<const Registrar> registrars) {
  try {
    Steps(m, registrars);
  } catch (nb::python_error& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace libtavo
