// Contexts and the host's interfaces.
//
// A context describes what an executed context action asks for: its code,
// caption, market, a copy of its parameters and, by kind, the styler for the
// window that shows it, the data store and table to browse, or the
// transaction to run. Contexts are shared objects (std::shared_ptr): the
// handler that opens a window for one typically keeps it as long as the
// window lives.
//
// The data windows (browsers, charts) and the handlers that run contexts
// belong to the host program; the actions reach them only through the
// interfaces below, found in the owner chain of a component (FindSupport).
// The host interfaces declare only what the actions call.
//
// Interfaces are abstract classes; the context interfaces derive virtually,
// so that one object can implement a derived interface and its parents once.
//
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "actions/MdsFilter.h"
#include "actions/MdsGroup.h"
#include "actions/MdsParams.h"
#include "grid/MdsGrid.h"
#include "host/tvDataTable.h"
#include "platform/core/Classes.h"
#include "style/TarvoStyle.h"

namespace tarvo {

class TMdsActionItems;
class TMdsBrowseAction;
class TMdsContextAction;
class TMdsExecuteAction;
class TMdsStyledAction;
class TMdsWebViewAction;
class TMdsChartAction;

// --- contexts -------------------------------------------------------------------------

class IMdsContext {
 public:
  virtual ~IMdsContext() = default;
  // The action's display caption (TMdsContextAction::GetDisplayCaption).
  virtual std::string GetCaption() = 0;
  virtual TMdsMarketType GetMarket() = 0;
  // The context's own copy of the action's parameters.
  virtual TMdsParams* GetParams() = 0;
  // The action's code (its component name).
  virtual std::string GetCode() = 0;
  virtual int GetHelpContext() = 0;
};

class IMdsStyledContext : public virtual IMdsContext {
 public:
  // The styler for the window that shows the context; owned as each context
  // kind says.
  virtual TTarvoCustomStyler* GetStyler() = 0;
};

class IMdsDisplayContext : public virtual IMdsStyledContext {};

class IMdsBrowseContext : public virtual IMdsDisplayContext {
 public:
  virtual TMdsStore* GetStore() = 0;
  // The table to browse; nullptr when none (late binding, or it was
  // destroyed).
  virtual TMdsTable* GetTable() = 0;
  virtual std::vector<std::string>& GetFields() = 0;
  virtual TMdsFilter* GetFilter() = 0;
  virtual TMdsActionItems* GetItems() = 0;
  virtual std::string GetOrder() = 0;
  virtual TMdsBrowseOptions GetOptions() = 0;
  virtual int GetImageIndex() = 0;
  virtual std::vector<std::string>& GetHiddenFields() = 0;
  virtual void SetOrder(const std::string& value) = 0;
  virtual void SetTable(TMdsTable* value) = 0;
  virtual TMdsTable* GetTableToLoad() = 0;
};

class IMdsExecuteContext : public virtual IMdsContext {
 public:
  virtual TMdsStore* GetStore() = 0;
  virtual std::string GetTransaction() = 0;
  virtual std::string GetConfirmation() = 0;
  virtual TMdsExecuteOptions GetOptions() = 0;
  virtual TExecuteDoneEvent GetOnExecuted() = 0;
};

class IMdsChartContext : public virtual IMdsDisplayContext {
 public:
  virtual int GetImageIndex() = 0;
};

class IMdsWebViewContext : public virtual IMdsDisplayContext {
 public:
  virtual int GetImageIndex() = 0;
  virtual std::string GetLocation() = 0;
};

// --- host interfaces ---------------------------------------------------------------------

// Runs contexts: Prepare first, then Execute.
class IMdsHandler {
 public:
  virtual ~IMdsHandler() = default;
  virtual void Prepare(const std::shared_ptr<IMdsContext>& context) = 0;
  virtual void Execute(const std::shared_ptr<IMdsContext>& context) = 0;
};

// A data window.
class IMdsDisplay {
 public:
  virtual ~IMdsDisplay() = default;
  // The context the window shows (nullptr when none).
  virtual std::shared_ptr<IMdsContext> GetContext() = 0;
  // The methods the window supports, as a bit mask.
  virtual std::uint32_t GetMethods() = 0;
};

// A data browser.
class IMdsBrowser : public virtual IMdsDisplay {
 public:
  // The browse context shown (nullptr when none).
  virtual std::shared_ptr<IMdsBrowseContext> GetBrowseContext() = 0;
  // The current record, nullptr when none.
  virtual TMdsRecord* GetCurrentRecord() = 0;
  // (column, row) of the current cell.
  virtual TPoint GetCurrentCell() = 0;
  // The browser grid's selection store (its marks by record; row indexes
  // go through the grid's view), nullptr when it has none.
  virtual TMdsGridBookmarks* GetSelection() = 0;
};

// A chart window.
class IMdsChart : public virtual IMdsDisplay {};

// --- the base context ------------------------------------------------------------------

// What every context kind starts from: a copy of the action's parameters
// taken at creation (later changes of the action do not reach it), and the
// action's code, caption, market, help context and image index. Those are
// read through the action while it lives; the context watches the action
// and, once it is gone, answers the values taken at creation.
class TMdsContext : public virtual IMdsContext {
 public:
  explicit TMdsContext(TMdsContextAction& action);
  ~TMdsContext() override;
  TMdsContext(const TMdsContext&) = delete;
  TMdsContext& operator=(const TMdsContext&) = delete;

  // The action, nullptr once it was freed.
  TMdsContextAction* GetAction() const noexcept { return fAction; }

  std::string GetCaption() override;
  TMdsMarketType GetMarket() override;
  TMdsParams* GetParams() override { return &fParams; }
  std::string GetCode() override;
  int GetHelpContext() override;

 protected:
  // The action's image index (for the kinds that show one).
  int ActionImageIndex() const;

 private:
  // Hears of the action's destruction.
  class TWatch : public TPersistent {
   public:
    explicit TWatch(TMdsContext& owner) : fOwner(owner) {}
    ~TWatch() override;

   protected:
    void Notification(TPersistent* sender, TOperation operation) override;

   private:
    TMdsContext& fOwner;
  };

  TMdsContextAction* fAction;
  TMdsParams fParams;
  std::string fCode, fCaption;
  TMdsMarketType fMarket;
  int fHelpContext, fImageIndex;
  TWatch fWatch{*this};
};

// The context of an execute action: its options, transaction, confirmation
// text and completion callback, and the store named by the action (looked up
// with the data layer's GetStore, whose error passes on when the store does
// not exist; no store when the action names none).
class TMdsExecuteContext : public TMdsContext, public virtual IMdsExecuteContext {
 public:
  explicit TMdsExecuteContext(TMdsExecuteAction& action);
  TMdsStore* GetStore() override { return fStore; }
  std::string GetTransaction() override { return fTransaction; }
  std::string GetConfirmation() override { return fConfirmation; }
  TMdsExecuteOptions GetOptions() override { return fOptions; }
  TExecuteDoneEvent GetOnExecuted() override { return fOnExecuted; }

 private:
  TMdsExecuteOptions fOptions;
  TMdsStore* fStore = nullptr;
  std::string fTransaction, fConfirmation;
  TExecuteDoneEvent fOnExecuted;
};

// A context with a styler from the action (CreateStyler) whose colour list
// borrows the action's Colors. The context frees the styler when it goes; a
// styler the action owns and frees first is forgotten, so it is freed
// exactly once either way. A context whose creation fails frees the styler
// it made.
class TMdsStyledContext : public TMdsContext, public virtual IMdsStyledContext {
 public:
  explicit TMdsStyledContext(TMdsStyledAction& action);
  TTarvoCustomStyler* GetStyler() override { return fStyler.Get(); }

 private:
  // Holds the styler: frees it when it goes, forgets it when it is freed
  // elsewhere.
  class TStylerRef : public TPersistent {
   public:
    TStylerRef() = default;
    ~TStylerRef() override;
    TTarvoCustomStyler* Get() const noexcept { return fStyler; }
    void Set(TTarvoCustomStyler* styler);

   protected:
    void Notification(TPersistent* sender, TOperation operation) override;

   private:
    TTarvoCustomStyler* fStyler = nullptr;
  };
  TStylerRef fStyler;
};

class TMdsDisplayContext : public TMdsStyledContext, public virtual IMdsDisplayContext {
 public:
  using TMdsStyledContext::TMdsStyledContext;
};

// The context of a browse action: the store and table to browse, the table
// to load, the columns shown and hidden, the order, an empty filter and a
// copy of the action group's items.
//
// Store and tables are looked up at creation by the action's names: with
// boLateBinding a missing store or table leaves the reference empty;
// without it the data layer's GetStore/GetTable raise, and a context whose
// creation fails leaves nothing behind (no styler, no table registration).
// An empty Order takes the table's primary key.
//
// The context hears of the death of the tables it names: it registers once
// per distinct table across Table and TableToLoad, and a destroyed table
// clears whichever reference names it. Destroying the context drops both.
class TMdsBrowseContext : public TMdsDisplayContext,
                          public virtual IMdsBrowseContext,
                          private IMdsSexton {
 public:
  explicit TMdsBrowseContext(TMdsBrowseAction& action);
  ~TMdsBrowseContext() override;

  TMdsStore* GetStore() override { return fStore; }
  TMdsTable* GetTable() override { return fTable; }
  std::vector<std::string>& GetFields() override { return fFields; }
  TMdsFilter* GetFilter() override { return &fFilter; }
  TMdsActionItems* GetItems() override { return &fItems; }
  std::string GetOrder() override { return fOrder; }
  TMdsBrowseOptions GetOptions() override { return fOptions; }
  int GetImageIndex() override { return ActionImageIndex(); }
  std::vector<std::string>& GetHiddenFields() override { return fHiddenFields; }
  void SetOrder(const std::string& value) override { fOrder = value; }
  void SetTable(TMdsTable* value) override;
  TMdsTable* GetTableToLoad() override { return fTableToLoad; }
  void SetTableToLoad(TMdsTable* value);

 private:
  void SubjectDestroyed(TMdsSubject* subject) override;
  // Moves one reference (ref is fTable or fTableToLoad; other the other one)
  // to value, keeping one registration per distinct table.
  void Retarget(TMdsTable*& ref, TMdsTable* other, TMdsTable* value);

  std::vector<std::string> fFields;
  TMdsFilter fFilter;
  TMdsActionItems fItems{nullptr};
  std::string fOrder;
  TMdsStore* fStore = nullptr;
  TMdsTable* fTable = nullptr;
  TMdsBrowseOptions fOptions;
  std::vector<std::string> fHiddenFields;
  TMdsTable* fTableToLoad = nullptr;
};

class TMdsChartContext : public TMdsDisplayContext, public virtual IMdsChartContext {
 public:
  explicit TMdsChartContext(TMdsChartAction& action);
  int GetImageIndex() override { return ActionImageIndex(); }
};

class TMdsWebViewContext : public TMdsDisplayContext, public virtual IMdsWebViewContext {
 public:
  explicit TMdsWebViewContext(TMdsWebViewAction& action);
  int GetImageIndex() override { return ActionImageIndex(); }
  std::string GetLocation() override { return fLocation; }

 private:
  std::string fLocation;
};

// The codes are equal (exact comparison) and the parameter lists are equal
// in cmComparable mode. Two nullptrs are equal; nullptr and a context are
// not.
bool EqualContext(IMdsContext* a, IMdsContext* b);

// --- lookups ----------------------------------------------------------------------------

// The interface I of the first of component, its owner, its owner's owner
// and so on that implements it; nullptr when none does (or component is
// nullptr).
template <class I>
I* FindSupport(TComponent* component) {
  for (TComponent* c = component; c; c = c->Owner())
    if (auto* found = dynamic_cast<I*>(c)) return found;
  return nullptr;
}

}  // namespace tarvo
