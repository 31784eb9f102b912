/*
 * Range checks for the ToshibaSQBM2Client parameters and the query string built from them. Each
 * check lets an empty optional pass and throws std::invalid_argument when a set value falls
 * outside its range. ToQueryString walks the set settings through ForEachSetSetting and writes
 * each one as name=value, percent-encoding only string values.
 */
#include "clients/toshiba/toshiba_parameters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

namespace libtavo {

namespace {

// 0 <= v <= max, every negative value refused.
bool InUnsignedRange(std::int32_t v, std::uint32_t max) { return static_cast<std::uint32_t>(v) <= max; }

}  // namespace

void CheckToshibaSteps(const std::optional<std::int32_t>& v) {
  // InUnsignedRange turns -1 into 4294967295, so it is refused just like 100000001.
  if (v && !InUnsignedRange(*v, 100000000)) throw std::invalid_argument("steps must be in [0, 100000000]");
}

void CheckToshibaLoops(const std::optional<std::int32_t>& v) {
  if (v && !InUnsignedRange(*v, 100000000)) throw std::invalid_argument("loops must be in [0, 100000000]");
}

void CheckToshibaTimeout(const ToshibaSeconds& v) {
  // There is only a lower limit here: any positive count of seconds passes.
  if (v && v->count() <= 0) throw std::invalid_argument("timeout must be > 0");
}

void CheckToshibaMaxwait(const ToshibaSeconds& v) {
  if (v && (v->count() <= 0 || v->count() > 100000000))
    throw std::invalid_argument("maxwait must be in (0, 100000000]");
}

void CheckToshibaMaxout(const std::optional<std::int32_t>& v) {
  if (v && *v <= 0) throw std::invalid_argument("maxout must be >= 1");
}

void CheckToshibaDt(const std::optional<float>& v) {
  // Both ends are included, so 0 and 1.5 pass.
  if (v && (*v < 0.0f || *v > 1.5f)) throw std::invalid_argument("dt must be in [0, 1.5]");
}

void CheckToshibaC(const std::optional<float>& v) {
  if (v && *v < 0.0f) throw std::invalid_argument("C must be >= 0");
}

void CheckToshibaAlgo(const std::optional<std::int32_t>& v) {
  static constexpr std::array<std::int32_t, 16> kAlgos{15, 20, 25, 30, 151, 154, 155, 201,
                                                       204, 205, 251, 254, 255, 301, 304, 305};
  // A linear search over the 16 accepted codes; the error text lists the same codes in string
  // order.
  if (v && std::find(kAlgos.begin(), kAlgos.end(), *v) == kAlgos.end())
    throw std::invalid_argument(
        "algo must be in {15, 151, 154, 155, 20, 201, 204, 205, 25, 251, 254, 255, 30, 301, 304, 305}");
}

void CheckToshibaBlocks(const std::optional<std::int32_t>& v) {
  if (v && !InUnsignedRange(*v, 40)) throw std::invalid_argument("blocks must be an integer between 0 and 40");
}

void CheckToshibaMultishot(const std::optional<std::int32_t>& v) {
  if (v && !InUnsignedRange(*v, 10)) throw std::invalid_argument("multishot must be an integer between 0 and 10");
}

void CheckToshibaPhi(const std::optional<float>& v) {
  // The negated form also refuses NaN, which fails both comparisons.
  if (v && !(*v >= 0.0f && *v <= 1.0f)) throw std::invalid_argument("phi must be in [0.0, 1.0]");
}

void CheckToshibaDetailLevel(const std::optional<std::int32_t>& v) {
  if (v && *v != 0 && *v != 1) throw std::invalid_argument("detail_level must be 0 or 1");
}

void CheckToshibaDetailLog(const std::optional<std::int32_t>& v) {
  if (v && *v != 0 && *v != 1) throw std::invalid_argument("detail_log must be 0 or 1");
}

void CheckToshibaHMCweight(const std::optional<std::int32_t>& v) {
  if (v && *v != 1) throw std::invalid_argument("HMCweight must be 1");
}

void CheckToshibaHMCsteps(const std::optional<std::int32_t>& v) {
  // Both ends are included: 10 and 100 pass, 9 and 101 do not.
  if (v && (*v < 10 || *v > 100)) throw std::invalid_argument("HMCsteps must be in [10, 100]");
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes at most three characters, so three times the input length is the largest
  // possible output.
  out.reserve(text.size() * 3);
  for (const char c : text) {
    // Casting through unsigned char keeps bytes above 127 in 128..255, so byte >> 4 and byte & 15
    // both index kHex within 0..15.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // For example, a space (0x20) becomes "%20" and '/' (0x2f) becomes "%2f".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

std::string ToshibaSQBM2ClientParameters::ToQueryString() const {
  fmt::memory_buffer out;
  ForEachSetSetting(*this, [&](const auto& setting, const auto& value) {
    using V = std::decay_t<decltype(value)>;
    // Every set setting appends "&name=value"; the names themselves are not encoded.
    fmt::format_to(std::back_inserter(out), "&{}=", setting.name());
    if constexpr (std::is_same_v<V, float>) {
      // A float is written with {:g}, a string is percent-encoded, and seconds are written as
      // their bare count.
      fmt::format_to(std::back_inserter(out), "{:g}", value);
    } else if constexpr (std::is_same_v<V, std::string>) {
      const std::string encoded = PercentEncode(value);
      out.append(encoded.data(), encoded.data() + encoded.size());
    } else if constexpr (std::is_same_v<V, std::chrono::seconds>) {
      fmt::format_to(std::back_inserter(out), "{}", value.count());
    } else {
      fmt::format_to(std::back_inserter(out), "{}", value);
    }
  });
  std::string query(out.data(), out.size());
  // The first pair's leading '&' becomes '?', so steps=100 and dt=0.1 give "&steps=100&dt=0.1" and
  // return "?steps=100&dt=0.1". With no setting set, the string stays empty.
  if (!query.empty()) query[0] = '?';
  return query;
}

}  // namespace libtavo
