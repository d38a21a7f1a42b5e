// Candle series of the market-data client: the candle record, the ordered
// candle array the chart views keep, how a page of the service's candles is
// read and merged into that array, the "from" moment of the next request,
// and the binary record a candle view keeps in the disk cache.
//
// Everything here is a value type or a pure function; the candle views lock
// around it (pages are parsed on download workers under the view's lock, the
// user-interface thread reads the array under the same lock). Nothing here
// takes a lock or touches a thread of its own.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qds/ttQDSData.h"
#include "qds/ttQDSDataClient.h"
#include "qds/ttQDSDataKeys.h"
#include "qds/ttQDSJson.h"
#include "qds/ttQDSMessaging.h"
#include "qds/ttQDSPrimitives.h"

namespace tarvo {

static_assert(std::endian::native == std::endian::little,
              "candle records are cached as raw little-endian bytes");

// --- the candle ----------------------------------------------------------------------

// One candle: 80 bytes, cached and handed to charts as raw records, so the
// layout is fixed. Time is the end of the candle's period: a moment inside the
// period (its last trade or its last second), never the next period's start.
struct TTimedHLOC {
  double Time;
  double High;
  double Low;
  double Open;
  double Close;
  double Qty;  // always 0 here
  double Volume;
  double Value;
  double SettlePrice;          // not filled here (0)
  std::int32_t OpenPositions;  // not filled here (0)
  std::int32_t NumTrades;      // not filled here (0)
};
static_assert(sizeof(TTimedHLOC) == 80);
static_assert(offsetof(TTimedHLOC, Time) == 0);
static_assert(offsetof(TTimedHLOC, High) == 8);
static_assert(offsetof(TTimedHLOC, Low) == 16);
static_assert(offsetof(TTimedHLOC, Open) == 24);
static_assert(offsetof(TTimedHLOC, Close) == 32);
static_assert(offsetof(TTimedHLOC, Qty) == 40);
static_assert(offsetof(TTimedHLOC, Volume) == 48);
static_assert(offsetof(TTimedHLOC, Value) == 56);
static_assert(offsetof(TTimedHLOC, SettlePrice) == 64);
static_assert(offsetof(TTimedHLOC, OpenPositions) == 72);
static_assert(offsetof(TTimedHLOC, NumTrades) == 76);
static_assert(std::is_trivially_copyable_v<TTimedHLOC>);

// The same 80 bytes seen as ten doubles.
using TRawTimedHLOC = std::array<double, 10>;
static_assert(sizeof(TRawTimedHLOC) == sizeof(TTimedHLOC));

// TVolumeTranslationMethod (how a candle's money value follows from its
// volume) is the security views' own, from qds/ttQDSDataKeys.h.

// How far a chart of each interval loads history before its newest candle,
// in days (ciAny 0, minutes 7, ..., quarters 36 682 500).
double ChartDepth(TChartInterval Interval);

// Intervals from minutes to hours.
inline bool IsIntradayInterval(TChartInterval Interval) {
  return Interval >= TChartInterval::ciMinutes && Interval <= TChartInterval::ciHours;
}

// A candle time is usable when finite and from 1899-12-30 to 9999; everything
// else (NaN, infinities, huge values from a hostile cache) is refused before
// it reaches period arithmetic.
bool IsValidCandleTime(double Time) noexcept;

// The period a moment falls in, as an ordinal that grows with time. Months and
// quarters are calendar periods (year * 12 + month, year * 4 + quarter);
// shorter intervals count whole interval lengths of whole seconds since the
// epoch of the date-time scale (the moment is first taken to the nearest
// millisecond, so 00:05:00 stored as 0.0034722... is in the 00:05 minute, not
// 00:04). Weeks count 7-day spans from that epoch. Time must be valid.
std::int64_t CandlePeriod(TChartInterval Interval, double Time) noexcept;

// --- the candle array --------------------------------------------------------------

// The candles of one chart: ascending by Time with at most one candle per
// period. One contiguous buffer with room kept at both ends, so adding newer
// candles at the end and older ones at the front both cost amortised time in
// the number of candles added. Charts read it as a span.
//
// The array itself does not know the interval; the merging functions below
// keep the order and the one-candle-per-period rule. Not thread-safe: its
// owner (the candle view) guards it with the view's lock.
class TTimedHLOCArray {
 public:
  TTimedHLOCArray() = default;
  explicit TTimedHLOCArray(std::span<const TTimedHLOC> Candles) { Assign(Candles); }
  TTimedHLOCArray(const TTimedHLOCArray& Other) { Assign(Other.Span()); }
  TTimedHLOCArray(TTimedHLOCArray&& Other) noexcept;
  TTimedHLOCArray& operator=(const TTimedHLOCArray& Other);
  TTimedHLOCArray& operator=(TTimedHLOCArray&& Other) noexcept;
  ~TTimedHLOCArray();

  std::size_t size() const noexcept { return fEnd - fBegin; }
  bool empty() const noexcept { return fEnd == fBegin; }
  std::span<const TTimedHLOC> Span() const noexcept { return {fBuf + fBegin, size()}; }
  const TTimedHLOC& operator[](std::size_t Index) const noexcept { return fBuf[fBegin + Index]; }
  const TTimedHLOC& front() const noexcept { return fBuf[fBegin]; }
  const TTimedHLOC& back() const noexcept { return fBuf[fEnd - 1]; }
  // Writable candles for changes that keep every Time (volume translation).
  std::span<TTimedHLOC> MutableSpan() noexcept { return {fBuf + fBegin, size()}; }

  void Clear() noexcept { fBegin = fEnd = fCapacity / 2; }
  void Assign(std::span<const TTimedHLOC> Candles);
  // Candles [First, Last) are replaced by Block. Only the shorter side of the
  // array outside the range moves, into the room at its end; the buffer grows
  // (keeping room at both ends) only when that room is short. Block must not
  // point into this array.
  void Replace(std::size_t First, std::size_t Last, std::span<const TTimedHLOC> Block);
  // Drops the Count oldest candles (Count <= size()).
  void DropFront(std::size_t Count) noexcept { fBegin += Count; }
  // Makes Count more candles at the end, uninitialised, and returns the first
  // of them (for reading raw records straight into the buffer).
  TTimedHLOC* GrowBack(std::size_t Count);
  // Room at each end, for tests of the growth policy.
  std::size_t FrontRoom() const noexcept { return fBegin; }
  std::size_t BackRoom() const noexcept { return fCapacity - fEnd; }
  // Takes Text over as the buffer: its first Count x 80 bytes are the
  // candles (placed there by memmove or memcpy), the bytes after them are
  // room at the end. The first change that needs more room moves the candles
  // to a buffer of the array's own. Count 0 empties the array and drops Text.
  void Adopt(std::string&& Text, std::size_t Count);

 private:
  void Reallocate(std::size_t NewSize, std::size_t First, std::size_t Last,
                  std::span<const TTimedHLOC> Block);
  void TakeFrom(TTimedHLOCArray& Other) noexcept;
  void ReleaseStorage() noexcept;

  // The buffer: fText's bytes when adopted, else from operator new.
  std::string fText;
  bool fAdopted = false;
  TTimedHLOC* fBuf = nullptr;
  std::size_t fCapacity = 0;
  std::size_t fBegin = 0;
  std::size_t fEnd = 0;
};

// Merges candles that are strictly ascending by period into the array: a
// candle of a period the array holds replaces that candle, every other
// candle of the array is kept. Binary search finds where Rows belong, and
// only the overlapped part of the array is rebuilt.
void MergeCandles(TTimedHLOCArray& Array, TChartInterval Interval,
                  std::span<const TTimedHLOC> Rows);

// The rows of a page in row order, reduced to what may be merged: a row
// earlier than the last row taken is dropped, a row of the same period as
// the last row taken replaces it. Returns Rows itself when they already
// ascend, else a filtered copy in Scratch.
std::span<const TTimedHLOC> AscendingRows(TChartInterval Interval, std::span<const TTimedHLOC> Rows,
                                          std::vector<TTimedHLOC>& Scratch);

// A page of a normal (newer candles) load. Rows of periods before the period
// of LastDateTime (the newest candle's time, or the view's last date-time when
// it holds none) are skipped; a row of the newest candle's period updates that
// candle; later rows are appended in order. With no candles held, a row of
// LastDateTime's period is a new candle. Returns how many candles were added
// (not counting an update).
std::size_t ApplyNewerPage(TTimedHLOCArray& Array, TChartInterval Interval, double LastDateTime,
                           std::span<const TTimedHLOC> Rows);

// A page of a previous-candles load: merged with the held candles by period
// (a row of a held period replaces that candle; every other held candle is
// kept, before, inside and after the page).
void ApplyPreviousPage(TTimedHLOCArray& Array, TChartInterval Interval,
                       std::span<const TTimedHLOC> Rows);

// Drops the candles older than the newest candle's time minus the interval's
// depth (none for ciAny, whose depth of 0 would leave only the newest candle).
// Returns how many were dropped.
std::size_t TrimToDepth(TTimedHLOCArray& Array, TChartInterval Interval);

// Sets every candle's Value to Volume x PriceValue.
void TranslateVolumes(std::span<TTimedHLOC> Candles, double PriceValue) noexcept;

// A description view learnt the money value of one unit of volume. Only vtFO
// is taken, and only while Method is still vtNone: PriceValue is stored, every
// candle's Value becomes Volume x PriceValue, and Method becomes vtFO. A price
// value that is not a finite number sets vtError and changes no candle.
// Returns true when the candles were translated. The caller holds the view's
// lock.
bool UpdateVolumeCalcMethod(TVolumeTranslationMethod& Method, double& StoredPriceValue,
                            TVolumeTranslationMethod NewMethod, double PriceValue,
                            std::span<TTimedHLOC> Candles) noexcept;

// --- the service's candle pages ----------------------------------------------------

// Where the candle columns of a page are; -1 when absent.
struct TCandleColumns {
  int High = -1;
  int Low = -1;
  int Open = -1;
  int Close = -1;
  int Value = -1;
  int Volume = -1;
  int TimeEnd = -1;
  std::size_t Count = 0;
};

// The column check of a first page. Column names compare in ASCII lower case;
// the first column of a name counts. Fails, with Missing "some column of HLOC",
// unless open, close, high, low and value are all present (volume is
// optional, other columns are allowed); with RequireEnd, fails with Missing
// "time" when there is no "end" column. Columns that is not an array of texts
// fails with Missing "everything".
bool CheckCandleColumns(TJsonValue Columns, bool RequireEnd, TCandleColumns& Found,
                        std::string& Missing);

// The entity's last GET error when a first page fails the column check:
// "No columns in metadata (<Missing> is absent)" and a line break, followed
// by the error that was there before.
std::string NoColumnsError(std::string_view Missing, std::string_view PreviousError);

// What a row needs besides its cells.
struct TCandleRowContext {
  // A futures-and-options or commodity key: without a volume column the
  // "value" column is the volume, with one the value column is not used.
  bool FOorCMKey = false;
  TVolumeTranslationMethod Method = TVolumeTranslationMethod::vtNone;
  double PriceValue = 0;
};

// One row (an array of cells) as a candle, or nullopt when it cannot be
// read: a row that is not an array or is short of a column, a price cell that
// is not a number, a volume or value cell that is neither a number nor null
// (null reads as 0), or an "end" that is not a valid service date-time.
std::optional<TTimedHLOC> NodeToHLOC(TJsonValue Row, const TCandleColumns& Columns,
                                     const TCandleRowContext& Context);

// The rows of a page as candles, in row order, up to the first row that
// cannot be read. Returns true when every row was read.
bool ReadCandleRows(TJsonValue Rows, const TCandleColumns& Columns,
                    const TCandleRowContext& Context, std::vector<TTimedHLOC>& Candles);

// How one page of candles went.
struct TCandlePageResult {
  // False when a first page failed the column check (Missing says what is
  // absent) or its document had no columns; rows are still read in the
  // second case.
  bool Ok = true;
  std::string Missing;
  std::size_t Rows = 0;   // rows in the page
  std::size_t Taken = 0;  // rows read before the first unreadable one
  std::size_t Added = 0;  // candles the array gained
  // The start row of the next request: start + rows - 1 after a web page of
  // more than one row (the next page begins with this page's last row), 0
  // after a page from the cache, else unchanged.
  int NextStart = 0;
};

// Applies one page of a candle view to its candles. Columns holds the column
// indexes: a first page (FirstPage) fed from the web runs the column check and
// fills them; a failed check fails the page before any row is read. Previous
// is a previous-candles load (ApplyPreviousPage); otherwise the rows are a
// newer page after LastDateTime (ApplyNewerPage). Rows are read up to the
// first unreadable one.
TCandlePageResult ApplyCandlePage(TTimedHLOCArray& Array, TChartInterval Interval,
                                  const IDocKeeper& Doc, bool FirstPage, bool Previous,
                                  double LastDateTime, int Start, TCandleColumns& Columns,
                                  const TCandleRowContext& Context);

// --- the "from" of a request ---------------------------------------------------------

// What the beginning of a load depends on. Borders are the service's first
// and last candle times of the security in this interval (nullopt when not
// known).
struct TChartLoadState {
  TChartInterval Interval = TChartInterval::ciDays;
  int MaxDeltaOverrideTimes = 0;
  std::optional<double> BordersBegin;
  std::optional<double> BordersEnd;
  double LastDateTime = 0;  // the view's last date-time
  double Now = 0;
};

// The moment a load without usable candles begins, as a whole day number
// (never below 0), and whether older candles than that are available. With
// Previous the depth is multiplied by (MaxDeltaOverrideTimes + 1).
double BeginningFromBorders(const TChartLoadState& State, bool Previous,
                            bool& PreviousCandlesAvailable);

// The "from" moment of the next request. With candles (and a view that was not
// just created) it is the newest candle's time less 1.5 interval lengths for
// intraday intervals, less one length for longer ones; otherwise the
// beginning from the borders. Intraday, PreviousCandlesAvailable is then true
// when the borders' begin is unknown or more than the (scaled) depth before
// that moment.
double ChartFromMoment(const TChartLoadState& State, std::optional<double> NewestCandleTime,
                       bool& PreviousCandlesAvailable);

// A moment rounded down to the interval's grid and written as the service
// reads it: whole minutes, whole multiples of 5, 10, 15 or 30 minutes since
// the epoch of the date-time scale, whole hours, or the date alone for daily
// and longer intervals ("2024-01-02 10:00:00", "2024-01-02").
std::string FormatChartFrom(TChartInterval Interval, double Moment);

// --- the cache record ----------------------------------------------------------------

// The fields of a candle view's cache record besides its candles.
struct TCandleRecordHeader {
  bool HasMetadata = false;
  TChartInterval Interval = TChartInterval::ciAny;
  double FirstDateTime = 0;
  double LastDateTime = 0;
  TVolumeTranslationMethod Method = TVolumeTranslationMethod::vtNone;
  double PriceValue = 0;
};

// Writes the record (little-endian): has-metadata byte; when set, count (4),
// interval (1), first and last date-times (8 each), volume method (1), price
// value (8) and the raw candles. The caller writes the metadata document
// after it. Throws EQDSException when there are more than 2^32 - 1 candles.
void WriteCandleRecord(TQDSStream& Stream, const TCandleRecordHeader& Header,
                       std::span<const TTimedHLOC> Candles);

// Reads a record written by WriteCandleRecord, leaving the stream at the
// metadata document. Every field is checked before it is used: the count
// against the bytes left, the interval and the volume method against their
// ranges, the date-times for being valid, and the candles for valid,
// strictly ascending periods of the record's interval. A record without
// metadata reads as true with no candles. Any fault gives false and an empty
// array, and nothing is allocated for a count the stream cannot hold.
bool ReadCandleRecord(TQDSStream& Stream, TCandleRecordHeader& Header, TTimedHLOCArray& Candles);
// The same for a record held whole in Bytes (a cache entry's text), without
// copying the candles into new memory: they are moved to the start of Bytes
// and the array takes Bytes over. The count is checked against the bytes
// there are before anything moves. Rest, when given, receives what follows
// the candles (the metadata document).
bool ReadCandleRecord(std::string&& Bytes, TCandleRecordHeader& Header, TTimedHLOCArray& Candles,
                      std::string* Rest = nullptr);

// The whole cache entry of a candle view: the record, then the kept metadata
// document. The candles are trimmed to the interval's depth, and
// NewestCachedTime is the newest candle's time before trimming (0 without
// candles). Any fault (a bad record, a document that does not load) gives
// false with no candles, no document and a cleared header: the view starts
// empty.
bool ReadCandleCache(TQDSStream& Stream, TCandleRecordHeader& Header, TTimedHLOCArray& Candles,
                     IDocKeeperPtr& MetaDoc, double& NewestCachedTime);
// The same for an entry held whole in Bytes (see ReadCandleRecord above).
bool ReadCandleCache(std::string&& Bytes, TCandleRecordHeader& Header, TTimedHLOCArray& Candles,
                     IDocKeeperPtr& MetaDoc, double& NewestCachedTime);
// Writes the record and, when there is one, the metadata document after it
// (without a document the record is the has-metadata byte alone).
void WriteCandleCache(TQDSStream& Stream, TCandleRecordHeader Header,
                      std::span<const TTimedHLOC> Candles, const IDocKeeper* MetaDoc);

// --- candle views --------------------------------------------------------------------

// A security view of one chart interval. Its view data (the Data of
// GetViewEx) points to a TChartInterval.
class TIntervSeccodeSpecificWebView : public TSeccodeSpecificWebView {
 public:
  using TSeccodeSpecificWebView::TSeccodeSpecificWebView;
  std::string ClassName() const override { return "TIntervSeccodeSpecificWebView"; }
  // Copies the interval Data points to (ciDays without one).
  void InitData(void* Data) override;
  bool AcceptableData(void* Data) const override;
  // One letter: "a" + the interval's ordinal ("b" minutes, "h" days).
  std::string DataAsString() const override;
  // The interval's service code.
  std::string GetInterval() const { return cIntervalNames[fInterval]; }
  TChartInterval Interval() const noexcept { return fInterval; }

 protected:
  TChartInterval fInterval = TChartInterval::ciDays;
};

enum class TWebChartLivingStage : std::uint8_t {
  cwJustCreated,
  cwLoadedFromCache,
  cwDownloadedFirst
};

// The candles of one security in one interval, loaded page by page (the
// worker repeats the request while the start row advances) and cached as a
// binary record. Pages are parsed on workers under the view's lock; the
// main thread reads the candles under the same lock (Lock/Unlock).
class TBaseChartWebView : public TIntervSeccodeSpecificWebView {
 public:
  TBaseChartWebView(TWebClient* Owner, void* Data, TSecKey* Key);
  std::string ClassName() const override { return "TBaseChartWebView"; }

  TCacheUse GetUsesCache() const override { return TCacheUse::cuDynamic; }
  void ResetProperties() override;
  bool Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) override;
  bool ReadCachedData(TCacheStream& Stream) override;
  void SaveCachedData(TCacheStream& Stream) override;
  bool GetPreventSaving() const override;
  bool LoadingNeeded() override { return ListenerCount() > 0; }
  void OnEnqueuingToDownload(bool Interactive) override;
  void SequenceLoadingDone() override;
  void RestartURL() override;
  bool BordersUser() const override { return true; }
  void TranslateVolumes(TVolumeTranslationMethod Method, double PriceValue) override;

  // The "from" of the next request (the start row becomes 0). Any thread: on
  // a worker a borders directory that does not exist yet reads as unknown
  // borders.
  std::string GetFrom();
  // The first argument has no effect.
  double GetBeginningFromBorders(bool Flag, bool Previous);
  // Main thread. Loads older candles (PreviousCandlesOnly) or everything
  // again; ignored while older candles are being loaded. Waits for a worker
  // that holds the view, handling sent messages meanwhile.
  virtual void ForcedReload(bool PreviousCandlesOnly);
  // Main thread. Whether older candles than those held can be asked for (not
  // while they are being loaded). A view read from the disk cache decides it
  // from the borders the client knows before its first request does.
  bool GetPreviousCandlesAvailable();
  void UpdateVolumeCalcMethodWith(TVolumeTranslationMethod Method, double PriceValue);
  int GetRecCount();
  TVolumeTranslationMethod GetFlags();
  TWebChartLivingStage Stage();
  // A copy of the candles (under the view's lock).
  std::vector<TTimedHLOC> Candles();
  int MaxDeltaOverrideTimes() const noexcept { return fMaxDeltaOverrideTimes; }

 protected:
  // The borders' begin (0) or end (1) of the view's interval, or nullopt.
  std::optional<double> BordersTime(const std::string& Reason, int Index);
  TChartLoadState LoadState(bool WithBorders);

  IDocKeeperPtr fMetaDoc;
  bool fHasHeader = false;
  double fFirstDateTime = 0;
  TTimedHLOCArray fData;
  TWebChartLivingStage fStage = TWebChartLivingStage::cwJustCreated;
  double fFlastCachedItemTime = 0;
  TVolumeTranslationMethod fVolumeTranslationMethod = TVolumeTranslationMethod::vtNone;
  double fPriceValue = 0;
  int fMaxDeltaOverrideTimes = 0;
  bool fPreviousCandlesAvailable = false;
  // fPreviousCandlesAvailable was set from the borders (false after a cache
  // read until then).
  bool fPreviousCandlesDecided = false;
  TCandleColumns fColumns;
  // fColumns came from the kept document of a cache record.
  bool fColumnsFromCache = false;
};

// The candle view of the charts ("candles" blocks).
class TChartWebView : public TBaseChartWebView {
 public:
  TChartWebView(TWebClient* Owner, void* Data, TSecKey* Key);
  std::string ClassName() const override { return "TChartWebView"; }
  std::string BlockName() const override { return "candles"; }
  void ResetProperties() override;
  // The newest candle's time, or the view's last date-time without candles.
  double GetLastDateTime() const override;
};

// The web client of the charts: it knows the candle addresses.
class TChartsWebClient : public TWebClient {
 public:
  using TWebClient::TWebClient;
  // The candle view of (Key, Interval), created and queued as GetViewEx does.
  TChartWebView* GetView(const std::string& Reason, TSecKey* Key, IQDSEventListener* Listener,
                         TChartInterval Interval);
  std::unique_ptr<TqdsURL> FindoutSecCodeSpecificURL(TWebEntity* View,
                                                     const std::string& MarketName,
                                                     const std::string& EngineName) override;
  TQDSVariant GetBorders(const std::string& Reason, TSecKey* Key, TChartInterval Interval,
                         int Index) override;
};

}  // namespace tarvo
