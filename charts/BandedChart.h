// libtvCharts.so: the banded time chart.
//
// A TCustomTimeBandChart shows a series of time items along a horizontal time
// axis of equal-width slots, one slot per item. The plot area is split into
// horizontal bands (TChartBand) stacked above and below one main band; each
// band keeps one value scale (TScale) per vertical axis (TAxisLine). The host
// feeds the items, answers the value range of every band and axis through
// OnGetBandRange (PriceRange helps with that) and draws the series itself;
// the chart owns the layout, the scales, the time flags and scrolling.
//
// This header holds the model: enumerations and records, the time-step
// tables and date-time alignment, the value scales, the min/max summary of a
// series, the bands and axes, and the control's layout and feeding.
//
// Date-times are doubles counting days since 1899-12-30 (see
// platform/core/DateTime.h); two date-times are "the same" when they fall on
// the same millisecond. "Extended" values are long double. Round is to
// nearest with halves to even.
//
// Threads: the chart, its bands, axes and scales belong to the user-interface
// thread (the checked builds verify it in feeding, layout and the user's
// scale operations). The class-wide tables (TimeGridScaleCounts, BufferKeeper) are filled
// once before the first chart is made and only read afterwards.
// TSeriesMinMax has no lock: one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "draw/BufferCanvas.h"
#include "draw/tvDrawing.h"
#include "host/tvControls.h"
#include "platform/core/DateTime.h"
#include "platform/core/Format.h"
#include "style/TarvoStyle.h"

// The chart's names live in tarvo::charts: its axis layouts alLeft and alRight
// would otherwise collide with the controls' alignments of the same names.
namespace tarvo::charts {

using Extended = long double;
using TDateTime = platform::TDateTime;
using platform::TSize;

// Errors of the chart: bad items handed to Fill or Feed.
class EChartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- enumerations (ordinals as stored) ------------------------------------------

enum TBandAlign : std::uint8_t { baMain, baAutoAbove, baAutoBelow, baFixedAbove, baFixedBelow };
enum TAxisLayout : std::uint8_t { alLeft, alRight };
enum TAxisOption : std::uint8_t { aoGrid, aoStripes, aoFreeScale };
using TAxisOptions = TSet<TAxisOption>;
enum TChartOption : std::uint8_t {
  coCaption,
  coShowAxis,
  coShowGrid,
  coShowTime,
  coSkipDate,
  coShowCross,
  coReserved0
};
using TChartOptions = TSet<TChartOption>;
enum TZoomDirection : std::uint8_t { zdLarger, zdSmaller };
enum TDragKind : std::uint8_t { dNone, dBand, dRullerLeftBound, dRullerBody, dRullerRightBound };
enum TTimeStep : std::uint8_t {
  tsM01,
  tsM05,
  tsM10,
  tsM15,
  tsM30,
  tsH01,
  tsH04,
  tsD01,
  tsW01,
  tsMN1
};
inline constexpr int kTimeStepCount = 10;
inline constexpr int kTimeGridCount = 13;

extern const char* const kBandAlignNames[5];
extern const char* const kAxisLayoutNames[2];
extern const char* const kAxisOptionNames[3];
extern const char* const kChartOptionNames[7];
extern const char* const kTimeStepNames[kTimeStepCount];

// --- records ----------------------------------------------------------------------

struct TTimePrice {
  TDateTime Time;
  double Price;
};
static_assert(sizeof(TTimePrice) == 16, "TTimePrice is two doubles");
using TTimePriceArray = std::vector<TTimePrice>;
using TDateTimeArray = std::vector<TDateTime>;

// A calendar step of Factor units. Method: 'S' seconds, 'N' minutes, 'H'
// hours, 'D' days, 'W' weeks, 'M' months (one UTF-16 unit). A Factor of 0
// counts as 1.
struct TDateTimeAlign {
  char16_t Method;
  std::uint16_t Factor;
};
static_assert(sizeof(TDateTimeAlign) == 4, "TDateTimeAlign is two 16-bit fields");

struct TTimeStepInfo {
  char16_t Name[8];     // zero-padded
  TDateTimeAlign Item;  // the length of one item
  std::int32_t Grid;    // the finest time-grid step allowed (index into TimeGridScale)
  char16_t Kind;        // 'T' intraday, 'D' daily, 'W' weekly, 'M' monthly
};

struct TTimeSection {
  std::int32_t x;
  std::string lbl;
};

extern const std::array<TTimeStepInfo, kTimeStepCount> TimeStepInfo;
extern const std::array<TDateTimeAlign, kTimeGridCount> TimeGridScale;

// The start of the Align interval that holds DT. One millisecond is added
// first, so a value a hair below a boundary aligns to that boundary.
// Throws platform::EDateTimeError for a date-time outside the valid span.
TDateTime AlignDateTime(TDateTimeAlign Align, TDateTime DT);
// The start of the interval Count steps of Align after DT.
TDateTime ShiftDateTime(TDateTimeAlign Align, TDateTime DT, int Count);

// Bits of TCustomTimeBandChart::TimePoints.
inline constexpr std::uint8_t tpGrid = 1, tpDay = 2, tpWeek = 4, tpMonth = 8, tpYear = 16;

// --- min/max summary ------------------------------------------------------------------

// The minimum and maximum of a series of doubles over any index range, in
// O(log N) per query: the values in blocks of 16, the blocks' summaries in a
// pyramid of pairs. Zero and NaN are "no value" (a gap) and never count.
// Appending or changing the last values costs O(log N); inserting at index i
// rebuilds the summaries from i on.
class TSeriesMinMax {
 public:
  static constexpr int kBlock = 16;

  int Count() const noexcept { return static_cast<int>(fValues.size()); }
  double Value(int index) const { return fValues.at(static_cast<std::size_t>(index)); }
  void Assign(std::span<const double> values);
  void Append(double value);
  void Set(int index, double value);                       // std::out_of_range outside 0..Count-1
  void Insert(int index, std::span<const double> values);  // index in 0..Count
  // Keeps the first count values (nothing when count >= Count).
  void Truncate(int count);
  void Clear();
  // Min and max of the values Lo..Hi (clamped to the series); false, with
  // Min and Max untouched, when that range holds no value. Constant time
  // whatever the range: at most kBlock - 1 values at each end, a few blocks
  // and two table entries (a chart asks once per pixel column and series).
  // Append and Set near the end cost O(log n); Set further in up to
  // O(n / kBlock); the extra memory stays below that of the values.
  bool Range(int Lo, int Hi, double& Min, double& Max) const;

 private:
  struct MinMax {
    double lo, hi;
  };
  // The level of fLevels the sparse table is built on: its nodes span
  // 2^kSparseBase blocks.
  static constexpr std::size_t kSparseBase = 2;
  void RebuildFrom(std::size_t block);
  // Recomputes the sparse entries that hold a base node in first..last.
  void UpdateSparse(std::size_t first, std::size_t last);
  const std::vector<MinMax>& SparseLevel(std::size_t j) const {
    return j == 0 ? fLevels[kSparseBase] : fSparse[j - 1];
  }
  std::vector<double> fValues;
  std::vector<std::vector<MinMax>> fLevels;  // [0]: one per block of kBlock values
  // [j - 1][i]: min and max of base nodes i .. i + 2^j - 1 (j >= 1).
  std::vector<std::vector<MinMax>> fSparse;
};

// --- colours -------------------------------------------------------------------------

// Sixteen colour slots of which the first ten are named. OnChange follows
// every real change unless updates are locked; the outermost EndUpdate then
// raises it once when anything changed.
class TChartColors : public TPersistent {
 public:
  enum TSlot {
    BackColor,
    GridColor,
    LineColor,
    FrameColor,
    BullCandle,
    BearCandle,
    BullPrice,
    BearPrice,
    BullVolume,
    BearVolume
  };
  static constexpr int kSlots = 16, kNamed = 10;
  static const TColor kDefaults[kNamed];
  static const char* const kNames[kNamed];

  TChartColors();
  const char* ClassName() const override { return "TChartColors"; }

  TColor Get(int slot) const;  // std::out_of_range outside 0..15
  void Set(int slot, TColor color);
  void BeginUpdate() noexcept { ++fLock; }
  void EndUpdate();
  void Assign(const TPersistent& source) override;
  void WriteProperties(TStoredObject& out) const override;

  TNotifyEvent OnChange;

 protected:
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  void Changed();
  std::array<TColor, kSlots> fSlots{};
  int fLock = 0;
  bool fPending = false;
};

class TCustomTimeBandChart;
class TAxisLine;
class TChartBand;

// --- value scales ---------------------------------------------------------------------

// The value scale of one band on one axis. The fields are public, as the
// painting and the host read them; ComputeScale sets them from MinValue,
// MaxValue and Decimals.
class TScale {
 public:
  static constexpr int kMaxDecimals = 15;

  // chart may be null (a scale on its own: never touched); master is the
  // scale whose step count this one follows (not owned).
  explicit TScale(TCustomTimeBandChart* chart, TScale* master = nullptr)
      : Chart(chart), Master(master) {}
  virtual ~TScale() = default;

  TCustomTimeBandChart* Chart;
  Extended PreMinValue = 0, PreMaxValue = 0;
  Extended MinValue = 0, MaxValue = 0;
  TScale* Master;
  int Decimals = 0;
  Extended Start = 0, Limit = 0, Shift = 0, Scale = 0;
  bool Inited = false;

  bool Folded() const noexcept { return MinValue == MaxValue; }
  Extended Range() const noexcept { return MaxValue - MinValue; }
  // Grid steps between MinValue and MaxValue: 0 until computed.
  long long StepCount() const noexcept;
  // Decimals held within 0..15 (what the tables cover).
  int ClampedDecimals() const noexcept;

  // Lays the scale out for a band of FullHeight pixels and text CharHeight
  // high; axis (may be null) gives aoFreeScale; Main says the scale is one
  // of the main band's that the user may have touched.
  void ComputeScale(int FullHeight, int CharHeight, const TAxisLine* Axis, bool Main);
  // Freezes the current range (the user's touch).
  void Fix() noexcept;

  // 10^k for k in -15..15 (clamped).
  static Extended Power10(int k) noexcept;
  // Floor(x / s + e) * s, e = 1e-10 for x >= 0.
  static Extended Snap(Extended x, Extended s) noexcept;
};

class TComplementaryScale : public TScale {
 public:
  TComplementaryScale(TCustomTimeBandChart* chart, TScale* master) : TScale(chart, master) {}
};

// --- axes -------------------------------------------------------------------------

class TAxisLine : public TCollectionItem {
 public:
  const char* ClassName() const override { return "TAxisLine"; }
  std::string DisplayName() const override { return Caption(); }

  bool AutoSize() const noexcept { return fAutoSize; }
  void SetAutoSize(bool value);
  // Falls back to Name when empty.
  const std::string& Caption() const noexcept { return fCaption.empty() ? fName : fCaption; }
  void SetCaption(std::string_view value);
  TAxisLayout Layout() const noexcept { return fLayout; }
  void SetLayout(TAxisLayout value);
  const std::string& Name() const noexcept { return fName; }
  void SetName(std::string_view value);
  TAxisOptions Options() const noexcept { return fOptions; }
  void SetOptions(TAxisOptions value);
  bool Visible() const noexcept { return fVisible; }
  void SetVisible(bool value);
  int Width() const noexcept { return fWidth; }
  // A change notifies only while AutoSize is off.
  void SetWidth(int value);

  void Assign(const TPersistent& source) override;
  void WriteProperties(TStoredObject& out) const override;

 protected:
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  friend class TCustomTimeBandChart;
  bool fAutoSize = true;
  std::string fCaption;
  TAxisLayout fLayout = alRight;
  std::string fName;
  TAxisOptions fOptions{aoGrid, aoStripes};
  bool fVisible = true;
  int fWidth = 38;
};

class TAxisLines : public TExtendedCollectionOf<TAxisLine> {
 public:
  explicit TAxisLines(TCustomTimeBandChart* chart);
  const char* ClassName() const override { return "TAxisLines"; }

 protected:
  void Notify(TCollectionItem* item, TCollectionNotification action) override;

 private:
  TCustomTimeBandChart* fChart;
};

// --- bands ---------------------------------------------------------------------------

class TChartBand : public TCollectionItem {
 public:
  TChartBand() = default;
  ~TChartBand() override;
  const char* ClassName() const override { return "TChartBand"; }
  std::string DisplayName() const override { return Caption(); }

  // The chart of the collection; null for a stand-alone band.
  TCustomTimeBandChart* Chart() const noexcept;

  TBandAlign Align() const noexcept { return fAlign; }
  // baMain: WeightK 3, every other main band becomes baAutoBelow, this one
  // becomes the chart's main band and visible. A band that is not fixed has
  // Height 0.
  void SetAlign(TBandAlign value);
  const platform::TRect& Bounds() const noexcept { return fBounds; }
  const std::string& Caption() const noexcept { return fCaption.empty() ? fName : fCaption; }
  void SetCaption(std::string_view value);
  int Height() const noexcept { return fHeight; }
  // Only fixed bands take a height; negative counts as 0.
  void SetHeight(int value);
  const std::string& Name() const noexcept { return fName; }
  void SetName(std::string_view value);
  std::intptr_t Tag() const noexcept { return fTag; }
  void SetTag(std::intptr_t value) noexcept { fTag = value; }
  bool Visible() const noexcept { return fVisible; }
  // The main band cannot be hidden.
  void SetVisible(bool value);
  double WeightK() const noexcept { return fWeightK; }
  // Non-finite or negative weights count as 0.
  void SetWeightK(double value);

  bool HasScales() const noexcept { return fHasScales; }
  bool Ready() const noexcept { return fVisible && fHasScales; }
  int ScaleCount() const noexcept { return static_cast<int>(fScales.size()); }
  // The scale of an axis; null before the scales exist or out of range.
  TScale* GetScale(int Axis) const noexcept;

  // Value to pixel: clamped to +-2^30 pixels; a missing or folded scale, or
  // NaN, gives the band's middle.
  int ValueY(int Axis, Extended Value) const noexcept;
  // Pixel to value: true when the axis has a scale here and Y lies within
  // Bounds (top and bottom included).
  bool AlignY(int Axis, int Y, Extended& Value) const noexcept;

  void Assign(const TPersistent& source) override;
  void WriteProperties(TStoredObject& out) const override;

 protected:
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  friend class TCustomTimeBandChart;
  int CharHeight() const noexcept;
  TBandAlign fAlign = baAutoBelow;
  platform::TRect fBounds;
  std::string fCaption;
  int fHeight = 0;
  std::string fName;
  std::intptr_t fTag = 0;
  bool fVisible = true;
  double fWeightK = 1.0;
  std::vector<std::unique_ptr<TScale>> fScales;
  bool fHasScales = false;
};

class TChartBands : public TExtendedCollectionOf<TChartBand> {
 public:
  explicit TChartBands(TCustomTimeBandChart* chart);
  const char* ClassName() const override { return "TChartBands"; }
  TCustomTimeBandChart* Chart() const noexcept { return fChart; }

 protected:
  void Notify(TCollectionItem* item, TCollectionNotification action) override;

 private:
  TCustomTimeBandChart* fChart;
};

// --- format settings ---------------------------------------------------------------------

// The number and date settings every text of the chart uses: a copy of the
// process's settings taken on first use; the host may change it (UI thread).
struct TChartFormatSettings {
  platform::FormatSettings Dates;
  platform::NumberSeparators Numbers;
  bool DayMonthYear = false;  // the locale writes short dates day first
};
TChartFormatSettings& FormatSettingsLng();

// The face band hints are shown in (fixed pitch, so that values line up).
inline constexpr const char* ChartHintFontName = "Courier New";

// --- the chart ------------------------------------------------------------------------------

using TGetBandRangeEvent =
    std::function<void(TCustomTimeBandChart& sender, TChartBand& band, TAxisLine& axis, int lo,
                       int hi, Extended& min, Extended& max, int& decimals)>;
using TGetAxisWidthEvent = std::function<void(TCustomTimeBandChart& sender, TChartBand& band,
                                              TAxisLine& axis, int& width)>;
using TFormatValueEvent = std::function<void(TCustomTimeBandChart& sender, TChartBand& band,
                                             TAxisLine& axis, Extended value, std::string& text)>;
using TChartNotify = std::function<void(TCustomTimeBandChart& sender)>;

// Drawing events. Canvas is the surface of the paint pass; Rect is the area
// the handler is given (the chart never reads it back). A handler may throw:
// the pass is then ended cleanly (no clip left, EndDraw run, the raw canvas's
// pen and brush as before) and the error reaches whoever asked for the paint.
using TMainDrawEvent =
    std::function<void(TCustomTimeBandChart& sender, TTVCustomCanvas& canvas, const TRect& rect)>;
using TCommitDrawEvent = TMainDrawEvent;
using TAxisDrawEvent =
    std::function<void(TCustomTimeBandChart& sender, TChartBand& band, TAxisLine& axis,
                       TTVCustomCanvas& canvas, const TRect& rect)>;
// The hint over a band: Axis is the cross axis (may be null), Point the mouse
// in client coordinates, Index the item slot under it (may lie outside the
// items), Value the cross axis's value there (0 without one). Hint starts
// empty; an empty answer shows no hint.
using TBandHintEvent =
    std::function<void(TCustomTimeBandChart& sender, TChartBand& band, TAxisLine* axis,
                       TPoint point, int index, Extended value, std::string& hint)>;
using TBandDrawEvent = std::function<void(TCustomTimeBandChart& sender, TChartBand& band,
                                          TTVCustomCanvas& canvas, const TRect& rect)>;

// --- overlay markers ------------------------------------------------------------------

// A small picture put over the window's pixels next to the cross-hair, with
// what lay under it kept so that it can be taken off again. Frame is in
// client coordinates. Init builds the picture (and takes the saver) from the
// overlay buffer; Show copies the picture there, Hide puts the saved pixels
// back (only when they were taken). Both do nothing for an empty picture.
class TCrossMarker {
 public:
  explicit TCrossMarker(TCustomTimeBandChart& owner) : fOwner(owner) {}
  virtual ~TCrossMarker() = default;
  TCrossMarker(const TCrossMarker&) = delete;
  TCrossMarker& operator=(const TCrossMarker&) = delete;

  virtual void Init(TRawCanvas& Buffer) = 0;
  void Show(TRawCanvas& Buffer) const;
  void Hide(TRawCanvas& Buffer) const;
  const TRect& Frame() const noexcept { return fFrame; }
  const TGraphic& Picture() const noexcept { return fPicture; }
  bool ValidSaver() const noexcept { return fValidSaver; }

 protected:
  // Sizes picture and saver to Frame; takes the saver from Buffer when
  // valid; the picture gets the tooltip frame and background.
  void Prepare(TRawCanvas& Buffer, bool valid);
  void Clear();

  TCustomTimeBandChart& fOwner;
  TRect fFrame;
  TGraphic fPicture;
  TGraphic fSaver;
  bool fValidSaver = false;
};

// The value at the cross-hair, on the cross axis beside the band.
class TAxisMarker : public TCrossMarker {
 public:
  using TCrossMarker::TCrossMarker;
  void Init(TRawCanvas& Buffer) override;
};

// The time of the item under the cross-hair, on the time line.
class TTimeMarker : public TCrossMarker {
 public:
  using TCrossMarker::TCrossMarker;
  void Init(TRawCanvas& Buffer) override;
};

// The overview ruler in the chart's bottom strip (present while the scroll
// bar is hidden): a silhouette of the whole price series, time sections and
// the visible window between two handles the user drags. Owned by the
// chart; main thread only. Positions are taken relative to the strip's left
// edge. The silhouette and the sections are rebuilt only when the item
// count, the strip's width or its top change (or after Reset), at a cost of
// O(width + sections): one point per pixel column at most, the price
// extremes from the chart's price summary, the sections from its flag index.
class TTimeRuller {
 public:
  explicit TTimeRuller(TCustomTimeBandChart& aOwner) : fOwner(aOwner) {}
  // The next paint rebuilds the cached silhouette and sections.
  void Reset() noexcept { fPrevItemCount = -1; }
  // The handles from the chart's view (and the strip from its layout).
  void Update();
  // A press at Point in the strip: left or right of the visible window the
  // view jumps to start at the clicked item (dNone); else the part pressed.
  TDragKind DragInit(TPoint Point);
  // The mouse moved Delta pixels since the press while dragging Kind.
  void DragMove(TDragKind Kind, int Delta);
  void DrawRuller(TTVCustomCanvas& Canvas, const TRect& Rect);
  // The two handles, the one of Kind filled as pressed; nothing without a
  // strip.
  void DrawHandles(TDragKind Kind, TTVCustomCanvas& Canvas);

  const TRect& Bounds() const noexcept { return fBounds; }
  int LeftHandle() const noexcept { return fLeftHandle; }
  int RightHandle() const noexcept { return fRightHandle; }
  const TRect& LeftHandleRect() const noexcept { return fLeftHandleRect; }
  const TRect& RightHandleRect() const noexcept { return fRightHandleRect; }
  double KX() const noexcept { return fKX; }
  const std::vector<TTimeSection>& TimeSections() const noexcept { return fTimeSections; }
  // The silhouette polygon, its three closing points included.
  const std::vector<TPoint>& PricePoints() const noexcept { return fPricePoints; }
  // How many times the cached data were built.
  int Rebuilds() const noexcept { return fRebuilds; }

 private:
  void Rebuild(const TRect& Rect);

  TCustomTimeBandChart& fOwner;
  TRect fBounds;
  TRect fLeftHandleRect, fRightHandleRect;
  int fLeftHandle = 0, fRightHandle = 0;
  double fKX = 1.0;
  int fPrevItemCount = -1, fPrevWidth = -1, fPrevBoundsTop = -1;
  int fStartingLeftHandle = 0, fStartingRightHandle = 0;
  std::vector<TTimeSection> fTimeSections;
  std::vector<TPoint> fPricePoints;
  int fRebuilds = 0;
};

// A colour-scheme styler (charts/ChartStyles.h) may style the chart: it is a
// style target, whose base colour is BackColor.
class TCustomTimeBandChart : public TCustomBorderedControl,
                             public IExtendedCollectionOwner,
                             public TTarvoStyleTarget {
 public:
  const char* ClassName() const override { return "TCustomTimeBandChart"; }

  // Pixels of the ruler's strip when the scroll bar is hidden.
  static constexpr int kRulerHeight = 32;
  // Class-wide tables, filled before the first chart.
  using TGridCounts = std::array<std::array<std::int32_t, kTimeGridCount>, kTimeStepCount>;
  static const TGridCounts& TimeGridScaleCounts();
  static TBufferKeeper& BufferKeeper();

  // --- collections and settings ---------------------------------------------------
  TAxisLines& Axes() noexcept { return *fAxes; }
  TChartBands& Bands() noexcept { return *fBands; }
  TChartColors& Colors() noexcept { return *fColors; }
  TChartBand* MainBand() const noexcept { return fMainBand; }
  // The axis the cross-hair follows (the first one; null without axes).
  TAxisLine* CrossAxis() const noexcept { return fCrossAxis; }
  // Null clears it; an axis that is not one of Axes throws EChartError
  // ("CrossAxis must exist") and keeps the old one.
  void SetCrossAxis(TAxisLine* value);

  const std::string& EmptyText() const noexcept { return fEmptyText; }
  void SetEmptyText(std::string_view value);
  TChartOptions Options() const noexcept { return fOptions; }
  void SetOptions(TChartOptions value);
  TTimeStep TimeStep() const noexcept { return fTimeStep; }
  void SetTimeStep(TTimeStep value);
  // X: scroll bar height (-1: the system's); Y unused here.
  TLocation& ScrollSize() noexcept { return *fScrollSize; }
  // The host's choice between scroll bar (true) and ruler strip.
  bool ScrollBarVisible() const noexcept;
  void SetScrollBarVisible(bool value);
  TTarvoScrollBar& ScrollBar() const noexcept { return *fScrollBar; }

  double ItemSize() const noexcept { return fItemSize; }
  double ItemHalf() const noexcept { return fItemHalf; }
  void SetItemSize(double value);
  double MinItemSize() const noexcept { return fMinItemSize; }
  double MaxItemSize() const noexcept { return fMaxItemSize; }
  // 0, negative and non-finite store 1; MaxItemSize below MinItemSize stores
  // MinItemSize. Either change clamps ItemSize again.
  void SetMinItemSize(double value);
  void SetMaxItemSize(double value);
  bool CanZoom(TZoomDirection delta) const noexcept;
  void Zoom(TZoomDirection delta);

  bool ScaleTouched() const noexcept { return fScaleTouched; }
  void SetScaleTouched(bool value);
  void MoveY(int delta);
  void ZoomY(TZoomDirection delta);
  // While set, keys and the mouse do nothing (the wheel still counts as
  // handled) and no cross-hair shows.
  bool Editing() const noexcept { return fEditing; }
  void SetEditing(bool value) noexcept { fEditing = value; }

  // --- items -------------------------------------------------------------------
  // Items are kept in time order, at most one per millisecond, kMaxItems at
  // most. Time values must be finite date-times of the valid span
  // (platform/core/DateTime.h); Fill and Feed throw EChartError otherwise,
  // or beyond kMaxItems, and change nothing.
  static constexpr int kMaxItems = 1 << 30;
  //
  // Replaces all items by aData[aStart .. aStart+aCount-1] (aStart outside
  // the data: 0; negative aCount: all; cut to what is there). The items must
  // be in strictly rising time order.
  void Fill(std::span<const TTimePrice> aData, int aStart = 0, int aCount = -1);
  // One item: replaces the item of the same millisecond, else is inserted in
  // time order (normally appended).
  void Feed(TDateTime Value, double Close);
  // A block in strictly rising time order, merged in by time: an item
  // replaces the one of the same millisecond and is inserted in order
  // otherwise.
  void Feed(std::span<const TTimePrice> aData, int aStart = 0, int aCount = -1);
  int ItemCount() const noexcept { return static_cast<int>(fItems.size()); }
  // The store's length, growing in steps of 16 items.
  int ItemCapacity() const noexcept { return fCapacity; }
  TDateTime GetTimeItems(int Index) const;  // std::out_of_range
  const TTimePrice& Item(int Index) const;  // std::out_of_range
  // Flag byte of an item: tpGrid when it lies on the chosen time grid or
  // starts a day, tpDay, tpWeek, tpMonth, tpYear. std::out_of_range.
  std::uint8_t TimePoints(int Index) const;
  // The first item at or after Index whose TimePoints meet mask, ItemCount
  // when none; O(log N).
  int NextTimePoint(int Index, std::uint8_t mask) const;
  // The chosen time grid (index into TimeGridScale), -1 for none.
  int TimeGrid() const noexcept { return fGrid; }
  // Min and max of the prices of items Lo..Hi (zero and NaN prices are
  // gaps); false when there is none. O(log N).
  bool PriceRange(int Lo, int Hi, Extended& Min, Extended& Max) const;

  // --- horizontal mapping ---------------------------------------------------------
  int ItemX(int Index) const noexcept;
  int AlignX(int X) const noexcept;
  int ViewIndex() const noexcept;
  int LastIndex() const noexcept;
  int ScrollPos() const noexcept;
  void SetScrollPos(int value);
  int ViewCount() const noexcept { return fViewCount; }
  double EffectiveMinItemSize() const noexcept;

  // --- layout ------------------------------------------------------------------------
  TSize CharSize() const noexcept { return fCharSize; }
  // The control's font one point smaller (for small texts), rebuilt with
  // every font change.
  const TTarvoFont& SmallFont() const noexcept { return fSmallFont; }
  const platform::TRect& HeaderRect() const noexcept { return fHeaderRect; }
  const platform::TRect& BodyBounds() const noexcept { return fBodyBounds; }
  const platform::TRect& GridBounds() const noexcept { return fGridBounds; }
  const platform::TRect& TimeBounds() const noexcept { return fTimeBounds; }
  const platform::TRect& ScrlBounds() const noexcept { return fScrlBounds; }
  const std::vector<platform::TRect>& AxesBounds() const noexcept { return fAxesBounds; }

  void BeginUpdate() noexcept { ++fUpdateLock; }
  // Never takes the lock below 0. The one that reaches 0 runs what was
  // deferred: the layout (bit 2, with the ruler reset for bit 4), else the
  // range refresh (bit 1).
  void EndUpdate();
  int UpdateLock() const noexcept { return fUpdateLock; }
  // Deferred work: 1 refresh, 2 layout, 4 ruler reset.
  int ChangeInfo() const noexcept { return fChangeInfo; }

  // The layout; then the range refresh.
  void ComputeView(bool ResetRuler = false);
  // The range refresh: asks the host for every visible band's ranges.
  void RefreshView();

  // Value text for an axis of a band: OnFormatValue, else fixed notation
  // with thousands separators and the scale's Decimals (FormatSettingsLng);
  // empty for a band without scales.
  std::string FormatValue(TChartBand& Band, int Axis, Extended Value);

  const std::string& TimeFormat() const noexcept { return fTimeFormat; }
  const std::string& DateFormat() const noexcept { return fDateFormat; }
  const std::string& DateAndTimeFormat() const noexcept { return fDateAndTimeFormat; }
  // Sets the three formats from the user's locale: "hh:nn", and "dd/mm" where
  // short dates are written day first, else "mm/dd". Run at construction and
  // on every change of the system's settings.
  void UpdateTimeFormat();

  // --- painting ------------------------------------------------------------------
  // Every surface the chart makes for its window is monochrome while this is
  // set (exports never are); a change repaints.
  bool Monochrome() const noexcept { return fMonochrome; }
  void SetMonochrome(bool value);
  // Caption (the control's) is the chart's title, drawn in HeaderRect with
  // coCaption; a change repaints.
  // One complete picture of the chart onto Canvas, whose target rectangle
  // limits what is drawn. Handlers' errors pass on, with the surface's pass
  // ended and no clip left.
  void PaintTo(TTVCustomCanvas& Canvas);
  // The picture without the scroll bar (the ruler strip belongs to it), in
  // colour, onto Bitmap, which is resized to it.
  void PaintToBitmap(TGraphic& Bitmap);
  // PaintToBitmap onto a new bitmap put on the clipboard; false (LastError
  // set, clipboard unchanged) when the clipboard cannot be had.
  bool CopyToClipboard();
  // Invalidates the picture (not the scroll bar), without erasing; nothing
  // without a window.
  void InvalidateChart();
  // Band bodies fade in over the next twenty paint passes where the surface
  // class composes layers; Animating says whether the host should keep
  // repainting.
  void StartAnimation() noexcept { fAnimationOpacity = 0; }
  bool Animating() const;
  // A scroll (wheel, keys, scroll bar, drag) that keeps every band's value
  // scales moves the picture's pixels by the items scrolled and repaints
  // only what changes: the uncovered edge, the time line, the ruler and the
  // dotted grid rows; a band whose scales changed is repainted whole. On
  // by default. This holds only while the band bodies
  // draw each item where ItemX puts it and nothing tied to the band's edges
  // (as the series drawers do); a host whose OnDrawBandBody draws such
  // things turns it off. Assigned OnBeforePaint, OnAfterPaint or
  // OnDrawBandGrid handlers always get a full repaint.
  bool ShiftOnScroll() const noexcept { return fShiftOnScroll; }
  void SetShiftOnScroll(bool value) noexcept { fShiftOnScroll = value; }
  double AnimationOpacity() const noexcept { return fAnimationOpacity; }

  // --- overlays ---------------------------------------------------------------
  // The cross-hair (with its value and time markers) and the band splitter
  // live only in the window's pixels: drawn with XOR lines and saved pixels
  // over a copy of the window, so that moving the mouse never repaints.
  // Redraws them for a mouse position (HideOnly: only takes them off).
  void UpdateDynamicElements(TPoint Point, bool HideOnly);
  void RenderCross(TRawCanvas& Canvas, bool Show);
  void RenderSplitter(TRawCanvas& Canvas, bool Show);
  // The first ready band with Top <= Y <= Bottom; null when none.
  TChartBand* FindBandByY(int Y) const;
  TPoint CrossPoint() const noexcept { return fCrossPoint; }
  bool CrossShown() const noexcept { return fCrossShown; }
  bool SplitterShown() const noexcept { return fSplitterShown; }
  const TRect& SplitterRect() const noexcept { return fSplitterRect; }
  TChartBand* ResizingBand() const noexcept { return fResizingBand; }
  const TAxisMarker& AxisMarker() const noexcept { return *fAxisMarker; }
  const TTimeMarker& TimeMarker() const noexcept { return *fTimeMarker; }

  // --- the user's drags --------------------------------------------------------
  // Left press: a drag of the chart (in GridBounds) or of the ruler, or a
  // resize when the band splitter shows; the mouse is captured until the
  // release. While one runs the screen cursor is crSizeWE (chart, ruler
  // body), crHSplit (ruler handle) or crVSplit (splitter), and the cursor
  // shown before comes back when it ends: on release, a right press, Esc,
  // cancel mode, the capture going to another window, the chart hidden,
  // disabled or freed.
  TTimeRuller& Ruller() noexcept { return *fRuller; }
  TDragKind IsDragging() const noexcept { return fIsDragging; }
  bool IsResizing() const noexcept { return fResizing; }
  void DragInit();
  void DragMove();
  void DragStop();
  void ResizeInit();
  void ResizeMove();
  void ResizeStop();
  // DragStop, then ResizeStop.
  void CancelMode() {
    DragStop();
    ResizeStop();
  }
  // The screen cursor for the mouse's place: crVSplit over the splitter or
  // while resizing, crHSplit over a ruler handle, else the saved one back.
  void CheckCursor();

  // --- hints -------------------------------------------------------------------
  // How long a band hint stays (ShowHint must be on for hints to show).
  static constexpr std::uint32_t kBandHintHidePause = 10000;
  // Band hints are shown in ChartHintFontName at the chart font's size.
  platform::TFont HintFont() const;
  // The time text of an item for its hint: empty outside the items, for a
  // time of 0 and for weekly items.
  std::string GetTimeHint(int Index) const;

  // --- series drawers -----------------------------------------------------------
  // For OnDrawBandBody handlers: the host's series (arrays index-aligned with
  // the items, kept in TSeriesMinMax summaries) drawn over the visible items
  // of Band on Axis's scale. Below one pixel per item a pixel column stands
  // for all its items, so that a band costs O(width x log N): a line gets at
  // most four points per column (first, lowest, highest, last), candles one
  // wick and one body per column (first open, highest high, lowest low, last
  // close), volumes one bar per column (the highest). Items at least three
  // pixels wide get a candle with a body each; narrower ones a one-pixel
  // body. Zero and NaN values are gaps. Colours: BullPrice/BearPrice for the
  // line (by its last visible value against the first), BullCandle/BearCandle
  // and BullVolume/BearVolume by close against open.
  void DrawPriceLine(TTVCustomCanvas& Canvas, TChartBand& Band, int Axis,
                     const TSeriesMinMax& Values);
  void DrawCandles(TTVCustomCanvas& Canvas, TChartBand& Band, int Axis, const TSeriesMinMax& Open,
                   const TSeriesMinMax& High, const TSeriesMinMax& Low, const TSeriesMinMax& Close);
  void DrawVolumes(TTVCustomCanvas& Canvas, TChartBand& Band, int Axis, const TSeriesMinMax& Volume,
                   const TSeriesMinMax& Open, const TSeriesMinMax& Close);
  // The visible items grouped by the pixel column they fall in, left to
  // right: f(x, first, last) for each column x holding items first..last.
  void ForEachColumn(const std::function<void(int x, int first, int last)>& f) const;

  // The drawers used where no handler is assigned; public so that handlers
  // can call them.
  void DefaultDrawCaption(TTVCustomCanvas& Canvas, const TRect& Rect);
  // Value labels of one axis beside one band, bottom-up; a label that would
  // overlap the one below is skipped.
  void DefaultDrawAxisLine(TChartBand& Band, TAxisLine& Axis, const TRect& Rect,
                           TTVCustomCanvas& Canvas);
  // Dotted rows at the grid values, stripes (aoStripes) over every other step.
  void DefaultDrawBandGrid(TChartBand& Band, TAxisLine& Axis, const TRect& Rect,
                           TTVCustomCanvas& Canvas);
  // Ticks, time labels and (unless coSkipDate) the date row.
  void DefaultDrawTimeLine(TTVCustomCanvas& Canvas, const TRect& Rect);
  // The grid values of a scale: Start + k * Shift for k = 0 ... while within
  // Limit (with a rounding tolerance), at most 1001; none for a scale
  // without a positive step.
  static std::vector<Extended> GridValues(const TScale& scale);

  // --- events ----------------------------------------------------------------------
  TMainDrawEvent OnBeforePaint;
  TMainDrawEvent OnDrawCaption;
  TMainDrawEvent OnDrawTimeLine;
  TCommitDrawEvent OnAfterPaint;
  TAxisDrawEvent OnDrawAxisLine;
  TAxisDrawEvent OnDrawBandGrid;
  TBandDrawEvent OnDrawBandBody;
  TBandHintEvent OnGetBandHint;
  TGetBandRangeEvent OnGetBandRange;
  TGetAxisWidthEvent OnGetAxisWidth;
  TFormatValueEvent OnFormatValue;
  TChartNotify OnTimeStepChange;
  TChartNotify OnOptionsChange;

  // TTarvoStyleTarget
  void Invalidate() override { TCustomBorderedControl::Invalidate(); }
  void SetStyleColor(TColor color) override;
  void SetStyleFont(const TTarvoFont& font) override;

  // IExtendedCollectionOwner
  void CollectionChanged(TExtendedCollection& collection, TCollectionItem* item) override;

 protected:
  friend class TComponent;
  friend class TChartBand;
  friend class TChartBands;
  friend class TAxisLines;
  explicit TCustomTimeBandChart(TComponent* owner);
  ~TCustomTimeBandChart() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;
  void Notification(TPersistent* sender, TOperation operation) override;
  void CreateWnd() override;
  void FontChanged() override;
  // A change of the system's settings: the date and time formats follow the
  // user's locale again, and the picture is repainted.
  void SettingsChanged() override;
  void TextChanged() override;
  void Resize() override;
  void Paint() override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int x, int y) override;
  void MouseMove(TShiftState shift, int x, int y) override;
  void MouseEnter() override;
  void MouseLeave() override;
  // Scrolls five items (with Ctrl zooms); always handled.
  bool DoMouseWheel(TShiftState shift, int delta, TPoint screen) override;
  // Esc, Home, End, Left, Right (Ctrl: a page), Ctrl+C and Ctrl+Insert.
  void KeyDown(TVirtualKey& key, TShiftState shift) override;
  void CancelMode(WindowHandle sender) override;
  void EnabledChanged() override;
  void VisibleChanged() override;
  void WindowCaptureLost(WindowHandle window, WindowHandle newCapture) override;
  // The band hint: OnGetBandHint, else the item's time and the cross axis's
  // value; it stays while the mouse remains within the item's slot and
  // about one value step around where it appeared.
  bool GetHintInfo(platform::THintInfo& info, TPoint p) override;
  // Arrow keys and every other key go to the chart (DLGC_WANTARROWS |
  // DLGC_WANTALLKEYS).
  std::uint32_t DialogCode(TVirtualKey) override { return 5; }
  // The background is never erased: every paint covers what it repaints.
  bool WindowEraseBackground(WindowHandle, TCanvas&, const platform::TRegion&) override {
    return true;
  }

  void WriteChartProperties(TStoredObject& out) const;
  bool ReadChartProperty(std::string_view name, const TStoredValue& value);

 private:
  struct ItemInfo {
    std::int64_t ms;         // milliseconds since 1899-12-30 00:00
    std::int32_t day;        // days since 1899-12-30
    std::int32_t yearMonth;  // year * 12 + month - 1
    std::int32_t weekStart;  // day of the week start after this item
    std::uint16_t grids;     // bit g: on TimeGridScale[g]
    std::uint8_t calendar;   // tpDay..tpYear, and tpGrid with tpDay
  };
  static ItemInfo Describe(TDateTime t);
  // The described items of a block; EChartError for a bad time or a block
  // out of rising order.
  static std::vector<ItemInfo> DescribeBlock(std::span<const TTimePrice> data);
  static std::span<const TTimePrice> Normalize(std::span<const TTimePrice> data, int start,
                                               int count) noexcept;
  void GrowTo(int count);
  void RecomputeFlagsFrom(int index);
  void BandRemoved(TChartBand* band) noexcept;
  void AxisRemoved(TAxisLine* axis) noexcept;
  void BandBecameMain(TChartBand* band);
  void FindMainBand();
  void MeasureChar();
  bool AtNewest() const noexcept;
  void UpdateScrollBar(bool atNewest);
  void ChooseTimeGrid();
  void RefreshRanges();
  void RefreshAxis(TChartBand& band, int axis);
  void ScrollBarChanged();
  // The scroll by moving pixels (see ShiftOnScroll): false when the view
  // changed in a way that needs a full repaint (the caller repaints).
  bool ScrollByShift();
  // The window paint of a shift's rectangles, one pass each.
  void PaintRects(const std::vector<TRect>& Rects);
  // ForEachColumn, in a pass over part of the picture (see PaintRects) only
  // for the items that can reach Canvas's target.
  void ForEachColumnOn(const TTVCustomCanvas& Canvas,
                       const std::function<void(int x, int first, int last)>& f) const;
  void ForEachColumnIn(int First, int Last,
                       const std::function<void(int x, int first, int last)>& f) const;
  // What a shift of the picture by Dx pixels (to the left when positive)
  // leaves to repaint, in painting order; Changed: the bands whose scales
  // changed (repainted whole), by index.
  std::vector<TRect> ShiftRepaintRects(int Dx, const std::vector<bool>& Changed) const;
  // The major and minor masks of the vertical time grid for items First..Last.
  std::pair<std::uint8_t, std::uint8_t> VerticalGridMasks(int First, int Last) const;
  // The state of every scale that shapes the picture, band by band.
  std::vector<std::vector<Extended>> ScaleState() const;
  void ApplyScrollSize();
  // The client rectangle above the scroll bar.
  TRect PictureRect() const noexcept;
  void PaintVerticalGrid(TTVCustomCanvas& Canvas);
  platform::TFont ChartFont() const;
  platform::TFont SmallChartFont() const;
  // The width of a label in the chart font (small: the small font) on
  // Canvas's class of surface, measured once per text until the font or the
  // formats change.
  int LabelWidth(TTVCustomCanvas& Canvas, bool small, const std::string& text);
  void ForgetLabelWidths() noexcept {
    fLabelWidths.clear();
    fDateTexts.widths.clear();
  }
  // The date row's text of an item in Format (a format of whole days), kept
  // per day while Format and the date settings stay as they are: a paint
  // with every item in view meets each day once per frame, and most of them
  // lie under a label already drawn.
  void PrepareDateTexts(const std::string& Format);
  const std::string& DateText(int Index);
  // The width of the date row's label (its text and ".") of the item at
  // Point in the date points List (an index of fFlagItems), in the small
  // font on Canvas's class of surface; kept per point, so that the labels
  // a paint rejects cost a look-up each. PrepareDateTexts first.
  int DateLabelWidth(TTVCustomCanvas& Canvas, std::size_t List, std::size_t Point);
  void ResetRuler() noexcept { fRuller->Reset(); }
  void UpdateRuler() { fRuller->Update(); }
  // Input is ignored while loading or designing.
  bool InputIgnored() const noexcept { return IsLoading() || IsDesigning(); }
  void TakeFocus();
  // Remembers the screen cursor unless it is one the chart set itself.
  void SaveScreenCursor();
  void RestoreScreenCursor();
  void Redistribute(std::vector<TChartBand*>& A, std::vector<TChartBand*>& B, double S, double X,
                    int Delta);

  std::unique_ptr<TAxisLines> fAxes;
  std::unique_ptr<TChartBands> fBands;
  std::unique_ptr<TChartColors> fColors;
  std::unique_ptr<TLocation> fScrollSize;
  TTarvoScrollBar* fScrollBar = nullptr;  // owned as a component
  TChartBand* fMainBand = nullptr;
  TAxisLine* fCrossAxis = nullptr;
  std::string fEmptyText;
  double fItemSize = 8.0, fItemHalf = 4.0;
  double fMinItemSize = 2.0, fMaxItemSize = 64.0;
  TChartOptions fOptions{coShowAxis, coShowGrid, coShowTime};
  TTimeStep fTimeStep = tsM05;
  bool fScaleTouched = false;
  bool fEditing = false;
  bool fScrollUpdating = false;
  TSize fCharSize{};
  TTarvoFont fSmallFont;
  platform::TRect fHeaderRect, fBodyBounds, fGridBounds, fTimeBounds, fScrlBounds;
  std::vector<platform::TRect> fAxesBounds;
  std::vector<TTimePrice> fItems;
  std::vector<ItemInfo> fInfo;
  int fCapacity = 0;
  TSeriesMinMax fPrices;
  // Items carrying each flag: [0..3] day, week, month, year; [4 + g] grid g.
  std::array<std::vector<std::int32_t>, 4 + kTimeGridCount> fFlagItems;
  // The ms of every entry of fFlagItems, side by side: the time row and the
  // date row read the times of the points in view from here, a few pages,
  // instead of one item each in far apart pages.
  std::array<std::vector<std::int64_t>, 4 + kTimeGridCount> fFlagMs;
  int fGrid = -1;
  int fViewCount = 0;
  int fUpdateLock = 0;
  int fChangeInfo = 0;
  std::string fTimeFormat, fDateFormat, fDateAndTimeFormat;
  // Label widths by surface class, font and text; bounded (see LabelWidth).
  std::unordered_map<std::string, int> fLabelWidths;
  struct DateTexts {
    std::string format;
    platform::FormatSettings settings;
    std::unordered_map<std::int32_t, std::string> byDay;
    // Label widths by position in a list of date points, each valid for
    // the day it was measured for (items merged in move the points).
    struct Width {
      std::int64_t ms;
      std::int32_t width;
    };
    std::string surface;
    std::size_t list = 0;
    std::vector<Width> widths;
  } fDateTexts;
  // The time row's texts by ms, while the format and the settings stay.
  struct TimeTexts {
    std::string format;
    platform::FormatSettings settings;
    std::unordered_map<std::int64_t, std::string> byMs;
  } fTimeTexts;
  bool fMonochrome = false;
  double fAnimationOpacity = 1.0;
  bool fTimeOncePainted = false, fAxesOncePainted = false;
  // Scrolling by moving pixels.
  bool fShiftOnScroll = true;
  int fRangesView = -1;            // the ViewIndex the scales were computed for
  std::vector<TRect> fShiftRects;  // what a pending shift left to repaint
  bool fCullPass = false;          // PaintTo skips steps outside the target
  // Overlays.
  friend class TAxisMarker;
  friend class TTimeMarker;
  TPoint fCrossPoint{-1, -1};
  bool fCrossShown = false, fSplitterShown = false;
  TRect fSplitterRect;
  TChartBand* fResizingBand = nullptr;
  bool fResizing = false;  // a band is being resized (the user's drag)
  bool fRLDraggerHL = false;
  bool fMouseInside = false;
  TPoint fMousePos{-1, -1};
  std::unique_ptr<TAxisMarker> fAxisMarker = std::make_unique<TAxisMarker>(*this);
  std::unique_ptr<TTimeMarker> fTimeMarker = std::make_unique<TTimeMarker>(*this);
  // The ruler and the user's drags.
  friend class TTimeRuller;
  std::unique_ptr<TTimeRuller> fRuller = std::make_unique<TTimeRuller>(*this);
  TDragKind fIsDragging = dNone;
  int fSaveCursor = 0;  // the screen cursor to restore
  TPoint fClickPos;
  int fDragFrom = 0;
};

// The chart with its settings stored and read as a component's properties:
// Axes, Bands, Colors, EmptyText, ItemSize, MinItemSize, MaxItemSize,
// Options, ScrollSize and TimeStep, each only when it differs from its
// default; doubles as invariant text.
class TTimeBandChart : public TCustomTimeBandChart {
 public:
  const char* ClassName() const override { return "TTimeBandChart"; }
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TTimeBandChart(TComponent* owner) : TCustomTimeBandChart(owner) {}
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;
};

}  // namespace tarvo::charts
