// Value scales: choosing a grid step for a host's range, matching the step
// count of a master scale, and converting between values and pixels.
#include <algorithm>
#include <cmath>
#include <limits>

#include "charts/BandedChart.h"

namespace tarvo::charts {

namespace {

// Powers of ten from 1e-15 to 1e15, stored at exponent plus 15; Power10 clamps the exponent to
// -15..15 first, so an exponent of 20 yields 1e15.
constexpr Extended kPowers[31] = {1e-15L, 1e-14L, 1e-13L, 1e-12L, 1e-11L, 1e-10L, 1e-9L, 1e-8L,
                                  1e-7L,  1e-6L,  1e-5L,  1e-4L,  1e-3L,  1e-2L,  1e-1L, 1e0L,
                                  1e1L,   1e2L,   1e3L,   1e4L,   1e5L,   1e6L,   1e7L,  1e8L,
                                  1e9L,   1e10L,  1e11L,  1e12L,  1e13L,  1e14L,  1e15L};

// Round half to even.
Extended RoundX(Extended v) noexcept {
  // std::nearbyint follows the current rounding mode, round-to-nearest-even by default: 2.5 gives
  // 2 and 3.5 gives 4.
  return std::nearbyint(v);
}

// Pixels are kept within +-2^30 so that sums of a few of them stay in int.
constexpr Extended kPixelLimit = 1073741824.0L;

// NaN maps to 0; anything else is truncated toward zero and then clamped, so -3.7 gives -3 and
// 1e12 gives 2^30.
int ClampPixels(Extended v) noexcept {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(std::trunc(v), -kPixelLimit, kPixelLimit));
}

// Clamping to +-4e18 keeps the cast inside long long even for a huge or infinite quotient; NaN
// counts as 0.
long long CountOf(Extended v) noexcept {
  constexpr Extended kLimit = 4.0e18L;
  if (std::isnan(v)) return 0;
  return static_cast<long long>(std::clamp(RoundX(v), -kLimit, kLimit));
}

}  // namespace

Extended TScale::Power10(int k) noexcept {
  return kPowers[std::clamp(k, -15, 15) + 15];
}

// Floors x to a multiple of s; for x >= 0 the quotient gets 1e-10 added, so one that rounding left
// a hair under a whole number still reaches it.
Extended TScale::Snap(Extended x, Extended s) noexcept {
  const Extended e = x >= 0 ? 1e-10L : 0;
  return std::floor(x / s + e) * s;
}

int TScale::ClampedDecimals() const noexcept {
  return std::clamp(Decimals, 0, kMaxDecimals);
}

long long TScale::StepCount() const noexcept {
  if (!Inited || Shift == 0) return 0;
  return CountOf(Range() / Shift);
}

void TScale::Fix() noexcept {
  PreMinValue = MinValue;
  PreMaxValue = MaxValue;
}

void TScale::ComputeScale(int FullHeight, int CharHeight, const TAxisLine* Axis, bool Main) {
  const int H = std::max(0, FullHeight - CharHeight);
  if (Main && Chart && Chart->ScaleTouched()) {
    MinValue = PreMinValue;
    MaxValue = PreMaxValue;
  }
  // A range the host could not give (NaN, infinities) is folded at 0, as an
  // empty range is; the power table ends at 15 decimals.
  if (!std::isfinite(MinValue) || !std::isfinite(MaxValue)) MinValue = MaxValue = 0;
  Decimals = ClampedDecimals();
  const Extended u = Power10(-Decimals);
  Start = MinValue;
  Limit = MaxValue;
  Extended range = MaxValue - MinValue;
  Inited = true;

  // Too small to grid (under one unit of the last shown decimal, e.g. 0.004 with 2 decimals), or
  // nowhere to draw: the scale folds to one value snapped down to that unit.
  if (!std::isfinite(range) || range / u <= 0.9999999L || range <= 1e-10L || H == 0 ||
      CharHeight <= 0) {
    Shift = u;
    Scale = 1.0L;
    MinValue = Snap(MinValue, u);
    MaxValue = MinValue;
    Start = MinValue;
    Limit = MaxValue;
    return;
  }

  // V, the value span of four character rows, is rounded to a 1, 2 or 5 step: CharHeight 10, range
  // 100 and H 400 give V 10 and step 10; V 37 gives r 4, m 2, step 20.
  const Extended V = 4.0L * CharHeight * range / H;
  const Extended E = std::floor(std::log10(V));
  Extended step = u;
  int m = 1;
  if (E < 14) {
    const int e = static_cast<int>(std::max<Extended>(E, -15));
    const Extended r = RoundX(V / Power10(e));
    m = r > 5 ? 5 : r > 2 ? 2 : 1;
    step = m * Power10(e);
  }
  Shift = step < u ? u : step;
  Extended lo = Snap(MinValue, Shift);
  // Acts as a ceiling with a 1e-10 tolerance: lo 0, MaxValue 95 and Shift 20 give n 5 and hi 100,
  // as MaxValue 100 does.
  const Extended n = RoundX((MaxValue - 1e-10L - lo) / Shift + 0.5L);
  Extended hi = lo + n * Shift;
  range = hi - lo;
  long long count = CountOf(range / step);

  const bool free = Axis && Axis->Options().Contains(aoFreeScale);
  const long long M = Master ? Master->StepCount() : 0;
  if (!free && Master && count != 0 && M != 0) {
    // Too many steps for the master: the step grows by the smallest factor whose count fits M,
    // keeping it 1, 2 or 5 times a power of ten; 10 steps against M 5 with m 1 doubles it.
    if (count > M) {
      Extended f = 10;
      if (M >= CountOf(range / (2 * step)))
        f = m == 2 ? 2.5L : 2;
      else if (M >= CountOf(range / (5 * step)))
        f = m == 5 ? 4 : 5;
      step *= f;
      lo = Snap(lo, step);
      hi = Snap(hi, step);
      range = hi - lo;
      count = CountOf(range / step);
      Shift = step;
    }
    // Too few: pad by d steps, an odd one on top and the rest split evenly; count 3 against M 6
    // adds two above and one below.
    if (count < M) {
      const long long d = M - count;
      if (d % 2 != 0) hi += step;
      const long long h = d / 2;
      if (h > 0) {
        hi += h * step;
        lo -= h * step;
      }
    }
    range = hi - lo;
  }

  MinValue = lo;
  MaxValue = hi;
  if (std::floor(range / step) > 0) {
    Start = lo;
    Limit = hi;
  } else {
    Start = Snap((hi + lo) / 2, step);
    Limit = Start;
  }
  Scale = range > 0 ? H / range : 1.0L;
}

// --- value and pixel ------------------------------------------------------------------

int TChartBand::CharHeight() const noexcept {
  const TCustomTimeBandChart* chart = Chart();
  return chart ? chart->CharSize().cy : 0;
}

TScale* TChartBand::GetScale(int Axis) const noexcept {
  if (Axis < 0 || Axis >= static_cast<int>(fScales.size())) return nullptr;
  return fScales[static_cast<std::size_t>(Axis)].get();
}

// Without a usable scale the band's middle is returned, summed in long long against int overflow;
// otherwise Max 100, Value 75, Scale 4, Top 10, CharHeight 12 give 116.
int TChartBand::ValueY(int Axis, Extended Value) const noexcept {
  const int ch = CharHeight();
  const TScale* s = GetScale(Axis);
  if (!s || s->Folded() || std::isnan(Value))
    return static_cast<int>((static_cast<long long>(fBounds.Top) + fBounds.Bottom + ch) / 2);
  return ClampPixels((s->MaxValue - Value) * s->Scale) + fBounds.Top + ch / 2;
}

// Inverse of ValueY, false only without a scale or with Y outside the band; the value is truncated
// toward zero to the shown decimals, 12.3456 with 2 giving 12.34.
bool TChartBand::AlignY(int Axis, int Y, Extended& Value) const noexcept {
  const TScale* s = GetScale(Axis);
  if (!s || Y < fBounds.Top || Y > fBounds.Bottom) return false;
  if (!s->Folded() && s->Scale != 0 && s->Inited) {
    const Extended v = s->MaxValue - (Y - fBounds.Top - CharHeight() / 2) / s->Scale;
    const Extended p = TScale::Power10(s->ClampedDecimals());
    Value = std::trunc(v * p) / p;
  } else {
    Value = s->MinValue;
  }
  return true;
}

}  // namespace tarvo::charts
