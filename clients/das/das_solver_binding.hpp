// The Python side of DASClient's solves: the package pysoan behind SoanSolverHandle, and the model and
// parameter dictionaries it receives.
#pragma once

#include "clients/das/das_client.hpp"

#include <nanobind/nanobind.h>

namespace libtavo {

// The model dictionary: "model_type", "size", "const", "term_1", "coef_1", "term_2" (tuples of two
// ints), "coef_2", in this order.
nanobind::dict MakeDASModelDict(const DASModel& model);

// The keyword arguments of `set_param`: the set parameters in declaration order (`is_auto` under the
// key "auto", enumerations by entry name), then "schedule" with the set schedule members when there
// is one.
nanobind::dict MakeDASParamDict(const DASClientParameters& parameters);

// Makes DASClient's solves reach pysoan (SetSoanSolverMaker).
void InstallSoanSolverMaker();

}  // namespace libtavo
