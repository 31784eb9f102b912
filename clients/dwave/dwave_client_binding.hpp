// The three D-Wave clients: DWaveSamplerClient (a QPU through dwave.system's DWaveSampler),
// LeapHybridSamplerClient and LeapHybridCQMSamplerClient. They configure a sampler of the vendor's
// Python package, keep it until the url, token or solver changes, and call it on the calling thread
// with the interpreter lock held. Python errors of the vendor's packages pass with their text's
// control characters escaped (module/python_error_text.hpp).
#pragma once

#include "clients/dwave/dwave_client.hpp"
#include "core/constraint/constraint.hpp"
#include "core/model/conversion/acceptable_degrees.hpp"
#include "core/model/matrix.hpp"

#include <nanobind/nanobind.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace libtavo {

// The sampler keyword arguments of a client: one shared Python dictionary, passed in its order.
struct DWaveClientParameters {
  nanobind::dict dict;
};

namespace dwave_client_detail {

// N = 0: DWaveSampler, 1: LeapHybridSampler, 2: LeapHybridCQMSampler.
template <int N>
class DWaveSamplerClientBase {
 public:
  DWaveSamplerClientBase() = default;
  // A copy shares the parameters and starts without a sampler.
  DWaveSamplerClientBase(const DWaveSamplerClientBase& o)
      : proxy(o.proxy), write_request_data(o.write_request_data), write_response_data(o.write_response_data),
        parameters(o.parameters), token_(o.token_), solver_(o.solver_), cached_solver_id_(o.cached_solver_id_),
        url_(o.url_) {}
  // A move takes everything but the sampler.
  DWaveSamplerClientBase(DWaveSamplerClientBase&& o) noexcept
      : proxy(std::move(o.proxy)), write_request_data(std::move(o.write_request_data)),
        write_response_data(std::move(o.write_response_data)), parameters(std::move(o.parameters)),
        token_(std::move(o.token_)), solver_(std::move(o.solver_)),
        cached_solver_id_(std::move(o.cached_solver_id_)), url_(std::move(o.url_)) {}
  DWaveSamplerClientBase& operator=(const DWaveSamplerClientBase&) = delete;

  static constexpr int kKind = N;
  static const char* ClassName() noexcept;

  const std::string& url() const noexcept { return url_; }
  const std::string& token() const noexcept { return token_; }
  const std::string& configured_solver() const noexcept { return solver_; }
  // url: "url is empty" for the empty string; each of the three drops the sampler, url and token the
  // solver id too. The url, the token and the proxy (which become headers of the vendor's requests)
  // refuse control characters.
  void set_url(std::string url);
  void set_token(std::string token);
  void set_solver(std::string solver);
  void set_proxy(std::optional<std::string> value);
  // The configured solver, else the id of the solver that a sampler reported (made when needed).
  std::string solver() const;

  std::pair<std::string, std::string> ResolveEndpointAndToken() const {
    return ResolveDWaveEndpointAndToken(token_, url_);
  }
  // The client's sampler, made and kept on first use.
  nanobind::object MakeSampler() const;
  // The hardware graph of the solver: the built-in table, then the graph cache, then the sampler.
  PhysicalGraphView graph() const;

  static AcceptableDegrees acceptable_degrees();
  bool WritesRequest() const;
  bool WritesResponse() const;

  std::optional<std::string> proxy;
  std::optional<std::filesystem::path> write_request_data;
  std::optional<std::filesystem::path> write_response_data;
  DWaveClientParameters parameters{nanobind::dict()};

 private:
  // The graph from the sampler's properties, adjacency, node and edge lists, kept in the cache.
  PhysicalGraphView ReadGraph(const std::string& name) const;

  std::string token_;
  std::string solver_;
  mutable std::string cached_solver_id_;
  std::string url_{kDWaveDefaultEndpoint};
  mutable nanobind::object cached_sampler_;
};

// The sample set of one solve and the milliseconds measured around the sampler call.
template <int N>
struct SampleOutcome {
  nanobind::object sample_set;
  double sample_time = 0.0;
};

}  // namespace dwave_client_detail

// Result.client_result of the D-Wave clients: the sample set itself, shared with the record.
template <int N>
nanobind::object ClientResultObject(const dwave_client_detail::SampleOutcome<N>& record) {
  return record.sample_set;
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
double GetQpuAccessTime(nanobind::handle sample_set);
double GetRunTime(nanobind::handle sample_set);

// Each sample of a sample set as `width` values (NaN where no column names the index); a label at or
// beyond `width` or a sample array of the wrong shape is a std::runtime_error.
void ReadSamples(nanobind::handle sample_set, std::size_t width, std::vector<std::vector<double>>& out);

}  // namespace libtavo
