#include "clients/das/das_solver_binding.hpp"

#include "core/array/poly_array.hpp"
#include "core/runtime/diagnostics.hpp"
#include "module/casters.hpp"
#include "module/python_error_text.hpp"
#include "module/sequence_reading.hpp"
#include "net/control_escape.hpp"

#include <fmt/format.h>

#include <datetime.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace nb = nanobind;

namespace libtavo {
namespace {

// An exception as a message shows it: "Type: text" for a Python exception; control characters
// escaped.
std::string ErrorText(const std::exception& e) {
  const auto* py = dynamic_cast<const nb::python_error*>(&e);
  return py ? PythonErrorText(*py) : EscapeControlCharacters(e.what());
}

// Rethrows a Python exception that is not an Exception (KeyboardInterrupt, SystemExit) as it is:
// Ctrl-C during a long solve of the package ends the solve, never becomes a solver error.
void PassInterrupts(const std::exception& e) {
  const auto* py = dynamic_cast<const nb::python_error*>(&e);
  if (py && !py->matches(PyExc_Exception)) throw;
}

// The datetime C interface, imported once.
void ImportDateTime() {
  if (PyDateTimeAPI) return;
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw nb::python_error();
}

// A new list of `n` items made by make(i).
template <class F>
nb::list MakeList(std::size_t n, F&& make) {
  nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), make(i).release().ptr());
  return list;
}

nb::list FloatList(const std::vector<double>& values) {
  return MakeList(values.size(), [&](std::size_t i) { return nb::float_(values[i]); });
}

// A parameter's value as the package receives it.
template <class T>
nb::object ParamValue(const T& value) {
  if constexpr (std::is_enum_v<T>) {
    const std::string_view name = DASEnumName(value);
    return nb::str(name.data(), name.size());
  } else if constexpr (std::is_same_v<T, std::vector<double>>) {
    return FloatList(value);
  } else {
    return nb::cast(value);
  }
}

template <class Owner>
void AddParams(nb::dict& dict, const Owner& owner) {
  ForEachSetSetting(owner, [&](const auto& setting, const auto& value) {
    const std::string_view name = setting.name() == "is_auto" ? std::string_view("auto") : setting.name();
    dict[nb::str(name.data(), name.size())] = ParamValue(value);
  });
}

// Spins: a sequence (not str or bytes) of ints in -128..127, or of objects other than floats that
// int() turns into such ints.
std::vector<std::int8_t> ReadSpins(nb::handle answer) {
  PyObject* o = answer.ptr();
  if (!PySequence_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) throw BadCast();
  std::vector<std::int8_t> spins;
  const bool read = ReadSequence(answer, spins, [](nb::handle item, std::int8_t& out) {
    std::int32_t value = 0;
    if (!ReadInteger(item, true, IntConversion::IntCall, value) || value < -128 || value > 127) return false;
    out = static_cast<std::int8_t>(value);
    return true;
  });
  if (!read) throw BadCast();
  return spins;
}

// A float, or any object through its float conversion.
double ReadEnergy(nb::handle answer) {
  const double value = PyFloat_AsDouble(answer.ptr());
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw BadCast();
  }
  return value;
}

// Seconds: a timedelta, or a float (an int is refused).
double ReadSeconds(nb::handle answer) {
  ImportDateTime();
  PyObject* o = answer.ptr();
  if (PyDelta_Check(o)) {
    const double seconds = static_cast<double>(std::int64_t{PyDateTime_DELTA_GET_DAYS(o)} * 86400 +
                                               PyDateTime_DELTA_GET_SECONDS(o));
    return (seconds * 1e6 + PyDateTime_DELTA_GET_MICROSECONDS(o)) / 1e6;
  }
  if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
  throw BadCast();
}

class PythonSoanSolver final : public SoanSolverHandle {
 public:
  PythonSoanSolver() {
    try {
      solver_ = nb::module_::import_("pysoan.solver.soan_solver").attr("SoanSolver")();
    } catch (const std::exception& e) {
      PassInterrupts(e);
      throw std::runtime_error(fmt::format(kSoanSolverMakeFailed, ErrorText(e)));
    }
  }

  ~PythonSoanSolver() override {
    try {
      solver_.attr("free")();
    } catch (const std::exception& e) {
      try {
        log_message(LogLevel::Error, fmt::format(kSoanSolverFreeFailed, ErrorText(e)));
      } catch (...) {
        // The log output failed too: nothing left to report to.
      }
    }
  }

  void SetModel(const DASModel& model) override {
    nb::dict dict = MakeDASModelDict(model);
    Call([&] { solver_.attr("set_model")(nb::arg("model") = dict); });
  }

  void SetParam(const DASClientParameters& parameters) override {
    nb::dict kwargs = MakeDASParamDict(parameters);
    Call([&] { solver_.attr("set_param")(**kwargs); });
  }

  void Solve() override {
    Call([&] { answer_ = solver_.attr("solve")(); });
  }

  // The package's errors here pass as they are, their text escaped.
  void ReadResult(DASClientResult& result) override {
    CallPythonPackage([&] {
      nb::module_ util = nb::module_::import_("pysoan.util.result");
      result.spins = ReadSpins(util.attr("GetQubits")(answer_));
      result.energy = ReadEnergy(util.attr("GetEnergy")(answer_));
      result.execution_time = ReadSeconds(util.attr("GetTime")(answer_));
    });
  }

 private:
  template <class F>
  static void Call(F&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      PassInterrupts(e);
      throw std::runtime_error(fmt::format(kSoanSolverCallFailed, ErrorText(e)));
    }
  }

  nb::object solver_;
  nb::object answer_;
};

std::unique_ptr<SoanSolverHandle> MakePythonSoanSolver() { return std::make_unique<PythonSoanSolver>(); }

}  // namespace

nb::dict MakeDASModelDict(const DASModel& model) {
  nb::dict dict;
  dict["model_type"] = nb::str(model.model_type());
  dict["size"] = nb::int_(model.size);
  dict["const"] = nb::float_(model.constant);
  dict["term_1"] = MakeList(model.term_1.size(), [&](std::size_t i) { return nb::int_(model.term_1[i]); });
  dict["coef_1"] = FloatList(model.coef_1);
  dict["term_2"] = MakeList(model.term_2.size(), [&](std::size_t i) {
    return nb::make_tuple(model.term_2[i][0], model.term_2[i][1]);
  });
  dict["coef_2"] = FloatList(model.coef_2);
  return dict;
}

nb::dict MakeDASParamDict(const DASClientParameters& parameters) {
  nb::dict dict;
  AddParams(dict, parameters);
  if (!parameters.schedule.empty()) {
    nb::dict schedule;
    AddParams(schedule, parameters.schedule);
    dict["schedule"] = schedule;
  }
  return dict;
}

void InstallSoanSolverMaker() { SetSoanSolverMaker(&MakePythonSoanSolver); }

}  // namespace libtavo
