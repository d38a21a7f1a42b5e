#include "qds/ttQDSDataClient.h"

#include <cctype>
#include <exception>
#include <utility>

#include "platform/core/Format.h"
#include "platform/core/Resources.h"

namespace tarvo {

// --- process-wide values -----------------------------------------------------------

TIntervalNames cIntervalNames;
TLockedText UrlLanguageParam{"en"};

std::string TIntervalNames::operator[](TChartInterval Interval) const {
  std::lock_guard lock(fGuard);
  return fNames[static_cast<std::size_t>(Interval)];
}

void TIntervalNames::Set(TChartInterval Interval, std::string Code) {
  std::lock_guard lock(fGuard);
  fNames[static_cast<std::size_t>(Interval)] = std::move(Code);
}

std::array<std::string, ChartIntervalCount> TIntervalNames::Snapshot() const {
  std::lock_guard lock(fGuard);
  return fNames;
}

void TIntervalNames::Reset() {
  std::lock_guard lock(fGuard);
  fNames = {"", "1", "5", "10", "15", "30", "60", "24", "7", "31", "4"};
}

std::optional<TChartInterval> IntervalOfDuration(std::int64_t d) {
  switch (d) {
    case 60:
      return TChartInterval::ciMinutes;
    case 300:
      return TChartInterval::ci5Minutes;
    case 600:
      return TChartInterval::ci10Minutes;
    case 900:
      return TChartInterval::ci15Minutes;
    case 1800:
      return TChartInterval::ci30Minutes;
    case 3600:
      return TChartInterval::ciHours;
    case 86400:
      return TChartInterval::ciDays;
    case 604800:
      return TChartInterval::ciWeeks;
    default:
      break;
  }
  if (d > 2332800 && d < 2764800) return TChartInterval::ciMonths;
  if (d > 6998400 && d < 8294400) return TChartInterval::ciQuartal;
  return std::nullopt;
}

std::string TLockedText::Get() const {
  std::lock_guard lock(fGuard);
  return fValue;
}

void TLockedText::Set(std::string Value) {
  std::lock_guard lock(fGuard);
  fValue = std::move(Value);
}

std::string UrlLanguageOf(std::string_view LanguageName) {
  std::string code;
  for (char c : LanguageName.substr(0, 2))
    code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (code.empty()) return "en";
  if (code == "uk") return "ua";
  return code;
}

std::optional<std::string_view> BuiltInIndex(std::string_view LanguageName) {
  const auto module = platform::FindModule("ttQDS");
  if (!module) return std::nullopt;
  if (!LanguageName.empty())
    if (auto found = platform::FindResource(*module, "Index" + std::string(LanguageName)))
      return found;
  return platform::FindResource(*module, "IndexEnglish");
}

// --- markets -----------------------------------------------------------------------

namespace {

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The text of a cell; "" for a null cell or a missing column.
std::string Cell(const TStructuredChunk& Chunk, std::size_t Row, const TChunkColumn* Column) {
  if (!Column || Chunk.IsNull(Row, Column)) return {};
  return VarToStr(Chunk.Value(Row, Column));
}

TQDSVariant CellValue(const TStructuredChunk& Chunk, std::size_t Row, const TChunkColumn* Column) {
  if (!Column || Chunk.IsNull(Row, Column)) return {};
  return Chunk.Value(Row, Column);
}

std::optional<std::int64_t> CellInt(const TStructuredChunk& Chunk, std::size_t Row,
                                    const TChunkColumn* Column) {
  const TQDSVariant v = CellValue(Chunk, Row, Column);
  if (const auto* i = std::get_if<std::int32_t>(&v)) return *i;
  if (const auto* l = std::get_if<std::int64_t>(&v)) return *l;
  return std::nullopt;
}

bool Build(TWebEntity* Owner, TJsonValue Root, const char* Name,
           std::unique_ptr<TStructuredChunk>& Into) {
  try {
    return TStructuredChunk::LoadFromJSON(Owner, Into, Root.Member(Name), true) && Into;
  } catch (const std::exception&) {
    Into.reset();
    return false;
  }
}

}  // namespace

bool TQDSMarket::IsBad() const {
  const std::string id = VarToStr(Id);
  return id.empty() || id[0] < '0' || id[0] > '9';
}

void TMarketStructure::Clear() {
  fMarkets.reset();
  fBoards.reset();
  fBoardGroups.reset();
  fDurations.reset();
}

bool TMarketStructure::Parse(const IDocKeeper& Doc, std::set<std::int64_t>& FOCM) {
  FOCM.clear();
  const TJsonDocument* json = Doc.getJSON();
  if (!json) return false;
  const TJsonValue root = json->Root();

  // The three tables replace the old ones together: a document that lacks
  // one of them leaves the structure as it was rather than mixing tables of
  // two documents.
  std::unique_ptr<TStructuredChunk> markets, groups, boards;
  const bool result = Build(fOwner, root, "markets", markets) &&
                      Build(fOwner, root, "boardgroups", groups) &&
                      Build(fOwner, root, "boards", boards);
  if (result) {
    fMarkets = std::move(markets);
    fBoardGroups = std::move(groups);
    fBoards = std::move(boards);
  }

  std::unique_ptr<TStructuredChunk> durations;
  if (Build(fOwner, root, "durations", durations)) {
    fDurations = std::move(durations);
    const TChunkColumn* seconds = fDurations->FindColumn("duration");
    const TChunkColumn* code = fDurations->FindColumn("interval");
    for (std::size_t row = 0; row < fDurations->RowCount(); ++row) {
      const auto d = CellInt(*fDurations, row, seconds);
      const auto interval = d ? IntervalOfDuration(*d) : std::nullopt;
      // Unknown durations are ignored: the other rows still count.
      if (!interval) continue;
      cIntervalNames.Set(*interval, Cell(*fDurations, row, code));
    }
  }

  if (result) {
    const TChunkColumn* engine = fMarkets->FindColumn("trade_engine_name");
    const TChunkColumn* id = fMarkets->FindColumn("market_id");
    bool futures = false, commodity = false;
    for (std::size_t row = 0; row < fMarkets->RowCount() && !(futures && commodity); ++row) {
      const std::string name = Cell(*fMarkets, row, engine);
      bool* seen = name == TEIDs[static_cast<int>(TQDSTEID::eiFutures)]     ? &futures
                   : name == TEIDs[static_cast<int>(TQDSTEID::eiCommodity)] ? &commodity
                                                                            : nullptr;
      if (!seen || *seen) continue;
      *seen = true;
      if (const auto value = CellInt(*fMarkets, row, id)) FOCM.insert(*value);
    }
  }
  return result;
}

std::optional<std::size_t> TMarketStructure::FindMarket(const TQDSVariant& Id) const {
  if (!fMarkets) return std::nullopt;
  const TChunkColumn* id = fMarkets->FindColumn("market_id");
  const std::string wanted = VarToStr(Id);
  if (!id || wanted.empty()) return std::nullopt;
  for (std::size_t row = 0; row < fMarkets->RowCount(); ++row)
    if (Cell(*fMarkets, row, id) == wanted) return row;
  return std::nullopt;
}

bool TMarketStructure::CurrentMarket(const TQDSVariant& Id, TQDSVariant& Name) const {
  const auto row = FindMarket(Id);
  if (!row) return false;
  Name = Cell(*fMarkets, *row, fMarkets->FindColumn("market_name"));
  return Cell(*fMarkets, *row, fMarkets->FindColumn("trade_engine_name")) ==
         TEIDs[static_cast<int>(QDSTradeEngineID.load())];
}

bool TMarketStructure::ResolveSingleBoard(TQDSVariant& Board, TQDSMarket& Market,
                                          const std::string& NonSingleBoardFormat) const {
  Board = {};
  if (!Valid()) return false;
  const TChunkColumn* market = fBoards->FindColumn("market_id");
  const TChunkColumn* board = fBoards->FindColumn("boardid");
  const TChunkColumn* group = fBoards->FindColumn("board_group_id");
  bool result = false;
  for (std::size_t row = 0; row < fBoards->RowCount(); ++row) {
    const TQDSVariant id = CellValue(*fBoards, row, market);
    // Only a row of the current engine names the market: rows of other
    // engines scanned after it must not leave their market's name behind.
    TQDSVariant name;
    if (!CurrentMarket(id, name)) continue;
    Market.Name = std::move(name);
    if (!result) {
      Market.Id = id;
      Board = Cell(*fBoards, row, board);
      Market.BoardGroup = CellValue(*fBoards, row, group);
      result = true;
    } else if (VarToStr(id) != VarToStr(Market.Id) ||
               !SameText(Cell(*fBoards, row, board), VarToStr(Board))) {
      const std::string name = VarToStr(Market.Name);
      std::string text;
      try {
        text = platform::Format(NonSingleBoardFormat, {name});
      } catch (const std::exception&) {
        text = platform::Format("\"%s\" is not a singleboard market", {name});
      }
      throw EQDSException(text);
    }
  }
  return result;
}

TResolvingResult TMarketStructure::ResolveMarketByBoard(const TQDSVariant& Board,
                                                        TQDSMarket& Market) const {
  TResolvingResult result = TResolvingResult::rUnknown;
  if (Valid()) {
    const TChunkColumn* market = fBoards->FindColumn("market_id");
    const TChunkColumn* board = fBoards->FindColumn("boardid");
    const TChunkColumn* group = fBoards->FindColumn("board_group_id");
    const std::string wanted = VarToStr(Board);
    result = TResolvingResult::rCouldntResolve;
    int count = 0;
    TQDSMarket only;
    for (std::size_t row = 0; row < fBoards->RowCount(); ++row) {
      if (wanted.empty() || !SameText(Cell(*fBoards, row, board), wanted)) continue;
      ++count;
      Market.Id = CellValue(*fBoards, row, market);
      Market.BoardGroup = CellValue(*fBoards, row, group);
      if (count == 1) only = Market;
      if (CurrentMarket(Market.Id, Market.Name) || SameText(wanted, "BKT"))
        return TResolvingResult::rResolved;
    }
    if (count == 1) {
      // A market of another engine: named by its id; its name when listed.
      Market = only;
      Market.Name = {};
      CurrentMarket(Market.Id, Market.Name);
      result = TResolvingResult::rResolved;
    }
  }
  if (result != TResolvingResult::rResolved) Market = TQDSMarket::Unresolved();
  return result;
}

}  // namespace tarvo
