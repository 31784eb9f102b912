// The three D-Wave clients: DWaveSamplerClient (a QPU through dwave.system's DWaveSampler),
// LeapHybridSamplerClient and LeapHybridCQMSamplerClient. They configure a sampler of the vendor's
// Python package, keep it until the url, token or solver changes, and call it on the calling thread
// with the interpreter lock held. The sampler, the cloud client and the sample sets they answer hold
// the client's secrets: they are PackageObjects, so that the vendor's Python errors pass with their
// text's control characters escaped and the secrets masked along their chain
// (module/package_object.hpp).
#pragma once

#include "clients/dwave/dwave_client.hpp"
#include "core/constraint/constraint.hpp"
#include "core/model/conversion/acceptable_degrees.hpp"
#include "core/model/matrix.hpp"
#include "core/runtime/secret.hpp"
#include "core/runtime/setting.hpp"
#include "module/package_object.hpp"
#include "net/request_files.hpp"

#include <nanobind/nanobind.h>

#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

namespace libtavo {

// The sampler keyword arguments of a client: one shared Python dictionary, passed in its order.
// The samplers take any keyword, so the names and values are the user's and are not declared as
// settings.
struct DWaveClientParameters {
  nanobind::dict dict;
};

namespace dwave_client_detail {

// The sampler made from a client's settings and the id of the solver it reported. A copy of the
// cache (with its client) keeps the id and starts without a sampler.
struct SamplerCache {
  std::string solver_id;
  PackageObject sampler;

  SamplerCache() = default;
  SamplerCache(const SamplerCache& o) : solver_id(o.solver_id) {}
  SamplerCache(SamplerCache&& o) noexcept : solver_id(std::move(o.solver_id)) {}
  SamplerCache& operator=(const SamplerCache&) = delete;
};

// N = 0: DWaveSampler, 1: LeapHybridSampler, 2: LeapHybridCQMSampler.
template <int N>
class DWaveSamplerClientBase : public RequestResponseFiles {
 public:
  using B = DWaveSamplerClientBase;

  static constexpr int kKind = N;
  static const char* ClassName() noexcept;

  // The url, the token and the proxy become headers of the vendor's requests: no control
  // characters. The url is never empty ("url is empty").
  Setting<std::string> url{"url", CheckDWaveUrl, SettingText::Url, std::string(kDWaveDefaultEndpoint),
                           SettingRule::Header};
  Setting<std::string> token{"token", nullptr, SettingText::Secret, {}, SettingRule::Header};
  // The configured solver; empty for the sampler's default.
  Setting<std::string> solver{"solver"};
  Setting<std::optional<std::string>> proxy{"proxy", nullptr, SettingText::Url, {}, SettingRule::Header};
  DWaveClientParameters parameters{nanobind::dict()};

  static constexpr auto kSettings =
      std::tuple{&B::url, &B::token, &B::solver, &B::proxy, &B::write_request_data, &B::write_response_data};

  // Sets a text setting through its record; the url and the token then drop the sampler and the
  // solver id it reported, the solver drops the sampler. The proxy and the paths keep both.
  void SetSetting(Setting<std::string> B::*setting, const std::string& value);
  // The solver reads as CurrentSolver(), the others as stored.
  std::string GetSetting(Setting<std::string> B::*setting) const;
  // The configured solver, else the id of the solver that a sampler reported (made when needed).
  std::string CurrentSolver() const;

  // What the packages are given for the token and the url (worked out once per package object).
  DWaveEndpointAndToken ResolveEndpointAndToken() const {
    return ResolveDWaveEndpointAndToken(token.get(), url.get());
  }
  // What a package object made with `sent` holds of the client's secrets, masked in its errors and in
  // the text of what it answers: the token as set and as sent, the passwords of the endpoint and of
  // the proxy. The endpoint itself shows as it is.
  SecretMask Secrets(const DWaveEndpointAndToken& sent) const;
  // The client's sampler, made and kept on first use (under the secrets it is made with).
  PackageObject MakeSampler() const;
  // The hardware graph of the solver: the built-in table, then the graph cache, then the sampler.
  PhysicalGraphView graph() const;

  static AcceptableDegrees acceptable_degrees();

 private:
  // The graph from the sampler's properties, adjacency, node and edge lists, kept in the cache.
  static PhysicalGraphView ReadGraph(const std::string& name, nanobind::handle sampler);

  mutable SamplerCache cache_;
};

// The sample set of one solve and the milliseconds measured around the sampler call.
template <int N>
struct SampleOutcome {
  PackageObject sample_set;
  double sample_time = 0.0;
};

}  // namespace dwave_client_detail

// Result.client_result of the D-Wave clients: the sample set itself, shared with the record.
template <int N>
nanobind::object ClientResultObject(const dwave_client_detail::SampleOutcome<N>& record) {
  return record.sample_set.HandOut();
}

// The repr (or str) of a sample set as the module shows it and writes it to the response file, with
// the secrets it is held under masked; also those that its info's str and bytes values quote, which
// repr writes in forms of its own (backslashes doubled, bytes as "\xHH").
std::string SampleSetText(const PackageObject& sample_set, bool repr);

// The text of Result.client_result of the D-Wave clients: the sample set's, masked.
template <int N>
std::optional<std::string> ClientResultText(const dwave_client_detail::SampleOutcome<N>& record, bool repr) {
  return SampleSetText(record.sample_set, repr);
}

using DWaveSamplerClient = dwave_client_detail::DWaveSamplerClientBase<0>;
using LeapHybridSamplerClient = dwave_client_detail::DWaveSamplerClientBase<1>;
using LeapHybridCQMSamplerClient = dwave_client_detail::DWaveSamplerClientBase<2>;
using DWaveSamplerClientResult = dwave_client_detail::SampleOutcome<0>;
using LeapHybridSamplerClientResult = dwave_client_detail::SampleOutcome<1>;
using LeapHybridCQMSamplerClientResult = dwave_client_detail::SampleOutcome<2>;

// The binary quadratic clients: the checks (unless `converted`), a QUBO (some Binary variable) or
// Ising problem, the request file, the call with the parameters as keywords, the response file and
// the polynomial's constant added to the energies.
template <int N>
void DryRunBqm(const dwave_client_detail::DWaveSamplerClientBase<N>& client, const Poly& poly, bool converted);
template <int N>
dwave_client_detail::SampleOutcome<N> SampleBqm(const dwave_client_detail::DWaveSamplerClientBase<N>& client,
                                                const Poly& poly, bool converted);

// The constrained-model client: the objective and the constraints as a dimod
// ConstrainedQuadraticModel (constraints beyond its degrees folded into the objective as penalties).
void DryRunCqm(const LeapHybridCQMSamplerClient& client, const Poly& objective,
               std::span<const SharedConstraint> constraints, bool converted);
LeapHybridCQMSamplerClientResult SampleCqm(const LeapHybridCQMSamplerClient& client, const Poly& objective,
                                           std::span<const SharedConstraint> constraints, bool converted);
// An objective alone (no constraints), with its own checks.
void DryRunCqmObjective(const LeapHybridCQMSamplerClient& client, const Poly& objective);
LeapHybridCQMSamplerClientResult SampleCqmObjective(const LeapHybridCQMSamplerClient& client, const Poly& objective);

// The sample set's "qpu_access_time" of info["timing"] and info["run_time"], in milliseconds.
double GetQpuAccessTime(const PackageObject& sample_set);
double GetRunTime(const PackageObject& sample_set);

// Each sample of a sample set as `width` values (NaN where no column names the index); a label at or
// beyond `width` or a sample array of the wrong shape is a std::runtime_error.
void ReadSamples(const PackageObject& sample_set, std::size_t width, std::vector<std::vector<double>>& out);

}  // namespace libtavo
