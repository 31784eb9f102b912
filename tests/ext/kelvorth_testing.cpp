// The request writer and the answer reader of the maker's annealing service.
#include "clients/kelvorth/kelvorth_request.hpp"
#include "clients/kelvorth/kelvorth_response.hpp"
#include "core/constraint/constraint_binding.hpp"
#include "constraint_arg.hpp"
#include "testing.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace libtavo;

namespace {

// Writes a Python dict's items in order: booleans, integers and nested dicts.
void WriteItems(JsonWriter& w, const nb::dict& items) {
  // Items are written in the dict's insertion order, and a key that is not a string makes the cast
  // throw.
  for (auto [key, value] : items) {
    const std::string name = nb::cast<std::string>(key);
    w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    // Bool is tested before int because a Python bool is also an int, so True would otherwise be
    // written as 1.
    if (nb::isinstance<nb::bool_>(value)) {
      w.Bool(nb::cast<bool>(value));
    } else if (nb::isinstance<nb::int_>(value)) {
      w.Int64(nb::cast<std::int64_t>(value));
    } else {
      w.StartObject();
      WriteItems(w, nb::cast<nb::dict>(value));
      w.EndObject();
    }
  }
}

// Each instantiation adds one "kelvorth_request" overload, and nanobind picks between them by the
// objective's type.
template <class Objective, class Build>
void DefRequest(nb::module_& m, Build build) {
  m.def(
      "kelvorth_request",
      [build](const Objective& objective, nb::handle constraints, bool converted, std::optional<nb::dict> head) {
        // A given head is used as it is. Without one, the items hold only "outputs" mapped to an
        // empty dict, which is written as an empty nested object.
        const nb::dict items = head ? *head : nb::dict();
        if (!head) items["outputs"] = nb::dict();
        // The build function receives the writer callback, the objective, the constraints loaded
        // from the Python argument and the converted flag.
        const KelvorthRequest request =
            build([&](JsonWriter& w) { WriteItems(w, items); }, objective, LoadConstraints(constraints), converted);
        // The request text is copied into a std::string so that the result does not refer to
        // `request` after it is destroyed.
        return std::string(request.text());
      },
      nb::arg("objective"), nb::arg("constraints") = nb::list(), nb::arg("converted") = false,
      nb::arg("head") = nb::none());
}

nb::list Floats(const std::vector<double>& values) {
  nb::list out;
  for (double v : values) out.append(v);
  return out;
}

// The decoded record as plain Python values (durations in milliseconds).
nb::dict AnswerToDict(const KelvorthClientResult& r) {
  nb::dict time;
  // count() strips the duration type, so Python receives plain numbers.
  time["annealing_time"] = r.execution_time.annealing_time.count();
  time["queue_time"] = r.execution_time.queue_time.count();
  time["cpu_time"] = r.execution_time.cpu_time.count();
  nb::list stamps;
  for (const KelvorthMilliseconds& t : r.execution_time.time_stamps) stamps.append(t.count());
  time["time_stamps"] = stamps;

  const KelvorthClientResultExecutionParameters& p = r.execution_parameters;
  nb::dict parameters;
  parameters["num_gpus"] = p.num_gpus;
  parameters["timeout"] = p.timeout.count();
  parameters["num_iterations"] = p.num_iterations;
  parameters["penalty_calibration"] = p.penalty_calibration;
  parameters["penalty_multipliers"] = Floats(p.penalty_multipliers);
  parameters["version"] = p.version;

  nb::list spins;
  for (const auto& row : r.spins) {
    nb::list values;
    // Each int8 spin is widened to int, and each row becomes its own Python list.
    for (std::int8_t s : row) values.append(static_cast<int>(s));
    spins.append(values);
  }
  nb::list feasibilities;
  for (bool f : r.feasibilities) feasibilities.append(f);

  nb::dict out;
  out["execution_time"] = time;
  out["energies"] = Floats(r.energies);
  out["spins"] = spins;
  out["feasibilities"] = feasibilities;
  out["execution_parameters"] = parameters;
  out["message"] = r.message;
  out["sort"] = r.sort;
  out["request_time"] = r.request_time.count();
  return out;
}

}  // namespace

void BindKelvorthTests(nb::module_& m) {
  // Both request overloads are registered, the polynomial form first.
  DefRequest<Poly>(m, &MakeKelvorthRequest);
  DefRequest<Matrix>(m, &MakeKelvorthMatrixRequest);
  m.def("kelvorth_answer", [](nb::bytes body) {
    // The bytes are viewed in place as a string_view, and the second argument is
    // default-constructed.
    return AnswerToDict(ParseKelvorthClientResult(std::string_view(body.c_str(), body.size()), {}));
  });
}
