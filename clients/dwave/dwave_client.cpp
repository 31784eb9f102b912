/*
 * Holds the helpers shared by the clients that need no Python. Relay-form tokens are replaced by a
 * salted SHA-256 hex digest and may be redirected to the relay endpoint. Hardware graphs live in a
 * process-wide map keyed by solver name, which only ever gains entries, so views handed out stay
 * valid. DegreesPerType builds the table that WithinDegrees compares against the BQM or CQM
 * limits. VoteChains maps each chain of hardware qubits back to one logical value and measures how
 * many chains disagreed.
 */
#include "clients/dwave/dwave_client.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace libtavo {
namespace {

// The salt of relay tokens.
constexpr std::string_view kRelaySalt = "3f9c2a7be41d85c06a1f7e2d94b3c58e0d6a2f17c9e84b3a5d0f61c27e9a4b83";

struct DigestContext {
  // The destructor frees the context on every exit path, including each of the throws in
  // Sha256Hex.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

std::unordered_map<std::string, std::unique_ptr<CachedPhysicalGraph>>& GraphCache() {
  // Allocated once and never destroyed, so the map and its graphs outlive static destruction.
  static auto* cache = new std::unordered_map<std::string, std::unique_ptr<CachedPhysicalGraph>>();
  return *cache;
}

// True when x and v differ by at most 1e-10 in either direction.
bool Near(double x, double v) noexcept { return x <= v + 1e-10 && x + 1e-10 >= v; }

}  // namespace

void CheckDWaveUrl(const std::string& url) {
  if (url.empty()) throw std::invalid_argument(kDWaveUrlEmpty);
}

std::string Sha256Hex(std::string_view prefix, std::string_view text) {
  DigestContext context;
  if (context.ctx == nullptr) throw std::runtime_error("openssl context create failed");
  if (EVP_DigestInit_ex(context.ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("openssl digest init failed");
  std::string input;
  input.reserve(prefix.size() + text.size());
  // The prefix and text are joined and hashed in a single update, so the result equals the digest
  // of their concatenation.
  input.append(prefix).append(text);
  if (EVP_DigestUpdate(context.ctx, input.data(), input.size()) != 1) {
    throw std::runtime_error("openssl digest update failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.ctx, digest, &length) != 1) throw std::runtime_error("openssl digest final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0xa7 becomes "a7", so SHA-256's 32 bytes give 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

DWaveEndpointAndToken ResolveDWaveEndpointAndToken(const std::string& token, const std::string& url) {
  // Both the length and the prefix must match. Any other token is sent unchanged with the url
  // unchanged.
  const bool relay = token.size() == kDWaveRelayTokenLength && token.starts_with(kDWaveRelayTokenPrefix);
  if (!relay) return {token, url};
  // Only the exact default endpoint is redirected; a custom url receives the digest token itself.
  std::string endpoint = url == kDWaveDefaultEndpoint ? std::string(kDWaveRelayEndpoint) : url;
  return {Sha256Hex(kRelaySalt, token), std::move(endpoint)};
}

std::int32_t GraphTypeFromName(std::string name) {
  // The cast through unsigned char keeps `tolower` defined for bytes above 127.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "complete") return static_cast<std::int32_t>(GraphType::Complete);
  if (name == "kings") return static_cast<std::int32_t>(GraphType::Kings);
  if (name == "chimera") return static_cast<std::int32_t>(GraphType::Chimera);
  if (name == "pegasus") return static_cast<std::int32_t>(GraphType::Pegasus);
  if (name == "zephyr") return static_cast<std::int32_t>(GraphType::Zephyr);
  return static_cast<std::int32_t>(GraphType::Unknown);
}

std::optional<PhysicalGraphView> FindCachedDWaveGraph(const std::string& solver) {
  const auto& cache = GraphCache();
  const auto it = cache.find(solver);
  if (it == cache.end()) return std::nullopt;
  return it->second->view();
}

PhysicalGraphView CacheDWaveGraph(const std::string& solver, CachedPhysicalGraph graph) {
  auto& slot = GraphCache()[solver];
  // `operator[]` creates an empty slot if none exists. An existing entry is kept and the new graph
  // is dropped, so the first graph stored for a solver wins.
  if (!slot) slot = std::make_unique<CachedPhysicalGraph>(std::move(graph));
  return slot->view();
}

TypeDegrees DegreesPerType(const Poly& poly) {
  TypeDegrees degrees{};
  const VariableAllocator* allocator = poly.allocator().get();
  for (const auto& [key, coefficient] : poly) {
    // The constant term has no variables and is skipped, so a constant polynomial yields all
    // zeros.
    if (key.size() == 0) continue;
    const int d = static_cast<int>(std::min<std::size_t>(key.size(), 5));
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto type = allocator ? allocator->at(key[i]).type : VariableType::Binary;
      int& entry = degrees[static_cast<std::size_t>(type)];
      // Every type in a term gets the term's full degree. For binary x and Ising s, the term x*s
      // records 2 for both Binary and Ising.
      entry = std::max(entry, d);
    }
  }
  return degrees;
}

bool WithinDegrees(const TypeDegrees& degrees, const TypeDegrees& limits) noexcept {
  for (std::size_t i = 0; i < degrees.size(); ++i) {
    // For example, {2, 2, 1, 0} fails against kBqmDegreeLimits at the Integer entry.
    if (degrees[i] > limits[i]) return false;
  }
  return true;
}

double VoteChains(std::span<const double> hardware, const Chains& chains, std::span<double> logical) {
  std::size_t broken = 0;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    if (chains[c].empty()) continue;
    std::size_t up = 0;
    std::size_t down = 0;
    // `d` is the low value the chain votes for. It starts at 1.0 and is replaced by the last qubit
    // read near 0 or -1.
    double d = 1.0;
    for (const std::uint32_t q : chains[c]) {
      // Checked before the read, so an out-of-range node throws instead of reading past the
      // sample.
      if (q >= hardware.size()) throw std::invalid_argument(kInvalidEmbeddingMap);
      const double x = hardware[q];
      if (Near(x, 1.0)) {
        ++up;
      } else if (Near(x, d)) {
        ++down;
      } else if (Near(x, 0.0) || Near(x, -1.0)) {
        ++down;
        d = x;
      }
    }
    // Trace for chain values {1, -1, -1}: up = 1, down = 2, d = -1, so the result is -1 and the
    // chain counts as broken. `logical` must have at least chains.size() entries.
    logical[c] = up < down ? d : 1.0;
    if (up > 0 && down > 0) ++broken;
  }
  // Empty chains count in the denominator. For example, 1 broken chain among 4 gives 0.25.
  return chains.empty() ? 0.0 : static_cast<double>(broken) / static_cast<double>(chains.size());
}

}  // namespace libtavo
