// Binary <-> Ising conversion of an objective Matrix.
#include "core/model/conversion/kind_conversion.hpp"

namespace libtavo::detail {

// Appends one record per matrix variable from id g on. Converted ones get the new kind; the others
// are copies. Each variable is then substituted in the upper triangle and the linear part.
Matrix KindRun::ConvertMatrix(const Matrix& m) {
  const std::size_t n = m.num_variables();
  const std::uint32_t f = m.first_variable_id;
  VariableAllocator& records = *allocator;
  const auto g = static_cast<std::uint32_t>(records.size());
  std::vector<char> conv(n);
  for (std::size_t i = 0; i < n; ++i) {
    const VariableRecord& record = records[static_cast<std::uint32_t>(f + i)];
    conv[i] = record.type == from;
    if (conv[i]) {
      AddScalarVariable(records, to);
    } else {
      // A copy: appending may move the records.
      const VariableRecord copy = record;
      records.append(copy.type, copy.name, copy.lower_bound, copy.upper_bound);
    }
  }
  const ArrayShape shape = m.shape();
  Matrix result(allocator, g, shape);
  const double* q = m.quadratic.data();
  double* q2 = result.quadratic.data();
  double* p2 = result.linear.data();
  double c2 = 0.0;
  const bool binary = to_binary();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      // The matrix is n×n row-major, and only entries with j >= i are read.
      const double a = q[i * n + j];
      if (a == 0.0) continue;
      double& target = q2[i * n + j];
      if (conv[i] && conv[j]) {
        if (binary) {
          // With s = 2x - 1, a s_i s_j = 4a x_i x_j - 2a x_i - 2a x_j + a.
          target += 4 * a;
          p2[i] -= 2 * a;
          p2[j] -= 2 * a;
          c2 += a;
        } else {
          // With x = (s + 1)/2, a x_i x_j = a/4 (s_i s_j + s_i + s_j + 1).
          target += a / 4;
          p2[i] += a / 4;
          p2[j] += a / 4;
          c2 += a / 4;
        }
      } else if (conv[i]) {
        // Only i is converted, so the product splits into a quadratic part and a linear part on j
        // alone.
        target += binary ? 2 * a : a / 2;
        p2[j] += binary ? -a : a / 2;
      } else if (conv[j]) {
        target += binary ? 2 * a : a / 2;
        p2[i] += binary ? -a : a / 2;
      } else {
        target += a;
      }
    }
  }
  const double* p = m.linear.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double w = p[i];
    if (w == 0.0) continue;
    if (!conv[i]) {
      p2[i] += w;
    } else if (binary) {
      p2[i] += 2 * w;
      c2 -= w;
    } else {
      p2[i] += w / 2;
      c2 += w / 2;
    }
  }
  result.constant = c2 + m.constant;
  // Every matrix variable, converted or not, gets a new id and a phase_map entry.
  for (std::size_t j = 0; j < n; ++j) {
    const auto old_id = static_cast<std::uint32_t>(f + j);
    const auto new_id = static_cast<std::uint32_t>(g + j);
    ids.set(old_id, new_id);
    phase_map.insert_or_assign(old_id, conv[j] ? Replacement(new_id) : Poly(allocator, Symbols{new_id}));
  }
  return result;
}

}  // namespace libtavo::detail
