// Model building: environment, model, parameters, one column per variable, the constraints Gurobi
// takes as rows (the others folded into the objective as penalties) and the objective.
#include "clients/gurobi/gurobi_client.hpp"
#include "core/runtime/semantic_version.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace libtavo {

namespace {

using Degrees = std::array<int, kNumVariableTypes>;
// The highest term degree allowed per variable kind, indexed by the VariableType value. A slot of
// 0 fails any poly that holds a variable of that kind, since every term naming a variable has
// degree at least 1. The other kinds allow up to quadratic terms.
constexpr Degrees kAcceptable{2, 0, 2, 2};
// The bound given to a column whose VariableRecord lacks a lower bound (negated) or an upper
// bound.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Per variable kind, the largest number of factors (capped at 5) of the terms holding that kind.
Degrees DegreeProfile(const Poly& poly) {
  Degrees degrees{};
  const VariableAllocator* allocator = poly.allocator().get();
  for (const auto& [key, coefficient] : poly) {
    // Constant terms name no variable and are skipped. Without an allocator no kind can be looked
    // up, so the profile stays all zero and Fits accepts the poly.
    if (key.empty() || allocator == nullptr) continue;
    // A term of 7 factors counts as 5. That is still above every limit in kAcceptable, so capping
    // never turns a failing poly into a passing one.
    const int k = static_cast<int>(std::min<std::size_t>(key.size(), 5));
    for (const auto id : key) {
      int& d = degrees[static_cast<std::size_t>(allocator->at(id).type)];
      d = std::max(d, k);
    }
  }
  return degrees;
}

// True when no kind exceeds its limit. For example, a profile of {0, 0, 3, 1} fails on the third
// slot because 3 > 2.
bool Fits(const Degrees& degrees) {
  for (std::size_t i = 0; i < degrees.size(); ++i)
    if (degrees[i] > kAcceptable[i]) return false;
  return true;
}

// 1 + the largest variable id of a term of `poly`, or 0.
std::uint32_t ColumnsOf(const Poly& poly) {
  // Variable ids are used directly as Gurobi column indices, so the columns must cover every id
  // from 0 up to the largest. For example, terms over ids 3 and 7 give 8.
  std::uint32_t n = 0;
  for (const auto& [key, coefficient] : poly)
    for (const auto id : key) n = std::max<std::uint32_t>(n, static_cast<std::uint32_t>(id) + 1);
  return n;
}

// Adds columns 0 through n-1 in one AddVars call, reading allocator.at(i) for each i. Every id
// below n must therefore have a record in the allocator.
void AddVariables(gurobi::Model& model, const VariableAllocator& allocator, std::uint32_t n) {
  if (n == 0) return;
  std::vector<double> lb, ub;
  std::vector<char> vtype;
  lb.reserve(n);
  ub.reserve(n);
  vtype.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const VariableRecord& record = allocator.at(i);
    lb.push_back(record.lower_bound.value_or(-kInfinity));
    ub.push_back(record.upper_bound.value_or(kInfinity));
    switch (record.type) {
      case VariableType::Binary:
      // Ising variables get the same Gurobi column type as Binary ones.
      case VariableType::Ising: vtype.push_back('B'); break;
      case VariableType::Integer: vtype.push_back('I'); break;
      case VariableType::Real: vtype.push_back('C'); break;
      default: throw std::invalid_argument("invalid argument");
    }
  }
  model.AddVars(lb, ub, vtype);
}

// Splits the left side by term size: pairs go to the quadratic arrays, single ids to the linear
// ones, and the constant moves to the right side with its sign flipped. For example, x + 2 <= 5
// gives lind {x}, offset -2 and a right side of 3.
void AddConstraint(gurobi::Model& model, const Constraint& constraint, const SemanticVersion& version) {
  const Conditional& conditional = constraint.conditional();
  std::vector<int> qrow, qcol, lind;
  std::vector<double> qval, lval;
  lind.reserve(conditional.left.size());
  lval.reserve(conditional.left.size());
  double offset = 0.0;
  for (const auto& [key, coefficient] : conditional.left) {
    if (key.size() == 2) {
      qrow.push_back(static_cast<int>(key[0]));
      qcol.push_back(static_cast<int>(key[1]));
      qval.push_back(coefficient);
    } else if (key.size() == 1) {
      lind.push_back(static_cast<int>(key[0]));
      lval.push_back(coefficient);
    } else if (key.empty()) {
      offset -= coefficient;
    } else {
      throw std::invalid_argument("constraint must be quadratic");
    }
  }
  const auto& lib = model.library();
  const std::string constrname;
  // Adds one row from the collected terms. A row with no quadratic part goes through GRBaddconstr
  // and any other through GRBaddqconstr, and the Gurobi return code is passed to model.Check.
  const auto row = [&](char sense, double rhs) {
    if (qrow.empty()) {
      std::vector<int>& cind = lind;
      std::vector<double>& cval = lval;
      model.Check(lib.GRBaddconstr()(model.get(), static_cast<int>(cind.size()), cind.data(), cval.data(), sense, rhs,
                                     constrname.data()),
                  "GRBaddconstr(model_.get(), static_cast<int>(cind.size()), cind.data(), cval.data(), "
                  "static_cast<char>(sense), rhs, constrname.data())");
    } else {
      model.Check(lib.GRBaddqconstr()(model.get(), static_cast<int>(lind.size()), lind.data(), lval.data(),
                                      static_cast<int>(qrow.size()), qrow.data(), qcol.data(), qval.data(), sense, rhs,
                                      constrname.data()),
                  "GRBaddqconstr(model_.get(), static_cast<int>(lind.size()), lind.data(), lval.data(), "
                  "static_cast<int>(qrow.size()), qrow.data(), qcol.data(), qval.data(), static_cast<char>(sense), "
                  "rhs, constrname.data())");
    }
  };
  const double right = offset + conditional.right;
  switch (conditional.op) {
    case ConditionalOperator::EQ:
      // On a Gurobi version below 9.5.0, a quadratic equality is sent as two rows, <= and >=, with
      // the same right side. Linear equalities always use '='.
      if (!qrow.empty() && version < SemanticVersion{9, 5, 0}) {
        row('<', right);
        row('>', right);
      } else {
        row('=', right);
      }
      break;
    case ConditionalOperator::LE: row('<', right); break;
    case ConditionalOperator::GE: row('>', right); break;
    // Strict inequalities are tightened by 1e-10. For example, x < 5 is sent as x <= 5 - 1e-10,
    // and x > 5 as x >= 5 + 1e-10.
    case ConditionalOperator::LT: row('<', right - 1e-10); break;
    case ConditionalOperator::GT: row('>', right + 1e-10); break;
    // A between constraint becomes two rows, both shifted by the same offset. For example, 1 <= x
    // + 2 <= 5 sends x <= 3 and x >= -1.
    case ConditionalOperator::BW:
      row('<', right);
      row('>', offset + conditional.lower);
      break;
    default: throw std::invalid_argument("invalid argument");
  }
}

// Sets the constant through ObjCon and each linear coefficient through its column's Obj element,
// one call per term. Quadratic terms are gathered and added in one AddQPTerms call at the end, and
// any term above degree two throws.
void SetObjective(gurobi::Model& model, const Poly& poly) {
  const auto& lib = model.library();
  std::vector<int> qrow, qcol;
  std::vector<double> qval;
  for (const auto& [key, coefficient] : poly) {
    const double value = coefficient;
    if (key.empty()) {
      model.Check(lib.GRBsetdblattr()(model.get(), "ObjCon", value), "GRBsetdblattr(model_.get(), \"ObjCon\", value)");
    } else if (key.size() == 1) {
      const int idx = static_cast<int>(key[0]);
      model.Check(lib.GRBsetdblattrelement()(model.get(), "Obj", idx, value),
                  "GRBsetdblattrelement(model_.get(), \"Obj\", idx, value)");
    } else if (key.size() == 2) {
      qrow.push_back(static_cast<int>(key[0]));
      qcol.push_back(static_cast<int>(key[1]));
      qval.push_back(value);
    } else {
      throw std::out_of_range("Poly must be quadratic");
    }
  }
  if (!qrow.empty()) model.AddQPTerms(std::move(qrow), qcol, qval);
}

// Builds the model once the objective is checked: `n_objective` columns for the objective's
// variables, `n_all` for every variable of the allocator (the columns when checks are skipped).
struct ObjectiveForm {
  // Starts as the objective. The penalties of the constraints that are not sent as rows are added
  // to it in Build.
  Poly working;
  AllocatorPtr allocator;
  // The least column count. It is 0 when checks are skipped, because the allocator's size is used
  // then.
  std::uint32_t min_columns = 0;
  // When set, the column count is the allocator's size and ColumnsOf is not consulted.
  bool columns_from_allocator = false;
};

// Steps run in order: apply the parameters, fold penalties while counting columns, add the
// columns, then add the rows and the objective that index them. Rows and objective need their
// columns to exist already.
std::unique_ptr<gurobi::Model> Build(const GurobiClient& client, ObjectiveForm form,
                                     std::span<const SharedConstraint> constraints, bool skip_check) {
  gurobi::Gurobi environment(client.LoadGurobi());
  std::unique_ptr<gurobi::Model> model = environment.NewModel();
  ApplyParameters(client.parameters, *model);
  const AllocatorPtr allocator = SharedAllocator(form.allocator, constraints);

  // Which constraints become rows; the penalties of the others are made before the columns are
  // counted, since a penalty may bring variables of its own.
  std::vector<const Constraint*> rows;
  std::uint32_t n = form.min_columns;
  for (const SharedConstraint& c : constraints) {
    const Poly& left = c->conditional().left;
    if (!form.columns_from_allocator) n = std::max(n, ColumnsOf(left));
    if (Fits(DegreeProfile(left))) {
      rows.push_back(c.get());
      continue;
    }
    const Poly& penalty = *c->weighted_penalty();
    // With skip_check, a penalty of any degree is folded into the objective, but SetObjective
    // still throws on a term above degree two.
    if (!skip_check && !Fits(DegreeProfile(penalty))) throw std::invalid_argument(kGurobiPenaltyDegree);
    if (!form.columns_from_allocator) n = std::max(n, ColumnsOf(penalty));
    form.working += penalty;
  }
  if (form.columns_from_allocator && allocator) n = static_cast<std::uint32_t>(allocator->size());
  // Without any allocator no columns are added at all.
  if (allocator) AddVariables(*model, *allocator, n);

  std::optional<SemanticVersion> version;
  for (const Constraint* c : rows) {
    // The library version is read once, on the first row, and never when no constraint becomes a
    // row.
    if (!version) {
      int major = 0, minor = 0, technical = 0;
      client.LoadGurobi()->GRBversion()(&major, &minor, &technical);
      version = SemanticVersion{static_cast<std::uint16_t>(major), static_cast<std::uint16_t>(minor),
                                static_cast<std::uint16_t>(technical)};
    }
    AddConstraint(*model, *c, *version);
  }
  SetObjective(*model, form.working);
  return model;
}

}  // namespace

// Checks the objective's degree unless skip_check is set, and then counts columns from the
// objective. With skip_check, the column count is the allocator's size instead.
std::unique_ptr<gurobi::Model> GurobiClient::BuildModel(const Poly& objective,
                                                        std::span<const SharedConstraint> constraints,
                                                        bool skip_check) const {
  if (!skip_check && !Fits(DegreeProfile(objective))) throw std::invalid_argument(kGurobiObjectiveDegree);
  ObjectiveForm form{objective, objective.allocator(), skip_check ? 0u : ColumnsOf(objective), skip_check};
  return Build(*this, std::move(form), constraints, skip_check);
}

// A matrix objective is only checked for Ising variables, which are refused with the
// penalty-degree message. Its columns always start at first_variable_id + num_variables and grow
// with the constraints. For example, first id 2 with 3 variables gives at least 5 columns.
std::unique_ptr<gurobi::Model> GurobiClient::BuildModel(const Matrix& objective,
                                                        std::span<const SharedConstraint> constraints,
                                                        bool skip_check) const {
  if (!skip_check) {
    for (const VariableRecord& record : objective.GetVariables())
      if (record.type == VariableType::Ising) throw std::invalid_argument(kGurobiPenaltyDegree);
  }
  const auto n = static_cast<std::uint32_t>(objective.first_variable_id + objective.num_variables());
  ObjectiveForm form{objective.ToPoly(), objective.allocator, n, false};
  return Build(*this, std::move(form), constraints, skip_check);
}

}  // namespace libtavo
