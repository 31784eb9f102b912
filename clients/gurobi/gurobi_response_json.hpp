// The JSON members of GurobiClientResult.
#pragma once

#include "clients/gurobi/gurobi_response.hpp"
#include "core/runtime/settings_json.hpp"
#include "net/json_write.hpp"

namespace libtavo {

// Writes the members into an object the caller has already opened. "status" and "runtime" are
// always written; every other member is written only when it is set. Each double goes through
// WriteFiniteDouble, while bar_iter_count and sol_count are written as ints.
template <class Writer>
void GurobiClientResult::WriteJson(Writer& w) const {
  const auto real = [&](const char* key, double v) {
    w.Key(key);
    WriteFiniteDouble(w, v);
  };
  const auto reals = [&](const std::vector<double>& values) {
    w.StartArray();
    for (const double v : values) WriteFiniteDouble(w, v);
    w.EndArray();
  };
  const std::string_view name = StatusName(status);
  w.Key("status");
  w.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
  real("runtime", runtime);
  if (x) {
    w.Key("x");
    reals(*x);
  }
  // Pairs each key with its optional so the eight optional doubles share one loop. Their output
  // order is the order of this table.
  const std::pair<const char*, const std::optional<double>*> scalars[] = {
      {"obj_val", &obj_val},     {"obj_bound", &obj_bound}, {"obj_bound_c", &obj_bound_c},
      {"mip_gap", &mip_gap},     {"int_vio", &int_vio},     {"bound_vio", &bound_vio},
      {"constr_vio", &constr_vio}, {"iter_count", &iter_count}};
  for (const auto& [key, value] : scalars)
    if (*value) real(key, **value);
  if (bar_iter_count) {
    w.Key("bar_iter_count");
    w.Int(*bar_iter_count);
  }
  if (node_count) real("node_count", *node_count);
  if (farkas_proof) real("farkas_proof", *farkas_proof);
  if (sol_count) {
    w.Key("sol_count");
    w.Int(*sol_count);
  }
  if (pool_obj_bound) real("pool_obj_bound", *pool_obj_bound);
  if (pool_obj_val) {
    w.Key("pool_obj_val");
    reals(*pool_obj_val);
  }
  if (xn) {
    w.Key("xn");
    w.StartArray();
    // "xn" is an array of arrays, with one inner array of doubles for each stored solution.
    for (const auto& solution : *xn) reals(solution);
    w.EndArray();
  }
  if (var_names) {
    w.Key("var_names");
    w.StartArray();
    for (const std::string& n : *var_names) w.String(n.data(), static_cast<rapidjson::SizeType>(n.size()));
    w.EndArray();
  }
}

}  // namespace libtavo
