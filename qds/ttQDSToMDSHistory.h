// Security history, trades and field descriptions fed into the terminal's
// data tables.
//
// The views here fetch the service's daily history of a security, its
// trades, a whole market's history or trades of one date, the description of
// the market's history fields and the market's securities that are no longer
// traded, and turn the pages into rows of data tables (host/tvData*.h):
// history tables live in the "DYNAMIC" store, one per engine, market and
// kind ("DYN_SECHIST_STOCK_SHARES_P"), shared by every security of that
// market; not-traded securities go into the host's "SYS_NOTTRADEDSECS".
//
// Threads. Pages are parsed on download workers (Parse, LeadForward,
// PrepareRows, which makes rows without adding them). Everything that
// touches a table runs on the main thread through the client's messages:
// the column model, table creation, feeding, column updates. Address
// parameters change under the address lock; the fields view feeds under its
// own lock; the entity list lock guards the search for views sharing a
// table. The process-wide history row count and its dialog flag belong to
// the main thread.
//
// The client seam. The web client that hands these views their store (the
// table feeding client) implements IMdsHistoryHost and routes the messages
// below through ProcessHistoryMessage and ReleaseHistoryMessage; its view
// getters call the hist:: getters and its FindoutSecCodeSpecificURL asks
// FindoutHistoryURL first. Documents and rows objects never travel in a
// message as addresses: a worker deposits them in the host's
// THistoryMailbox and the message carries the ticket. At its destruction
// the client calls ResetHistoryRowCount before its entities are freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/tvDataTable.h"
#include "qds/ttQDSData.h"
#include "qds/ttQDSDataClient.h"
#include "qds/ttQDSDataKeys.h"
#include "qds/ttQDSJson.h"
#include "qds/ttQDSMessaging.h"

namespace tarvo {

class TMDSTableKeyedView;
class TSecFields;
class TBaseSecHistory;
class THistoryRows;

// --- the seam to the client ----------------------------------------------------------

// What a message of this module carries: a document whose sender is a view
// (mpNotTradedCame, mpPrepareSecHist, mpFieldsDataCame), or a rows object
// (mpSecHistDataCame). Owned by the mailbox until taken.
struct THistoryParcel {
  IDocKeeperPtr Doc;
  TWebEntityId Sender = 0;
  std::unique_ptr<THistoryRows> Rows;
  THistoryParcel();
  THistoryParcel(THistoryParcel&&) noexcept;
  THistoryParcel& operator=(THistoryParcel&&) noexcept;
  ~THistoryParcel();
};

// Parcels by ticket. Any thread deposits; the main thread takes or drops.
// Tickets are never reused, so a message that outlived its parcel finds
// nothing. Dropping the mailbox frees what is still in it.
class THistoryMailbox {
 public:
  std::intptr_t Deposit(THistoryParcel Parcel);
  // The parcel of a ticket (nullopt when there is none).
  std::optional<THistoryParcel> Take(std::intptr_t Ticket);
  std::size_t Count() const;

 private:
  mutable std::mutex fGuard;
  std::intptr_t fNext = 1;
  std::map<std::intptr_t, THistoryParcel> fItems;
};

// What the table feeding client provides to these views. The client is a
// TWebClient (the views reach it as their owner) that also implements this.
class IMdsHistoryHost {
 public:
  // The host's store of "SYS_" tables; nullptr when the host gave none.
  virtual TMdsStore* MdsStore() = 0;
  // The client's "DYNAMIC" store: found or created on first use (see
  // HistoryDynaStore) and kept.
  virtual TMdsStore* DynaStore() = 0;
  virtual THistoryMailbox& HistoryMailbox() = 0;

 protected:
  ~IMdsHistoryHost() = default;
};

// The "DYNAMIC" store of the process, created when absent.
TMdsStore* HistoryDynaStore();

// The seven getters (main thread): GetViewEx with CreateIfNA and the class.
namespace hist {
TSecFields* GetSecFields(TWebClient& Client, TSecKey* Key, IQDSEventListener* Listener);
TSecFields* GetTradesFields(TWebClient& Client, TSecKey* Key, IQDSEventListener* Listener);
TBaseSecHistory* GetSecHist(TWebClient& Client, TSecKey* Key, IQDSEventListener* Listener);
TBaseSecHistory* GetTradesHist(TWebClient& Client, TSecKey* Key, IQDSEventListener* Listener);
TMDSTableKeyedView* GetNotTradedSecs(TWebClient& Client, TSecKey* Key, IQDSEventListener* Listener);
// Date: a date value (days since 1899-12-30; the day counts).
TBaseSecHistory* GetSecHistByDate(TWebClient& Client, TSecKey* Key, IQDSEventListener* Listener,
                                  double Date);
TBaseSecHistory* GetHistTradesByDate(TWebClient& Client, TSecKey* Key, IQDSEventListener* Listener,
                                     double Date);
}  // namespace hist

// The address of a view of this module (any thread). Handled is false for
// views of other classes (the client then uses its own); a keyed view of no
// known class raises EQDSException "Unknown MDSTableKeyedView class".
std::unique_ptr<TqdsURL> FindoutHistoryURL(TWebClient& Client, TWebEntity* View,
                                           const std::string& MarketName,
                                           const std::string& EngineName, bool& Handled);

// The client's handling of mpNotTradedCame, mpPrepareSecHist,
// mpFieldsDataCame and mpSecHistDataCame (main thread); false for any other
// message. With the structure not valid the message is put aside
// (MessageRace) and handled or released later. A document goes to its
// sender's FeedTable when the client is ready and the sender still lives; a
// rows object is fed when its view still lives, and freed in every case.
// Exceptions of feeding are swallowed: the page is dropped, the view stays.
bool ProcessHistoryMessage(TWebClient& Client, IMdsHistoryHost& Host, TWebClientMessage& Message);
// Releases the parcel of a message never processed; false for other messages.
bool ReleaseHistoryMessage(IMdsHistoryHost& Host, TWebClientMessage& Message);

// Every trades or daily history view of a key Fields accepts that has a table
// has each of its table's columns updated from Fields (main thread; under
// the entity list lock).
void UpdateMdsColumnsWith(TWebClient& Client, TSecFields& Fields);

// --- process-wide values (main thread) ---------------------------------------------

// Rows the history tables hold, as far as this process fed them: it grows
// by the rows appended (a row the table held already adds nothing) and a
// table that goes subtracts its rows, never below 0.
std::uint32_t HistoryRowCount();
// The client's destruction zeroes it (tables its views leave then stay).
void ResetHistoryRowCount();
// Whether the too-much-history dialog was shown (never reset in a process).
bool TooMuchHistoryShown();

// --- types ---------------------------------------------------------------------------

enum class TColumnSpecs : std::uint8_t {
  csInvisible,
  csTradeNo,
  csTradeDate,
  csBoardId,
  csSecId,
  csTradeTime,
  csVisibleFixedPrec,
  csOtherVisible
};
enum class TFeedColumn : std::uint8_t {
  fcNil,
  fcKey0,
  fcKey1,
  fcKey2,
  fcKey3,
  fcKey4,
  fcDecimals,
  fcOther
};

struct TFeedColumnInfo {
  TMdsColumn* InMDS = nullptr;
  bool TranslationNeeded = false;
  TFeedColumn T = TFeedColumn::fcNil;
};

// The data-table type code of a service column type (0 for ctUnknown).
int MdsTypeOf(TColumnType Type);
// A cell of a JSON row as a table value of the service type: integers as
// 64-bit integers, doubles as doubles (a JSON null, or anything else that is
// no number, gives null); other types: a JSON string gives its text, else
// null; dates read in the service's format (null when they do not read),
// date-times as date-time or else as a time.
Variant VarByType(TJsonValue Row, TColumnType Type, int Index);

// --- views ---------------------------------------------------------------------------

// A security view that feeds a data table. Pages are parsed on workers and
// posted; FeedTable runs on the main thread. No disk cache of its own.
class TMDSTableKeyedView : public TSeccodeSpecificWebView {
 public:
  TMDSTableKeyedView(TWebClient* Owner, void* Data, TSecKey* Key);
  std::string ClassName() const override { return "TMDSTableKeyedView"; }

  TCacheUse GetUsesCache() const override { return TCacheUse::cuNoCache; }
  bool ReadCachedData(TCacheStream&) override { return false; }
  void SaveCachedData(TCacheStream&) override {}
  bool Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) override;

  // Worker, under the view's lock: what a parsed page leads to.
  virtual void LeadForward(const IDocKeeperPtr& Doc);
  // Main thread.
  virtual void FeedTable(const IDocKeeperPtr& Doc) = 0;

  // Main thread.
  TMdsTable* Table() const noexcept { return fTable; }
  // How often a worker finished paging through the view (any thread): its
  // pages are posted by then.
  int SequencesDone() const noexcept { return fSequencesDone.load(); }
  void SequenceLoadingDone() override { ++fSequencesDone; }

 protected:
  IMdsHistoryHost* Host() const;
  // Deposits a parcel and posts its message; false when there is no host.
  bool PostParcel(TQDSMessageParam Param, THistoryParcel Parcel);
  // Sets the GET address's metadata off under the address lock.
  void MetadataOff();

  TMdsTable* fTable = nullptr;
  std::unique_ptr<TStructuredChunk> fHeader;
  std::atomic<int> fSequencesDone{0};
};

// The description of a market's history fields ("history" block): names,
// titles, visibility and precision of the history table's columns. One per
// market and language.
class TSecFields : public TMDSTableKeyedView {
 public:
  TSecFields(TWebClient* Owner, void* Data, TSecKey* Key);
  std::string ClassName() const override { return "TSecFields"; }
  std::string BlockName() const override { return "history"; }
  TCacheUse GetUsesCache() const override { return TCacheUse::cuStatic; }
  // Its last document goes into the cache; it is never read back.
  bool ReadCachedData(TCacheStream&) override { return false; }
  void SaveCachedData(TCacheStream& Stream) override;
  bool GetPreventSaving() const override;
  bool SameKey(const TSecKey* Key) const override;
  void LeadForward(const IDocKeeperPtr& Doc) override;
  // Raises EQDSException "Haven't got one or more neccessary fields for sec
  // hist!" (translated) when a needed column is missing.
  void FeedTable(const IDocKeeperPtr& Doc) override;

  // Main thread, or under the view's lock.
  bool HasData();
  bool IsPublished(std::size_t Row);
  TColumnSpecs ColumnSpecs(const std::string& Name);
  void UpdateColumn(TMdsColumn& Column);

 protected:
  std::optional<std::size_t> RowOf(const std::string& Name) const;

  std::unique_ptr<TStructuredChunk> fData;
  const TChunkColumn* fNameColumn = nullptr;
  const TChunkColumn* ftitleColumn = nullptr;
  const TChunkColumn* fshort_titleColumn = nullptr;
  const TChunkColumn* fis_publishedColumn = nullptr;
  const TChunkColumn* fis_hiddenColumn = nullptr;
  const TChunkColumn* fprecisionColumn = nullptr;
  IDocKeeperPtr fMetaDoc;
};

// The description of the trades fields ("trades_hist").
class TTradesFields : public TSecFields {
 public:
  using TSecFields::TSecFields;
  std::string ClassName() const override { return "TTradesFields"; }
  std::string BlockName() const override { return "trades_hist"; }
};

// History pages fed into a "DYNAMIC" table, page by page.
class TBaseSecHistory : public TMDSTableKeyedView {
 public:
  TBaseSecHistory(TWebClient* Owner, void* Data, TSecKey* Key);
  ~TBaseSecHistory() override;
  std::string ClassName() const override { return "TBaseSecHistory"; }
  std::string BlockName() const override { return "history"; }
  // Declared cached, but history is never restored from the disk cache and
  // nothing is written there.
  TCacheUse GetUsesCache() const override { return TCacheUse::cuStatic; }
  bool GetPreventSaving() const override { return true; }
  void BeforeDestruction() override;
  void LeadForward(const IDocKeeperPtr& Doc) override;
  // Raises EQDSException "Wrong sechist data!" (translated) or "Market for
  // which sechist was loaded is way too strange".
  void FeedTable(const IDocKeeperPtr& Doc) override;

  virtual std::unique_ptr<THistoryRows> RowsClass();
  virtual bool ByDate() const { return false; }
  // Worker or main thread, under the view's lock: rows of the page.
  std::unique_ptr<THistoryRows> PrepareRows(const IDocKeeper& Doc);
  // Main thread: adds the table's columns; returns the primary key text.
  std::string AddFieldsToNewTable(TSecFields* Fields);
  // "DYN_<prefix>_<ENGINE>_<MARKET>_<D|P>", or "" when the key names no
  // market of the structure.
  std::string TableName(const std::string& Prefix);

  // The latest "TRADEDATE" of the rows this view fed (0 when none). Any
  // thread (under the view's lock).
  double LastTradeDate();
  // Main thread: rows of this view were fed.
  void NoteTradeDate(double Date);

  // Under the view's lock.
  const std::vector<TFeedColumnInfo>& FeedColumns() const noexcept { return fFeedColumns; }
  const TStructuredChunk* Data() const noexcept { return fData.get(); }

 protected:
  // Maps fData's columns onto the existing table.
  void MapColumns();

  std::unique_ptr<TStructuredChunk> fData;
  IDocKeeperPtr fMetaDoc;
  std::vector<TFeedColumnInfo> fFeedColumns;
  double fDate = 0;
  double fLastTradeDate = 0;
};

// The daily history of one security.
class TSecHistory : public TBaseSecHistory {
 public:
  TSecHistory(TWebClient* Owner, void* Data, TSecKey* Key);
  std::string ClassName() const override { return "TSecHistory"; }
  void ResetProperties() override;
  // Dates of the address in the service's format. Any thread.
  std::string GetFrom();
  std::string GetRealTill();
  std::string GetTill0();

 protected:
  // The begin (0) or end (1) of the key's history dates; nullopt when not
  // known. A worker only reads a dates view that exists.
  std::optional<double> HistDate(int Index);
};

// The trades of one security.
class TTradesHistory : public TSecHistory {
 public:
  using TSecHistory::TSecHistory;
  std::string ClassName() const override { return "TTradesHistory"; }
  std::string BlockName() const override { return "trades"; }
  std::unique_ptr<THistoryRows> RowsClass() override;
};

// The history of a whole market on one date (the view data: a double).
class TSecHistoryByDate : public TBaseSecHistory {
 public:
  using TBaseSecHistory::TBaseSecHistory;
  std::string ClassName() const override { return "TSecHistoryByDate"; }
  bool SameKey(const TSecKey* Key) const override;
  bool ByDate() const override { return true; }
  void InitData(void* Data) override;
  bool AcceptableData(void* Data) const override;
  std::string DataAsString() const override { return GetDate(); }
  std::string GetDate() const;
};

// The trades of a whole market on one date.
class THistTradesByDate : public TSecHistoryByDate {
 public:
  using TSecHistoryByDate::TSecHistoryByDate;
  std::string ClassName() const override { return "THistTradesByDate"; }
  std::string BlockName() const override { return "trades"; }
  std::unique_ptr<THistoryRows> RowsClass() override;
};

// The securities of a market that are no longer traded, into the host's
// "SYS_NOTTRADEDSECS" ("QDSMARKET", "SECBOARD", "SECCODE" as the key,
// "SHORTNAME", "NAME").
class TDelistedSecs : public TMDSTableKeyedView {
 public:
  TDelistedSecs(TWebClient* Owner, void* Data, TSecKey* Key);
  std::string ClassName() const override { return "TDelistedSecs"; }
  std::string BlockName() const override { return "securities"; }
  TCacheUse GetUsesCache() const override { return TCacheUse::cuStatic; }
  bool SameKey(const TSecKey* Key) const override;
  void InitData(void* Data) override;
  void LeadForward(const IDocKeeperPtr& Doc) override;
  void FeedTable(const IDocKeeperPtr& Doc) override;
  void UpdateRow(const Variant& Board, const Variant& Sec, const Variant& Name,
                 const Variant& ShortName);
  // The record: a 32-bit flag (1: a document and the table follow), the
  // document's stream form, the table's full save. Reading (main thread)
  // feeds the document, loads the rows by name, tells the listeners; any
  // fault reports failure and drops the kept document.
  bool ReadCachedData(TCacheStream& Stream) override;
  void SaveCachedData(TCacheStream& Stream) override;
  bool GetPreventSaving() const override { return false; }

 protected:
  // The table's five columns (raises "ColumnNotFound" without one).
  void FindColumns();
  // Row: "QDSMARKET", "SECBOARD", "SECCODE", "SHORTNAME", "NAME". Adds
  // the row unless the table holds its key (the first three).
  void UpdateRowOf(std::span<const Variant, 5> Row);
  bool Holds(std::span<const Variant, 3> Key);
  void AddRow(std::span<const Variant, 5> Row);

  const TMdsColumn* fColumns[5] = {};
  bool fKeyed = false;
  int fIndexes[4] = {-1, -1, -1, -1};  // boardid, secid, shortname, name
  IDocKeeperPtr fMetaDoc;
};

// --- rows ------------------------------------------------------------------------------

// Rows prepared for one history table, owned here until fed. Made on a
// worker or the main thread; fed on the main thread.
class THistoryRows {
 public:
  explicit THistoryRows(TBaseSecHistory* Owner);
  virtual ~THistoryRows();
  THistoryRows(const THistoryRows&) = delete;
  THistoryRows& operator=(const THistoryRows&) = delete;

  // A new row of the owner's table with its key columns set from the JSON
  // row, or nullptr when the column model lacks the key columns or a key
  // cannot be stored. Under the owner's lock.
  virtual std::unique_ptr<TMdsRecord> ProcessMapping(TJsonValue Row);
  // The fields view of the owner's key (main thread).
  virtual TSecFields* PrepareColumns();
  virtual std::string Prefix() const { return "SECHIST"; }
  // How many key slots make a row (3 for history, 5 for trades).
  virtual int KeySlots() const { return 3; }
  // Appends the rows to the owner's table (main thread) within one freeze of
  // the table: rows whose key the table holds are freed, and so is any row
  // the table refuses. The process-wide count grows by the rows appended.
  // Beyond the configuration's limit nothing is added and, once per process,
  // a dialog tells so. The list is empty afterwards. When anything but a
  // refused row fails the batch, the rows it appended are deleted again and
  // the exception goes on.
  void Feed();

  void Add(std::unique_ptr<TMdsRecord> Row) { fRows.push_back(std::move(Row)); }
  std::size_t Count() const noexcept { return fRows.size(); }
  TBaseSecHistory* Owner() const noexcept { return fOwner; }
  TWebEntityId OwnerId() const noexcept { return fOwnerId; }
  TMdsTable* Table() const noexcept { return fTable; }
  void SetTable(TMdsTable* Table) noexcept { fTable = Table; }
  // The rows were made on the main thread, which dropped those the table
  // held: feeding leaves the remaining duplicates (inside the page) to the
  // table's own key check.
  void SetKeysChecked(bool Checked) noexcept { fKeysChecked = Checked; }
  // Main thread, while rows are made: ProcessMapping skips rows whose key
  // (these columns) the table holds, remembering their latest "TRADEDATE".
  // Only the leading rows the table holds are skipped: from the first row
  // it lacks on, rows are made and feeding checks them.
  void SetHeldKeys(const std::vector<const TMdsColumn*>* Keys) noexcept {
    fHeldKeys = Keys;
    fHeldMapped = false;
    fHeldMissed = false;
  }
  double HeldDate() const noexcept { return fHeldDate; }

 protected:
  void FeedRows(std::vector<std::unique_ptr<TMdsRecord>>& Rows,
                const std::vector<const TMdsColumn*>& KeyColumns, const TMdsColumn* TradeDate,
                std::vector<TMdsRecord*>& Appended, double& Latest);

  TBaseSecHistory* fOwner;
  TWebEntityId fOwnerId;
  TMdsTable* fTable = nullptr;
  bool fKeysChecked = false;
  const std::vector<const TMdsColumn*>* fHeldKeys = nullptr;
  std::vector<Variant> fKeyScratch;
  // Where each held key column and "TRADEDATE" sit among the key slots,
  // worked out at the first row after SetHeldKeys.
  bool fHeldMapped = false;
  bool fHeldComplete = false;
  bool fHeldMissed = false;
  int fHeldSlots[5] = {-1, -1, -1, -1, -1};
  int fDateSlot = -1;
  double fHeldDate = 0;
  std::vector<std::unique_ptr<TMdsRecord>> fRows;
};

// Trades rows: five key slots, prefix "TRADES", the trades fields.
class TTradesRows : public THistoryRows {
 public:
  using THistoryRows::THistoryRows;
  TSecFields* PrepareColumns() override;
  std::string Prefix() const override { return "TRADES"; }
  int KeySlots() const override { return 5; }
};

}  // namespace tarvo
