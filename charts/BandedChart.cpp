// The chart control: colours, axes and bands, construction, the layout of
// the control's areas, scrolling and zooming, and the range refresh.
#include "charts/BandedChart.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

#include "platform/ui/WindowServices.h"

namespace tarvo::charts {

using platform::TRect;

// --- format settings ----------------------------------------------------------------------

TChartFormatSettings& FormatSettingsLng() {
  // Built once, on the first call, from the locale as it is then; every caller shares the same
  // object, so a later change of locale does not reach it.
  static TChartFormatSettings settings = [] {
    TChartFormatSettings s;
    s.Dates = platform::LocaleFormatSettings();
    const platform::TLocaleSeparators seps = platform::LocaleSeparators();
    s.Numbers.decimalSeparator = seps.Decimal;
    s.Numbers.thousandSeparator = seps.Thousand;
    s.DayMonthYear = seps.DateOrder == platform::doDMY;
    return s;
  }();
  return settings;
}

// --- colours -------------------------------------------------------------------------------

const TColor TChartColors::kDefaults[kNamed] = {0x000000, 0x606060, 0xC0C0C0, 0xD8D8D8, 0x30D8A8,
                                                0x3030F0, 0x30D8A8, 0x3030F0, 0xFFC840, 0xF8D858};
// Names are matched to kDefaults by index and serve as the stored property names, so slot i is
// written and read under kNames[i].
const char* const TChartColors::kNames[kNamed] = {
    "BackColor",  "GridColor", "LineColor", "FrameColor", "BullCandle",
    "BearCandle", "BullPrice", "BearPrice", "BullVolume", "BearVolume"};

// Only the named slots get their default colours here.
TChartColors::TChartColors() {
  for (int i = 0; i < kNamed; ++i) fSlots[static_cast<std::size_t>(i)] = kDefaults[i];
}

// Any slot outside 0..kSlots-1 throws std::out_of_range, and so does Set.
TColor TChartColors::Get(int slot) const {
  if (slot < 0 || slot >= kSlots) throw std::out_of_range("Colour slot out of range");
  return fSlots[static_cast<std::size_t>(slot)];
}

void TChartColors::Set(int slot, TColor color) {
  if (slot < 0 || slot >= kSlots) throw std::out_of_range("Colour slot out of range");
  // Setting a slot to the colour it already holds raises no change, so repeated sets do not
  // repaint the chart.
  if (fSlots[static_cast<std::size_t>(slot)] == color) return;
  fSlots[static_cast<std::size_t>(slot)] = color;
  Changed();
}

// While updates are locked, the change is only marked as pending; otherwise OnChange runs at once,
// which for a chart's colours is Invalidate.
void TChartColors::Changed() {
  if (fLock > 0) {
    fPending = true;
    return;
  }
  if (OnChange) OnChange(*this);
}

// A call at lock zero is ignored. Only the call that brings the lock back to zero fires OnChange,
// and it fires even if nothing changed meanwhile: with the lock at 2, the first call returns and
// the second notifies.
void TChartColors::EndUpdate() {
  if (fLock == 0) return;
  if (--fLock > 0) return;
  fPending = false;
  if (OnChange) OnChange(*this);
}

// A source that is not a colour set goes to the base Assign. Otherwise all slots are copied and
// one change is raised, even if every colour was already equal.
void TChartColors::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TChartColors*>(&source);
  if (!other) return TPersistent::Assign(source);
  fSlots = other->fSlots;
  Changed();
}

// Only named slots that differ from their defaults are written, so an unchanged set leaves out
// empty and the chart then stores no "Colors" entry.
void TChartColors::WriteProperties(TStoredObject& out) const {
  for (int i = 0; i < kNamed; ++i)
    if (fSlots[static_cast<std::size_t>(i)] != kDefaults[i])
      out.Set(kNames[i], StoreColor(fSlots[static_cast<std::size_t>(i)]));
}

// Names are compared by length and then by character with bit 0x20 forced on, which ignores ASCII
// letter case. An unknown name returns false so the caller can try its own properties.
bool TChartColors::ReadProperty(std::string_view name, const TStoredValue& value) {
  for (int i = 0; i < kNamed; ++i)
    if (name.size() == std::string_view(kNames[i]).size() &&
        std::equal(name.begin(), name.end(), kNames[i],
                   [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
      // Goes through Set, so each colour read can fire OnChange unless updates are locked.
      Set(i, LoadColor(value));
      return true;
    }
  return false;
}

// --- stored doubles ------------------------------------------------------------------------

namespace {

// std::to_chars with no format gives locale-independent text, so 3.0 is stored as "3" and 0.1 as
// "0.1". The 64-byte buffer holds any shortest double.
TStoredValue StoreDouble(double value) {
  // Invariant text: the shortest form that reads back to the same double.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return TStoredValue::String(std::string(buffer, result.ptr));
}

// The whole text must parse: "2.5x", an empty string, or a value that reads as infinite or NaN
// throws EReadError. from_chars also rejects leading spaces and a leading '+'.
double LoadDouble(const TStoredValue& value) {
  const std::string& text = value.AsString();
  double result = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(result))
    throw EReadError("Invalid property value");
  return result;
}

// The same case-blind compare as the colour names, used for the property names of axes, bands and
// the chart.
bool SameName(std::string_view a, const char* b) {
  const std::string_view bv(b);
  return a.size() == bv.size() && std::equal(a.begin(), a.end(), bv.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// An inverted rectangle collapses to zero width or height at its left or top edge: {10,5,4,3}
// becomes {10,5,10,5}.
TRect Clamped(TRect r) noexcept {
  r.Right = std::max(r.Right, r.Left);
  r.Bottom = std::max(r.Bottom, r.Top);
  return r;
}

// Insets every side by d. A rectangle narrower or lower than 2d ends up empty rather than
// inverted.
TRect Shrunk(const TRect& r, int d) noexcept {
  return Clamped({r.Left + d, r.Top + d, r.Right - d, r.Bottom - d});
}

// NaN maps to 0. Other values are rounded in the current rounding mode and clamped to ±2^30, so
// adding pixel offsets to the result cannot overflow int: 1e12 gives 1073741824.
int RoundInt(double v) noexcept {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(std::nearbyint(v), -1073741824.0, 1073741824.0));
}

}  // namespace

// --- axes ------------------------------------------------------------------------------------

void TAxisLine::SetAutoSize(bool value) {
  // The geometry setters (AutoSize, Layout, Options, Visible, Width) pass true to Changed; Caption
  // and Name pass false.
  if (value == fAutoSize) return;
  fAutoSize = value;
  Changed(true);
}

void TAxisLine::SetCaption(std::string_view value) {
  if (value == fCaption) return;
  fCaption = value;
  Changed(false);
}

void TAxisLine::SetLayout(TAxisLayout value) {
  if (value == fLayout) return;
  fLayout = value;
  Changed(true);
}

void TAxisLine::SetName(std::string_view value) {
  if (value == fName) return;
  fName = value;
  Changed(false);
}

void TAxisLine::SetOptions(TAxisOptions value) {
  if (value == fOptions) return;
  fOptions = value;
  Changed(true);
}

void TAxisLine::SetVisible(bool value) {
  if (value == fVisible) return;
  fVisible = value;
  Changed(true);
}

// Negative widths become 0. While auto-sized, the width changes silently, because ComputeView
// overwrites fWidth of an auto-sized axis on every layout.
void TAxisLine::SetWidth(int value) {
  value = std::max(0, value);
  if (value == fWidth) return;
  fWidth = value;
  if (!fAutoSize) Changed(true);
}

// Fields are copied directly rather than through the setters, so one Changed(true) covers the
// whole copy.
void TAxisLine::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TAxisLine*>(&source);
  if (!other) return TCollectionItem::Assign(source);
  fAutoSize = other->fAutoSize;
  fCaption = other->fCaption;
  fLayout = other->fLayout;
  fName = other->fName;
  fOptions = other->fOptions;
  fVisible = other->fVisible;
  fWidth = other->fWidth;
  Changed(true);
}

// Default values are left out: AutoSize on, Layout alRight, Options {aoGrid, aoStripes}, Visible
// on, Width 38. A caption equal to the name is also left out.
void TAxisLine::WriteProperties(TStoredObject& out) const {
  if (!fName.empty()) out.Set("Name", TStoredValue::String(fName));
  if (!fCaption.empty() && fCaption != fName) out.Set("Caption", TStoredValue::String(fCaption));
  if (!fAutoSize) out.Set("AutoSize", TStoredValue::Integer(0));
  if (fLayout != alRight) out.Set("Layout", TStoredValue::Ident(kAxisLayoutNames[fLayout]));
  if (!(fOptions == TAxisOptions{aoGrid, aoStripes}))
    out.Set("Options", StoreSet(fOptions, kAxisOptionNames));
  if (!fVisible) out.Set("Visible", TStoredValue::Integer(0));
  // An auto-sized axis gets its width from every layout: not a setting.
  if (!fAutoSize && fWidth != 38) out.Set("Width", TStoredValue::Integer(fWidth));
}

// Each value goes through its setter, so clamps and change notices apply. Booleans must read as 0
// or 1, and Width must lie in 0..100000. Any other name goes to the base class.
bool TAxisLine::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (SameName(name, "Name"))
    SetName(value.AsString());
  else if (SameName(name, "Caption"))
    SetCaption(value.AsString());
  else if (SameName(name, "AutoSize"))
    SetAutoSize(LoadInteger(value, 0, 1) != 0);
  else if (SameName(name, "Layout"))
    SetLayout(static_cast<TAxisLayout>(LoadIdent(value, kAxisLayoutNames)));
  else if (SameName(name, "Options"))
    SetOptions(LoadSet<TAxisOption>(value, kAxisOptionNames));
  else if (SameName(name, "Visible"))
    SetVisible(LoadInteger(value, 0, 1) != 0);
  else if (SameName(name, "Width"))
    SetWidth(static_cast<int>(LoadInteger(value, 0, 100000)));
  else
    return TCollectionItem::ReadProperty(name, value);
  return true;
}

// Keeps the chart so that removals can be reported to it.
TAxisLines::TAxisLines(TCustomTimeBandChart* chart)
    : TExtendedCollectionOf<TAxisLine>(chart), fChart(chart) {}

// The base class runs first. Every action other than cnAdded tells the chart, so it can drop
// fCrossAxis if it points at this item.
void TAxisLines::Notify(TCollectionItem* item, TCollectionNotification action) {
  TExtendedCollectionOf<TAxisLine>::Notify(item, action);
  if (action != cnAdded) fChart->AxisRemoved(static_cast<TAxisLine*>(item));
}

// --- bands ------------------------------------------------------------------------------------

TChartBand::~TChartBand() = default;

// Reaches the chart through the owning collection; returns null when the band is not held by a
// TChartBands.
TCustomTimeBandChart* TChartBand::Chart() const noexcept {
  const auto* bands = dynamic_cast<const TChartBands*>(Collection());
  return bands ? bands->Chart() : nullptr;
}

// The order matters. The chart's main pointer is cleared while fAlign still says baMain. Non-fixed
// alignments drop the height to 0, because layout sets it. Becoming main forces weight 3 and
// visible, and BandBecameMain demotes any other main band: setting band 2 to baMain while band 0
// is main turns band 0 into baAutoBelow with height 0.
void TChartBand::SetAlign(TBandAlign value) {
  if (value == fAlign) return;
  TCustomTimeBandChart* chart = Chart();
  if (fAlign == baMain && chart && chart->fMainBand == this) chart->fMainBand = nullptr;
  fAlign = value;
  if (value != baFixedAbove && value != baFixedBelow) fHeight = 0;
  if (value == baMain) {
    fWeightK = 3.0;
    fVisible = true;
    if (chart) chart->BandBecameMain(this);
  }
  Changed(true);
}

void TChartBand::SetCaption(std::string_view value) {
  if (value == fCaption) return;
  fCaption = value;
  Changed(false);
}

// Ignored for bands that are not fixed, so a stored Height counts only if Align was already
// applied. Negative values become 0.
void TChartBand::SetHeight(int value) {
  if (fAlign != baFixedAbove && fAlign != baFixedBelow) return;
  value = std::max(0, value);
  if (value == fHeight) return;
  fHeight = value;
  Changed(true);
}

void TChartBand::SetName(std::string_view value) {
  if (value == fName) return;
  fName = value;
  Changed(false);
}

void TChartBand::SetVisible(bool value) {
  // A main band cannot be hidden; a request to hide it is dropped.
  if (value == fVisible || (!value && fAlign == baMain)) return;
  fVisible = value;
  Changed(true);
}

void TChartBand::SetWeightK(double value) {
  // NaN, infinite and negative weights become 0, and a band with weight 0 gets no height from the
  // layout.
  if (!std::isfinite(value) || value < 0) value = 0;
  if (value == fWeightK) return;
  fWeightK = value;
  Changed(true);
}

void TChartBand::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TChartBand*>(&source);
  if (!other) return TCollectionItem::Assign(source);
  fCaption = other->fCaption;
  fName = other->fName;
  fTag = other->fTag;
  // SetAlign runs first so the main-band bookkeeping happens; the height is copied after it,
  // because SetAlign zeroes the height of non-fixed bands.
  SetAlign(other->fAlign);
  fHeight = other->fHeight;
  // A copied main band is always visible, matching SetVisible's rule.
  fVisible = other->fVisible || other->fAlign == baMain;
  fWeightK = other->fWeightK;
  Changed(true);
}

// Defaults are left out: Align baAutoBelow, Visible on, WeightK 1.0.
void TChartBand::WriteProperties(TStoredObject& out) const {
  if (!fName.empty()) out.Set("Name", TStoredValue::String(fName));
  if (!fCaption.empty() && fCaption != fName) out.Set("Caption", TStoredValue::String(fCaption));
  if (fAlign != baAutoBelow) out.Set("Align", TStoredValue::Ident(kBandAlignNames[fAlign]));
  // Only a fixed band's height is a setting; the others get theirs from the
  // layout.
  if ((fAlign == baFixedAbove || fAlign == baFixedBelow) && fHeight != 0)
    out.Set("Height", TStoredValue::Integer(fHeight));
  if (!fVisible) out.Set("Visible", TStoredValue::Integer(0));
  // StoreDouble writes a weight of 3 as "3".
  if (fWeightK != 1.0) out.Set("WeightK", StoreDouble(fWeightK));
}

// Properties are applied in the order they come: a Height before an Align that makes the band
// fixed is ignored by SetHeight, and an Align to a non-fixed value after Height zeroes it.
bool TChartBand::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (SameName(name, "Name"))
    SetName(value.AsString());
  else if (SameName(name, "Caption"))
    SetCaption(value.AsString());
  else if (SameName(name, "Align"))
    SetAlign(static_cast<TBandAlign>(LoadIdent(value, kBandAlignNames)));
  else if (SameName(name, "Height"))
    SetHeight(static_cast<int>(LoadInteger(value, 0, 1000000)));
  else if (SameName(name, "Visible"))
    SetVisible(LoadInteger(value, 0, 1) != 0);
  else if (SameName(name, "WeightK"))
    SetWeightK(LoadDouble(value));
  else
    return TCollectionItem::ReadProperty(name, value);
  return true;
}

// Keeps the chart so that removals can be reported to it.
TChartBands::TChartBands(TCustomTimeBandChart* chart)
    : TExtendedCollectionOf<TChartBand>(chart), fChart(chart) {}

// Every action other than cnAdded lets the chart clear fMainBand and fResizingBand if they point
// at this band.
void TChartBands::Notify(TCollectionItem* item, TCollectionNotification action) {
  TExtendedCollectionOf<TChartBand>::Notify(item, action);
  if (action != cnAdded) fChart->BandRemoved(static_cast<TChartBand*>(item));
}

// --- construction ------------------------------------------------------------------------------

TCustomTimeBandChart::TCustomTimeBandChart(TComponent* owner)
    : TCustomBorderedControl(owner),
      fAxes(std::make_unique<TAxisLines>(this)),
      fBands(std::make_unique<TChartBands>(this)),
      fColors(std::make_unique<TChartColors>()),
      fScrollSize(std::make_unique<TLocation>(-1, -1)) {
  (void)TimeGridScaleCounts();  // the class-wide tables, before the first chart
  (void)BufferKeeper();
}

// The unique_ptr members release the axes, bands, colours and scroll size here.
TCustomTimeBandChart::~TCustomTimeBandChart() = default;

void TCustomTimeBandChart::AfterConstruction() {
  TCustomBorderedControl::AfterConstruction();
  ++fUpdateLock;  // nothing to lay out while the parts come
  SetBounds(Left(), Top(), 200, 100);
  SetTabStop(true);
  // The first axis, named "Main", becomes the cross axis; it matches DefaultAxes, so an untouched
  // chart stores no "Axes".
  fAxes->AddItem()->fName = "Main";
  fCrossAxis = fAxes->Items(0);
  // The first band becomes main and SetAlign gives it weight 3, matching DefaultBands.
  fBands->AddItem()->SetAlign(baMain);
  fColors->OnChange = [this](TPersistent&) { Invalidate(); };
  fScrollSize->OnChange = [this](TPersistent&) { ApplyScrollSize(); };
  // The scroll bar is owned by the chart, and FreeNotification makes Notification null fScrollBar
  // if the bar goes first. It stays disabled until UpdateScrollBar finds more items than fit.
  fScrollBar = TComponent::Create<TTarvoScrollBar>(this, sbHorizontal);
  FreeNotification(fScrollBar);
  fScrollBar->SetTabStop(false);
  fScrollBar->SetEnabled(false);
  fScrollBar->SetParent(this);
  fScrollBar->SetAlign(tarvo::alBottom);
  fScrollBar->OnChange = [this](TCustomBorderedControl&) { ScrollBarChanged(); };
  // A press on the scroll bar gives the chart the focus.
  fScrollBar->OnMouseDown = [this](TCustomBorderedControl&, TMouseButton, TShiftState, int, int) {
    if (!InputIgnored()) TakeFocus();
  };
  // Sets the bar's height; its ComputeView is only recorded, because of the lock.
  ApplyScrollSize();
  MeasureChar();
  UpdateTimeFormat();
  --fUpdateLock;
  // The layout work recorded during construction is dropped, not run; CreateWnd lays out the chart
  // once a handle exists.
  fChangeInfo = 0;
}

// A styler error is kept and rethrown only after the base teardown, so cleanup runs in full.
// Clearing the callbacks stops lambdas that capture this from running during destruction.
void TCustomTimeBandChart::BeforeDestruction() {
  // Stylers let go while the chart is still whole.
  const std::exception_ptr stylerError = StyleTargetDestroying();
  if (fScrollBar) {
    fScrollBar->OnChange = nullptr;
    fScrollBar->OnMouseDown = nullptr;
  }
  // A drag or resize still running gives the screen cursor back.
  if (fIsDragging != dNone || fResizing) {
    fIsDragging = dNone;
    fResizing = false;
    RestoreScreenCursor();
  }
  fColors->OnChange = nullptr;
  fScrollSize->OnChange = nullptr;
  TCustomBorderedControl::BeforeDestruction();
  if (stylerError) std::rethrow_exception(stylerError);
}

void TCustomTimeBandChart::SetStyleColor(TColor color) {
  // The style colour goes to the BackColor slot, and its OnChange repaints.
  fColors->Set(TChartColors::BackColor, color);
}

void TCustomTimeBandChart::SetStyleFont(const TTarvoFont& font) {
  Font().Assign(font);
}

void TCustomTimeBandChart::Notification(TPersistent* sender, TOperation operation) {
  TCustomBorderedControl::Notification(sender, operation);
  // Once the bar is gone, every later use of fScrollBar sees null; each of those uses checks for
  // it.
  if (operation == opRemove && sender == fScrollBar) fScrollBar = nullptr;
}

void TCustomTimeBandChart::CreateWnd() {
  TCustomBorderedControl::CreateWnd();
  // ComputeView returns early without a handle, so the first real layout, with a ruler reset,
  // happens here.
  ComputeView(true);
}

void TCustomTimeBandChart::FontChanged() {
  TCustomBorderedControl::FontChanged();
  // Measured before the layout, because the header and time strip heights and the choice of time
  // grid depend on fCharSize.
  MeasureChar();
  ComputeView(false);
}

void TCustomTimeBandChart::Resize() {
  TCustomBorderedControl::Resize();
  ComputeView(false);
}

// Cached label widths are forgotten, and the character size is taken from the text "0". The small
// font is one point smaller, but at least 1.
void TCustomTimeBandChart::MeasureChar() {
  ForgetLabelWidths();
  fCharSize = Canvas().TextExtent("0");
  fSmallFont.Assign(Font());
  fSmallFont.SetSize(std::max(1, Font().Size() - 1));
}

void TCustomTimeBandChart::UpdateTimeFormat() {
  ForgetLabelWidths();
  fTimeFormat = "hh:nn";
  // Reads the locale's date order at each call, unlike the cached FormatSettingsLng: DMY gives
  // "dd/mm hh:nn" for date and time.
  fDateFormat = platform::LocaleSeparators().DateOrder == platform::doDMY ? "dd/mm" : "mm/dd";
  fDateAndTimeFormat = fDateFormat + " " + fTimeFormat;
}

void TCustomTimeBandChart::SettingsChanged() {
  TCustomBorderedControl::SettingsChanged();
  UpdateTimeFormat();
  InvalidateChart();
}

// A negative X, as in the default (-1, -1), means the system's scroll bar height; Y is not used
// here.
void TCustomTimeBandChart::ApplyScrollSize() {
  if (!fScrollBar) return;
  const int x = fScrollSize->X();
  fScrollBar->SetHeight(x < 0 ? Desktop().GetSystemMetric(platform::SM_CYHSCROLL) : x);
  Realign();
  ComputeView(false);
}

bool TCustomTimeBandChart::ScrollBarVisible() const noexcept {
  return fScrollBar && fScrollBar->Visible();
}

// A hidden bar gives its place to a ruler strip of kRulerHeight in ComputeView.
void TCustomTimeBandChart::SetScrollBarVisible(bool value) {
  if (!fScrollBar || value == fScrollBar->Visible()) return;
  fScrollBar->SetVisible(value);
  Realign();
  ComputeView(true);
}

// --- collections ------------------------------------------------------------------------------

void TCustomTimeBandChart::CollectionChanged(TExtendedCollection& collection,
                                             TCollectionItem* item) {
  // A change to one item only repaints, and not while designing. A change to the whole collection
  // re-finds the main band or cross axis and lays out again.
  if (item) {
    if (!IsDesigning()) Invalidate();
    return;
  }
  if (&collection == fBands.get()) FindMainBand();
  if (&collection == fAxes.get() && !fCrossAxis && fAxes->Count() > 0) fCrossAxis = fAxes->Items(0);
  ComputeView(false);
}

void TCustomTimeBandChart::BandRemoved(TChartBand* band) noexcept {
  if (fMainBand == band) fMainBand = nullptr;
  if (fResizingBand == band) fResizingBand = nullptr;
}

// Takes the first axis other than the one being removed, since the collection may still hold it;
// the result is null when no other axis is left.
void TCustomTimeBandChart::AxisRemoved(TAxisLine* axis) noexcept {
  if (fCrossAxis != axis) return;
  fCrossAxis = nullptr;
  for (int i = 0; i < fAxes->Count(); ++i)
    if (fAxes->Items(i) != axis) {
      fCrossAxis = fAxes->Items(i);
      break;
    }
}

// Writes fields directly, so demoted bands raise no change of their own; afterwards this band is
// the only one aligned baMain.
void TCustomTimeBandChart::BandBecameMain(TChartBand* band) {
  for (int i = 0; i < fBands->Count(); ++i) {
    TChartBand* other = fBands->Items(i);
    if (other != band && other->fAlign == baMain) {
      other->fAlign = baAutoBelow;
      other->fHeight = 0;
    }
  }
  fMainBand = band;
}

// Keeps the current main band while it is still in the collection and still baMain; otherwise
// takes the first baMain band. The chosen band is made visible, and with none found fMainBand is
// null.
void TCustomTimeBandChart::FindMainBand() {
  TChartBand* main = fMainBand;
  if (main && main->Collection() != fBands.get()) main = nullptr;
  if (!main || main->fAlign != baMain) {
    main = nullptr;
    for (int i = 0; i < fBands->Count() && !main; ++i)
      if (fBands->Items(i)->fAlign == baMain) main = fBands->Items(i);
  }
  if (main) {
    main->fVisible = true;
    BandBecameMain(main);
  } else {
    fMainBand = nullptr;
  }
}

// --- settings ------------------------------------------------------------------------------------

void TCustomTimeBandChart::SetEmptyText(std::string_view value) {
  if (value == fEmptyText) return;
  fEmptyText = value;
  // Only repaints, because the empty text takes no layout space.
  if (!IsDesigning()) Invalidate();
}

void TCustomTimeBandChart::SetOptions(TChartOptions value) {
  if (value == fOptions) return;
  fOptions = value;
  // The callback runs before the realign and layout.
  if (OnOptionsChange) OnOptionsChange(*this);
  Realign();
  ComputeView(false);
}

void TCustomTimeBandChart::SetTimeStep(TTimeStep value) {
  // Values at or past kTimeStepCount are ignored. A new step drops fScaleTouched so the value
  // scales follow the data again, and it resets the ruler.
  if (value == fTimeStep || static_cast<int>(value) >= kTimeStepCount) return;
  fTimeStep = value;
  fScaleTouched = false;
  if (OnTimeStepChange) OnTimeStepChange(*this);
  ComputeView(true);
}

void TCustomTimeBandChart::SetItemSize(double value) {
  // NaN is ignored and the rest is clamped: 100 with a maximum of 64 gives 64, with fItemHalf 32.
  if (value == fItemSize || std::isnan(value)) return;
  value = std::clamp(value, fMinItemSize, fMaxItemSize);
  if (value == fItemSize) return;
  fItemSize = value;
  fItemHalf = value / 2;
  ComputeView(false);
}

void TCustomTimeBandChart::SetMinItemSize(double value) {
  // Zero, negative, NaN or infinite values become 1. A minimum above the maximum raises the
  // maximum, and the current size is clamped again.
  if (!(value > 0) || !std::isfinite(value)) value = 1;
  fMinItemSize = value;
  if (fMaxItemSize < fMinItemSize) fMaxItemSize = fMinItemSize;
  SetItemSize(std::clamp(fItemSize, fMinItemSize, fMaxItemSize));
}

void TCustomTimeBandChart::SetMaxItemSize(double value) {
  if (!(value > 0) || !std::isfinite(value)) value = 1;
  // The maximum never goes below the minimum: with a minimum of 2, setting 1 gives 2.
  fMaxItemSize = std::max(value, fMinItemSize);
  SetItemSize(std::clamp(fItemSize, fMinItemSize, fMaxItemSize));
}

bool TCustomTimeBandChart::CanZoom(TZoomDirection delta) const noexcept {
  return delta == zdSmaller ? fItemSize > fMinItemSize : fItemSize < fMaxItemSize;
}

// Halves or doubles the size, clamped (8 becomes 4 or 16). At a limit it does nothing; otherwise
// it drops fScaleTouched like a new time step.
void TCustomTimeBandChart::Zoom(TZoomDirection delta) {
  CheckUIThread("TCustomTimeBandChart::Zoom");
  const double size =
      std::clamp(delta == zdSmaller ? fItemSize / 2 : fItemSize * 2, fMinItemSize, fMaxItemSize);
  if (size == fItemSize) return;
  fScaleTouched = false;
  fItemSize = size;
  fItemHalf = size / 2;
  ComputeView(false);
}

// --- horizontal mapping -------------------------------------------------------------------------

int TCustomTimeBandChart::ViewIndex() const noexcept {
  // The index of the first visible item; 0 when the bar is disabled because every item fits.
  return fScrollBar && fScrollBar->Enabled() ? fScrollBar->Position() : 0;
}

int TCustomTimeBandChart::LastIndex() const noexcept {
  // Position 100 with 50 visible gives 149. With the bar off it is the last item, or -1 when there
  // are no items.
  if (fScrollBar && fScrollBar->Enabled()) return fScrollBar->Position() + fViewCount - 1;
  return ItemCount() - 1;
}

int TCustomTimeBandChart::ScrollPos() const noexcept {
  // The distance from the bar's limit, so 0 means scrolled to the newest end.
  if (fScrollBar && fScrollBar->Enabled()) return fScrollBar->GetLimit() - fScrollBar->Position();
  return 0;
}

void TCustomTimeBandChart::SetScrollPos(int value) {
  // Inverse of ScrollPos; ignored while the bar is off.
  if (fScrollBar && fScrollBar->Enabled()) fScrollBar->SetPosition(fScrollBar->GetLimit() - value);
}

// Centre x of an item: with size 8, half 4, view index 10 and body left 50, item 12 gives
// (2·8+4)+50+1 = 71.
int TCustomTimeBandChart::ItemX(int Index) const noexcept {
  return RoundInt((static_cast<double>(Index) - ViewIndex()) * fItemSize + fItemHalf) +
         fBodyBounds.Left + 1;
}

// Inverse of ItemX: x 71 gives (71−50−1−4)/8 = 2, plus 10 = 12.
int TCustomTimeBandChart::AlignX(int X) const noexcept {
  return RoundInt((static_cast<double>(X) - fBodyBounds.Left - 1 - fItemHalf) / fItemSize) +
         ViewIndex();
}

double TCustomTimeBandChart::EffectiveMinItemSize() const noexcept {
  // Size at which all items plus one fit the body: a 500 px body with 99 items gives 5.
  return static_cast<double>(fBodyBounds.Width()) / (ItemCount() + 1.0);
}

// --- update batching -----------------------------------------------------------------------------

void TCustomTimeBandChart::EndUpdate() {
  CheckUIThread("TCustomTimeBandChart::EndUpdate");
  // An unbalanced call is ignored, and only the outermost call runs the work recorded meanwhile.
  if (fUpdateLock == 0) return;
  if (--fUpdateLock > 0) return;
  const int info = fChangeInfo;
  fChangeInfo = 0;
  // Bit 2 means lay out again (bit 4 also resets the ruler) and takes precedence, since
  // ComputeView ends in RefreshView; bit 1 alone only refreshes. Info 3 gives ComputeView(false).
  if (info & 2)
    ComputeView((info & 4) != 0);
  else if (info & 1)
    RefreshView();
}

// --- layout --------------------------------------------------------------------------------------

bool TCustomTimeBandChart::AtNewest() const noexcept {
  // Read before the bar changes, so a view at the newest end stays there after the layout.
  return ItemCount() == 0 || !fScrollBar || !fScrollBar->Enabled() || ScrollPos() == 0;
}

void TCustomTimeBandChart::ComputeView(bool ResetRulerToo) {
  CheckUIThread("TCustomTimeBandChart::ComputeView");
  // Under an update lock the request is recorded in fChangeInfo for EndUpdate.
  if (fUpdateLock > 0) {
    fChangeInfo |= 2 | (ResetRulerToo ? 4 : 0);
    return;
  }
  if (!HandleAllocated()) return;
  if (ResetRulerToo) ResetRuler();
  const bool atNewest = AtNewest();
  const int cx = fCharSize.cx, cy = fCharSize.cy;

  // Areas.
  TRect r = ClientRect();
  // With the bar shown, the area above it is used. Otherwise a kRulerHeight strip at the bottom
  // becomes fScrlBounds, which RefreshView's ruler uses.
  if (ScrollBarVisible()) {
    r.Bottom = std::max(r.Top, r.Bottom - fScrollBar->Height());
    fScrlBounds = {};
  } else {
    fScrlBounds = Clamped({r.Left, std::max(r.Top, r.Bottom - kRulerHeight), r.Right, r.Bottom});
    r.Bottom = fScrlBounds.Top;
  }
  fHeaderRect = {r.Left, r.Top, r.Right, r.Top};
  // The header has no height unless coCaption is set; then it is one text line plus 2.
  if (fOptions.Contains(coCaption)) fHeaderRect.Bottom = std::min(r.Top + cy + 2, r.Bottom);
  TRect body{r.Left, fHeaderRect.Bottom, r.Right, r.Bottom};
  // No time strip without coShowTime, one line with coSkipDate, two otherwise: cy 13 gives 28.
  const int timeHeight = !fOptions.Contains(coShowTime)  ? 0
                         : fOptions.Contains(coSkipDate) ? cy + 2
                                                         : 2 * cy + 2;
  fTimeBounds =
      Clamped({body.Left, std::max(body.Bottom - timeHeight, body.Top), body.Right, body.Bottom});
  // The body reaches one pixel into the time strip, so after the 1-pixel inset it ends at the
  // strip's top; the grid is inset one more pixel.
  body.Bottom = fTimeBounds.Top + 1;
  body = Shrunk(body, 1);
  fGridBounds = Shrunk(body, 1);

  // Bands.
  const int bandCount = fBands->Count();
  if (bandCount > 0) {
    if (fGridBounds.IsEmpty()) {
      // With no grid area, every band gets an empty rectangle.
      for (int i = 0; i < bandCount; ++i) fBands->Items(i)->fBounds = {};
    } else {
      std::vector<TChartBand*> above, below;
      int hidden = 0, fixedAbove = 0, fixedBelow = 0;
      double weights = 0;
      bool flexible = false;
      TChartBand* main = nullptr;
      for (int i = 0; i < bandCount; ++i) {
        TChartBand* b = fBands->Items(i);
        if (!b->fVisible) {
          ++hidden;
          b->fBounds = {};
          continue;
        }
        // A main band counts as flexible with its weight but goes into neither stack; it takes
        // what is left between them.
        switch (b->fAlign) {
          case baMain:
            main = b;
            [[fallthrough]];
          case baAutoAbove:
          case baAutoBelow:
            flexible = true;
            weights += b->fWeightK;
            break;
          case baFixedAbove:
            fixedAbove += b->fHeight;
            break;
          case baFixedBelow:
            fixedBelow += b->fHeight;
            break;
        }
        if (b->fAlign == baAutoAbove || b->fAlign == baFixedAbove) above.push_back(b);
        if (b->fAlign == baAutoBelow || b->fAlign == baFixedBelow) below.push_back(b);
      }
      // Pixels per unit of weight: the grid height, less fixed heights and 2 px per gap between
      // visible bands, over the total weight. With 300 px, no fixed bands and weights 3, 1, 1 this
      // is (300−4)/5 = 59.2. It never goes below 0.
      double unit = 0;
      if (flexible && weights > 0)
        unit = std::max(0.0, (static_cast<double>(fGridBounds.Height()) - fixedAbove - fixedBelow -
                              2.0 * (bandCount - hidden - 1)) /
                                 weights);
      const TRect& g = fGridBounds;
      // Clamps a span into the grid, with the bottom never above the top.
      auto place = [&](int top, int bottom) {
        top = std::clamp(top, g.Top, g.Bottom);
        bottom = std::clamp(bottom, top, g.Bottom);
        return TRect{g.Left, top, g.Right, bottom};
      };
      // Bands above stack down from the grid top in long long, so large heights cannot overflow.
      // With top 20 and height 59 the rectangle is 20..76 and the next band starts at 80.
      long long top = g.Top;
      for (TChartBand* b : above) {
        if (b->fAlign == baAutoAbove) b->fHeight = RoundInt(unit * b->fWeightK);
        b->fBounds = place(static_cast<int>(std::min<long long>(top, g.Bottom)),
                           static_cast<int>(std::min<long long>(top + b->fHeight - 3, g.Bottom)));
        top += b->fHeight + 1;
      }
      long long bottom = g.Bottom;
      // Walked in reverse, so the last band listed below sits at the very bottom, spanning
      // bottom−height+3 to bottom.
      for (auto it = below.rbegin(); it != below.rend(); ++it) {
        TChartBand* b = *it;
        if (b->fAlign == baAutoBelow) b->fHeight = RoundInt(unit * b->fWeightK);
        const long long t = std::max<long long>(bottom - b->fHeight + 3, g.Top);
        b->fBounds = place(static_cast<int>(std::min<long long>(t, g.Bottom)),
                           static_cast<int>(std::max<long long>(bottom, g.Top)));
        bottom -= b->fHeight + 1;
      }
      // The main band fills what is left between the two stacks, and its height is recorded from
      // that.
      if (main) {
        const int t = static_cast<int>(std::clamp<long long>(top, g.Top, g.Bottom));
        const int bt = static_cast<int>(std::clamp<long long>(bottom, t, g.Bottom));
        main->fBounds = place(t, bt);
        main->fHeight = main->fBounds.Height();
      }
    }
  }

  // Axes.
  const int axisCount = fAxes->Count();
  // Axis rectangles are rebuilt on each layout; hidden axes, and all axes without coShowAxis, keep
  // empty ones.
  fAxesBounds.assign(static_cast<std::size_t>(axisCount), TRect{});
  if (fOptions.Contains(coShowAxis)) {
    for (int i = 0; i < axisCount; ++i) {
      TAxisLine* axis = fAxes->Items(i);
      if (!axis->fVisible) continue;
      // Takes the widest answer over all bands, hidden ones included, clamped to 0..2^20, plus 8,
      // and at least a character width plus 8: cx 7 with answers 40 and 55 gives 63.
      if (axis->fAutoSize) {
        int width = cx + 8;
        for (int b = 0; b < fBands->Count(); ++b) {
          int answer = 0;
          if (OnGetAxisWidth) OnGetAxisWidth(*this, *fBands->Items(b), *axis, answer);
          width = std::max(width, std::clamp(answer, 0, 1 << 20) + 8);
        }
        axis->fWidth = width;
      }
      // Limited to the width the body has left. Earlier axes sit outermost, and the time strip
      // narrows on the same side so its labels stay under the grid.
      const int w = std::clamp(axis->fWidth, 0, std::max(0, body.Width()));
      if (axis->fLayout == alRight) {
        fAxesBounds[static_cast<std::size_t>(i)] = {body.Right - w, body.Top, body.Right,
                                                    body.Bottom};
        body.Right -= w;
        fTimeBounds.Right = std::max(fTimeBounds.Left, fTimeBounds.Right - w);
      } else {
        fAxesBounds[static_cast<std::size_t>(i)] = {body.Left, body.Top, body.Left + w,
                                                    body.Bottom};
        body.Left += w;
        fTimeBounds.Left = std::min(fTimeBounds.Right, fTimeBounds.Left + w);
      }
    }
    // The grid is recomputed from the narrowed body, and the bands take its left and right edges.
    fGridBounds = Shrunk(body, 1);
    for (int b = 0; b < fBands->Count(); ++b) {
      TChartBand* band = fBands->Items(b);
      if (band->fBounds.IsEmpty() && !band->fVisible) continue;
      band->fBounds.Left = fGridBounds.Left;
      band->fBounds.Right = fGridBounds.Right;
    }
  }
  // Saved for ItemX, AlignX and EffectiveMinItemSize.
  fBodyBounds = body;

  // Slots, time grid, scroll bar, ranges.
  const double slots = (fGridBounds.Right - fGridBounds.Left - 1) / fItemSize + 0.000001;
  fViewCount =
      slots <= 0
          ? 0
          : static_cast<int>(std::min(std::trunc(slots),
                                      static_cast<double>(std::numeric_limits<int>::max() / 2)));
  ChooseTimeGrid();
  UpdateScrollBar(atNewest);
  RefreshView();
}

// Starting at the step's own grid level, takes the first grid whose spacing (size × counts[g]
// items) exceeds five character widths: size 8 and cx 7 need more than 35 px. The result is -1
// when none does.
void TCustomTimeBandChart::ChooseTimeGrid() {
  const auto& counts = TimeGridScaleCounts()[fTimeStep];
  fGrid = -1;
  for (int g = TimeStepInfo[fTimeStep].Grid; g < kTimeGridCount; ++g)
    if (fItemSize * counts[static_cast<std::size_t>(g)] > 5.0 * fCharSize.cx) {
      fGrid = g;
      break;
    }
}

void TCustomTimeBandChart::UpdateScrollBar(bool atNewest) {
  if (!fScrollBar) return;
  // Raises fScrollUpdating for the whole body and lowers it on every exit, exceptions included, so
  // ScrollBarChanged ignores the bar's own updates.
  struct Mute {
    bool& flag;
    explicit Mute(bool& f) : flag(f) { flag = true; }
    ~Mute() { flag = false; }
  } mute(fScrollUpdating);
  // Read before SetParams, so a view scrolled back keeps its distance from the newest end.
  const int distance = ScrollPos();
  const int n = ItemCount();
  // With 200 items and 50 visible the bar spans 0..199 with a page of 50. When everything fits it
  // is disabled, and ViewIndex becomes 0.
  if (n > 0 && fViewCount < n) {
    fScrollBar->SetParams(0, n - 1, fViewCount, 1);
    fScrollBar->SetEnabled(true);
    SetScrollPos(atNewest ? 0 : distance);
  } else {
    fScrollBar->SetParams(0, 0, 0, 0);
    fScrollBar->SetEnabled(false);
  }
}

void TCustomTimeBandChart::ScrollBarChanged() {
  if (fScrollUpdating) return;
  // ScrollByShift gets the first try; a full refresh happens only when it returns false.
  if (!ScrollByShift()) RefreshView();
}

// --- range refresh -------------------------------------------------------------------------------

void TCustomTimeBandChart::RefreshView() {
  CheckUIThread("TCustomTimeBandChart::RefreshView");
  // Under a lock or without an interactive desktop, the ranges are still brought up to date, but
  // the repaint is recorded as bit 1.
  if (fUpdateLock >= 1 || !platform::InteractiveDesktopAvailable()) {
    fChangeInfo |= 1;
    if (ItemCount() > 0) RefreshRanges();
    return;
  }
  // Ranges need both a grid area and items; the ruler needs its strip.
  const bool grid = !fGridBounds.IsEmpty();
  const bool ranges = grid && ItemCount() > 0;
  if (ranges) RefreshRanges();
  const bool ruler = !fScrlBounds.IsEmpty();
  if (ruler) UpdateRuler();
  // The repaint drops the overlays and puts them back at the mouse.
  if (ranges || ruler) Invalidate();
}

void TCustomTimeBandChart::RefreshRanges() {
  // Records which view index the current ranges belong to.
  fRangesView = ViewIndex();
  const int axes = fAxes->Count();
  for (int b = 0; b < fBands->Count(); ++b) {
    TChartBand* band = fBands->Items(b);
    if (!band->fVisible) continue;
    auto& scales = band->fScales;
    // Scales beyond the axis count are dropped once axes are removed; hidden bands keep whatever
    // scales they had.
    if (static_cast<int>(scales.size()) > axes) scales.resize(static_cast<std::size_t>(axes));
    // One scale per axis: the first is a TScale, and each later one is a TComplementaryScale tied
    // to it.
    while (static_cast<int>(scales.size()) < axes) {
      if (scales.empty())
        scales.push_back(std::make_unique<TScale>(this));
      else
        scales.push_back(std::make_unique<TComplementaryScale>(this, scales.front().get()));
    }
    band->fHasScales = true;
    for (int a = 0; a < axes; ++a) RefreshAxis(*band, a);
  }
}

void TCustomTimeBandChart::RefreshAxis(TChartBand& band, int axisIndex) {
  TScale* scale = band.GetScale(axisIndex);
  if (!scale || axisIndex >= fAxes->Count()) return;
  TAxisLine& axis = *fAxes->Items(axisIndex);
  // The main band on an axis without aoFreeScale keeps its user-set range while fScaleTouched is
  // set. Any other pair asks OnGetBandRange for the visible index range, getting 0..0 with 2
  // decimals without a handler.
  const bool main = &band == fMainBand && !axis.fOptions.Contains(aoFreeScale);
  if (!main || !fScaleTouched) {
    Extended mn = 0, mx = 0;
    int decimals = 2;
    if (OnGetBandRange)
      OnGetBandRange(*this, band, axis, ViewIndex(), LastIndex(), mn, mx, decimals);
    scale->MinValue = mn;
    scale->MaxValue = mx;
    scale->Decimals = std::max(0, decimals);
  }
  // The scale is recomputed on every call for the band's current height, even when its range was
  // kept.
  scale->ComputeScale(band.fBounds.Height(), fCharSize.cy, &axis, main);
}

std::string TCustomTimeBandChart::FormatValue(TChartBand& Band, int Axis, Extended Value) {
  if (Axis < 0 || Axis >= fAxes->Count()) return {};
  // A handler's text wins, even when empty.
  if (OnFormatValue) {
    std::string text;
    OnFormatValue(*this, Band, *fAxes->Items(Axis), Value, text);
    return text;
  }
  const TScale* scale = Band.GetScale(Axis);
  if (!Band.HasScales() || !scale) return {};
  // Uses the scale's clamped decimals with the separators cached at the first call.
  return platform::Format(FormatSettingsLng().Numbers, "%.*n",
                          {scale->ClampedDecimals(), static_cast<double>(Value)});
}

// --- the user's value scales ---------------------------------------------------------------------

void TCustomTimeBandChart::SetScaleTouched(bool value) {
  CheckUIThread("TCustomTimeBandChart::SetScaleTouched");
  // Does nothing without a main band or when the flag does not change.
  if (!fMainBand || value == fScaleTouched) return;
  // Each main scale is fixed before the flag is set, so the RefreshAxis calls below keep the user
  // range; turning the flag off lets the handler supply ranges again.
  if (value && fMainBand->fHasScales)
    for (auto& scale : fMainBand->fScales) scale->Fix();
  fScaleTouched = value;
  if (fMainBand->fHasScales)
    for (int a = 0; a < fAxes->Count(); ++a) RefreshAxis(*fMainBand, a);
  Invalidate();
}

// Moves each main scale that is not folded and has a nonzero Scale by delta steps of its Shift:
// delta 2 with Shift 0.5 adds 1.0. Once touched, the Pre values move instead, and nothing happens
// if no scale qualifies.
void TCustomTimeBandChart::MoveY(int delta) {
  CheckUIThread("TCustomTimeBandChart::MoveY");
  if (!fMainBand || !fMainBand->fHasScales || ItemCount() < 1) return;
  bool moved = false;
  for (auto& s : fMainBand->fScales) {
    if (s->Folded() || s->Scale == 0) continue;
    const Extended d = delta * s->Shift;
    if (fScaleTouched) {
      s->PreMinValue += d;
      s->PreMaxValue += d;
    } else {
      s->MinValue += d;
      s->MaxValue += d;
    }
    moved = true;
  }
  if (!moved) return;
  SetScaleTouched(true);
  RefreshView();
}

void TCustomTimeBandChart::ZoomY(TZoomDirection delta) {
  CheckUIThread("TCustomTimeBandChart::ZoomY");
  if (!fMainBand || !fMainBand->fHasScales || ItemCount() < 1) return;
  for (auto& s : fMainBand->fScales) {
    Extended range = 0;
    if (delta == zdSmaller) {
      if (s->Shift <= TScale::Power10(-s->ClampedDecimals())) continue;
      range = s->Range() - 2 * s->Shift;
      if (range <= 0) continue;  // never turned inside out
    } else {
      if (s->Range() > 1e10L) continue;
      range = s->Range() + s->Shift;
    }
    const Extended mx = (range + s->MaxValue + s->MinValue) / 2;
    const Extended mn = (s->MaxValue + s->MinValue - range) / 2;
    s->MaxValue = mx;
    s->MinValue = mn;
    if (fScaleTouched) {
      s->PreMaxValue = mx;
      s->PreMinValue = mn;
    }
  }
  // Unlike MoveY, this marks the scales as touched and refreshes even if every scale was skipped.
  SetScaleTouched(true);
  RefreshView();
}

// --- stored settings -----------------------------------------------------------------------------

namespace {

// The axis collection as AfterConstruction builds it, so an untouched chart stores no "Axes".
TStoredValue DefaultAxes() {
  TStoredObject axis;
  axis.Set("Name", TStoredValue::String("Main"));
  return TStoredValue::Collection({axis});
}

// The single main band with weight 3 that AfterConstruction creates.
TStoredValue DefaultBands() {
  TStoredObject band;
  band.Set("Align", TStoredValue::Ident(kBandAlignNames[baMain]));
  band.Set("WeightK", StoreDouble(3.0));
  return TStoredValue::Collection({band});
}

}  // namespace

// Defaults are left out: ItemSize 8, MinItemSize 2, MaxItemSize 64, Options {coShowAxis,
// coShowGrid, coShowTime}, TimeStep tsM05. Colors and ScrollSize are written only when they hold
// an entry.
void TCustomTimeBandChart::WriteChartProperties(TStoredObject& out) const {
  if (TStoredValue axes = fAxes->StoreItems(); !(axes == DefaultAxes())) out.Set("Axes", axes);
  if (TStoredValue bands = fBands->StoreItems(); !(bands == DefaultBands()))
    out.Set("Bands", bands);
  TStoredObject colors;
  fColors->WriteProperties(colors);
  if (!colors.Empty()) out.Set("Colors", TStoredValue::Object(colors));
  if (!fEmptyText.empty()) out.Set("EmptyText", TStoredValue::String(fEmptyText));
  if (fItemSize != 8.0) out.Set("ItemSize", StoreDouble(fItemSize));
  if (fMinItemSize != 2.0) out.Set("MinItemSize", StoreDouble(fMinItemSize));
  if (fMaxItemSize != 64.0) out.Set("MaxItemSize", StoreDouble(fMaxItemSize));
  if (fMonochrome) out.Set("Monochrome", TStoredValue::Integer(1));
  if (!(fOptions == TChartOptions{coShowAxis, coShowGrid, coShowTime}))
    out.Set("Options", StoreSet(fOptions, kChartOptionNames));
  TStoredObject scroll;
  fScrollSize->WriteProperties(scroll);
  if (!scroll.Empty()) out.Set("ScrollSize", TStoredValue::Object(scroll));
  if (fTimeStep != tsM05) out.Set("TimeStep", TStoredValue::Ident(kTimeStepNames[fTimeStep]));
}

// Values pass through the setters, so an ItemSize read before its limits is clamped to the limits
// in force then, and a later, larger MaxItemSize does not raise it back. An unknown name returns
// false.
bool TCustomTimeBandChart::ReadChartProperty(std::string_view name, const TStoredValue& value) {
  if (SameName(name, "Axes"))
    fAxes->LoadItems(value);
  else if (SameName(name, "Bands"))
    fBands->LoadItems(value);
  else if (SameName(name, "Colors"))
    fColors->ReadProperties(value.AsObject());
  else if (SameName(name, "EmptyText"))
    SetEmptyText(value.AsString());
  else if (SameName(name, "ItemSize"))
    SetItemSize(LoadDouble(value));
  else if (SameName(name, "MinItemSize"))
    SetMinItemSize(LoadDouble(value));
  else if (SameName(name, "MaxItemSize"))
    SetMaxItemSize(LoadDouble(value));
  else if (SameName(name, "Monochrome"))
    SetMonochrome(LoadInteger(value, 0, 1) != 0);
  else if (SameName(name, "Options"))
    SetOptions(LoadSet<TChartOption>(value, kChartOptionNames));
  else if (SameName(name, "ScrollSize"))
    fScrollSize->ReadProperties(value.AsObject());
  else if (SameName(name, "TimeStep"))
    SetTimeStep(static_cast<TTimeStep>(LoadIdent(value, kTimeStepNames)));
  else
    return false;
  return true;
}

// The base properties are written first, then the chart's.
void TTimeBandChart::WriteProperties(TStoredObject& out) const {
  TCustomTimeBandChart::WriteProperties(out);
  WriteChartProperties(out);
}

bool TTimeBandChart::ReadProperty(std::string_view name, const TStoredValue& value) {
  // The chart's own names are tried first; only an unmatched name goes to the base class.
  return ReadChartProperty(name, value) || TCustomTimeBandChart::ReadProperty(name, value);
}

}  // namespace tarvo::charts
