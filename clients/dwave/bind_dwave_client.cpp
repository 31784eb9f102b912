// Python classes of the D-Wave clients: DWaveClientParameters, DWaveSamplerClient,
// LeapHybridSamplerClient and LeapHybridCQMSamplerClient.
#include "clients/dwave/dwave_client_binding.hpp"
#include "solve/trivial_model_error.hpp"
#include "core/array/poly_array.hpp"              // BadCast
#include "core/model/model_binding.hpp"
#include "core/poly/poly_binding.hpp"
#include "module/casters.hpp"
#include "module/registrars.hpp"
#include "module/repr_pretty.hpp"
#include "module/setting_binding.hpp"
#include "solve/result_binding.hpp"

#include <fmt/format.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace libtavo {
namespace {

// Gives the wrapped result the Python type name shown in signatures, so `solve` reports that it
// returns that sample set class.
struct SampleSetKind {
  static constexpr auto Name = nb::detail::const_name("dimod.sampleset.SampleSet");
};
using SampleSetResult = ObjectResult<SampleSetKind>;

// Uses compact separators: ", " between items and ":" with no space between key and value. This
// text is what `__str__` and `__repr__` show.
nb::str JsonDumps(nb::handle value) {
  return nb::str(nb::module_::import_("json").attr("dumps")(value, "separators"_a = nb::make_tuple(", ", ":")));
}

nb::str JsonIndented(nb::handle value) {
  return nb::str(nb::module_::import_("json").attr("dumps")(value, "indent"_a = 4));
}

// Reads the runtime Python type, so a Python subclass of a bound class shows its own name in repr
// output.
std::string TypeName(nb::handle self) { return nb::cast<std::string>(nb::handle(Py_TYPE(self.ptr())).attr("__name__")); }

// The parameters dictionary as pretty lines; an empty one as {}.
void PrettyParameters(nb::handle printer, const nb::dict& dict, std::string_view class_path) {
  // The JSON text is computed before the empty check, so non-empty dicts are printed from
  // four-space-indented JSON.
  const nb::str body = JsonIndented(dict);
  if (dict.size() == 0) {
    // With class_path "DWaveClientParameters" an empty dict prints as "DWaveClientParameters({})".
    // With an empty path it prints as "{}", which is the form used after the "parameters" label of
    // a client.
    const std::string text = fmt::format("{}{}", class_path, class_path.empty() ? "{}" : "({})");
    printer.attr("text")(text);
    return;
  }
  repr_pretty(printer, false, nb::cast<std::string_view>(body), 4, class_path);
}

void BindParameters(nb::module_& m) {
  // Attribute reads and writes on this class go to its dict. Python consults `__getattr__` only
  // after normal lookup fails, so the bound methods still resolve.
  nb::class_<DWaveClientParameters> parameters(m, "DWaveClientParameters");
  // Placement-new builds the object in the storage nanobind provides, with a fresh empty dict.
  parameters.def("__init__", [](DWaveClientParameters* p) { new (p) DWaveClientParameters{nb::dict()}; });
  parameters.def("__getattr__", [](const DWaveClientParameters& p, nb::handle name) -> nb::object {
    // A name absent from the dict raises the dict lookup's KeyError rather than AttributeError.
    return p.dict[name];
  });
  // Every assigned attribute lands in the dict under its name, with no check on the name or the
  // value.
  parameters.def("__setattr__",
                 [](DWaveClientParameters& p, nb::handle name, nb::handle value) { p.dict[name] = value; });
  parameters.def("__str__", [](const DWaveClientParameters& p) { return JsonDumps(p.dict); });
  parameters.def("__repr__", [](nb::handle_t<DWaveClientParameters> self) {
    const auto& p = nb::cast<const DWaveClientParameters&>(self);
    return fmt::format("{}({})", TypeName(self), nb::cast<std::string_view>(JsonDumps(p.dict)));
  });
  parameters.def("_repr_pretty_", [](const DWaveClientParameters& p, nb::handle printer, StrictBool cycle) {
    // A recursive reference prints a placeholder instead of descending again.
    if (cycle.value) {
      printer.attr("text")("DWaveClientParameters(...)");
      return;
    }
    PrettyParameters(printer, p.dict, "DWaveClientParameters");
  });
}

template <int N>
using Client = dwave_client_detail::DWaveSamplerClientBase<N>;

// A setting as the text forms show it (masked by its declaration), the solver as CurrentSolver; the
// request and response files are not shown.
template <int N, class S, class Base>
void AddShownSetting(nb::dict& shown, const Client<N>& c, S Base::*member) {
  // Only two setting value types produce an entry: an optional string, and a plain string read
  // through GetSetting. Any other value type adds nothing to `shown`.
  const S& setting = c.*member;
  using T = typename S::value_type;
  const nb::str name(setting.name().data(), setting.name().size());
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    const T& value = setting.get();
    // An unset optional string shows as None. A set one goes through ShownSettingText with the
    // setting's declared text.
    shown[name] = value ? nb::object(nb::str(ShownSettingText(*value, setting.text()).c_str())) : nb::none();
  } else if constexpr (std::is_same_v<T, std::string>) {
    shown[name] = ShownSettingText(c.GetSetting(member), setting.text());
  }
}

template <int N>
nb::dict ShownSettings(const Client<N>& c) {
  nb::dict shown;
  // The fold visits kSettings in tuple order, so the dict keys, and with them the text forms,
  // follow the declaration order.
  std::apply([&](auto... member) { (AddShownSetting(shown, c, member), ...); }, Client<N>::kSettings);
  return shown;
}

// The configuration as text forms show it: the shown settings, then the parameters.
template <int N>
nb::dict TextDict(const Client<N>& c) {
  nb::dict d = ShownSettings(c);
  // "parameters" is added after the settings, so it always comes last in the output.
  d["parameters"] = c.parameters.dict;
  return d;
}

template <int N>
void ReprPrettyClient(nb::handle self, nb::handle printer, bool cycle) {
  const auto& c = nb::cast<const Client<N>&>(self);
  const std::string name = TypeName(self);
  if (cycle) {
    printer.attr("text")(fmt::format("{}(...)", name));
    return;
  }
  // The doubled braces are fmt escapes, so the group opens with "Name({" and closes with "})".
  // `__enter__` and `__exit__` are called by hand in place of a Python `with` block.
  nb::object group = printer.attr("group")(4, fmt::format("{}({{", name), "})");
  group.attr("__enter__")();
  for (const auto [key, value] : ShownSettings(c)) {
    // An empty separator, so nothing is added between items when the group fits on one line.
    printer.attr("breakable")("");
    printer.attr("text")(
        fmt::format("\"{}\": {},", nb::cast<std::string_view>(key), nb::cast<std::string_view>(nb::str(value))));
  }
  printer.attr("breakable")();
  printer.attr("text")("\"parameters\": ");
  // The parameters print with an empty class path: "{}" when empty, otherwise the indented JSON
  // nested in this group.
  PrettyParameters(printer, c.parameters.dict, "");
  printer.attr("breakable")("");
  group.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

// The names of the cloud's online solvers of the client's kind, through a cloud client made with its
// secrets.
template <int N>
nb::list SolverNames(const Client<N>& c) {
  // Uses the resolved token and endpoint rather than the raw settings, so a relay-form token
  // reaches the cloud package as its digest.
  const DWaveEndpointAndToken sent = c.ResolveEndpointAndToken();
  const PackageObject cloud = PackageObject::Make(c.Secrets(sent), [&] {
    // Client kind 0 lists QPU solvers; kinds 1 and 2 list hybrid solvers.
    nb::module_ listing = nb::module_::import_(N == 0 ? "dwave.cloud.qpu" : "dwave.cloud.hybrid");
    const std::optional<std::string>& proxy = c.proxy.get();
    return listing.attr("Client")("token"_a = sent.sent_token, "endpoint"_a = sent.endpoint,
                                  "proxy"_a = proxy ? nb::object(nb::str(proxy->c_str())) : nb::none());
  });
  const PackageObject names = cloud.Derive([](nb::handle client) {
    nb::object solvers;
    if constexpr (N == 0) {
      solvers = client.attr("get_solvers")("online"_a = true);
    } else {
      // Hybrid solvers are further filtered by problem type: "bqm" for kind 1, "cqm" for kind 2.
      solvers = client.attr("get_solvers")("online"_a = true,
                                           "supported_problem_types__contains"_a = N == 1 ? "bqm" : "cqm");
    }
    // The package's answer must be a list, and each solver's name must be a str. Anything else
    // throws BadCast instead of returning a malformed list.
    if (!PyList_Check(solvers.ptr())) throw BadCast();
    nb::list out;
    for (nb::handle solver : solvers) {
      nb::object name = solver.attr("name");
      if (!PyUnicode_Check(name.ptr())) throw BadCast();
      out.append(name);
    }
    return out;
  });
  return nb::borrow<nb::list>(names.HandOut());
}

// The sampler's properties, a dict.
template <int N>
PackageObject PropertiesObject(const Client<N>& c) {
  // The properties must be a dict, or BadCast is thrown. Both `properties` and `version` derive
  // from the sampler returned by MakeSampler.
  return c.MakeSampler().Derive([](nb::handle sampler) {
    nb::object properties = sampler.attr("properties");
    if (!PyDict_Check(properties.ptr())) throw BadCast();
    return properties;
  });
}

template <int N>
nb::dict Properties(const Client<N>& c) {
  return nb::borrow<nb::dict>(PropertiesObject(c).HandOut());
}

template <int N>
std::string Version(const Client<N>& c) {
  std::optional<std::string> version = PropertiesObject(c).Use([](nb::handle properties) -> std::optional<std::string> {
    // `dict.get` returns None for a missing key, so a missing "version" and an explicit None are
    // treated alike.
    nb::object value = properties.attr("get")("version");
    if (value.is_none()) return std::nullopt;
    if (!PyUnicode_Check(value.ptr())) throw BadCast();
    return nb::cast<std::string>(value);
  });
  // Without a version string in the properties, the current solver name is reported instead.
  return version ? *version : c.CurrentSolver();
}

// The polynomial of an objective argument; a matrix without variables is refused.
template <int N>
Poly ObjectivePoly(const ObjectiveArg& objective) {
  // A polynomial passes through even when constant. Only a matrix that converts to a constant
  // polynomial is refused.
  if (const auto* poly = std::get_if<SharedObjectivePoly>(&objective.value)) return **poly;
  Poly poly = std::get<SharedMatrix>(objective.value)->ToPoly();
  if (poly.is_constant()) {
    throw TrivialModelError(fmt::format("{} cannot treat a matrix with no variables", Client<N>::ClassName()));
  }
  return poly;
}

// A matrix objective with constraints: the model is trivial when the matrix has no variables and no
// constraint can fail.
Poly MatrixModelPoly(const ObjectiveArg& objective, const ConstraintArgument& constraints) {
  if (const auto* poly = std::get_if<SharedObjectivePoly>(&objective.value)) return **poly;
  Poly poly = std::get<SharedMatrix>(objective.value)->ToPoly();
  // A constant matrix is still accepted when at least one constraint can fail, because the model
  // then still has something to decide.
  if (poly.is_constant() && AllAlwaysSatisfied(constraints.items())) throw TrivialModelError(kLeapCQMNoVariables);
  return poly;
}

template <int N, class S, class Base>
void DefClientSetting(nb::class_<Client<N>>& cls, S Base::*member) {
  // Setters of optional settings accept None, which clears the value.
  if constexpr (IsOptional<typename S::value_type>::value) {
    DefSettingProperty(cls, member, nb::arg("value").none());
  } else {
    DefSettingProperty(cls, member);
  }
}

// N selects the client: 0 the sampler client, 1 the hybrid sampler, 2 the CQM hybrid sampler. The
// `solve` overloads differ by N and pick on the dry_run argument: FalseArg returns a sample set,
// TrueArg returns None.
template <int N>
void BindClient(nb::module_& m, const char* name) {
  nb::class_<Client<N>> cls(m, name);
  cls.def(nb::init<>());
  cls.def(
      "__init__",
      [](Client<N>* c, const std::string& token, const std::string& solver, const std::string& url,
         const std::optional<std::string>& proxy) {
        // The client is built in a local and moved into place only after every setter succeeds, so
        // a throwing setter leaves `c` unconstructed.
        Client<N> made;
        made.SetSetting(&Client<N>::token, token);
        made.SetSetting(&Client<N>::solver, solver);
        // An empty url keeps the default url instead of being stored.
        if (!url.empty()) made.SetSetting(&Client<N>::url, url);
        made.proxy.set(proxy);
        new (c) Client<N>(std::move(made));
      },
      "token"_a = "", "solver"_a = "", "url"_a = "", "proxy"_a = nb::none());
  // The settings; the setters of the optional ones name their argument.
  std::apply([&](auto... member) { (DefClientSetting(cls, member), ...); }, Client<N>::kSettings);
  cls.def_prop_ro(
      "parameters", [](Client<N>& c) -> DWaveClientParameters& { return c.parameters; },
      nb::rv_policy::reference_internal);
  cls.def_prop_ro("solver_names", &SolverNames<N>);
  cls.def_prop_ro("properties", &Properties<N>);
  cls.def_prop_ro("version", &Version<N>);
  cls.def_prop_ro("acceptable_degrees", [](const Client<N>&) { return Client<N>::acceptable_degrees(); });
  if constexpr (N == 0) {
    cls.def(
        "solve",
        [](const Client<N>& c, const Poly& objective, const FalseArg&) {
          // `HandOut` yields the package's sample set, which is wrapped so the result carries the
          // sample set type name.
          return SampleSetResult{SampleBqm(c, objective, false).sample_set.HandOut()};
        },
        "objective"_a, "dry_run"_a = false);
    cls.def(
        "solve", [](const Client<N>& c, const Poly& objective, const TrueArg&) { DryRunBqm(c, objective, false); },
        "objective"_a, "dry_run"_a);
    cls.def_prop_ro("graph", [](const Client<N>& c) { return c.graph(); });
  } else if constexpr (N == 1) {
    cls.def(
        "solve",
        [](const Client<N>& c, const ObjectiveArg& objective, const FalseArg&) {
          const Poly poly = ObjectivePoly<N>(objective);
          return SampleSetResult{SampleBqm(c, poly, false).sample_set.HandOut()};
        },
        "objective"_a, "dry_run"_a = false);
    cls.def(
        "solve",
        [](const Client<N>& c, const ObjectiveArg& objective, const TrueArg&) {
          const Poly poly = ObjectivePoly<N>(objective);
          DryRunBqm(c, poly, false);
        },
        "objective"_a, "dry_run"_a);
  } else {
    cls.def(
        "solve",
        [](const Client<N>& c, const ObjectiveArg& objective, const FalseArg&) {
          const Poly poly = ObjectivePoly<N>(objective);
          return SampleSetResult{SampleCqmObjective(c, poly).sample_set.HandOut()};
        },
        "objective"_a, "dry_run"_a = false);
    cls.def(
        "solve",
        [](const Client<N>& c, const ConstraintArgument& constraint, const FalseArg&) {
          // A constraints-only call solves with an empty polynomial as the objective.
          return SampleSetResult{SampleCqm(c, Poly(), constraint.items(), false).sample_set.HandOut()};
        },
        "constraint"_a, "dry_run"_a = false);
    cls.def(
        "solve",
        [](const Client<N>& c, const ObjectiveArg& objective, const ConstraintArgument& constraint, const FalseArg&) {
          // With both an objective and constraints, a constant matrix is checked through
          // MatrixModelPoly rather than ObjectivePoly.
          const Poly poly = MatrixModelPoly(objective, constraint);
          return SampleSetResult{SampleCqm(c, poly, constraint.items(), false).sample_set.HandOut()};
        },
        "objective"_a, "constraint"_a, "dry_run"_a = false);
    cls.def(
        "solve",
        [](const Client<N>& c, const ObjectiveArg& objective, const TrueArg&) {
          const Poly poly = ObjectivePoly<N>(objective);
          DryRunCqmObjective(c, poly);
        },
        "objective"_a, "dry_run"_a);
    cls.def(
        "solve",
        [](const Client<N>& c, const ConstraintArgument& constraint, const TrueArg&) {
          DryRunCqm(c, Poly(), constraint.items(), false);
        },
        "constraint"_a, "dry_run"_a);
    cls.def(
        "solve",
        [](const Client<N>& c, const ObjectiveArg& objective, const ConstraintArgument& constraint, const TrueArg&) {
          const Poly poly = MatrixModelPoly(objective, constraint);
          DryRunCqm(c, poly, constraint.items(), false);
        },
        "objective"_a, "constraint"_a, "dry_run"_a);
  }
  cls.def("__str__", [](const Client<N>& c) { return JsonDumps(TextDict(c)); });
  cls.def("__repr__", [](nb::handle_t<Client<N>> self) {
    const auto& c = nb::cast<const Client<N>&>(self);
    return fmt::format("{}({})", TypeName(self), nb::cast<std::string_view>(JsonDumps(TextDict(c))));
  });
  cls.def(
      "_repr_pretty_",
      [](nb::handle_t<Client<N>> self, nb::handle printer, StrictBool cycle) {
        ReprPrettyClient<N>(self, printer, cycle.value);
      },
      "p"_a, "cycle"_a);
}

}  // namespace

// Registers the parameters class before the clients, whose `parameters` property returns it.
void BindDWaveClients(nb::module_& m) {
  BindParameters(m);
  BindClient<0>(m, "DWaveSamplerClient");
  BindClient<1>(m, "LeapHybridSamplerClient");
  BindClient<2>(m, "LeapHybridCQMSamplerClient");
}

}  // namespace libtavo
