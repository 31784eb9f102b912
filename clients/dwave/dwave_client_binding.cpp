/*
 * Implements the three D-Wave sampler clients, which differ only by N, along with the free
 * functions that turn a Poly into a dimod problem, call the vendor sampler and read back its
 * sample set. Each client builds its sampler lazily through MakeSampler and keeps it, with the
 * solver id it reported, in cache_ until SetSetting drops them. CurrentSolver and graph() rely on
 * that cache. A binary quadratic solve runs CheckBqm, MakeBqmForm, the request file, the timed
 * sample_qubo or sample_ising call, the masked response text, and finally adds the polynomial's
 * constant to the energies. A constrained solve builds a ConstrainedQuadraticModel in BuildCqm and
 * samples it through SampleBuilt. Every text taken from a sample set passes through SampleSetText,
 * which masks the secrets it was made under, including those inside the info values.
 */
#include "clients/dwave/dwave_client_binding.hpp"

#include "solve/trivial_model_error.hpp"
#include "core/array/poly_array.hpp"              // BadCast
#include "core/runtime/secret.hpp"
#include "embedding/qpu_graph_table.hpp"
#include "module/casters.hpp"
#include "module/sequence_reading.hpp"
#include "net/request_files.hpp"

#include <fmt/format.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace nb = nanobind;
using namespace nb::literals;

namespace libtavo {
namespace dwave_client_detail {
namespace {

// Indexed by N, so the order must match kNames in ClassName: 0 DWaveSampler, 1 LeapHybridSampler,
// 2 LeapHybridCQMSampler.
constexpr const char* kSamplerClasses[] = {"DWaveSampler", "LeapHybridSampler", "LeapHybridCQMSampler"};

// Used for topology shape entries: if ReadInteger refuses the value, or it exceeds the uint32
// maximum, the result is BadCast rather than a truncated number.
std::uint32_t ReadUInt32(nb::handle h) {
  std::uint64_t v = 0;
  if (!ReadInteger(h, false, IntConversion::Index, v) || v > std::numeric_limits<std::uint32_t>::max()) {
    throw BadCast();
  }
  return static_cast<std::uint32_t>(v);
}

// A qubit id of the sampler's graph: an int below kMaxSamplerQubits; another int (negative or too
// large) is a ValueError that names it.
std::uint32_t ReadQubitId(nb::handle h) {
  std::uint64_t v = 0;
  if (ReadInteger(h, false, IntConversion::Index, v) && v < kMaxSamplerQubits) return static_cast<std::uint32_t>(v);
  // A value that is not an exact int is a plain BadCast; only an exact int that failed the read or
  // the bound gets the message naming it.
  if (!PyLong_CheckExact(h.ptr())) throw BadCast();
  throw std::invalid_argument(fmt::format(kQubitIdOutOfRange, nb::str(h).c_str(), kMaxSamplerQubits - 1));
}

std::string ReadStr(nb::handle h) {
  if (!PyUnicode_Check(h.ptr())) throw BadCast();
  return nb::cast<std::string>(h);
}

// An unset proxy is passed as None, not as an empty string.
nb::object OptionalStr(const std::optional<std::string>& s) { return s ? nb::object(nb::str(s->c_str())) : nb::none(); }

}  // namespace

template <int N>
const char* DWaveSamplerClientBase<N>::ClassName() noexcept {
  constexpr const char* kNames[] = {"DWaveSamplerClient", "LeapHybridSamplerClient", "LeapHybridCQMSamplerClient"};
  return kNames[N];
}

template <int N>
void DWaveSamplerClientBase<N>::SetSetting(Setting<std::string> B::*setting, const std::string& value) {
  (this->*setting).set(value);
  // A new url or token can reach another account or endpoint, so the solver id reported there no
  // longer holds; changing solver keeps the id because CurrentSolver prefers a configured solver
  // anyway.
  if (setting == &B::url || setting == &B::token) cache_.solver_id.clear();
  // Dropping the sampler makes the next MakeSampler build one with the new settings.
  if (setting == &B::url || setting == &B::token || setting == &B::solver) cache_.sampler = {};
}

template <int N>
std::string DWaveSamplerClientBase<N>::GetSetting(Setting<std::string> B::*setting) const {
  // When no solver is configured and no id is cached, reading the solver builds a sampler and asks
  // it for its solver id.
  return setting == &B::solver ? CurrentSolver() : (this->*setting).get();
}

template <int N>
std::string DWaveSamplerClientBase<N>::CurrentSolver() const {
  if (!solver.get().empty()) return solver.get();
  if (!cache_.solver_id.empty()) return cache_.solver_id;
  // The reported id is cached on the next line, so later reads avoid the sampler unless url or
  // token change.
  std::string id = MakeSampler().Use([](nb::handle sampler) { return ReadStr(sampler.attr("solver").attr("id")); });
  cache_.solver_id = id;
  return id;
}

template <int N>
PackageObject DWaveSamplerClientBase<N>::MakeSampler() const {
  // A copied client starts with no sampler, because the SamplerCache copy keeps only the id, so it
  // builds its own here.
  if (cache_.sampler.is_valid()) return cache_.sampler;
  // The resolved token and endpoint are used both for the keyword arguments and for the secret
  // mask, so what is sent is what is masked.
  const DWaveEndpointAndToken sent = ResolveEndpointAndToken();
  const std::string& configured = solver.get();
  // An empty configured solver becomes solver=None so the package picks its own default.
  cache_.sampler = PackageObject::Make(Secrets(sent), [&] {
    nb::module_ samplers = nb::module_::import_("dwave.system.samplers");
    return samplers.attr(kSamplerClasses[N])(
        "token"_a = sent.sent_token, "endpoint"_a = sent.endpoint, "proxy"_a = OptionalStr(proxy.get()),
        "solver"_a = configured.empty() ? nb::none() : nb::object(nb::str(configured.c_str())));
  });
  return cache_.sampler;
}

template <int N>
SecretMask DWaveSamplerClientBase<N>::Secrets(const DWaveEndpointAndToken& sent) const {
  // The first list holds the token as set and as sent; the second holds the endpoint and the
  // proxy, or an empty string when no proxy is set.
  return SecretMask({token.get(), sent.sent_token}, {sent.endpoint, proxy.get().value_or("")});
}

template <int N>
PhysicalGraphView DWaveSamplerClientBase<N>::graph() const {
  // Lookup order: built-in table, then graphs read earlier, then the sampler; ReadGraph stores
  // what it reads, so a second call for the same name hits FindCachedDWaveGraph.
  const std::string name = CurrentSolver();
  if (auto view = BuiltinQpuGraphs().Find(name)) return *view;
  if (auto view = FindCachedDWaveGraph(name)) return *view;
  return MakeSampler().Use([&](nb::handle sampler) { return ReadGraph(name, sampler); });
}

template <int N>
PhysicalGraphView DWaveSamplerClientBase<N>::ReadGraph(const std::string& name, nb::handle sampler) {
  nb::object properties = sampler.attr("properties");
  if (!PyDict_Check(properties.ptr())) throw BadCast();
  nb::object num_qubits_item = properties["num_qubits"];
  std::uint64_t num_qubits = 0;
  // A non-int num_qubits is BadCast at once; an exact int that fails the read (negative or too
  // large) is only remembered, and is reported by the range check after the lists are read.
  const bool num_qubits_read = ReadInteger(num_qubits_item, false, IntConversion::Index, num_qubits);
  if (!num_qubits_read && !PyLong_CheckExact(num_qubits_item.ptr())) throw BadCast();
  // The table of num_qubits entries is made once the ids are read, so that an id out of range is
  // named rather than the num_qubits made to hold it.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> entries;
  nb::object adjacency_dict = sampler.attr("adjacency");
  if (!PyDict_Check(adjacency_dict.ptr())) throw BadCast();
  // Every adjacency key and neighbour goes through ReadQubitId, so an id at or above
  // kMaxSamplerQubits is a ValueError naming it before any table is sized.
  for (auto [key, value] : nb::borrow<nb::dict>(adjacency_dict)) {
    std::vector<std::uint32_t> neighbours;
    for (nb::handle item : value) neighbours.push_back(ReadQubitId(item));
    entries.emplace_back(ReadQubitId(key), std::move(neighbours));
  }
  const std::int32_t type = GraphTypeFromName(ReadStr(properties["topology"]["type"]));
  std::vector<std::uint32_t> shape;
  for (nb::handle item : nb::borrow<nb::object>(properties["topology"]["shape"])) shape.push_back(ReadUInt32(item));
  std::vector<std::uint32_t> nodes;
  for (nb::handle item : sampler.attr("nodelist")) nodes.push_back(ReadQubitId(item));
  std::vector<QubitPair> edges;
  for (nb::handle item : sampler.attr("edgelist")) {
    std::vector<nb::object> pair;
    // Each edge must be a sequence of exactly two items, otherwise BadCast.
    if (!ReadSequenceItems(item, pair, 2) || pair.size() != 2) throw BadCast();
    edges.emplace_back(ReadQubitId(pair[0]), ReadQubitId(pair[1]));
  }
  // num_qubits may equal kMaxSamplerQubits, while qubit ids must stay below it.
  if (!num_qubits_read || num_qubits > kMaxSamplerQubits)
    throw std::invalid_argument(
        fmt::format(kNumQubitsOutOfRange, nb::str(num_qubits_item).c_str(), kMaxSamplerQubits));
  // Indexed by qubit id; qubits with no adjacency key keep an empty neighbour list.
  std::vector<std::vector<std::uint32_t>> adjacency(num_qubits);
  for (auto& [qubit, neighbours] : entries) {
    // A key inside the global bound but not below num_qubits is a runtime_error. With num_qubits
    // 8, key 9 is rejected here, not by ReadQubitId.
    if (qubit >= num_qubits) throw std::runtime_error(fmt::format(kAdjacencyKeyOutOfRange, qubit, num_qubits));
    adjacency[qubit] = std::move(neighbours);
  }
  return CacheDWaveGraph(name, CachedPhysicalGraph(type, std::move(shape), std::move(nodes), std::move(edges),
                                                   std::move(adjacency)));
}

template <int N>
AcceptableDegrees DWaveSamplerClientBase<N>::acceptable_degrees() {
  AcceptableDegrees degrees;
  // The constrained client accepts quadratic terms for the first three variable kinds and linear
  // terms for the fourth, for the objective and both constraint kinds alike.
  if constexpr (N == 2) {
    degrees.objective = {Degree::Quadratic, Degree::Quadratic, Degree::Quadratic, Degree::Linear};
    degrees.equality_constraints = degrees.objective;
    degrees.inequality_constraints = degrees.objective;
  } else {
    // The binary quadratic samplers take quadratic terms of the first two kinds only and set no
    // constraint degrees.
    degrees.objective = {Degree::Quadratic, Degree::Quadratic, Degree::Zero, Degree::Zero};
  }
  return degrees;
}

// The members are defined only in this file, so each of the three clients is instantiated here.
template class DWaveSamplerClientBase<0>;
template class DWaveSamplerClientBase<1>;
template class DWaveSamplerClientBase<2>;

}  // namespace dwave_client_detail

namespace {

using dwave_client_detail::DWaveSamplerClientBase;
using dwave_client_detail::SampleOutcome;
using Clock = std::chrono::steady_clock;

// The nanosecond count is divided by 1e6, so 1,500,000 ns becomes 1.5 ms.
double Milliseconds(Clock::time_point start, Clock::time_point end) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
}

// The text of a Python str (alive while it is used).
std::string_view Text(nb::handle text) { return nb::cast<std::string_view>(text); }

// The bytes of a str, bytes or bytearray value: a str's as UTF-8, lone surrogates as their own three
// bytes ("surrogatepass"), which the masked form keeps.
std::string_view ValueBytes(nb::handle value, nb::object& holder) {
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v)) {
    // The encoded bytes are owned by `holder`, so the returned view is valid only while the caller
    // keeps `holder`.
    holder = nb::steal(PyUnicode_AsEncodedString(v, "utf-8", "surrogatepass"));
    if (!holder.is_valid()) throw nb::python_error();
    v = holder.ptr();
  }
  if (PyByteArray_Check(v)) return {PyByteArray_AS_STRING(v), static_cast<std::size_t>(PyByteArray_GET_SIZE(v))};
  // Any str has been replaced by its encoded bytes by now, so what reaches this line is a bytes
  // object.
  return {PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v))};
}

nb::object NewValueOfKind(nb::handle kind, const std::string& bytes) {
  const auto size = static_cast<Py_ssize_t>(bytes.size());
  // The new value has the kind of `kind`; a str is decoded with surrogatepass so that lone
  // surrogates encoded by ValueBytes come back unchanged.
  PyObject* made = PyUnicode_Check(kind.ptr())     ? PyUnicode_DecodeUTF8(bytes.data(), size, "surrogatepass")
                   : PyByteArray_Check(kind.ptr()) ? PyByteArray_FromStringAndSize(bytes.data(), size)
                                                   : PyBytes_FromStringAndSize(bytes.data(), size);
  if (made == nullptr) throw nb::python_error();
  return nb::steal(made);
}

// Containers of a sample set's info are walked this deep; what lies deeper is masked in its text only.
constexpr int kMostInfoDepth = 64;

// `value` with the secrets masked in each str, bytes and bytearray it holds, through the dicts (keys
// and values), lists and tuples whose repr is that of their kind; `value` itself where nothing
// changes. What else it holds keeps its text. (Two keys that mask alike become one.)
nb::object MaskedValue(nb::handle value, const SecretMask& secrets, int depth) {
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v)) {
    nb::object holder;
    const std::string_view bytes = ValueBytes(value, holder);
    std::string masked = secrets.Apply(bytes);
    // An unchanged value returns the same object, which the identity test in the loop below relies
    // on to leave containers alone.
    return masked == bytes ? nb::borrow(value) : NewValueOfKind(value, masked);
  }
  // The depth cap applies only to containers; a string at any depth was already masked above.
  if (depth >= kMostInfoDepth) return nb::borrow(value);
  // Only exact-repr dicts, lists and tuples are walked: a subclass with its own repr would not
  // print the rebuilt values, so it is returned as is.
  const reprfunc repr = Py_TYPE(v)->tp_repr;
  const bool dict = PyDict_Check(v) && repr == PyDict_Type.tp_repr;
  const bool list = PyList_Check(v) && repr == PyList_Type.tp_repr;
  const bool tuple = PyTuple_Check(v) && repr == PyTuple_Type.tp_repr;
  if (!dict && !list && !tuple) return nb::borrow(value);
  // The items as they are now: masking calls no code of theirs, but hashing a key of the copy may.
  nb::object items = nb::steal(dict ? PyDict_Items(v) : PySequence_List(v));
  if (!items.is_valid()) throw nb::python_error();
  bool changed = false;
  nb::list masked;
  for (nb::handle item : items) {
    nb::object shown = MaskedValue(item, secrets, depth + 1);
    changed = changed || !shown.is(item);
    masked.append(shown);
  }
  if (!changed) return nb::borrow(value);
  // A list is returned as the new list of masked items.
  if (list) return masked;
  nb::object out = nb::steal(tuple ? PyList_AsTuple(masked.ptr()) : PyDict_New());
  // The dict is rebuilt from the masked pairs with override set, so when two keys mask to the same
  // text, the later pair's value is kept.
  if (!out.is_valid() || (dict && PyDict_MergeFromSeq2(out.ptr(), masked.ptr(), 1) != 0)) throw nb::python_error();
  return out;
}

// The repr of a dimod sample set (`text`) with the values of its info masked: dimod writes the info
// by its str, which that of the masked info replaces.
void MaskInfoValues(nb::handle set, const SecretMask& secrets, std::string& text) {
  // Only dimod SampleSet instances have their info rewritten; any other object keeps its text, and
  // the caller's mask still applies.
  const nb::object kind = nb::module_::import_("dimod").attr("SampleSet");
  const int is_sample_set = PyObject_IsInstance(set.ptr(), kind.ptr());
  if (is_sample_set < 0) throw nb::python_error();
  if (is_sample_set == 0) return;
  const nb::object info = set.attr("info");
  const nb::object masked = MaskedValue(info, secrets, 0);
  if (masked.is(info)) return;
  const nb::str before(info), after(masked);
  // Only the first place where the info's str appears is replaced; if it does not appear, the text
  // is left as it was.
  const std::size_t at = text.find(Text(before));
  if (at != std::string::npos) text.replace(at, Text(before).size(), Text(after));
}

// The QUBO or Ising form of a quadratic polynomial.
struct BqmForm {
  bool qubo = false;
  double constant = 0.0;
  nb::dict linear;     // Q for a QUBO, h for Ising
  nb::dict quadratic;  // J (Ising only)
};

// Constants are summed into `constant`, which the sampler never sees. For x0 + 2·x0·x1 + 3 as a
// QUBO this gives Q = {(0,0): 1, (0,1): 2} and constant 3; as Ising it gives h = {0: 1}, J =
// {(0,1): 2}.
BqmForm MakeBqmForm(const Poly& poly, bool qubo) {
  BqmForm form;
  form.qubo = qubo;
  for (const auto& [key, coefficient] : poly) {
    switch (key.size()) {
      case 0:
        form.constant += coefficient;
        break;
      case 1:
        if (qubo) {
          form.linear[nb::make_tuple(key[0], key[0])] = nb::float_(coefficient);
        } else {
          form.linear[nb::int_(key[0])] = nb::float_(coefficient);
        }
        break;
      case 2:
        (qubo ? form.linear : form.quadratic)[nb::make_tuple(key[0], key[1])] = nb::float_(coefficient);
        break;
      default:
        // A term of degree three or more cannot be written in either form.
        throw std::invalid_argument(kDWaveNotQuadratic);
    }
  }
  return form;
}

template <int N>
bool CheckBqm(const Poly& poly, bool converted) {
  const TypeDegrees degrees = DegreesPerType(poly);
  if (!converted) {
    if (poly.is_constant()) {
      throw TrivialModelError(
          fmt::format("{} cannot treat a polynomial with no variables", DWaveSamplerClientBase<N>::ClassName()));
    }
    if (!WithinDegrees(degrees, kBqmDegreeLimits)) {
      throw std::invalid_argument(N == 0 ? kDWaveSamplerDegree : kLeapHybridDegree);
    }
    if (degrees[0] > 0 && degrees[1] > 0) throw std::invalid_argument(kDWaveMixedKinds);
  }
  // The kind of form is chosen even when `converted` skips the checks: QUBO whenever degrees[0] is
  // non-zero, otherwise Ising.
  return degrees[0] > 0;
}

void WriteBqmRequest(const RequestResponseFiles& files, const BqmForm& form) {
  if (form.qubo) {
    // A QUBO request is the repr of Q alone; an Ising request is the repr of a dict with keys "h"
    // and "J".
    files.WriteRequestFile(Text(nb::repr(form.linear)));
  } else {
    nb::dict request;
    request["h"] = form.linear;
    request["J"] = form.quadratic;
    files.WriteRequestFile(Text(nb::repr(request)));
  }
}

}  // namespace

template <int N>
void DryRunBqm(const DWaveSamplerClientBase<N>& client, const Poly& poly, bool converted) {
  // A dry run performs the same checks and writes the same request file, but never builds a
  // sampler.
  const bool qubo = CheckBqm<N>(poly, converted);
  const BqmForm form = MakeBqmForm(poly, qubo);
  if (client.WritesRequest()) WriteBqmRequest(client, form);
}

template <int N>
SampleOutcome<N> SampleBqm(const DWaveSamplerClientBase<N>& client, const Poly& poly, bool converted) {
  // The checks run before MakeSampler, so an invalid polynomial fails without contacting the
  // service.
  const bool qubo = CheckBqm<N>(poly, converted);
  const PackageObject sampler = client.MakeSampler();
  const BqmForm form = MakeBqmForm(poly, qubo);
  if (client.WritesRequest()) WriteBqmRequest(client, form);
  const nb::dict& kwargs = client.parameters.dict;
  // Only the sampler call is timed; the conversion and the request file fall outside the measured
  // span.
  const auto start = Clock::now();
  PackageObject sample_set = sampler.Derive([&](nb::handle s) {
    return qubo ? s.attr("sample_qubo")(form.linear, **kwargs)
                : s.attr("sample_ising")("h"_a = form.linear, "J"_a = form.quadratic, **kwargs);
  });
  const auto end = Clock::now();
  // The response file is written before the constant is added, so it shows the energies the
  // sampler returned.
  if (client.WritesResponse()) client.WriteResponseFile(SampleSetText(sample_set, true));
  sample_set.Use(
      [&](nb::handle set) { set.attr("record").attr("energy").attr("__iadd__")(nb::float_(form.constant)); });
  return {std::move(sample_set), Milliseconds(start, end)};
}

std::string SampleSetText(const PackageObject& sample_set, bool repr) {
  const SecretMask& secrets = sample_set.secrets();
  return sample_set.Use([&](nb::handle set) {
    const nb::object shown = repr ? nb::object(nb::repr(set)) : nb::object(nb::str(set));
    std::string text(Text(shown));
    // Without secrets the text is returned as the package produced it.
    if (secrets.empty()) return text;
    // The info values are masked first, in their repr-escaped forms, and then the plain mask runs
    // over the whole text.
    if (repr) MaskInfoValues(set, secrets, text);
    return secrets.Apply(text);
  });
}

// Only clients 0 and 1 take the binary quadratic path; client 2 goes through SampleCqm and
// SampleCqmObjective.
template void DryRunBqm<0>(const DWaveSamplerClient&, const Poly&, bool);
template void DryRunBqm<1>(const LeapHybridSamplerClient&, const Poly&, bool);
template DWaveSamplerClientResult SampleBqm<0>(const DWaveSamplerClient&, const Poly&, bool);
template LeapHybridSamplerClientResult SampleBqm<1>(const LeapHybridSamplerClient&, const Poly&, bool);

namespace {

// Indexed by the numeric value of VariableType, so the order must match that enum.
constexpr const char* kVariableKinds[] = {"BINARY", "SPIN", "INTEGER", "REAL"};

// Each variable is declared once, on its first appearance, with its kind and bounds; each term is
// then added to the offset, to the linear part or to the quadratic part.
nb::object ToQuadraticModel(nb::module_& dimod, const Poly& poly) {
  nb::object model = dimod.attr("QuadraticModel")();
  nb::object add_variable = model.attr("add_variable");
  std::unordered_set<std::uint32_t> declared;
  const VariableAllocator* allocator = poly.allocator().get();
  for (const auto& [key, coefficient] : poly) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      const std::uint32_t id = key[i];
      // The set skips repeats, so a term x0·x0 or a variable seen in an earlier term is not
      // declared again.
      if (!declared.insert(id).second) continue;
      const VariableRecord& record = allocator->at(id);
      // With no recorded lower bound, binary and spin variables get 0, while integer and real ones
      // get fixed large negative bounds.
      double lower = 0.0;
      if (record.lower_bound) {
        lower = *record.lower_bound;
      } else if (record.type == VariableType::Integer) {
        lower = -9007199254740991.0;
      } else if (record.type == VariableType::Real) {
        lower = -1e30;
      }
      nb::object upper = record.upper_bound ? nb::object(nb::float_(*record.upper_bound)) : nb::none();
      add_variable(kVariableKinds[static_cast<std::size_t>(record.type)], id, "lower_bound"_a = lower,
                   "upper_bound"_a = upper);
    }
    switch (key.size()) {
      case 0:
        model.attr("offset") = model.attr("offset").attr("__add__")(nb::float_(coefficient));
        break;
      case 1:
        model.attr("add_linear")(key[0], coefficient);
        break;
      case 2:
        model.attr("add_quadratic")(key[0], key[1], coefficient);
        break;
      default:
        throw std::invalid_argument(kDWaveNotQuadratic);
    }
  }
  return model;
}

void CheckCqm(const Poly& objective, std::span<const SharedConstraint> constraints) {
  // A constant objective whose constraints are all always satisfied leaves nothing to solve.
  if (objective.is_constant() && AllAlwaysSatisfied(constraints)) throw TrivialModelError(kLeapCQMNoVariables);
  if (!WithinDegrees(DegreesPerType(objective), kCqmDegreeLimits)) throw std::invalid_argument(kLeapCQMDegree);
  SharedAllocator(objective.allocator(), constraints);
}

nb::object BuildCqm(const LeapHybridCQMSamplerClient& client, const Poly& objective,
                    std::span<const SharedConstraint> constraints, bool converted) {
  // When `converted` is set, the checks are skipped and only the building below runs.
  if (!converted) CheckCqm(objective, constraints);
  nb::module_ dimod = nb::module_::import_("dimod");
  nb::object cqm = dimod.attr("ConstrainedQuadraticModel")();
  Poly folded;
  for (const auto& c : constraints) {
    const Conditional& conditional = c->conditional();
    // A constraint whose left side exceeds the degrees the model accepts is not added; its
    // weighted penalty is summed into the objective instead.
    if (!WithinDegrees(DegreesPerType(conditional.left), kCqmDegreeLimits)) {
      folded += *c->weighted_penalty();
      continue;
    }
    // Each call converts the left side anew, so a between constraint adds two separate
    // constraints.
    auto add = [&](const char* sense, double rhs) {
      nb::object left = ToQuadraticModel(dimod, conditional.left);
      cqm.attr("add_constraint")(left, sense, nb::float_(rhs));
    };
    switch (conditional.op) {
      case ConditionalOperator::EQ:
        add("==", conditional.right);
        break;
      case ConditionalOperator::LE:
        add("<=", conditional.right);
        break;
      case ConditionalOperator::GE:
        add(">=", conditional.right);
        break;
      case ConditionalOperator::BW:
        // Between becomes left ≥ lower and left ≤ right.
        add(">=", conditional.lower);
        add("<=", conditional.right);
        break;
      default:
        throw std::invalid_argument(kLeapCQMUnsupportedOperator);
    }
  }
  // The objective is added after the penalties, and the sum becomes the model's objective.
  folded += objective;
  nb::object model = ToQuadraticModel(dimod, folded);
  cqm.attr("set_objective")(model);
  // The request file holds the str of the whole constrained model.
  if (client.WritesRequest()) client.WriteRequestFile(Text(nb::str(cqm)));
  return cqm;
}

// No constant is added afterwards, because ToQuadraticModel has already put it into the model's
// offset.
LeapHybridCQMSamplerClientResult SampleBuilt(const LeapHybridCQMSamplerClient& client, const nb::object& cqm) {
  const PackageObject sampler = client.MakeSampler();
  const auto start = Clock::now();
  PackageObject sample_set =
      sampler.Derive([&](nb::handle s) { return s.attr("sample_cqm")(cqm, **client.parameters.dict); });
  const auto end = Clock::now();
  if (client.WritesResponse()) client.WriteResponseFile(SampleSetText(sample_set, true));
  return {std::move(sample_set), Milliseconds(start, end)};
}

// Unlike BuildCqm, this has no `converted` flag, so its checks always run.
nb::object BuildObjectiveCqm(const LeapHybridCQMSamplerClient& client, const Poly& objective) {
  if (objective.is_constant()) throw TrivialModelError(
      "LeapHybridCQMSamplerClient cannot treat a polynomial with no variables");
  if (!WithinDegrees(DegreesPerType(objective), kCqmDegreeLimits)) throw std::invalid_argument(kLeapCQMDegree);
  nb::module_ dimod = nb::module_::import_("dimod");
  nb::object cqm = dimod.attr("ConstrainedQuadraticModel")();
  nb::object model = ToQuadraticModel(dimod, objective);
  cqm.attr("set_objective")(model);
  if (client.WritesRequest()) client.WriteRequestFile(Text(nb::str(cqm)));
  return cqm;
}

}  // namespace

void DryRunCqm(const LeapHybridCQMSamplerClient& client, const Poly& objective,
               std::span<const SharedConstraint> constraints, bool converted) {
  // The model is built, and its request file written, then discarded without sampling.
  BuildCqm(client, objective, constraints, converted);
}

LeapHybridCQMSamplerClientResult SampleCqm(const LeapHybridCQMSamplerClient& client, const Poly& objective,
                                           std::span<const SharedConstraint> constraints, bool converted) {
  const nb::object cqm = BuildCqm(client, objective, constraints, converted);
  return SampleBuilt(client, cqm);
}

void DryRunCqmObjective(const LeapHybridCQMSamplerClient& client, const Poly& objective) {
  BuildObjectiveCqm(client, objective);
}

LeapHybridCQMSamplerClientResult SampleCqmObjective(const LeapHybridCQMSamplerClient& client, const Poly& objective) {
  const nb::object cqm = BuildObjectiveCqm(client, objective);
  return SampleBuilt(client, cqm);
}

namespace {

double ReadMicroseconds(nb::handle value) {
  // An exact float is read directly; anything else goes through its float conversion.
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  const double v = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a valid value, so only the pending error marks a failure; the error is cleared
  // before BadCast is raised.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw BadCast();
  }
  return v;
}

}  // namespace

double GetQpuAccessTime(const PackageObject& sample_set) {
  // The value is divided by 1000, so 1500 µs becomes 1.5 ms.
  return sample_set.Use(
      [](nb::handle set) { return ReadMicroseconds(set.attr("info")["timing"]["qpu_access_time"]) / 1000.0; });
}

double GetRunTime(const PackageObject& sample_set) {
  return sample_set.Use([](nb::handle set) { return ReadMicroseconds(set.attr("info")["run_time"]) / 1000.0; });
}

namespace {

void ReadSampleRows(nb::handle sample_set, std::size_t width, std::vector<std::vector<double>>& out) {
  // The sample set's length gives the number of rows checked against the array below.
  const Py_ssize_t m = PyObject_Length(sample_set.ptr());
  if (m < 0) throw nb::python_error();
  std::vector<std::size_t> labels;
  for (nb::handle item : sample_set.attr("variables")) {
    std::uint64_t label = 0;
    if (!ReadInteger(item, false, IntConversion::Index, label)) throw BadCast();
    // Labels must be ints below `width`, because each one is used directly as an index into a row.
    if (label >= width) {
      throw std::runtime_error(fmt::format("sample set label {} is not below the variable count {}", label, width));
    }
    labels.push_back(static_cast<std::size_t>(label));
  }
  // A C-order float64 copy lets the samples be read as doubles whatever dtype the record holds.
  nb::object converted = sample_set.attr("record").attr("sample").attr("astype")("float64", "order"_a = "C");
  nb::ndarray<const double, nb::device::cpu> array;
  if (!nb::try_cast(converted, array)) throw BadCast();
  if (array.ndim() != 2 || array.shape(0) != static_cast<std::size_t>(m) || array.shape(1) != labels.size()) {
    throw std::runtime_error("the sample set's samples do not match its length and labels");
  }
  const double* data = array.data();
  // The strides are counted in elements, so they index `data` directly.
  const auto row_stride = array.stride(0);
  const auto column_stride = array.stride(1);
  // Rows are appended after any rows already in `out`.
  out.reserve(out.size() + static_cast<std::size_t>(m));
  for (std::size_t r = 0; r < static_cast<std::size_t>(m); ++r) {
    // Each row starts as `width` NaNs, and each column is written at its label. With width 4,
    // labels [2, 0] and sample [1, 0], the row is [0, NaN, 1, NaN].
    std::vector<double>& row = out.emplace_back(width, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t c = 0; c < labels.size(); ++c) {
      row[labels[c]] = data[static_cast<std::int64_t>(r) * row_stride + static_cast<std::int64_t>(c) * column_stride];
    }
  }
}

}  // namespace

void ReadSamples(const PackageObject& sample_set, std::size_t width, std::vector<std::vector<double>>& out) {
  // The rows are read inside Use on the sample set, so errors raised while reading pass through
  // the PackageObject's masking.
  sample_set.Use([&](nb::handle set) { ReadSampleRows(set, width, out); });
}

}  // namespace libtavo
