// The D-Wave clients' plain parts: the chain vote, topology names, the relay token rule.
#include "clients/dwave/dwave_client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace libtavo {
namespace {

struct VoteCase {
  std::vector<double> hardware;
  double value;
  bool broken;
};

// Each case puts every hardware value into one chain holding qubits 0..n-1. The expected results
// say that disagreeing values mark the chain broken and the majority wins, with a 1-0 tie going to
// 1.0. By the same cases, two values of 0.5 give 1.0 and the chain is not broken, and a NaN beside
// two zeros gives 0.0, also not broken.
TEST(DWaveChainVote, MajorityTiesAndBreaks) {
  const VoteCase cases[] = {{{0, 0, 1}, 0.0, true},   {{1, 0}, 1.0, true},       {{1, 1}, 1.0, false},
                            {{0, 0}, 0.0, false},     {{-1, -1, 1}, -1.0, true}, {{0.5, 0.5}, 1.0, false},
                            {{NAN, 0, 0}, 0.0, false}};
  for (const auto& c : cases) {
    Chains chains{{}};
    for (std::uint32_t q = 0; q < c.hardware.size(); ++q) chains[0].push_back(q);
    // The logical value starts as NaN, so any value the vote writes shows up in the check.
    std::vector<double> logical(1, NAN);
    // With a single chain, the returned fraction of broken chains can only be 0 or 1.
    const double fraction = VoteChains(c.hardware, chains, logical);
    EXPECT_EQ(logical[0], c.value);
    EXPECT_EQ(fraction, c.broken ? 1.0 : 0.0);
  }
}

// The chain {0, 1} holds 1 and 0, so it is broken: one of four chains gives 0.25. The empty fourth
// chain keeps its NaN. No chains give 0, and qubit 6, past the six hardware values, is refused.
TEST(DWaveChainVote, FractionEmptyChainsAndBadNodes) {
  const std::vector<double> hardware{1, 0, 1, 1, 0, 0};
  const Chains chains{{0, 1}, {2, 3}, {4, 5}, {}};
  std::vector<double> logical(4, NAN);
  EXPECT_DOUBLE_EQ(VoteChains(hardware, chains, logical), 0.25);
  EXPECT_EQ(logical[0], 1.0);
  EXPECT_EQ(logical[2], 0.0);
  EXPECT_TRUE(std::isnan(logical[3]));
  EXPECT_EQ(VoteChains(hardware, Chains{}, std::span<double>()), 0.0);
  EXPECT_THROW(VoteChains(hardware, Chains{{6}}, logical), std::invalid_argument);
}

// Names match without regard to case, and only in full: a trailing digit or an empty name gives
// -1.
TEST(DWaveClient, TopologyNames) {
  EXPECT_EQ(GraphTypeFromName("Pegasus"), 3);
  EXPECT_EQ(GraphTypeFromName("PEGASUS"), 3);
  EXPECT_EQ(GraphTypeFromName("pegasus2"), -1);
  EXPECT_EQ(GraphTypeFromName("zephyr"), 4);
  EXPECT_EQ(GraphTypeFromName(""), -1);
}

// A token that carries kDWaveRelayTokenPrefix is sent as a 64-character digest in place of the
// token. With the default URL it goes to the relay endpoint; any other URL is kept. A token
// without the prefix goes out unchanged to the given URL.
TEST(DWaveClient, RelayTokenRule) {
  EXPECT_EQ(Sha256Hex("", "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string relay = std::string(kDWaveRelayTokenPrefix) + std::string(32, 'x');
  const std::string url(kDWaveDefaultEndpoint);
  const DWaveEndpointAndToken sent = ResolveDWaveEndpointAndToken(relay, url);
  EXPECT_EQ(sent.endpoint, kDWaveRelayEndpoint);
  EXPECT_EQ(sent.sent_token.size(), 64u);
  EXPECT_NE(sent.sent_token, relay);
  const DWaveEndpointAndToken other = ResolveDWaveEndpointAndToken(relay, "https://127.0.0.1/sapi");
  EXPECT_EQ(other.endpoint, "https://127.0.0.1/sapi");
  EXPECT_EQ(other.sent_token, sent.sent_token);
  const DWaveEndpointAndToken plain = ResolveDWaveEndpointAndToken(relay.substr(1), url);
  EXPECT_EQ(plain.sent_token, relay.substr(1));
  EXPECT_EQ(plain.endpoint, url);
}

}  // namespace
}  // namespace libtavo
