#include "clients/nec/nec_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

namespace libtavo {

namespace {

using Writer = JsonWriter;

// A variable key: the decimal text of the index, as a JSON string.
void WriteVariableKey(Writer& w, std::uint32_t id) {
  std::array<char, 10> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), id).ptr;
  w.String(digits.data(), static_cast<rapidjson::SizeType>(end - digits.data()));
}

void WriteVariableKeys(Writer& w, const std::vector<std::uint32_t>& ids) {
  w.StartArray();
  for (const std::uint32_t id : ids) WriteVariableKey(w, id);
  w.EndArray();
}

bool IsBinary(const VariableAllocator* allocator, std::uint32_t id) {
  return allocator && id < allocator->size() && allocator->type_of(id) == VariableType::Binary;
}

// Binary variables only, no term above degree two: the service's QUBO.
bool FitsBinaryQuadratic(const Poly& poly) {
  const VariableAllocator* allocator = poly.allocator().get();
  for (const auto& [key, coefficient] : poly) {
    if (key.size() > 2) return false;
    for (const Symbols::index_type id : key) {
      if (!IsBinary(allocator, id)) return false;
    }
  }
  return true;
}

// The integer value of x when it lies within 1e-10 of one, in the range [0, limit].
std::optional<std::uint64_t> NonNegativeIntegral(double x, double limit) {
  if (!std::isfinite(x)) return std::nullopt;
  const double f = std::floor(x);
  if (!(x <= f + kTolerance || x + kTolerance >= f + 1)) return std::nullopt;
  const double v = std::round(x);
  if (v < 0 || v > limit) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Bounds given without an upper limit of their own (the lower bound of minmaxone).
constexpr double kLargestExactInteger = 9007199254740992.0;

// The terms of a left side by degree; nullopt when one has degree three or more or a variable
// that is not Binary.
struct TermShape {
  const Term* quadratic = nullptr;
  int num_quadratic = 0;
  std::array<const Term*, 2> linear{};
  int num_linear = 0;
  double constant = 0.0;
};

std::optional<TermShape> BinaryTermShape(const Poly& left) {
  const VariableAllocator* allocator = left.allocator().get();
  TermShape shape;
  for (const Term& term : left) {
    for (const Symbols::index_type id : term.first) {
      if (!IsBinary(allocator, id)) return std::nullopt;
    }
    switch (term.first.size()) {
      case 0: shape.constant = term.second; break;
      case 1:
        if (shape.num_linear < 2) shape.linear[shape.num_linear] = &term;
        ++shape.num_linear;
        break;
      case 2:
        shape.quadratic = &term;
        ++shape.num_quadratic;
        break;
      default: return std::nullopt;
    }
  }
  return shape;
}

enum class Kind { Fixed, Onehot, Orone, Andzero, Maxone, Minmaxone, Supplement };
constexpr std::array<std::string_view, 7> kKindNames{"fixed",  "onehot",    "orone",     "andzero",
                                                     "maxone", "minmaxone", "supplement"};

// The entries of one kind, written as they are found; the member goes into the request once the
// scan is over, so that every kind's entries stay together.
struct KindEntries {
  Writer writer;
  bool used = false;
};

class NativeConstraints {
 public:
  Writer& Open(Kind kind) {
    const auto k = static_cast<std::size_t>(kind);
    KindEntries& entries = kinds_[k];
    if (!entries.used) {
      entries.used = true;
      order_.push_back(kind);
      if (kind == Kind::Fixed) {
        entries.writer.StartObject();
      } else {
        entries.writer.StartArray();
      }
    }
    return entries.writer;
  }

  // Appends each used kind's member to the root object, in order of first use.
  void WriteMembers(Writer& root) {
    for (const Kind kind : order_) {
      KindEntries& entries = kinds_[static_cast<std::size_t>(kind)];
      if (kind == Kind::Fixed) {
        entries.writer.EndObject();
      } else {
        entries.writer.EndArray();
      }
      root.Key(kKindNames[static_cast<std::size_t>(kind)]);
      root.RawValue(entries.writer, kind == Kind::Fixed ? rapidjson::kObjectType : rapidjson::kArrayType);
    }
  }

 private:
  std::array<KindEntries, 7> kinds_;
  std::vector<Kind> order_;
};

// x = 0 or x = 1 on one Binary variable: the variable and its value.
std::optional<std::pair<std::uint32_t, int>> FixedForm(const Conditional& c) {
  if (c.op != ConditionalOperator::EQ || c.left.size() < 1 || c.left.size() > 2) return std::nullopt;
  const VariableAllocator* allocator = c.left.allocator().get();
  std::optional<std::uint32_t> variable;
  double constant = 0.0;
  for (const auto& [key, coefficient] : c.left) {
    if (key.empty()) {
      constant = coefficient;
    } else if (key.size() == 1 && !variable && IsBinary(allocator, key[0]) && IsOne(coefficient)) {
      variable = key[0];
    } else {
      return std::nullopt;
    }
  }
  if (!variable) return std::nullopt;
  const double d = c.right - constant;
  if (IsOne(d)) return std::pair{*variable, 1};
  if (IsZero(d)) return std::pair{*variable, 0};
  return std::nullopt;
}

// Tries the kinds after "fixed" in their order; writes the entry of the first that takes the
// constraint and returns true.
bool EncodeNative(Constraint& constraint, const NECVA2Client::ConstraintKinds& kinds, NativeConstraints& out) {
  const Conditional& c = constraint.conditional();
  const ConstraintExtra& sum = constraint.unit_sum_form();
  const double count = static_cast<double>(sum.ids.size());
  const double r = c.right - sum.constant;

  if (kinds.onehot && sum.valid && c.op == ConditionalOperator::EQ && IsOne(r)) {
    WriteVariableKeys(out.Open(Kind::Onehot), sum.ids);
    return true;
  }
  // xi·xj: the quadratic term of a pair form, with the shape of the left side.
  const auto pair_keys = [](Writer& w, const Term& quadratic) {
    w.StartArray();
    WriteVariableKey(w, quadratic.first[0]);
    WriteVariableKey(w, quadratic.first[1]);
    w.EndArray();
  };
  if (kinds.orone) {
    if (sum.valid && c.op == ConditionalOperator::GE && IsOne(r)) {
      WriteVariableKeys(out.Open(Kind::Orone), sum.ids);
      return true;
    }
    if (c.op == ConditionalOperator::EQ && c.left.size() >= 3 && c.left.size() <= 4) {
      // a·(1 − xi)·(1 − xj) = 0
      if (const auto shape = BinaryTermShape(c.left);
          shape && shape->num_quadratic == 1 && shape->num_linear == 2) {
        const double a = shape->constant - c.right;
        const Symbols& q = shape->quadratic->first;
        const std::uint32_t l0 = shape->linear[0]->first[0], l1 = shape->linear[1]->first[0];
        const bool same_variables = (l0 == q[0] && l1 == q[1]) || (l0 == q[1] && l1 == q[0]);
        if (same_variables && NearlyEqual(shape->quadratic->second, a) && NearlyEqual(shape->linear[0]->second, -a) &&
            NearlyEqual(shape->linear[1]->second, -a)) {
          pair_keys(out.Open(Kind::Orone), *shape->quadratic);
          return true;
        }
      }
    }
  }
  if (kinds.andzero) {
    if (sum.valid && c.op == ConditionalOperator::LE) {
      if (const auto n = NonNegativeIntegral(r, count); n && static_cast<double>(*n) + 1 == count) {
        WriteVariableKeys(out.Open(Kind::Andzero), sum.ids);
        return true;
      }
    }
    if (c.op == ConditionalOperator::EQ && c.left.size() >= 1 && c.left.size() <= 2) {
      // xi·xj = 0
      if (const auto shape = BinaryTermShape(c.left);
          shape && shape->num_quadratic == 1 && shape->num_linear == 0 && IsZero(shape->constant - c.right)) {
        pair_keys(out.Open(Kind::Andzero), *shape->quadratic);
        return true;
      }
    }
  }
  if (kinds.maxone && sum.valid && c.op == ConditionalOperator::LE) {
    if (const auto b = NonNegativeIntegral(r, count)) {
      Writer& w = out.Open(Kind::Maxone);
      w.StartArray();
      w.Uint64(*b);
      WriteVariableKeys(w, sum.ids);
      w.EndArray();
      return true;
    }
  }
  if (kinds.minmaxone && sum.valid && c.op == ConditionalOperator::BW) {
    const auto lo = NonNegativeIntegral(c.lower - sum.constant, kLargestExactInteger);
    const auto hi = NonNegativeIntegral(r, count);
    if (lo && hi) {
      Writer& w = out.Open(Kind::Minmaxone);
      w.StartArray();
      w.Uint64(*lo);
      w.Uint64(*hi);
      WriteVariableKeys(w, sum.ids);
      w.EndArray();
      return true;
    }
  }
  if (kinds.supplement && c.op == ConditionalOperator::EQ && c.left.size() >= 2 && c.left.size() <= 3) {
    // q·(xi·xj − xk) = 0
    if (const auto shape = BinaryTermShape(c.left); shape && shape->num_quadratic == 1 && shape->num_linear == 1 &&
                                                    IsZero(shape->constant - c.right) &&
                                                    NearlyEqual(shape->linear[0]->second, -shape->quadratic->second)) {
      Writer& w = out.Open(Kind::Supplement);
      w.StartArray();
      WriteVariableKey(w, shape->linear[0]->first[0]);
      WriteVariableKey(w, shape->quadratic->first[0]);
      WriteVariableKey(w, shape->quadratic->first[1]);
      w.EndArray();
      return true;
    }
  }
  return false;
}

bool IsTrivial(const Poly& objective, std::span<const SharedConstraint> constraints) {
  return objective.is_constant() && AllAlwaysSatisfied(constraints);
}

}  // namespace

Poly NECVA2Client::EncodeConstraints(std::span<const SharedConstraint> constraints, JsonWriter& request,
                                     const ConstraintKinds& kinds, bool skip_check) {
  Poly q;
  NativeConstraints native;
  // The value of each variable fixed so far: a repeated fix that agrees is written once, one that
  // conflicts keeps its penalty form, so that no constraint is lost to a repeated JSON key.
  std::unordered_map<std::uint32_t, int> fixed;
  for (const SharedConstraint& shared : constraints) {
    Constraint& constraint = *shared;
    if (kinds.fixed) {
      if (const auto form = FixedForm(constraint.conditional())) {
        const auto [it, first] = fixed.emplace(form->first, form->second);
        if (first) {
          Writer& w = native.Open(Kind::Fixed);
          std::array<char, 10> digits;
          const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), form->first).ptr;
          w.Key(digits.data(), static_cast<rapidjson::SizeType>(end - digits.data()));
          w.Int(form->second);
          continue;
        }
        if (it->second == form->second) continue;
      }
    }
    const Poly& penalty = *constraint.weighted_penalty();
    const bool encoded = EncodeNative(constraint, kinds, native);
    // A natively encoded constraint whose penalty the QUBO cannot hold (a cubic term, a slack
    // variable that is not binary) is carried by its native form alone.
    if (!encoded || FitsBinaryQuadratic(penalty)) q += penalty;
  }
  native.WriteMembers(request);
  if (!skip_check && !FitsBinaryQuadratic(q)) throw std::invalid_argument(kNECPenaltyDegree);
  return q;
}

double NECVA2Client::MakeQubo(const Poly& poly, JsonWriter& w) {
  double offset = 0.0;
  for (const auto& [key, coefficient] : poly) {
    if (key.empty()) offset += coefficient;
  }
  w.Key("offset");
  w.Double(offset);
  w.Key("qubo");
  w.StartArray();
  for (const auto& [key, coefficient] : poly) {
    if (key.empty()) continue;
    if (key.size() > 2) throw std::invalid_argument(kNECTermDegree);
    w.StartArray();
    WriteVariableKey(w, key[0]);
    WriteVariableKey(w, key[key.size() - 1]);
    w.Double(coefficient);
    w.EndArray();
  }
  w.EndArray();
  return offset;
}

NECVA2Request NECVA2Client::MakeRequest(const Poly& objective, std::span<const SharedConstraint> constraints,
                                        bool skip_check) const {
  if (!skip_check) {
    if (IsTrivial(objective, constraints)) throw TrivialModelError(kNECNoVariables);
    if (!FitsBinaryQuadratic(objective)) throw std::invalid_argument(kNECObjectiveDegree);
    SharedAllocator(objective.allocator(), constraints);
  }
  JsonWriter w(128 + objective.size() * 32);
  w.StartObject();
  w.Key("solve_param");
  WriteSettings(w, parameters);
  if (constraints.empty()) {
    MakeQubo(objective, w);
  } else {
    Poly sent = EncodeConstraints(constraints, w, constraint_kinds(), skip_check);
    sent += objective;
    MakeQubo(sent, w);
  }
  w.EndObject();
  return std::move(w).Finish();
}

void NECVA2Client::DryRun(const Poly& objective, std::span<const SharedConstraint> constraints,
                          bool skip_check) const {
  // The text is taken (and fails for a number JSON cannot hold) whether or not a file is written.
  const NECVA2Request request = MakeRequest(objective, constraints, skip_check);
  WriteRequestFile(request.text());
}

}  // namespace libtavo
