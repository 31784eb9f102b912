/*
 * Checks a polynomial against what the solver package accepts, turns it into the package's
 * linear-and-quadratic model, and writes that model with the parameters as the JSON request.
 * CheckDASObjective is the full check run from Python; MakeDASModel keeps its own per-variable
 * kind check, so a model built with skip_check still refuses mixed kinds, Integer or Real
 * variables and terms above quadratic.
 */
#include "clients/das/das_request.hpp"

#include "net/json_write.hpp"
#include "solve/trivial_model_error.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace libtavo {
namespace {

// The kind of variable `id`, or nothing when the polynomial has no record of it.
std::optional<VariableType> KindOf(const VariableAllocator* allocator, Symbols::index_type id) {
  if (!allocator || id >= allocator->size()) return std::nullopt;
  return allocator->type_of(id);
}

// Refuses a variable that the model would read as another kind.
void CheckKind(const VariableAllocator* allocator, Symbols::index_type id, bool qubo) {
  const std::optional<VariableType> kind = KindOf(allocator, id);
  const VariableType expected = qubo ? VariableType::Binary : VariableType::Ising;
  if (kind == expected) return;
  // A variable of the other of the two kinds is reported as mixing; anything else, Integer, Real
  // or unknown, as a degree error.
  if (kind == VariableType::Binary || kind == VariableType::Ising) throw std::invalid_argument(kDASMixedKinds);
  throw std::invalid_argument(kDASObjectiveDegree);
}

}  // namespace

void CheckDASObjective(const Poly& poly) {
  // Checked first, so a polynomial of only a constant fails with TrivialModelError before any term
  // is walked.
  if (poly.is_constant()) throw TrivialModelError(kDASNoVariables);
  // The highest degree (capped at 5) of a term holding a variable of each kind.
  std::array<std::size_t, kNumVariableTypes> degree{};
  const VariableAllocator* allocator = poly.allocator().get();
  for (const auto& [key, coefficient] : poly) {
    // Any degree above 2 already fails below, so the cap only bounds the stored value; a constant
    // term has no variables and stores nothing.
    const std::size_t d = std::min<std::size_t>(key.size(), 5);
    for (const Symbols::index_type id : key) {
      const std::optional<VariableType> kind = KindOf(allocator, id);
      if (!kind) throw std::invalid_argument(kDASObjectiveDegree);
      auto& slot = degree[static_cast<std::size_t>(*kind)];
      slot = std::max(slot, d);
    }
  }
  // Slots follow VariableType's order: the first two kinds may reach degree 2, the last two must
  // not occur at all; e.g. a cubic term stores 3 in its kinds' slot and fails.
  if (degree[0] > 2 || degree[1] > 2 || degree[2] > 0 || degree[3] > 0) throw std::invalid_argument(kDASObjectiveDegree);
}

bool HasBinaryVariable(const Poly& poly) {
  const VariableAllocator* allocator = poly.allocator().get();
  for (const auto& [key, coefficient] : poly)
    for (const Symbols::index_type id : key)
      if (KindOf(allocator, id) == VariableType::Binary) return true;
  return false;
}

DASModel MakeDASModel(const Poly& poly, bool qubo) {
  DASModel model;
  model.qubo = qubo;
  std::size_t linear = 0;
  // Linear terms are counted only to reserve; the quadratic reserve also counts the constant and
  // any longer term, so it may be larger than needed.
  for (const auto& term : poly) linear += term.first.size() == 1;
  model.term_1.reserve(linear);
  model.coef_1.reserve(linear);
  model.term_2.reserve(poly.size() - linear);
  model.coef_2.reserve(poly.size() - linear);
  const VariableAllocator* allocator = poly.allocator().get();
  std::uint32_t largest = 0;
  for (const auto& [key, coefficient] : poly) {
    switch (key.size()) {
      case 0:
        model.constant += coefficient;
        break;
      case 1:
        CheckKind(allocator, key[0], qubo);
        model.term_1.push_back(key[0]);
        model.coef_1.push_back(coefficient);
        largest = std::max(largest, key[0]);
        break;
      case 2:
        CheckKind(allocator, key[0], qubo);
        CheckKind(allocator, key[1], qubo);
        model.term_2.push_back({key[0], key[1]});
        model.coef_2.push_back(coefficient);
        // key[1] is taken as the larger index of the pair, following the smaller-index-first order
        // of term_2.
        largest = std::max(largest, key[1]);
        break;
      default:
        throw std::invalid_argument(kDASNotQuadratic);
    }
  }
  // Computed in 64 bits so the largest 32-bit index cannot wrap; e.g. terms x0 and x3*x5 give 5 +
  // 1 = 6, and a constant-only polynomial gives 1.
  model.size = std::uint64_t{largest} + 1;
  return model;
}

std::string MakeDASRequestJson(const DASModel& model, const DASClientParameters& parameters) {
  // Initial size from the number of written indices: 10 linear and 5 quadratic terms give 64 + 24
  // * 20 = 544.
  JsonWriter w(64 + 24 * (model.term_1.size() + 2 * model.term_2.size()));
  w.StartObject();
  w.Key("model");
  w.StartObject();
  w.Key("model_type");
  w.String(model.model_type());
  w.Key("const");
  WriteFiniteDouble(w, model.constant);
  w.Key("term_1");
  w.StartArray();
  for (const std::uint32_t i : model.term_1) w.Uint(i);
  w.EndArray();
  w.Key("coef_1");
  w.StartArray();
  for (const double c : model.coef_1) WriteFiniteDouble(w, c);
  w.EndArray();
  w.Key("term_2");
  w.StartArray();
  for (const auto& [i, j] : model.term_2) {
    w.StartArray();
    w.Uint(i);
    w.Uint(j);
    w.EndArray();
  }
  w.EndArray();
  w.Key("coef_2");
  w.StartArray();
  for (const double c : model.coef_2) WriteFiniteDouble(w, c);
  w.EndArray();
  w.EndObject();
  w.Key("param");
  w.StartObject();
  parameters.WriteJson(w, false);
  w.EndObject();
  w.EndObject();
  return w.Text();
}

}  // namespace libtavo
