#pragma once
// Float to integer conversions that never overflow: round half away from zero,
// saturate at the limits of the target type, not-a-number gives 0.
#include <cmath>
#include <cstdint>
#include <limits>

namespace zorvik {

inline std::int32_t round_to_int32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(r);
}

}  // namespace zorvik
