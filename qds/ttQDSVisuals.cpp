/*
 * Draws the client's health strip and runs the request-log dialog. PaintHealthStrip paints from a
 * THealthSnapshot. When not online it shows a state banner. When online it shows a queue bar and a
 * running bar at the right, with one column per log entry to their left; column heights follow a
 * log scale of entry size. TVisualWebClient hooks the last paint box on its toolbar, builds a
 * snapshot from its job list and log entity on each paint, and invalidates the box after restarts
 * and settings changes; its TWatch clears the box pointer when the box is freed. TdlgBaseLog shows
 * the log entity's filtered entries through a link whose updates resize the list. A 200 ms timer
 * refreshes the thread gauge and frees the dialog after FormClose, and the entries can be exported
 * as CSV or HTML.
 */
#include "qds/ttQDSVisuals.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "host/tvLocale.h"
#include "platform/core/DateTime.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Format.h"
#include "platform/core/Resources.h"
#include "platform/core/ScopedLock.h"
#include "platform/system/Dialogs.h"
#include "platform/ui/WindowServices.h"
#include "qds/ttQDSMessaging.h"
#include "qds/ttQDSTransport.h"

namespace tarvo {

using platform::TCanvas;
using platform::TRect;

namespace {

// Digits of the queue counter: 3 columns of 5 rows, bit 0 the top row.
constexpr std::uint8_t kDigitGlyphs[10][3] = {
    {0x0E, 0x11, 0x0E}, {0x02, 0x1F, 0x00}, {0x19, 0x15, 0x12}, {0x11, 0x15, 0x0A},
    {0x07, 0x04, 0x1F}, {0x17, 0x15, 0x09}, {0x0E, 0x15, 0x09}, {0x01, 0x1D, 0x03},
    {0x0A, 0x15, 0x0A}, {0x02, 0x15, 0x0E}};

// One pixel per queued job, clamped to 0..HealthMaxQueueBar; any count above the maximum gives the
// full bar, and the digits then show the count.
int QueueBar(int Queued) noexcept {
  return std::clamp(Queued, 0, HealthMaxQueueBar);
}
// One pixel per running job, negatives as 0, with no upper cap, so many running jobs can leave no
// log columns (HealthLogColumns floors at 0).
int RunningBar(int Running) noexcept {
  return std::max(Running, 0);
}

// Leaves the brush set to Color; later fills set it again rather than relying on it.
void FillWith(TCanvas& Canvas, const TRect& Rect, TColor Color) {
  Canvas.Brush().Color = Color;
  Canvas.FillRect(Rect);
}

// Digit indexes the glyph table unchecked, so callers pass values reduced with % 10; bit row of
// column col paints pixel (X + col, Top + row) in a 3x5 cell.
void DrawDigit(TCanvas& Canvas, int Digit, int X, int Top) {
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 5; ++row)
      if (kDigitGlyphs[Digit][col] & (1u << row)) Canvas.SetPixel(X + col, Top + row, hcYellow);
}

// One log column at X, drawn from the top; Entry nullptr: no request there.
void DrawColumn(TCanvas& Canvas, int X, int Height, const THealthEntry* Entry, double Scale) {
  // The pen starts at the top of the column. Each branch below extends the line downward from the
  // pen, and the tail after the branches shades whatever is left down to Height.
  Canvas.Pen().Color = hcDarkGrey;
  Canvas.MoveTo(X, 0);
  if (Entry != nullptr) {
    const int status = Entry->RequestStatus;
    // No line is drawn in this branch, so the tail draws the whole column from the top in yellow,
    // shaded at its bottom.
    if (status >= 12001) {
      Canvas.Pen().Color = hcYellow;
    } else if (status <= 200) {
      // For these statuses the first colour paints the empty part above the size bar: dark grey,
      // or the denied or granted pen.
      if (Entry->Passport == TTarvoPassportReply::mprDenied)
        Canvas.Pen().Color = hcDeniedPen;
      else if (Entry->Passport == TTarvoPassportReply::mprGranted)
        Canvas.Pen().Color = hcGrantedPen;
      if (Entry->Size > 0) {
        // Entries under 10 bytes (and any scale <= 0) would put the top
        // below the strip: the bar is clamped into it instead.
        int top = Height;
        if (Scale > 0) {
          // Worked case: with Height 20 and largest 100000 (Scale 4), a 1000-byte entry gives rel
          // = (3 - 1) * 20 / 4 = 10, so top is 10 and the bar fills the lower half; the largest
          // entry gives top 0.
          const double rel = (std::log10(static_cast<double>(Entry->Size)) - 1) * Height / Scale;
          top = Height - static_cast<int>(std::nearbyint(std::clamp(rel, 0.0, double(Height))));
        }
        top = std::clamp(top, 0, Height);
        Canvas.LineTo(X, top);
      }
      // The size bar itself, from top down, takes this colour through the tail.
      if (Entry->Supported) {
        Canvas.Pen().Color = Entry->Passport == TTarvoPassportReply::mprDenied    ? hcOlive
                             : Entry->Passport == TTarvoPassportReply::mprGranted ? hcTeal
                                                                                  : hcSupportedPen;
      } else {
        Canvas.Pen().Color = hcUnsupportedPen;
      }
    } else if (status == 201) {
      // Statuses above 200 have no size part: their colour fills the column from the top through
      // the tail.
      Canvas.Pen().Color = hcLime;
    } else if (status == 202) {
      Canvas.Pen().Color = hcGreen;
    } else if (status == 204) {
      Canvas.Pen().Color = hcFuchsia;
    } else {
      Canvas.Pen().Color = hcRed;
    }
    // An auth request draws its colour down to two pixels above the bottom; the tail then sees d =
    // 2 and paints the last two pixels silver.
    if (Entry->AuthRequest) {
      Canvas.LineTo(X, Height - 2);
      Canvas.Pen().Color = hcSilver;
    }
  }
  // d is how many pixels remain below the pen; 0 means the column already reaches the bottom.
  const int d = Height - Canvas.PenPos().Y;
  if (d <= 0) return;
  // Tail shading for d = 20: the pen colour runs to Height - 15, then a highlight is set
  // (lightened twice, then twice once), then four steps to Height - 9, -6, -4 and -2, each
  // followed by a darker pen. Shorter tails skip the upper steps, so d = 5 only darkens at -4 and
  // -2.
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

// Adds 20 to each channel, saturating: 234 becomes 254 and anything above 234 becomes 255, so
// 0x808080 gives 0x949494. System colours are resolved first, and bits above 24 are dropped.
TColor HealthLighten(TColor Color) noexcept {
  const TColor c = ColorToRGB(Color);
  TColor out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const unsigned v = (c >> shift) & 0xFF;
    out |= TColor(v > 234 ? 255 : v + 20) << shift;
  }
  return out;
}

// Subtracts 8 from each channel with a floor at 0: 8 becomes 0 and 9 becomes 1. Used for the tail
// steps and for the darker export cells.
TColor HealthDarken(TColor Color) noexcept {
  const TColor c = ColorToRGB(Color);
  TColor out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const unsigned v = (c >> shift) & 0xFF;
    out |= TColor(v < 9 ? 0 : v - 8) << shift;
  }
  return out;
}

// Looks up Name in the "ttQDS" module's resources. A missing module or resource throws
// EQDSException with the system's file-not-found text.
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

// The columns are what remains of Width after both bars; for example, Width 100 with a 10-pixel
// queue bar and 3 running leaves 87.
int HealthLogColumns(int Width, int Queued, int Running) noexcept {
  return std::max(0, Width - QueueBar(Queued) - RunningBar(Running));
}

// Copies only as many log items from index 0 as there are columns. Snapshot.Queued and Running
// must be set first, as HealthSnapshot does. Entries are cleared, so each call replaces the
// previous copy.
void TakeHealthEntries(THealthSnapshot& Snapshot, const TLogEntity& Log, int Width) {
  const int n = std::min(Log.Count(), HealthLogColumns(Width, Snapshot.Queued, Snapshot.Running));
  Snapshot.Entries.clear();
  Snapshot.Entries.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const TQDSLogEntry& e = *Log.GetItem(i);
    Snapshot.Entries.push_back(
        {e.Size(), e.RequestStatus, e.TarvoPassport, e.Supported, e.AuthRequest});
  }
}

// Returns a reference into Texts, so the hint is valid only while Texts lives; PaintHealth uses it
// at once.
const std::string& PaintHealthStrip(TCanvas& Canvas, int Width, int Height,
                                    const THealthSnapshot& Snapshot, const THealthTexts& Texts,
                                    const THealthImages& Images) {
  const TRect client{0, 0, Width, Height};
  // Every state other than online gets a full-width banner: hsOffline and hsBreak their own texts,
  // and any other state the off look.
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
    // The text starts at x 18 to leave room for the 16-pixel-wide image drawn at (1, 1).
    Canvas.TextRect(client, 18, 2, *text);
    if (image != nullptr) Canvas.Draw(1, 1, *image);
    return *hint;
  }

  // A negative queue count is treated as 0 here and when counting columns.
  const int queued = std::max(Snapshot.Queued, 0);
  const int bar = QueueBar(queued);
  const int running = RunningBar(Snapshot.Running);
  if (bar > 0) {
    // The queue bar has a btn-face row at its top and bottom around a grey body.
    FillWith(Canvas, {Width - bar, 0, Width, 1}, clBtnFace);
    FillWith(Canvas, {Width - bar, Height - 1, Width, Height}, clBtnFace);
    FillWith(Canvas, {Width - bar, 1, Width, Height - 1}, hcGrey);
    // Digits appear only when the count overflows the bar; the count is capped at
    // HealthMaxShownCount. For example, 347 puts 3, 4 and 7 at Width - 18, -14 and -10.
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
    // The running bar sits directly left of the queue bar.
    const int right = Width - bar;
    FillWith(Canvas, {right - running, 0, right, 1}, clBtnFace);
    FillWith(Canvas, {right - running, Height - 1, right, Height}, clBtnFace);
    FillWith(Canvas, {right - running, 1, right, Height - 1}, hcWhite);
  }

  // Column i lies at L - 1 - i, so the columns fill (0, L) exactly.
  const int columns = HealthLogColumns(Width, queued, running);
  // Columns beyond the copied entries are drawn empty, as dark grey full-height lines.
  const int drawn = std::min<int>(columns, static_cast<int>(Snapshot.Entries.size()));
  std::int64_t largest = 0;
  for (int i = 0; i < drawn; ++i) largest = std::max(largest, Snapshot.Entries[i].Size);
  // With no positive size among the drawn entries, the log area is one dark grey fill and no
  // per-column statuses are drawn; the online image appears only when there are online
  // subscribers.
  if (largest <= 0) {
    FillWith(Canvas, {0, 0, columns, Height}, hcDarkGrey);
    if (Snapshot.OnlineSubscribers > 0 && Images.Online != nullptr)
      Canvas.Draw(1, 1, *Images.Online);
    return Texts.OnlineHint;
  }
  // Scale makes the largest entry reach the top: largest 1000000 gives 5.
  const double scale = std::log10(static_cast<double>(largest)) - 1;
  // Entry i goes to x = columns - 1 - i, so entry 0 is the rightmost log column, next to the bars.
  for (int i = 0; i < columns; ++i)
    DrawColumn(Canvas, columns - 1 - i, Height, i < drawn ? &Snapshot.Entries[i] : nullptr, scale);
  return Texts.OnlineHint;
}

// --- the request log dialog -------------------------------------------------------------

namespace {

// Formats into a 128-byte buffer: longer output is cut to 127 characters, and a formatting error
// gives an empty string.
std::string Printf(const char* format, auto... args) {
  char buffer[128];
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  return n < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(n, sizeof buffer - 1));
}

// Milliseconds from tick a to tick b, across a wrap-around.
int TickDiff(std::uint32_t a, std::uint32_t b) {
  // The unsigned difference read as signed stays correct across a tick wrap: a = 0xFFFFFFF0 and b
  // = 0x10 give 32. It is negative when b comes before a.
  return static_cast<std::int32_t>(b - a);
}

// LocalTime is formatted with the locale's long time format.
std::string TimeText(double LocalTime) {
  return platform::FormatDateTime(platform::LocaleFormatSettings().longTimeFormat, LocalTime);
}

// Replaces the five markup characters with entities and copies every other byte unchanged.
std::string HtmlEscape(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (char c : Text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Quotes only when the text holds the separator, a quote, CR or LF, and doubles inner quotes:
// a"b,c becomes "a""b,c".
std::string CsvField(std::string_view Text, char Sep) {
  if (Text.find_first_of(std::string{Sep, '"', '\r', '\n'}) == std::string_view::npos)
    return std::string(Text);
  std::string out = "\"";
  for (char c : Text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// "#RRGGBB" of a colour, system colours resolved.
std::string HtmlColor(TColor Color) {
  // TColor keeps red in its low byte, so c = 0x00804020 prints as "#204080".
  const TColor c = ColorToRGB(Color);
  return Printf("#%02x%02x%02x", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

// Eleven headings, with each %0:s marker replaced by Substitute with a cell separator.
constexpr const char* kExportColumns =
    "Local start time%0:sEntityClassName%0:sDelay, ms%0:sDownloading time, ms%0:sSize, "
    "bytes%0:sCompression%0:sURL%0:sRequest Status%0:sStatus Message%0:sTarvo Passport "
    "Header%0:sAuth Request";

// Understands only the literal "%0:s", replacing each with Sep; all other text is copied as is.
std::string Substitute(std::string_view Pattern, std::string_view Sep) {
  std::string out;
  for (std::size_t i = 0; i < Pattern.size();) {
    if (Pattern.substr(i, 4) == "%0:s") {
      out += Sep;
      i += 4;
    } else {
      out += Pattern[i++];
    }
  }
  return out;
}

}  // namespace

// Only stores the client; the controls and the log link are set up in AfterConstruction.
TdlgBaseLog::TdlgBaseLog(TComponent* Owner, TWebEntityManager* Client)
    : TForm(Owner), fClient(Client) {}

TLogEntity* TdlgBaseLog::Log() const noexcept {
  // Null when the link has no entity or the entity is not a TLogEntity; every handler checks for
  // this.
  return dynamic_cast<TLogEntity*>(fLink.Entity());
}

void TdlgBaseLog::AfterConstruction() {
  TForm::AfterConstruction();
  SetCaption("QDS Log");
  SetBounds(0, 0, 800, 500);

  ToolBar = TComponent::Create<TToolBar>(this);
  ToolBar->SetParent(this);
  ToolBar->SetBounds(0, 0, 800, 26);
  ToolBar->AddLabel("Filter URLs:");
  eFilter = TComponent::Create<TEdit>(this);
  ToolBar->AddEdit(eFilter, 150);
  tbExport = &ToolBar->AddButton("Export log to HTML-file...");
  // The handlers capture this; the controls are owned by the form and are destroyed with it.
  tbExport->OnClick = [this](TToolItem&) { tbExportClick(); };
  tbTrackLast = &ToolBar->AddCheck("Scroll to last log entry", true);

  Entries = TComponent::Create<TVirtualList>(this);
  Entries->SetParent(this);
  Entries->SetBounds(0, 26, 500, 474);
  Entries->SetFullRowSelect(true);
  Entries->SetGridLines(true);
  Entries->AddColumn("Time (session)", 110);
  Entries->AddColumn("Name", 200);
  Entries->AddColumn("Delay, ms", 80);
  Entries->AddColumn("Size, kb (compression)", 110);
  // Text is fetched per visible cell, and the row count comes from the log's FilteredCount.
  Entries->OnGetText = [this](TVirtualList&, int row, int column, std::string& text) {
    text = EntriesGetText(row, column);
  };
  Entries->OnBeforeCellPaint = [this](TVirtualList&, platform::TCanvas& canvas, int row, int,
                                      const platform::TRect& cell) {
    EntriesBeforeCellPaint(canvas, row, cell);
  };
  Entries->OnChange = [this](TVirtualList&, int row) { EntriesChange(row); };

  Headers = TComponent::Create<TMemo>(this);
  Headers->SetParent(this);
  Headers->SetBounds(500, 26, 300, 150);
  Headers->SetReadOnly(true);
  Content = TComponent::Create<TMemo>(this);
  Content->SetParent(this);
  Content->SetBounds(500, 176, 300, 270);
  Content->SetReadOnly(true);
  Content->SetScrollBars(ssVertical);
  lbThreads = TComponent::Create<TLabel>(this);
  lbThreads->SetParent(this);
  lbThreads->SetBounds(500, 450, 150, 20);
  // The caption holds a format pattern; it is saved into sThreadUsage below and filled in by every
  // timer tick.
  lbThreads->SetCaption("Threads usage: %d/%d");
  Threads = TComponent::Create<TProgressBar>(this);
  Threads->SetParent(this);
  Threads->SetBounds(650, 450, 150, 20);
  Timer = TComponent::Create<TTimer>(this);
  // Each 200 ms tick refreshes the gauge and performs the free that FormClose requested.
  Timer->SetInterval(200);
  Timer->OnTimer = [this](TTimer&) { TimerTimer(); };
  SaveDialog = TComponent::Create<TSaveDialog>(this);
  SaveDialog->Title = "Export Log";
  SaveDialog->DefaultExt = "*.csv";
  SaveDialog->Filter = "CSV (comma-separated) (*.csv)|*.csv|HTML (*.html)|*.html";

  // FormCreate.
  fLink.SetEntity(fClient != nullptr ? fClient->LogEntity() : nullptr);
  // Updates from the log arrive through HandleUpdates once the entity is set.
  fLink.SetOnHandle([this](TWebEventReason Reason) { HandleUpdates(Reason); });
  if (TLogEntity* log = Log()) {
    eFilter->SetText(log->Filter());
    Entries->SetRowCount(log->FilteredCount());
  }
  // The gauge's maximum is the client's effective thread count, or 0 without a client.
  Threads->SetRange(0, fClient != nullptr ? fClient->EffectiveThreadCnt() : 0);
  sThreadUsage = lbThreads->Caption();
  // Connected after the log's own filter was shown, which needs no refilter.
  eFilter->OnChange = [this](TCustomBorderedControl&) { eFilterChange(); };
}

void TdlgBaseLog::BeforeDestruction() {
  // The handler is cleared before the entity is detached, so detaching cannot call back into a
  // form being destroyed.
  fLink.SetOnHandle(nullptr);
  fLink.SetEntity(nullptr);
  TForm::BeforeDestruction();
}

void TdlgBaseLog::FormClose() {
  // May run inside the link's own event: the handler stays set until the
  // dialog ends, and fCloseRequested makes it do nothing meanwhile.
  fLink.SetEntity(nullptr);
  // Resetting fShown makes ShowLogEntry redraw even an entry it showed before.
  fShown = nullptr;
  // The actual Free happens on the next timer tick, outside any link event that may have called
  // FormClose.
  fCloseRequested = true;
  Hide();
}

// The base dialog gives every row clWindow; derived dialogs override it, and it colours both the
// list rows and the HTML export.
TColor TdlgBaseLog::ColorBy(int, bool, TTarvoPassportReply) const {
  return clWindow;
}

void TdlgBaseLog::TimerTimer() {
  if (fCloseRequested) {
    Free();
    return;
  }
  // The gauge shows how many jobs the client's job list is processing.
  Threads->SetPosition(fClient != nullptr ? fClient->JobsQueue().GetProcessingCount() : 0);
  // For example, 3 of 8 threads yields "Threads usage: 3/8".
  lbThreads->SetCaption(platform::Format(sThreadUsage, {Threads->Position(), Threads->Max()}));
}

void TdlgBaseLog::eFilterChange() {
  TLogEntity* log = Log();
  if (log == nullptr) return;
  log->SetFilterString(eFilter->Text());
  // The count drops to 0 first, so the list discards its cached rows even when the filtered count
  // is unchanged.
  Entries->SetRowCount(0);
  Entries->SetRowCount(log->FilteredCount());
  // The focused row may now hold a different entry, so it is shown again.
  ShowLogNode(Entries->FocusedRow());
  Entries->Invalidate();
}

void TdlgBaseLog::HandleUpdates(TWebEventReason) {
  TLogEntity* log = Log();
  // A lost entity closes the dialog only once.
  if (log == nullptr) {
    if (!fCloseRequested) FormClose();
    return;
  }
  Entries->SetRowCount(log->FilteredCount());
  Entries->Invalidate();
  // Scrolls to the last filtered entry when "Scroll to last log entry" is checked.
  if (tbTrackLast->Checked() && log->FilteredCount() > 0)
    Entries->ScrollIntoView(log->FilteredCount() - 1);
  ShowLogNode(Entries->FocusedRow());
}

std::string TdlgBaseLog::EntriesGetText(int Row, int Column) const {
  TLogEntity* log = Log();
  // Rows outside the filtered range give empty text, because the list may ask for them after the
  // log shrank.
  if (log == nullptr || Row < 0 || Row >= log->FilteredCount()) return {};
  const TQDSLogEntry& e = *log->GetFilteredItem(Row);
  switch (Column) {
    case 0:
      return TimeText(e.LocalStartTime()) + " (" + std::to_string(e.Session()) + ")";
    case 1:
      return e.Reason + " - " + e.EntityClassName();
    case 2: {
      // Empty before download starts and "loading..." until it ends. Then it shows milliseconds
      // from StartTime, plus parsing time: stamps 1000, 1350 and 1420 give "350 + 70". A parse
      // stamp before the end gives "350 ...".
      if (e.DownloadStartedAt == 0) return {};
      if (e.DownloadEndedAt() == 0) return "loading...";
      const int download = TickDiff(e.StartTime(), e.DownloadEndedAt());
      if (e.ParsingEndedAt == 0 || TickDiff(e.DownloadEndedAt(), e.ParsingEndedAt) < 0)
        return Printf("%d ...", download);
      return Printf("%d + %d", download, TickDiff(e.DownloadEndedAt(), e.ParsingEndedAt));
    }
    case 3: {
      const std::int64_t size = e.Size();
      const double kb = static_cast<double>(size) / 1024;
      // Under 10241 bytes: 3 decimals (5000 gives "4.883"); under 102401: 2; under 1024001: 1;
      // above that, whole KiB (5000000 gives "4882"). A positive ComprK of 0.25 appends
      // "(25.00%)".
      std::string text = size < 10241     ? Printf("%.3f", kb)
                         : size < 102401  ? Printf("%.2f", kb)
                         : size < 1024001 ? Printf("%.1f", kb)
                                          : Printf("%lld", static_cast<long long>(size / 1024));
      if (e.ComprK() > 0) text = Printf("%s (%.2f%%)", text.c_str(), e.ComprK() * 100);
      return text;
    }
    default:
      return {};
  }
}

void TdlgBaseLog::EntriesChange(int Row) {
  ShowLogNode(Row);
}

void TdlgBaseLog::EntriesBeforeCellPaint(platform::TCanvas& Canvas, int Row,
                                         const platform::TRect& Cell) {
  TLogEntity* log = Log();
  TColor color = hcSilver;
  if (log != nullptr && Row >= 0 && Row < log->FilteredCount()) {
    const TQDSLogEntry& e = *log->GetFilteredItem(Row);
    // Rows no longer in the filtered log are painted silver.
    color = ColorBy(e.RequestStatus, e.Supported, e.TarvoPassport);
  }
  // System colours are resolved before filling the cell.
  Canvas.Brush().Color = ColorToRGB(color);
  Canvas.FillRect(Cell);
}

void TdlgBaseLog::ShowLogNode(int Row) {
  TLogEntity* log = Log();
  if (log == nullptr || Row < 0 || Row >= log->FilteredCount()) return;
  ShowLogEntry(log->GetFilteredItem(Row));
}

// Hook for derived dialogs to add passport lines to Headers; the base adds nothing.
void TdlgBaseLog::ShowTarvoLogEntry(const TQDSLogEntry&) {}

void TdlgBaseLog::ShowNonTarvoLogEntry(const TQDSLogEntry& Entry) {
  // The URL followed by the raw answer headers.
  Headers->SetText(Entry.GetFormattedURL() + "\r\n" + Entry.AllHeaders());
}

void TdlgBaseLog::ShowLogEntry(const TQDSLogEntry* Entry) {
  // Skips the pointer shown last, so repeated refreshes do not reload a large answer.
  if (Entry == nullptr || Entry == fShown) return;
  fShown = Entry;
  // Unpacking a large answer takes a moment: the hourglass meanwhile, and the
  // cursor as it was afterwards, however this ends.
  struct THourGlass {
    // The member initializer runs before the constructor body, so the cursor is saved before the
    // hourglass replaces it.
    int saved = platform::ScreenCursors().ScreenCursor();
    THourGlass() { platform::ScreenCursors().SetScreenCursor(platform::crHourGlass); }
    ~THourGlass() { platform::ScreenCursors().SetScreenCursor(saved); }
  } hourGlass;
  const TQDSLogEntry& e = *Entry;
  // Status 0 or -1 shows only the URL; the content is still loaded below.
  if (e.RequestStatus == 0 || e.RequestStatus == -1) {
    Headers->SetText(e.GetFormattedURL());
  } else if (e.TarvoPassport != TTarvoPassportReply::mprNA || !e.Balancer().empty() ||
             !e.QVersion().empty() || !e.SVersion().empty() || e.AllHeaders().empty()) {
    // A negative status is shown as the hex of its 32-bit pattern: -2 prints 0xfffffffe.
    const std::string status = e.RequestStatus < 0
                                   ? Printf("0x%x", static_cast<unsigned>(e.RequestStatus))
                                   : std::to_string(e.RequestStatus);
    Headers->SetText(e.GetFormattedURL() + "\r\n" + status + ": " + e.StatusMessage);
    ShowTarvoLogEntry(e);
    if (!e.QVersion().empty()) Headers->Add("Query Version: " + e.QVersion());
    if (!e.SVersion().empty()) Headers->Add("Statement Version: " + e.SVersion());
    // A line is added either way; it is empty without an auth request.
    Headers->Add(e.AuthRequest ? "Authorization request" : "");
  } else {
    ShowNonTarvoLogEntry(e);
  }
  std::vector<std::string> lines;
  // The entry's text replaces the content memo's lines.
  e.LoadText(lines);
  Content->SetLines(std::move(lines));
}

// Builds one line per filtered entry, after a header line. HTML adds a second content row per
// entry and a closing line; CSV quotes fields as needed.
std::vector<std::string> TdlgBaseLog::ExportLines(bool Html) const {
  std::vector<std::string> lines;
  if (Html) {
    lines.push_back(
        "<html> <head> <title>QDS Log</title></head>\r\n<body>\r\n<meta "
        "http-equiv=\"Content-Type\"\r\ncontent=\"text/html;charset=UTF8\" />\r\n<table "
        "border=\"0\" width=\"200%\"><tr>\r\n<td><b>" +
        Substitute(kExportColumns, "</b></td><td><b>") +
        "</b></td></tr><tr><td/><td><b>Content</b></td></tr>");
  } else {
    // The headings hold commas themselves: quoted like every other field.
    std::string header;
    // The markers become newlines so the headings can be split. The loop runs while start <= size,
    // so the last heading, which has no trailing newline, is included. "Size, bytes" is quoted
    // when the separator is a comma.
    const std::string names = Substitute(kExportColumns, "\n");
    for (std::size_t start = 0; start <= names.size();) {
      const std::size_t end = std::min(names.find('\n', start), names.size());
      if (start > 0) header += ListSeparator;
      header += CsvField(std::string_view(names).substr(start, end - start), ListSeparator);
      start = end + 1;
    }
    lines.push_back(std::move(header));
  }
  TLogEntity* log = Log();
  const int count = log != nullptr ? log->FilteredCount() : 0;
  for (int i = 0; i < count; ++i) {
    const TQDSLogEntry& e = *log->GetFilteredItem(i);
    std::string prefix, sep;
    TColor c = 0;
    auto field = [&](std::string_view text) {
      return Html ? HtmlEscape(text) : CsvField(text, ListSeparator);
    };
    if (Html) {
      c = ColorBy(e.RequestStatus, e.Supported, e.TarvoPassport);
      prefix = "<tr><td bgcolor=\"" + HtmlColor(c) + "\">";
      // Every cell after the first uses the darkened colour.
      sep = "</td><td bgcolor=\"" + HtmlColor(HealthDarken(c)) + "\">";
    } else {
      sep = std::string(1, ListSeparator);
    }
    std::string line =
        prefix + field(TimeText(e.LocalStartTime()) + " (" + std::to_string(e.Session()) + ")");
    line += sep + field(e.Reason + " - " + e.EntityClassName()) + sep;
    // Both timing fields are written even without stamps, so that the columns
    // stay under their headings.
    if (e.DownloadStartedAt != 0 && e.DownloadEndedAt() != 0) {
      // Exported Delay is StartTime to DownloadStartedAt, and Downloading time is
      // DownloadStartedAt to DownloadEndedAt. Without both stamps, one separator leaves two empty
      // columns.
      line += std::to_string(TickDiff(e.StartTime(), e.DownloadStartedAt)) + sep +
              std::to_string(TickDiff(e.DownloadStartedAt, e.DownloadEndedAt()));
    } else {
      line += sep;
    }
    line += sep + std::to_string(e.Size());
    // Compression is a percentage with two decimals, so an entry without one gives 0.00.
    line += sep + Printf("%.2f", e.ComprK() * 100);
    line += sep + field(e.InitialURL);
    line += sep + std::to_string(e.RequestStatus);
    line += sep + field(e.StatusMessage);
    line += sep + (e.TarvoPassport == TTarvoPassportReply::mprDenied    ? "denied"
                   : e.TarvoPassport == TTarvoPassportReply::mprGranted ? "granted"
                                                                        : "");
    line += sep + (e.AuthRequest ? "+" : "");
    if (Html) {
      std::vector<std::string> content;
      e.LoadText(content);
      std::string text;
      for (std::size_t k = 0; k < content.size(); ++k)
        text += (k ? "<br>" : "") + HtmlEscape(content[k]);
      // The content row spans 9 columns in the row colour darkened three times, with content lines
      // joined by <br>.
      line += "</td></tr><tr><td/><td colspan=\"9\" bgcolor=\"" +
              HtmlColor(HealthDarken(HealthDarken(HealthDarken(c)))) + "\"><small>" + text +
              "</small></td></tr>";
    }
    lines.push_back(std::move(line));
  }
  if (Html) lines.push_back("\r\n</table></body></html>");
  return lines;
}

void TdlgBaseLog::tbExportClick() {
  // A cancelled dialog writes nothing.
  if (!SaveDialog->Execute()) return;
  const std::string& name = SaveDialog->FileName;
  std::string ext;
  // The extension is taken only when no '/' follows the last dot, then lowercased. ".html" in any
  // case gives HTML; any other name gives CSV.
  if (const auto dot = name.rfind('.');
      dot != std::string::npos && name.find('/', dot) == std::string::npos)
    ext = name.substr(dot);
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string data;
  // Each line ends with CRLF; the HTML header and footer carry further CRLFs of their own.
  for (const std::string& line : ExportLines(ext == ".html")) data += line + "\r\n";
  // On a failed write, the last system error and the file name are shown in an error box; nothing
  // is thrown.
  if (!platform::WriteFileAtomic(name, data)) {
    const std::uint32_t code = platform::GetLastError();
    platform::MessageBoxRequest request;
    // The box gets the dialog as owner only when its window handle already exists.
    request.owner = HandleAllocated() ? Handle() : 0;
    request.text = platform::Format("%s: %s", {name, platform::SysErrorMessage(code)});
    request.caption = "Export Log";
    request.flags = platform::MB_ICONERROR;
    platform::ShowMessageBox(request);
  }
}

}  // namespace tarvo

// --- the client that shows its health ----------------------------------------------------

namespace tarvo {

// Hears the paint box go: the client then forgets it.
class TVisualWebClient::TWatch : public TPersistent {
 public:
  explicit TWatch(TVisualWebClient& Client) : fClient(Client) {}
  const char* ClassName() const override { return "TVisualWebClientWatch"; }

 protected:
  // Removal of the tracked box clears the client's pointer, so InvalidateHealth and DetachPaintBox
  // no longer touch it.
  void Notification(TPersistent* Sender, TOperation Operation) override {
    if (Operation == opRemove && Sender == fClient.fPaintBox) fClient.fPaintBox = nullptr;
  }

 private:
  TVisualWebClient& fClient;
};

TVisualWebClient::TVisualWebClient(platform::WindowHandle MainThreadFormHandle, bool WithoutCache)
    : TChartsWebClient(MainThreadFormHandle, WithoutCache),
      fWatch(std::make_unique<TWatch>(*this)) {}

// Detaching unhooks the box's handlers, so they no longer call into a destroyed client.
TVisualWebClient::~TVisualWebClient() {
  DetachPaintBox();
}

void TVisualWebClient::DetachPaintBox() {
  if (fPaintBox == nullptr) return;
  fPaintBox->OnPaint = nullptr;
  fPaintBox->OnClick = nullptr;
  // Free notification is removed before the pointer is forgotten, so TWatch is not told about a
  // box no longer tracked.
  fWatch->RemoveFreeNotification(fPaintBox);
  fPaintBox = nullptr;
}

void TVisualWebClient::SetToolbar(TToolBar* aToolbar) {
  // A null toolbar throws before any state changes.
  if (aToolbar == nullptr) throw EQDSException("No toolbar for the health strip");
  fToolbar = aToolbar;
  // Any missing image throws from here on. That leaves fToolbar set, the images loaded so far
  // replaced, and the paint box hookup unchanged.
  fBreakImage = LoadHealthImage("BreakImage");
  fOffImage = LoadHealthImage("OffImage");
  fOnlineImage = LoadHealthImage("OnlineImage");
  fOfflineImage = LoadHealthImage("OfflineImage");
  TPaintBox* found = nullptr;
  // Of all control items, the last paint box found is the one used.
  for (int i = 0; i < aToolbar->ItemCount(); ++i) {
    const TToolItem& item = aToolbar->Items(i);
    if (item.Kind() != tikControl) continue;
    if (auto* box = dynamic_cast<TPaintBox*>(item.Control())) found = box;
  }
  // A different box, or none, first detaches the old one; the same box just gets its handlers set
  // again.
  if (found != fPaintBox) DetachPaintBox();
  if (found != nullptr) {
    fPaintBox = found;
    fWatch->FreeNotification(found);
    found->OnPaint = [this](TCustomBorderedControl& Sender) { PaintHealth(Sender); };
    found->OnClick = [this](TCustomBorderedControl& Sender) { PaintClick(Sender); };
  }
  const char* section = "WebData";
  // Each text comes from the WebData section, with the English text as the default.
  fTexts.Break = Translate(section, "Break", "Error");
  fTexts.Off = Translate(section, "Off", "Off");
  fTexts.Offline = Translate(section, "Offline", "Offline");
  fTexts.BreakHint = Translate(section, "BreakHint", "Got critical QDS error");
  fTexts.OffHint = Translate(section, "OffHint", "QDS was turned off");
  fTexts.OnlineHint = Translate(section, "OnlineHint", "QDS is online");
  fTexts.OfflineHint = Translate(section, "OfflineHint", "Connection to QDS was lost");
  fTexts.RestartQuestion = Translate(section, "RestartQ", "Do you want to restart QDS connection?");
  InvalidateHealth();
}

THealthSnapshot TVisualWebClient::HealthSnapshot(int Width) {
  THealthSnapshot s;
  // When not online, a ready client reads as offline; otherwise the LastConfig's enabled flag,
  // read under its lock, picks break over off.
  if (!GetOnline(true)) {
    bool enabled = false;
    {
      const platform::ScopedLock hold(LastConfig());
      enabled = LastConfig().Enabled();
    }
    s.State = GetReady() ? THealthState::hsOffline
                         : (enabled ? THealthState::hsBreak : THealthState::hsOff);
    return s;
  }
  s.State = THealthState::hsOnline;
  // Queued is the list's GetCount (admitted plus upcoming, minus those being processed); Running
  // is the processing count, floored at 0.
  s.Queued = JobsQueue().GetCount();
  s.Running = std::max(0, JobsQueue().GetProcessingCount());
  if (TLogEntity* log = LogEntity()) TakeHealthEntries(s, *log, Width);
  // The subscriber count is fetched only when no copied entry has a size, which is when the strip
  // would draw its blank field.
  if (s.Entries.empty() || std::all_of(s.Entries.begin(), s.Entries.end(),
                                       [](const THealthEntry& e) { return e.Size == 0; }))
    s.OnlineSubscribers = OnlineSubscriberCount();
  return s;
}

void TVisualWebClient::PaintHealth(TCustomBorderedControl& Sender) {
  // The client width sets how many log entries are copied into the snapshot.
  const int w = Sender.ClientWidth();
  const int h = Sender.ClientRect().Height();
  const THealthSnapshot s = HealthSnapshot(w);
  const THealthImages images{fBreakImage.get(), fOffImage.get(), fOnlineImage.get(),
                             fOfflineImage.get()};
  // The hint refers to fTexts, a member that outlives the call.
  const std::string& hint = PaintHealthStrip(Sender.Canvas(), w, h, s, fTexts, images);
  Sender.SetHint(hint);
}

void TVisualWebClient::PaintClick(TCustomBorderedControl&) {
  // Acts only in the offline state (not online but ready): it asks the user and then restarts
  // without an alert.
  if (GetOnline(true) || !GetReady()) return;
  TTaskDialog d;
  d.MainInstruction = fTexts.RestartQuestion;
  d.Icon = TTaskDialogIcon::tdiQuestion;
  d.CommonButtons = tcbYes | tcbNo;
  if (ShowTaskDialog(d).ModalResult == platform::IDYES) Restart(false);
}

void TVisualWebClient::InvalidateHealth() {
  // Does nothing when no paint box is hooked.
  if (fPaintBox != nullptr) fPaintBox->Invalidate();
}

bool TVisualWebClient::Restart(bool AlertIfCouldNot) {
  // Repaints after the base restart so the strip shows the new state, whatever the result.
  const bool result = TChartsWebClient::Restart(AlertIfCouldNot);
  InvalidateHealth();
  return result;
}

void TVisualWebClient::RestartCompleted() {
  TChartsWebClient::RestartCompleted();
  InvalidateHealth();
}

void TVisualWebClient::SettingsChanged() {
  TChartsWebClient::SettingsChanged();
  InvalidateHealth();
}

}  // namespace tarvo
