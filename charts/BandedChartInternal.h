// Calendar arithmetic shared by the chart's sources: date-times as whole
// milliseconds, so that "the same date-time" means the same millisecond.
#pragma once

#include <cstdint>

#include "charts/BandedChart.h"

namespace tarvo::charts::detail {

inline constexpr std::int64_t kMsPerDay = 86400000;
// Days from 1899-12-30 to 1970-01-01.
inline constexpr std::int64_t kUnixDay = 25569;

// Milliseconds since 1899-12-30 00:00 of a date-time (values before that day
// count their fraction forwards from midnight, as stored date-times do).
// Throws platform::EDateTimeError outside the valid span, for NaN and
// infinities.
std::int64_t ToMs(TDateTime value);
// Whether ToMs would accept the value.
bool ValidDateTime(TDateTime value) noexcept;
TDateTime FromMs(std::int64_t ms) noexcept;

struct Civil {
  std::int64_t day;  // days since 1899-12-30
  std::int32_t msOfDay;
  int year, month, dayOfMonth;
  int isoDow;  // 0 Monday ... 6 Sunday
};
Civil Split(std::int64_t ms) noexcept;
std::int64_t DayNumber(int year, int month, int day) noexcept;

// Whether the moment lies on a boundary of the step (AlignDateTime would
// give it back unchanged).
bool OnGrid(TDateTimeAlign align, const Civil& c) noexcept;

// The period in pixels after which a dotted horizontal line of one pixel
// repeats on a class of surface (its dots counted from the line's start),
// found once per class by drawing one; 0 when it does not repeat within a
// few dozen pixels.
int DotPeriod(TTVCanvasClass cls);

}  // namespace tarvo::charts::detail
