#include "qds/ttQDSVisuals.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Errors.h"
#include "platform/core/Format.h"
#include "platform/core/Resources.h"
#include "qds/ttQDSMessaging.h"

namespace tarvo {

using platform::TCanvas;
using platform::TRect;

namespace {

// Digits of the queue counter: 3 columns of 5 rows, bit 0 the top row.
constexpr std::uint8_t kDigitGlyphs[10][3] = {
    {0x0E, 0x11, 0x0E}, {0x02, 0x1F, 0x00}, {0x19, 0x15, 0x12}, {0x11, 0x15, 0x0A},
    {0x07, 0x04, 0x1F}, {0x17, 0x15, 0x09}, {0x0E, 0x15, 0x09}, {0x01, 0x1D, 0x03},
    {0x0A, 0x15, 0x0A}, {0x02, 0x15, 0x0E}};

int QueueBar(int Queued) noexcept { return std::clamp(Queued, 0, HealthMaxQueueBar); }
int RunningBar(int Running) noexcept { return std::max(Running, 0); }

void FillWith(TCanvas& Canvas, const TRect& Rect, TColor Color) {
  Canvas.Brush().Color = Color;
  Canvas.FillRect(Rect);
}

void DrawDigit(TCanvas& Canvas, int Digit, int X, int Top) {
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 5; ++row)
      if (kDigitGlyphs[Digit][col] & (1u << row)) Canvas.SetPixel(X + col, Top + row, hcYellow);
}

// One log column at X, drawn from the top; Entry nullptr: no request there.
void DrawColumn(TCanvas& Canvas, int X, int Height, const THealthEntry* Entry, double Scale) {
  Canvas.Pen().Color = hcDarkGrey;
  Canvas.MoveTo(X, 0);
  if (Entry != nullptr) {
    const int status = Entry->RequestStatus;
    if (status >= 12001) {
      Canvas.Pen().Color = hcYellow;
    } else if (status <= 200) {
      if (Entry->Passport == TTarvoPassportReply::mprDenied)
        Canvas.Pen().Color = hcDeniedPen;
      else if (Entry->Passport == TTarvoPassportReply::mprGranted)
        Canvas.Pen().Color = hcGrantedPen;
      if (Entry->Size > 0) {
        // Entries under 10 bytes (and any scale <= 0) would put the top
        // below the strip: the bar is clamped into it instead.
        int top = Height;
        if (Scale > 0) {
          const double rel = (std::log10(static_cast<double>(Entry->Size)) - 1) * Height / Scale;
          top = Height - static_cast<int>(std::nearbyint(std::clamp(rel, 0.0, double(Height))));
        }
        top = std::clamp(top, 0, Height);
        Canvas.LineTo(X, top);
      }
      if (Entry->Supported) {
        Canvas.Pen().Color = Entry->Passport == TTarvoPassportReply::mprDenied    ? hcOlive
                             : Entry->Passport == TTarvoPassportReply::mprGranted ? hcTeal
                                                                                  : hcSupportedPen;
      } else {
        Canvas.Pen().Color = hcUnsupportedPen;
      }
    } else if (status == 201) {
      Canvas.Pen().Color = hcLime;
    } else if (status == 202) {
      Canvas.Pen().Color = hcGreen;
    } else if (status == 204) {
      Canvas.Pen().Color = hcFuchsia;
    } else {
      Canvas.Pen().Color = hcRed;
    }
    if (Entry->AuthRequest) {
      Canvas.LineTo(X, Height - 2);
      Canvas.Pen().Color = hcSilver;
    }
  }
  const int d = Height - Canvas.PenPos().Y;
  if (d <= 0) return;
  if (d > 2) {
    if (d > 14) {
      Canvas.LineTo(X, Height - 15);
      const TColor once = HealthLighten(Canvas.Pen().Color);
      Canvas.SetPixel(X, Height - 15, HealthLighten(once));
      Canvas.SetPixel(X, Height - 14, once);
      Canvas.SetPixel(X, Height - 13, once);
      Canvas.MoveTo(X, Height - 12);
    }
    if (d > 8) {
      Canvas.LineTo(X, Height - 9);
      Canvas.Pen().Color = HealthDarken(Canvas.Pen().Color);
    }
    if (d > 6) {
      Canvas.LineTo(X, Height - 6);
      Canvas.Pen().Color = HealthDarken(Canvas.Pen().Color);
    }
    if (d > 4) {
      Canvas.LineTo(X, Height - 4);
      Canvas.Pen().Color = HealthDarken(Canvas.Pen().Color);
    }
    Canvas.LineTo(X, Height - 2);
    Canvas.Pen().Color = HealthDarken(Canvas.Pen().Color);
  }
  Canvas.LineTo(X, Height);
}

}  // namespace

TColor HealthLighten(TColor Color) noexcept {
  const TColor c = ColorToRGB(Color);
  TColor out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const unsigned v = (c >> shift) & 0xFF;
    out |= TColor(v > 234 ? 255 : v + 20) << shift;
  }
  return out;
}

TColor HealthDarken(TColor Color) noexcept {
  const TColor c = ColorToRGB(Color);
  TColor out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const unsigned v = (c >> shift) & 0xFF;
    out |= TColor(v < 9 ? 0 : v - 8) << shift;
  }
  return out;
}

std::unique_ptr<platform::TBitmap> LoadHealthImage(const std::string& Name) {
  const auto module = platform::FindModule("ttQDS");
  const auto bytes = module ? platform::FindResource(*module, Name) : std::nullopt;
  if (!bytes) {
    throw EQDSException(platform::Format(
        "%s: %s", {Name, platform::SysErrorMessage(platform::ERROR_FILE_NOT_FOUND)}));
  }
  auto picture = std::make_unique<platform::TBitmap>();
  picture->LoadFromStream(*bytes);
  return picture;
}

int HealthLogColumns(int Width, int Queued, int Running) noexcept {
  return std::max(0, Width - QueueBar(Queued) - RunningBar(Running));
}

void TakeHealthEntries(THealthSnapshot& Snapshot, const TLogEntity& Log, int Width) {
  const int n =
      std::min(Log.Count(), HealthLogColumns(Width, Snapshot.Queued, Snapshot.Running));
  Snapshot.Entries.clear();
  Snapshot.Entries.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const TQDSLogEntry& e = *Log.GetItem(i);
    Snapshot.Entries.push_back(
        {e.Size(), e.RequestStatus, e.TarvoPassport, e.Supported, e.AuthRequest});
  }
}

const std::string& PaintHealthStrip(TCanvas& Canvas, int Width, int Height,
                                    const THealthSnapshot& Snapshot, const THealthTexts& Texts,
                                    const THealthImages& Images) {
  const TRect client{0, 0, Width, Height};
  if (Snapshot.State != THealthState::hsOnline) {
    TColor back = hcDarkGrey;
    TColor fore = hcWhite;
    const std::string* text = &Texts.Off;
    const std::string* hint = &Texts.OffHint;
    const platform::TBitmap* image = Images.Off;
    if (Snapshot.State == THealthState::hsOffline) {
      back = hcYellow, fore = clWindowText, text = &Texts.Offline, hint = &Texts.OfflineHint;
      image = Images.Offline;
    } else if (Snapshot.State == THealthState::hsBreak) {
      back = hcRed, fore = clWindowText, text = &Texts.Break, hint = &Texts.BreakHint;
      image = Images.Break;
    }
    FillWith(Canvas, client, back);
    Canvas.Font().Color = fore;
    Canvas.TextRect(client, 18, 2, *text);
    if (image != nullptr) Canvas.Draw(1, 1, *image);
    return *hint;
  }

  const int queued = std::max(Snapshot.Queued, 0);
  const int bar = QueueBar(queued);
  const int running = RunningBar(Snapshot.Running);
  if (bar > 0) {
    FillWith(Canvas, {Width - bar, 0, Width, 1}, clBtnFace);
    FillWith(Canvas, {Width - bar, Height - 1, Width, Height}, clBtnFace);
    FillWith(Canvas, {Width - bar, 1, Width, Height - 1}, hcGrey);
    if (queued > HealthMaxQueueBar) {
      const int shown = std::min(queued, HealthMaxShownCount);
      const int top = Height - 9;
      if (shown >= 1000) DrawDigit(Canvas, shown / 1000 % 10, Width - 22, top);
      if (shown >= 100) DrawDigit(Canvas, shown / 100 % 10, Width - 18, top);
      DrawDigit(Canvas, shown / 10 % 10, Width - 14, top);
      DrawDigit(Canvas, shown % 10, Width - 10, top);
    }
  }
  if (running > 0) {
    const int right = Width - bar;
    FillWith(Canvas, {right - running, 0, right, 1}, clBtnFace);
    FillWith(Canvas, {right - running, Height - 1, right, Height}, clBtnFace);
    FillWith(Canvas, {right - running, 1, right, Height - 1}, hcWhite);
  }

  // Column i lies at L - 1 - i, so the columns fill (0, L) exactly.
  const int columns = HealthLogColumns(Width, queued, running);
  const int drawn = std::min<int>(columns, static_cast<int>(Snapshot.Entries.size()));
  std::int64_t largest = 0;
  for (int i = 0; i < drawn; ++i) largest = std::max(largest, Snapshot.Entries[i].Size);
  if (largest <= 0) {
    FillWith(Canvas, {0, 0, columns, Height}, hcDarkGrey);
    if (Snapshot.OnlineSubscribers > 0 && Images.Online != nullptr)
      Canvas.Draw(1, 1, *Images.Online);
    return Texts.OnlineHint;
  }
  const double scale = std::log10(static_cast<double>(largest)) - 1;
  for (int i = 0; i < columns; ++i)
    DrawColumn(Canvas, columns - 1 - i, Height, i < drawn ? &Snapshot.Entries[i] : nullptr,
               scale);
  return Texts.OnlineHint;
}

}  // namespace tarvo
