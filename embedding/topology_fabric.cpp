#include "embedding/topology_fabric.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

namespace libtavo {
namespace {

void CheckSize(std::uint64_t num_qubits) {
  if (num_qubits > std::numeric_limits<std::int32_t>::max())
    throw std::invalid_argument("the topology is too large");
}

CachedPhysicalGraph Finish(GraphType type, std::vector<std::uint32_t> shape, std::vector<bool> present,
                           std::vector<QubitPair> edges) {
  for (auto& [a, b] : edges)
    if (a > b) std::swap(a, b);
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::uint32_t> nodes;
  for (std::uint32_t q = 0; q < present.size(); ++q)
    if (present[q]) nodes.push_back(q);
  const auto num_qubits = static_cast<std::uint32_t>(present.size());
  return MakePhysicalGraph(static_cast<std::int32_t>(type), std::move(shape), std::move(nodes), std::move(edges),
                           num_qubits);
}

}  // namespace

CachedPhysicalGraph ChimeraFabric(std::uint32_t m, std::uint32_t n, std::uint32_t t) {
  CheckSize(2ull * m * n * t);
  // (row, column, shore, k): shore 0 couples along columns, shore 1 along rows.
  auto id = [&](std::uint32_t i, std::uint32_t j, std::uint32_t u, std::uint32_t k) {
    return ((i * n + j) * 2 + u) * t + k;
  };
  std::vector<QubitPair> edges;
  for (std::uint32_t i = 0; i < m; ++i)
    for (std::uint32_t j = 0; j < n; ++j)
      for (std::uint32_t k = 0; k < t; ++k) {
        for (std::uint32_t kk = 0; kk < t; ++kk) edges.emplace_back(id(i, j, 0, k), id(i, j, 1, kk));
        if (i + 1 < m) edges.emplace_back(id(i, j, 0, k), id(i + 1, j, 0, k));
        if (j + 1 < n) edges.emplace_back(id(i, j, 1, k), id(i, j + 1, 1, k));
      }
  return Finish(GraphType::Chimera, {m, n, t}, std::vector<bool>(2ull * m * n * t, true), std::move(edges));
}

CachedPhysicalGraph PegasusFabric(std::uint32_t m) {
  if (m < 2) throw std::invalid_argument("a Pegasus graph needs m >= 2");
  CheckSize(24ull * m * (m - 1));
  const std::uint32_t m1 = m - 1;
  // Where along its line each of the 12 qubits of a tile starts, for vertical and horizontal qubits.
  static constexpr std::array<std::uint32_t, 12> kVerticalOffsets{2, 2, 2, 2, 10, 10, 10, 10, 6, 6, 6, 6};
  static constexpr std::array<std::uint32_t, 12> kHorizontalOffsets{6, 6, 6, 6, 2, 2, 2, 2, 10, 10, 10, 10};
  // (u, w, k, z): orientation, perpendicular tile offset, index in the tile, position along the line.
  auto id = [&](std::uint32_t u, std::uint32_t w, std::uint32_t k, std::uint32_t z) {
    return ((u * m + w) * 12 + k) * m1 + z;
  };
  // A qubit of the first tile line below the smallest offset, or of the last one at or beyond the
  // largest, crosses no perpendicular qubit and lies outside the main fabric.
  auto in_fabric = [&](std::uint32_t w, std::uint32_t k) { return (w > 0 || k >= 2) && (w < m1 || k < 10); };
  std::vector<bool> present(24ull * m * m1, false);
  std::vector<QubitPair> edges;
  for (std::uint32_t u = 0; u < 2; ++u)
    for (std::uint32_t w = 0; w < m; ++w)
      for (std::uint32_t k = 0; k < 12; ++k) {
        if (!in_fabric(w, k)) continue;
        for (std::uint32_t z = 0; z < m1; ++z) {
          present[id(u, w, k, z)] = true;
          if (z + 1 < m1) edges.emplace_back(id(u, w, k, z), id(u, w, k, z + 1));
          if (k % 2 == 0 && in_fabric(w, k + 1)) edges.emplace_back(id(u, w, k, z), id(u, w, k + 1, z));
        }
      }
  // A vertical qubit lies in column 12w + k over rows [12z + offset, +12); a horizontal one in row
  // 12w + k over columns likewise. Two qubits that cross are coupled.
  for (std::uint32_t w = 0; w < m; ++w)
    for (std::uint32_t k = 0; k < 12; ++k) {
      if (!in_fabric(w, k)) continue;
      const std::uint32_t column = 12 * w + k;
      for (std::uint32_t z = 0; z < m1; ++z) {
        const std::uint32_t first_row = 12 * z + kVerticalOffsets[k];
        for (std::uint32_t row = first_row; row < first_row + 12; ++row) {
          const std::uint32_t hw = row / 12, hk = row % 12;
          if (hw >= m || !in_fabric(hw, hk) || column < kHorizontalOffsets[hk]) continue;
          const std::uint32_t hz = (column - kHorizontalOffsets[hk]) / 12;
          if (hz < m1) edges.emplace_back(id(0, w, k, z), id(1, hw, hk, hz));
        }
      }
    }
  return Finish(GraphType::Pegasus, {m}, std::move(present), std::move(edges));
}

CachedPhysicalGraph ZephyrFabric(std::uint32_t m, std::uint32_t t) {
  if (m < 1 || t < 1) throw std::invalid_argument("a Zephyr graph needs m >= 1 and t >= 1");
  CheckSize(4ull * t * m * (2ull * m + 1));
  const std::uint32_t lines = 2 * m + 1;
  // (u, w, k, j, z): orientation, perpendicular offset, index, half-offset, position along the line.
  auto id = [&](std::uint32_t u, std::uint32_t w, std::uint32_t k, std::uint32_t j, std::uint32_t z) {
    return (((u * lines + w) * t + k) * 2 + j) * m + z;
  };
  std::vector<QubitPair> edges;
  for (std::uint32_t u = 0; u < 2; ++u)
    for (std::uint32_t w = 0; w < lines; ++w)
      for (std::uint32_t k = 0; k < t; ++k)
        for (std::uint32_t z = 0; z < m; ++z) {
          for (std::uint32_t j = 0; j < 2; ++j)
            if (z + 1 < m) edges.emplace_back(id(u, w, k, j, z), id(u, w, k, j, z + 1));
          edges.emplace_back(id(u, w, k, 0, z), id(u, w, k, 1, z));
          if (z + 1 < m) edges.emplace_back(id(u, w, k, 1, z), id(u, w, k, 0, z + 1));
        }
  for (std::uint32_t w = 0; w < m; ++w)
    for (std::uint32_t z = 0; z < m; ++z)
      for (std::uint32_t k = 0; k < t; ++k)
        for (std::uint32_t h = 0; h < t; ++h)
          for (std::uint32_t i = 0; i < 2; ++i)
            for (std::uint32_t j = 0; j < 2; ++j)
              for (std::uint32_t a = 0; a < 2; ++a)
                for (std::uint32_t b = 0; b < 2; ++b) {
                  const std::uint32_t vw = 2 * w + 1 + a * (2 * i) - a;  // 2w + 1 + a(2i - 1)
                  const std::uint32_t hw = 2 * z + 1 + b * (2 * j) - b;
                  edges.emplace_back(id(0, vw, k, j, z), id(1, hw, h, i, w));
                }
  return Finish(GraphType::Zephyr, {m, t}, std::vector<bool>(4ull * t * m * lines, true), std::move(edges));
}

}  // namespace libtavo
