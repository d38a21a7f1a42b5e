// The market-data client the terminal actually creates, and what it writes
// into the terminal's data tables (host/tvData.h): the names of boards and
// securities the terminal's grids look up, the security search of the
// terminal's search window (free text first, then the boards of one chosen
// security), and the price decimals security keys take from the terminal's
// tables.
//
// Tables of the terminal's store the client uses (the terminal defines them;
// the client reaches the first columns of "SYS_EXTBOARDS" and
// "SYS_EXTSECUNIQ" by position, the rest by name):
//   "SECURITIES"        read: SECCODE, NAME or SHORTNAME, SECNAME, ISIN,
//                       REGNUMBER, DECIMALS, SECBOARD, SYS_EXTERNALSECURITY
//   "BOARDS"            read: BOARDID, BOARDNAME, SYS_USERSTATUS, SYS_MARKETID
//   "SYS_EXTBOARDS"     written: board code (key), name, QDS market id (-1
//                       for boards only the terminal knows), SYS_MARKETID
//   "SYS_EXTSECUNIQ"    written and cached per language: code (key),
//                       SHORTNAME, SECNAME
//   "SYS_SEARCHRESULTS" written; its cached copy is read at start
//   the search window's table (TSecCodeFinder::SetTable): SECCODE (key),
//                       SHORTNAME, NAME, GOSREG, ISIN, IS_TRADED
//
// Threads. Tables are written, looked up and fed on the main thread only.
// Workers build the addresses of the search views from copies taken when a
// request is made, parse the answers and post the documents to the main
// thread; they never touch a table. A posted document or object travels in
// the client's payload list under a ticket: the message names the ticket,
// and a message that is released instead of processed (an old session, the
// client going away) frees what it carried.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/tvData.h"
#include "qds/ttQDSDataKeys.h"
#include "qds/ttQDSToMDSHistory.h"
#include "qds/ttQDSVisuals.h"

namespace tarvo {

class TWebMDSClient;
class TSecCodeFinder;
class TBoardsOfSeccode;

// Counts the requests of a request view; -1 is "not accepted".
using TSearchHandle = std::int32_t;

// "LOCATION" of a search result: found in the terminal (1), in QDS (2), both (3).
inline constexpr int slTerminal = 1;
inline constexpr int slQDS = 2;
// The code of a "LOCATION" text: its first character 1, 2 or 3, else 0.
int LocationCode(const std::string& Text);

// What a main-thread message carries besides its number: a document (the
// search views' answers and the feeders' pages), a text, or an object the
// handler takes (rows prepared by a worker). Freed with the message when it
// is not processed.
struct TMessagePayload {
  IDocKeeperPtr Doc;
  std::string Text;
  std::shared_ptr<void> Object;
  // The view a document is for (0: none); found again by id on the main
  // thread, so a view freed meanwhile is never touched.
  TWebEntityId Sender = 0;
};

// A view that answers a typed request into a terminal table. Uses no cache
// and no conditional requests (an answer "not modified" would leave the
// freshly cleared table empty). Requests are made on the main thread;
// answers are parsed on a worker and fed on the main thread.
class TWebViewWithMDSTable : public TBaseWebView {
 public:
  TWebViewWithMDSTable(TWebMDSClient* Owner, const std::vector<std::string>& Params);
  std::string ClassName() const override { return "TWebViewWithMDSTable"; }

  // The table the answers go to, and its "LOCATION", "SEARCHID", "SECCODE",
  // "SHORTNAME" and "NAME" columns (each nullptr when absent). Main thread.
  void SetTable(TMdsTable* Table);
  TMdsTable* Table() const noexcept { return fTable.load(); }

  // Main thread. The text, trimmed and cut to 255 characters, is asked for
  // with a new id; while a request for the same text (ignoring case) runs
  // its id is returned and nothing is queued; -1 when a running request
  // cannot be cancelled.
  virtual TSearchHandle Request(const std::string& Text);
  // Cancels the view's download; false when nothing was cancelled and a
  // worker is processing the view.
  virtual bool CancelPreviousRequest();
  // The answer into the table (main thread).
  virtual void FeedTable(const IDocKeeperPtr& Doc) = 0;
  // A worker is processing the view.
  bool GetWaitingForResults();

  TCacheUse GetUsesCache() const override { return TCacheUse::cuNoCache; }
  bool ReadCachedData(TCacheStream&) override { return false; }
  void SaveCachedData(TCacheStream&) override {}
  void SaveToDisk() override {}
  // Worker: the column description of the first answer is kept, later pages
  // come without metadata, and the document goes on to LeadForward.
  bool Parse(const IDocKeeperPtr& Doc, TQDSEntry* Entry) override;

  TSearchHandle RequestID() const noexcept { return fRequestID.load(); }
  std::string RequestText() const;
  const TStructuredChunk* Header() const noexcept { return fHeader.get(); }
  TWebMDSClient* MDSClient() const noexcept { return fMDSClient; }

 protected:
  // Hands a parsed answer to the main thread (worker thread).
  virtual void LeadForward(const IDocKeeperPtr& Doc) = 0;

  TWebMDSClient* fMDSClient;
  std::atomic<TMdsTable*> fTable{nullptr};
  std::unique_ptr<TStructuredChunk> fHeader;  // under the view's lock
  mutable std::mutex fRequestGuard;           // fRequest: workers read it
  std::string fRequest;
  std::atomic<TSearchHandle> fRequestID{0};
  TMdsColumn* fLocationColumn = nullptr;
  TMdsColumn* fSearchIDColumn = nullptr;
  TMdsColumn* fTTSecCodeColumn = nullptr;
  TMdsColumn* fTTShortNameColumn = nullptr;
  TMdsColumn* fTTNameColumn = nullptr;
};

// The boards one security is listed on, as search results.
class TBoardsOfSeccode : public TWebViewWithMDSTable {
 public:
  // Called with (the view, whether the answer had rows) once an answer with
  // columns was fed.
  using TOnBoardsResolved = std::function<void(TBoardsOfSeccode* Sender, bool Success)>;

  TBoardsOfSeccode(TWebMDSClient* Owner, bool Standalone, TSecCodeFinder* Finder);
  std::string ClassName() const override { return "TBoardsOfSeccode"; }
  std::string BlockName() const override { return "boards"; }

  void FeedTable(const IDocKeeperPtr& Doc) override;
  // The address of the code taken when the request was made; none without.
  TqdsURL* InitUrl(TRequestMethod Method) override;
  bool CancelPreviousRequest() override;

  // Main thread: the security asked about next, and the code its address
  // names (the search window's "SECCODE" of it, or the code itself when
  // standalone; empty when the search window has no row for it).
  void SetSingleSec(const Variant& SecCode);
  const Variant& SingleSec() const noexcept { return fSingleSec; }
  std::string AddressCode() const;
  bool Standalone() const noexcept { return fStandalone; }

  TOnBoardsResolved fOnBoardsResolved;

 protected:
  void LeadForward(const IDocKeeperPtr& Doc) override;

  TSecCodeFinder* fSourceProducer;
  Variant fSingleSec;
  std::string fAddressCode;  // under fRequestGuard
  bool fStandalone;
};

// The search of the terminal's search window: free text against QDS, then
// the boards of one chosen security from the terminal and from QDS into
// "SYS_SEARCHRESULTS". Not in the client's entity list; main thread.
class TSecCodeFinder : public TWebViewWithMDSTable {
 public:
  TSecCodeFinder(TWebMDSClient* Owner, TMdsStore* Store);
  std::string ClassName() const override { return "TSecCodeFinder"; }
  std::string BlockName() const override { return "securities"; }

  // More than two characters after trimming.
  static bool ValidRequest(const std::string& Text);
  // Clears the search window's table, then asks as the base does.
  TSearchHandle Request(const std::string& Text) override;
  bool CancelPreviousRequest() override;
  // The boards of one security: the terminal's at once (unless SkipMDS),
  // QDS's when online; OnDone hears when QDS's arrived.
  void ResolveBoardsForSingleSecCode(const Variant& SecCode, bool SkipMDS,
                                     TBoardsOfSeccode::TOnBoardsResolved OnDone);
  // A result row for the security of Record on its board (see the module
  // comment); basket codes add their twin.
  void AddSec(const TSecKeyRecord& Record, const Variant& Decimals, bool IsTraded, bool FromMDS);
  void AddFoundInMDS(const TMdsRecord& Row);
  void AddSecUniq(const TMdsRecord& Row);
  void UpdateRow(const Variant& Sec, const Variant& ShortName, bool IsTraded, const Variant& ISIN,
                 const Variant& GosReg, const Variant& Name);
  // Renames the search results named OldName.
  void UpdateFinals(const std::string& OldName, const std::string& NewName);
  void FeedTable(const IDocKeeperPtr& Doc) override;
  // The address with "q" := the request as %XX bytes of its UTF-8 text.
  TqdsURL* InitUrl(TRequestMethod Method) override;
  virtual bool ValidSecuniqRecord(const std::vector<Variant>& /*Values*/) { return true; }

  TBoardsOfSeccode* BoardsOfSeccode() const noexcept { return fBoardsOfSeccode; }
  TMdsTable* SecTable() const noexcept { return fSecTable; }
  TMdsTable* FinalSearchResTable() const noexcept { return fFinalSearchResTable; }
  TMdsTable* BoardTable() const noexcept { return fBoardTable; }
  TMdsColumn* CodeColumn() const noexcept { return fCodeColumn; }
  // "SECURITIES" ordered by "SECCODE" (nullptr without the table).
  TMdsView* SecByCode() const noexcept { return fSecByCode.get(); }
  // The "SECURITIES" rows of a code, in O(log n + rows).
  std::vector<TMdsRecord*> SecuritiesOfCode(const std::string& Code) const;

 protected:
  void LeadForward(const IDocKeeperPtr& Doc) override;
  void BeforeDestruction() override;
  std::string ResultName(const TSecKeyRecord& Record);
  void AddResultRow(const TSecKeyRecord& Record, const std::string& Code, const Variant& Decimals,
                    bool IsTraded, bool FromMDS);

  friend class TWebMDSClient;
  TBoardsOfSeccode* fBoardsOfSeccode = nullptr;
  TMdsStore* fStore;
  TMdsTable* fSecTable = nullptr;
  TMdsTable* fFinalSearchResTable = nullptr;
  TMdsColumn* fCodeColumn = nullptr;
  TMdsColumn* fNameColumn = nullptr;
  TMdsColumn* fGosRegColumn = nullptr;
  TMdsColumn* fISINColumn = nullptr;
  TMdsColumn* fDecimalsColumn = nullptr;
  TMdsColumn* fSecBoardColumn = nullptr;
  TMdsColumn* fSecShortNameColumn = nullptr;
  TMdsColumn* fSecSecNameColumn = nullptr;
  TMdsColumn* fExternalColumn = nullptr;
  TMdsTable* fBoardTable = nullptr;
  TMdsColumn* fMdsBoardsMarketColumn = nullptr;
  TMdsColumn* fExtBoardsMarketColumn = nullptr;
  std::string fSecNameColumnName;
  std::unique_ptr<TMdsView> fSecByCode;
};

// One terminal search for a code; lives for one Search.
class TMDSSearch {
 public:
  TMDSSearch(TSecCodeFinder* Finder, int SecRowIndex, TSearchHandle RequestID, std::string SecCode);
  // Runs when Finder is the one it was made for and its request is still
  // the same, then frees the object in any case.
  void Search(TSecCodeFinder* Finder);

 private:
  TSecCodeFinder* fSecCodeFinder;
  std::string fSecCode;
  TSearchHandle fRequestID;
  int fSecRowIndex;
  bool fSingleSearch;
};

// A security key whose decimals come from the terminal's tables first.
class TMDSSecKey : public TSecKey {
 public:
  using TSecKey::TSecKey;
  void RequestData(TSecKeyState State) override;
};

// The client the terminal creates (WebClientClass): the health strip's
// client writing into the terminal's tables. Main thread, except where an
// operation says otherwise. It hosts the history, trades, field and
// not-traded views (qds/ttQDSToMDSHistory.h): their tables live in the
// "DYNAMIC" store, and their pages reach the main thread through the
// client's history mailbox.
class TWebMDSClient : public TVisualWebClient, public IMdsHistoryHost {
 public:
  TWebMDSClient(platform::WindowHandle MainFormHandle, bool WithoutCache, TTimeRoutine TimeRoutine,
                TMdsStore* Store);
  ~TWebMDSClient() override;

  // --- life ---
  // The base's start, then "SYS_EXTBOARDS" from the terminal's boards and
  // the cached "SYS_SEARCHRESULTS" and "SYS_EXTSECUNIQ".
  void Startup() override;
  // Saves "SYS_EXTSECUNIQ" to the cache (when caching), frees the finder and
  // clears the table, then the base's.
  void Shutdown() override;
  void Terminate() override;
  void RestartCompleted() override;
  // The base's, then the user agent gets the version: "7.2.13" as it is,
  // "7.2.13.456" as "7.2.13 (build 456)".
  void SetHostAppVersion(const std::string& Version) override;
  bool ValidEntity(const TWebEntity* X) override;

  // --- the search ---
  // Created on first use; freed by Shutdown, Terminate and FreeEntities.
  virtual TSecCodeFinder* GetSecCodeFinder();
  TSecCodeFinder* SecCodeFinder() const noexcept { return fSecCodeFinder.load(); }
  void AddSec(const TSecKeyRecord& Record, int Decimals, bool IsTraded) override;

  // --- terminal tables ---
  // The name the terminal's grids show for a board (Board) or a security.
  Variant GetLookup(const Variant& Value, bool Board);
  // "SYS_EXTBOARDS" := the terminal's boards of the user (-1 as market)
  // followed by the structure's boards chunk (nullptr: none). Rows are
  // reconciled in place: unchanged rows keep their records and a load
  // that changes nothing tells the table's views nothing. The caller holds
  // the structure's lock while Chunk is the structure's.
  void PlaceBoardsToMDS(const TStructuredChunk* Chunk);
  TMdsStore* Store() const noexcept { return fStore; }
  TMdsTable* ExtBoardsTable() const noexcept { return fExtBoardsTable; }
  TMdsTable* ExtSecUnique() const noexcept { return fExtSecUnique; }
  TTimeRoutine TimeRoutine() const noexcept { return fTimeRoutine; }
  // The cache key of "SYS_EXTSECUNIQ" in the current language.
  static std::string ExtSecUniqueKey();

  // --- history views (each GetViewEx with CreateIfNA; Date: days since 1899-12-30) ---
  TBaseSecHistory* GetSecHist(TSecKey* Key, IQDSEventListener* Listener);
  TBaseSecHistory* GetTradesHist(TSecKey* Key, IQDSEventListener* Listener);
  TSecFields* GetSecFields(TSecKey* Key, IQDSEventListener* Listener);
  TSecFields* GetTradesFields(TSecKey* Key, IQDSEventListener* Listener);
  TMDSTableKeyedView* GetNotTradedSecs(TSecKey* Key, IQDSEventListener* Listener);
  TBaseSecHistory* GetSecHistByDate(TSecKey* Key, IQDSEventListener* Listener, double Date);
  TBaseSecHistory* GetHistTradesByDate(TSecKey* Key, IQDSEventListener* Listener, double Date);
  // IMdsHistoryHost: the host's store, the "DYNAMIC" store (found or created
  // on first use) and the mailbox of history pages.
  TMdsStore* MdsStore() override { return fStore; }
  TMdsStore* DynaStore() override;
  THistoryMailbox& HistoryMailbox() override { return fHistoryMailbox; }

  // --- addresses (any thread) ---
  std::unique_ptr<TqdsURL> FindoutURL(TWebEntity* Entity, TRequestMethod Method) override;
  std::unique_ptr<TqdsURL> FindoutSecCodeSpecificURL(TWebEntity* View,
                                                     const std::string& MarketName,
                                                     const std::string& EngineName) override;

  // --- messages ---
  // Posts Param carrying Payload (any thread); the ticket the message names.
  // For the client's own messages (search, boards of a security, mpNoSec):
  // the history views' pages travel in the history mailbox instead.
  std::intptr_t PostPayload(TQDSMessageParam Param, TMessagePayload Payload);
  // The terminal reports a row whose security nobody could resolve: its
  // "SECCODE" travels with the message (the row may be gone by then).
  void PostNoSec(const TMdsRecord& Row);
  // Payloads waiting for their messages.
  std::size_t PendingPayloads() const;
  // The set of messages whose payload is released, resp. freed.
  TQDSMessageParams MessagesIfc() const noexcept { return fMessagesIfc; }
  TQDSMessageParams MessagesObj() const noexcept { return fMessagesObj; }

 protected:
  void FreeEntities() override;
  void DoProcessMessageFromMainThread(TWebClientMessage& Message) override;
  void ReleaseMessageFromMainThread(TWebClientMessage& Message) override;
  // "SYS_EXTBOARDS" follows every structure load.
  void StructureLoaded() override;
  // A security description arrived.
  virtual void DescriptionArrived(TSecInfo& View);
  virtual void NoSecDialog(const std::string& SecCode);
  void SetSearchRes(TMdsTable* Table);
  void SetExtSecUnique(TMdsTable* Table);
  void SaveExtSecUnique();
  void FreeFinder();
  // The payload of a message (taken out of the list); empty when gone.
  TMessagePayload TakePayload(std::intptr_t Ticket);
  // A document message for the view that sent it: with a valid structure
  // the payload is taken and, when the client is ready and the sender is
  // still a valid entity that sent this document, Feed runs with both;
  // without one the message is put aside (MessageRace) with its payload.
  void FeedDocumentToSender(
      TWebClientMessage& Message,
      const std::function<void(TWebEntity* Sender, const IDocKeeperPtr& Doc)>& Feed);

  TMdsStore* fStore;
  TTimeRoutine fTimeRoutine;
  TMdsTable* fExtBoardsTable = nullptr;
  TMdsTable* fExtSecUnique = nullptr;
  TMdsColumn* fMarketColumn = nullptr;
  TMdsColumn* fMdsBoardsMarketColumn = nullptr;
  TMdsColumn* fExtBoardsMarketColumn = nullptr;
  TMdsStore* fDynaStore = nullptr;
  // Set and cleared on the main thread; workers compare with it (ValidEntity).
  std::atomic<TSecCodeFinder*> fSecCodeFinder{nullptr};
  TQDSMessageParams fMessagesIfc;
  TQDSMessageParams fMessagesObj;
  // Description views whose missing "SECID" was already reported.
  std::vector<TWebEntityId> fProblemsShown;

 private:
  mutable std::mutex fPayloadGuard;
  std::map<std::intptr_t, TMessagePayload> fPayloads;
  std::atomic<std::intptr_t> fNextPayload{1};
  THistoryMailbox fHistoryMailbox;
};

}  // namespace tarvo
