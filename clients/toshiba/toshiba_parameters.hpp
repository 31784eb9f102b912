// The solver parameters of ToshibaSQBM2Client: 18 optional settings, 15 of them checked when set,
// sent as the query string of the solve request and read back from every solution of the answer.
#pragma once

#include "core/runtime/setting.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace libtavo {

using ToshibaSeconds = std::optional<std::chrono::seconds>;

void CheckToshibaSteps(const std::optional<std::int32_t>& v);
void CheckToshibaLoops(const std::optional<std::int32_t>& v);
void CheckToshibaTimeout(const ToshibaSeconds& v);
void CheckToshibaMaxwait(const ToshibaSeconds& v);
void CheckToshibaMaxout(const std::optional<std::int32_t>& v);
void CheckToshibaDt(const std::optional<float>& v);
void CheckToshibaC(const std::optional<float>& v);
void CheckToshibaAlgo(const std::optional<std::int32_t>& v);
void CheckToshibaBlocks(const std::optional<std::int32_t>& v);
void CheckToshibaMultishot(const std::optional<std::int32_t>& v);
void CheckToshibaPhi(const std::optional<float>& v);
void CheckToshibaDetailLevel(const std::optional<std::int32_t>& v);
void CheckToshibaDetailLog(const std::optional<std::int32_t>& v);
void CheckToshibaHMCweight(const std::optional<std::int32_t>& v);
void CheckToshibaHMCsteps(const std::optional<std::int32_t>& v);

struct ToshibaSQBM2ClientParameters {
  using P = ToshibaSQBM2ClientParameters;

  Setting<std::optional<std::int32_t>> steps{"steps", CheckToshibaSteps};
  Setting<std::optional<std::int32_t>> loops{"loops", CheckToshibaLoops};
  Setting<ToshibaSeconds> timeout{"timeout", CheckToshibaTimeout};
  Setting<ToshibaSeconds> maxwait{"maxwait", CheckToshibaMaxwait};
  Setting<std::optional<float>> target{"target"};
  Setting<std::optional<std::int32_t>> maxout{"maxout", CheckToshibaMaxout};
  Setting<std::optional<float>> dt{"dt", CheckToshibaDt};
  Setting<std::optional<float>> C{"C", CheckToshibaC};
  Setting<std::optional<std::int32_t>> algo{"algo", CheckToshibaAlgo};
  Setting<std::optional<std::string>> algos{"algos"};
  Setting<std::optional<std::int32_t>> blocks{"blocks", CheckToshibaBlocks};
  Setting<std::optional<std::int32_t>> multishot{"multishot", CheckToshibaMultishot};
  Setting<std::optional<std::int32_t>> PD3Orate{"PD3Orate"};
  Setting<std::optional<float>> phi{"phi", CheckToshibaPhi};
  Setting<std::optional<std::int32_t>> detail_level{"detail_level", CheckToshibaDetailLevel};
  Setting<std::optional<std::int32_t>> detail_log{"detail_log", CheckToshibaDetailLog};
  Setting<std::optional<std::int32_t>> HMCweight{"HMCweight", CheckToshibaHMCweight};
  Setting<std::optional<std::int32_t>> HMCsteps{"HMCsteps", CheckToshibaHMCsteps};

  // The order of the query string and of the JSON form.
  static constexpr auto kSettings =
      std::tuple{&P::steps,   &P::loops,  &P::timeout,   &P::maxwait,   &P::target,       &P::maxout,
                 &P::dt,      &P::C,      &P::algo,      &P::algos,     &P::blocks,       &P::multishot,
                 &P::PD3Orate, &P::phi,   &P::detail_level, &P::detail_log, &P::HMCweight, &P::HMCsteps};

  // "?steps=100&dt=0.1..." over the set parameters in declaration order; "" when none is set.
  std::string ToQueryString() const;
};

// Every byte but an ASCII letter or digit as "%xx" (lower-case hex).
std::string PercentEncode(std::string_view text);

}  // namespace libtavo
