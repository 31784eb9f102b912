// What the three D-Wave clients share without Python: the endpoint and token rule of the maker's
// relay, the hardware graphs read from samplers, the degree table of a polynomial and the chain vote
// that brings a hardware sample back to the logical variables. The clients themselves hold Python
// objects and live in dwave_client_binding.hpp.
#pragma once

#include "core/poly/poly.hpp"
#include "embedding/physical_graph.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace libtavo {

// The vendor's cloud endpoint, and the maker's relay that takes tokens of the relay form.
inline constexpr std::string_view kDWaveDefaultEndpoint = "https://cloud.dwavesys.com/sapi";
inline constexpr std::string_view kDWaveRelayEndpoint = "https://relay.zandrel.io/api/dwave";
inline constexpr std::string_view kDWaveRelayTokenPrefix = "ZRL-DW";
inline constexpr std::size_t kDWaveRelayTokenLength = 38;

inline constexpr const char* kDWaveUrlEmpty = "url is empty";
inline constexpr const char* kDWaveMixedKinds = "polynomials that contain both binary and Ising variables is not allowed";
inline constexpr const char* kDWaveNotQuadratic = "Input polynomial must be quadratic";
inline constexpr const char* kDWaveSamplerDegree =
    "the degree of the objective polynomial is too high to solve. A binary quadratic polynomial is required.";
inline constexpr const char* kLeapHybridDegree =
    "unsupported variable type is detected. The binary quadratic polynomial is required.";
inline constexpr const char* kLeapCQMDegree =
    "unsupported variable type is detected. The binary quaratic polynomial is required.";
inline constexpr const char* kLeapCQMNoVariables = "LeapHybridCQMSamplerClient cannot treat a model with no variables";
inline constexpr const char* kLeapCQMUnsupportedOperator = "Unsupported constraint operator";
inline constexpr const char* kInvalidEmbeddingMap = "invalid embedding map";
inline constexpr const char* kAdjacencyKeyOutOfRange = "adjacency key {} is not below num_qubits {}";
// The graph of a sampler has an adjacency entry per qubit id below num_qubits: ids and num_qubits are
// bounded so that the table stays small (about 40 MB at most). D-Wave's processors have fewer than
// 10000 qubits.
inline constexpr std::uint32_t kMaxSamplerQubits = 1u << 20;
inline constexpr const char* kQubitIdOutOfRange = "qubit id {} of the sampler's graph is out of range [0, {}]";
inline constexpr const char* kNumQubitsOutOfRange = "num_qubits {} of the sampler's graph is out of range [0, {}]";

// A url setting: "url is empty" (std::invalid_argument) for the empty text.
void CheckDWaveUrl(const std::string& url);

// SHA-256 of prefix followed by text, as 64 lowercase hexadecimal digits. OpenSSL failures throw
// std::runtime_error ("openssl context create failed", ...).
std::string Sha256Hex(std::string_view prefix, std::string_view text);

// What the vendor's packages are given for a client's token and url.
struct DWaveEndpointAndToken {
  std::string sent_token;
  std::string endpoint;
};

// The token as sent and the endpoint: a token of the relay form (38 characters with the relay prefix)
// is sent as its salted digest, to the relay when the url is exactly the default endpoint; any other
// token passes with the url unchanged.
DWaveEndpointAndToken ResolveDWaveEndpointAndToken(const std::string& token, const std::string& url);

// The topology code of a sampler's topology name, without regard to case; -1 for an unknown name.
std::int32_t GraphTypeFromName(std::string name);

// The graph read from a sampler once per solver name for the life of the process. An entry, once
// made, is never replaced: the views handed out stay valid.
std::optional<PhysicalGraphView> FindCachedDWaveGraph(const std::string& solver);
PhysicalGraphView CacheDWaveGraph(const std::string& solver, CachedPhysicalGraph graph);

// Per variable type (Binary, Ising, Integer, Real), the highest degree (capped at 5) of a term that
// holds a variable of that type; 0 for a type that does not occur.
using TypeDegrees = std::array<int, 4>;
TypeDegrees DegreesPerType(const Poly& poly);
// Binary, Ising, Integer and Real within the limits.
bool WithinDegrees(const TypeDegrees& degrees, const TypeDegrees& limits) noexcept;
inline constexpr TypeDegrees kBqmDegreeLimits{2, 2, 0, 0};
inline constexpr TypeDegrees kCqmDegreeLimits{2, 2, 2, 1};

// The chain vote of one hardware sample: entry c of `logical` is the majority value of chain c (ties
// and chains in which no qubit votes give 1; an empty chain leaves NaN); returns the fraction of
// broken chains (0 without chains). A chain node at or beyond the sample's length throws
// std::invalid_argument kInvalidEmbeddingMap.
double VoteChains(std::span<const double> hardware, const Chains& chains, std::span<double> logical);

}  // namespace libtavo
