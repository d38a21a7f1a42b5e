// Context actions and enablers.
//
//   TMdsContextAction   a standard action that, when run, builds a context
//                       for a handler found in the owner chain of the
//                       component that fired it; its refresh asks its
//                       enabler (Activator) first. The kinds here: simple
//                       (a plain context), execute (a transaction), styled,
//                       browse (a data-bound grid), chart and web view (a
//                       window with colours);
//   TMdsBrowseStyler    styles the grid of a browse window and hooks the
//                       browse action's callbacks into it;
//   TMdsActionEnabler   decides whether a context action is enabled in the
//                       data window that hosts it now, item by item;
//   TMdsEnablerItem     one rule: the context codes the window must show
//                       (Sources), the methods it must support, what must
//                       be current or selected in a browser, and a filter
//                       the current or selected records must pass;
//   TMdsMatcherList     an item's filters compiled for the tables it met,
//                       one per table.
//
// Compiled filters. An item compiles its Filters for a table on first use
// (NeedMatcher) and keeps the result until Filters changes or the table is
// destroyed, so a refresh compiles nothing once every table was seen. The
// enabler registers for a table's destruction notice while any of its items
// holds a filter for it (once, however many items do) and drops those
// filters, without unregistering, when the notice comes.
//
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "actions/MdsContext.h"
#include "actions/MdsFilter.h"
#include "actions/MdsGroup.h"
#include "actions/MdsParams.h"
#include "grid/MdsGrid.h"
#include "grid/TarvoGridStyle.h"
#include "grid/TarvoPaint.h"
#include "host/tvControlsActions.h"
#include "host/tvDataTable.h"

namespace tarvo {

class TMdsActionEnabler;
class TMdsEnablerItem;

// --- compiled filters -----------------------------------------------------------------

// The filters of one enabler item, at most one per table. Adding registers
// the enabler (the sexton) for the table's destruction notice, removing
// unregisters it (a silent removal does not: the table is dying), clearing
// unregisters all and empties the list. Without a sexton (an item outside
// an enabler) nothing is registered.
class TMdsMatcherList {
 public:
  TMdsMatcherList() = default;
  ~TMdsMatcherList() { Clear(); }
  TMdsMatcherList(const TMdsMatcherList&) = delete;
  TMdsMatcherList& operator=(const TMdsMatcherList&) = delete;

  int Count() const noexcept { return static_cast<int>(fItems.size()); }
  // The filter compiled for table, nullptr when none.
  TParamsFilter* Find(const TMdsTable* table) const noexcept;
  // Takes filter as the one for table (replacing an older one) and answers
  // it.
  TParamsFilter* Add(TMdsTable* table, std::shared_ptr<TParamsFilter> filter);
  void Remove(TMdsTable* table);
  // Removal on the table's destruction notice: no unregistering.
  void RemoveSilent(TMdsTable* table);
  void Clear();

  TMdsActionEnabler* Sexton() const noexcept { return fSexton; }

 private:
  friend class TMdsEnablerItems;
  friend class TMdsActionEnabler;
  struct TEntry {
    TMdsTable* table;
    std::shared_ptr<TParamsFilter> filter;
  };
  void SetSexton(TMdsActionEnabler* sexton);
  std::vector<TEntry> fItems;
  TMdsActionEnabler* fSexton = nullptr;
  bool fSilent = false;
};

// --- context action ---------------------------------------------------------------------

// The base of the context actions. Its code (GetCode) is its component name.
class TMdsContextAction : public TCustomAction {
 public:
  const char* ClassName() const override { return "TMdsContextAction"; }

  // The enabler asked at every refresh; watched.
  TMdsActionEnabler* Activator() const noexcept { return fActivator; }
  void SetActivator(TMdsActionEnabler* activator);
  // The index of the enabler item that enabled the action at the last
  // refresh, -1 when none.
  int EnablerIndex() const noexcept { return fEnabler; }
  TMdsParams& Params() noexcept { return fParams; }
  const TMdsParams& Params() const noexcept { return fParams; }
  TMdsActionRoles Roles() const noexcept { return fRoles; }
  void SetRoles(TMdsActionRoles roles) noexcept { fRoles = roles; }
  TMdsMarketType Market() const noexcept { return fMarket; }
  void SetMarket(TMdsMarketType market) noexcept { fMarket = market; }
  std::uint32_t OrderMethods() const noexcept { return fOrderMethods; }
  void SetOrderMethods(std::uint32_t methods) noexcept { fOrderMethods = methods; }
  std::uint32_t UpdateCode() const noexcept { return fUpdateCode; }
  void SetUpdateCode(std::uint32_t code) noexcept { fUpdateCode = code; }

  virtual std::string GetCode() const { return Name(); }
  // The caption without a trailing "..." (exactly three full stops), then
  // without its first "&".
  std::string GetDisplayCaption() const;

  // Forgets the last enabler item, lets the Activator decide Enabled, then
  // the standard refresh (its answer).
  bool Update() override;
  // The standard execution; when nothing handled it and the action is
  // enabled: Prepare, then Execute(context), whose answer is returned.
  bool Execute() override;
  // A new context (CreateContext) handed to the handler found from the
  // component that fired the action (the action itself when none), then to
  // OnPrepare.
  std::shared_ptr<IMdsContext> Prepare();
  // OnExecute when set (true); else the handler's Execute (true), or false
  // when there is no handler.
  virtual bool Execute(const std::shared_ptr<IMdsContext>& context);
  // The context of this kind of action; the base makes a TMdsContext.
  virtual std::shared_ptr<IMdsContext> CreateContext();

  TMdsExecuteEvent OnExecute;
  TMdsExecuteEvent OnPrepare;

  // The standard settings, OnExecute, OnPrepare and the fields above.
  void Assign(const TPersistent& source) override;
  // AutoCheck, Caption, Enabled, Hint, GroupIndex, the help settings,
  // ImageIndex, ShortCut, Visible, and Activator (by name), Params (their
  // text form), Roles, Market, OrderMethods; each when not its default.
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  friend class TMdsActionEnabler;
  explicit TMdsContextAction(TComponent* owner) : TCustomAction(owner) {}
  void Notification(TPersistent* sender, TOperation operation) override;
  // Also the older "ActionID" (read and dropped) and "Markets" (a set:
  // exactly one member becomes Market, otherwise mktAnything).
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  TMdsActionEnabler* fActivator = nullptr;
  int fEnabler = -1;
  TMdsParams fParams;
  TMdsActionRoles fRoles;
  TMdsMarketType fMarket = mktAnything;
  std::uint32_t fUpdateCode = 0;
  std::uint32_t fOrderMethods = 0;
};

// The display caption rule on its own.
std::string DisplayCaption(std::string_view caption);

// A context action with a plain context.
class TMdsSimpleAction : public TMdsContextAction {
 public:
  const char* ClassName() const override { return "TMdsSimpleAction"; }

 protected:
  friend class TComponent;
  explicit TMdsSimpleAction(TComponent* owner) : TMdsContextAction(owner) {}
};

// A context action that runs a transaction of the host. Browsers lists the
// browse actions whose windows the transaction concerns.
class TMdsExecuteAction : public TMdsContextAction {
 public:
  const char* ClassName() const override { return "TMdsExecuteAction"; }

  TMdsActionItems& Browsers() noexcept { return fBrowsers; }
  const TMdsActionItems& Browsers() const noexcept { return fBrowsers; }
  void SetBrowsers(const TMdsActionItems& items) { fBrowsers.Assign(items); }
  const std::string& Confirmation() const noexcept { return fConfirmation; }
  void SetConfirmation(std::string value) { fConfirmation = std::move(value); }
  TMdsExecuteOptions Options() const noexcept { return fOptions; }
  void SetOptions(TMdsExecuteOptions options) noexcept { fOptions = options; }
  // The name of the data store; empty: none.
  const std::string& Store() const noexcept { return fStore; }
  void SetStore(std::string value) { fStore = std::move(value); }
  const std::string& Transaction() const noexcept { return fTransaction; }
  void SetTransaction(std::string value) { fTransaction = std::move(value); }

  TExecuteDoneEvent OnExecuted;

  // A TMdsExecuteContext.
  std::shared_ptr<IMdsContext> CreateContext() override;

  void Assign(const TPersistent& source) override;
  // The context action's settings, Browsers, Confirmation, Options, Store,
  // Transaction.
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TMdsExecuteAction(TComponent* owner) : TMdsContextAction(owner), fBrowsers(this) {}
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  TMdsActionItems fBrowsers;
  std::string fConfirmation;
  TMdsExecuteOptions fOptions;
  std::string fStore;
  std::string fTransaction;
};

// A context action whose windows take colours: its Colors are borrowed by
// the styler of every context it makes.
class TMdsStyledAction : public TMdsContextAction {
 public:
  const char* ClassName() const override { return "TMdsStyledAction"; }

  TTarvoColorsCollection& Colors() noexcept { return fColors; }
  const TTarvoColorsCollection& Colors() const noexcept { return fColors; }
  void SetColors(const TTarvoColorsCollection& colors) { fColors.Assign(colors); }

  // A TMdsStyledContext.
  std::shared_ptr<IMdsContext> CreateContext() override;
  // The styler for a new context, or nullptr. Each kind makes its own; the
  // base makes none.
  virtual TTarvoCustomStyler* CreateStyler() { return nullptr; }

  void Assign(const TPersistent& source) override;
  // The context action's settings and Colors (when there are any).
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TMdsStyledAction(TComponent* owner) : TMdsContextAction(owner), fColors(this) {}
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  TTarvoColorsCollection fColors;
};

// A styled action that opens a chart window; its contexts carry a chart
// styler owned by the action.
class TMdsChartAction : public TMdsStyledAction {
 public:
  const char* ClassName() const override { return "TMdsChartAction"; }

  // A TMdsChartContext.
  std::shared_ptr<IMdsContext> CreateContext() override;
  // A TBandChartStyler owned by the action.
  TTarvoCustomStyler* CreateStyler() override;

 protected:
  friend class TComponent;
  explicit TMdsChartAction(TComponent* owner) : TMdsStyledAction(owner) {}
};

// The styler of web-view windows: plain styles.
class TWebViewStyler : public TTarvoCustomStyler {
 public:
  const char* ClassName() const override { return "TWebViewStyler"; }

 protected:
  friend class TComponent;
  explicit TWebViewStyler(TComponent* owner) : TTarvoCustomStyler(owner) {}
};

// A styled action that opens a web page (Location).
class TMdsWebViewAction : public TMdsStyledAction {
 public:
  const char* ClassName() const override { return "TMdsWebViewAction"; }

  const std::string& Location() const noexcept { return fLocation; }
  void SetLocation(std::string value) { fLocation = std::move(value); }

  // A TMdsWebViewContext with Location.
  std::shared_ptr<IMdsContext> CreateContext() override;
  // A TWebViewStyler owned by the action.
  TTarvoCustomStyler* CreateStyler() override;

  void Assign(const TPersistent& source) override;
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TMdsWebViewAction(TComponent* owner) : TMdsStyledAction(owner) {}
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  std::string fLocation;
};

// --- browse ---------------------------------------------------------------------------

class TMdsBrowseAction;
class TMdsBrowseStyler;

// The cell painter a browse styler puts into its grid: the grid's full
// painter with the browse action's callbacks. Formatting a data cell runs
// the default step and then, only when the grid's format hook answered true,
// the action's OnFormat; rendering asks the action's OnRender first and
// falls back to the default render when the handler left Handled false.
//
// The painter watches its action: once the action is gone it takes the
// default steps only. A styler that lets go of its grid while another
// painter was put over this one (so that this one cannot be taken out)
// detaches it: from then on it hands every drawing to the painter it had
// replaced, so the grid draws as if it had never been there.
class TMdsGridPainter : public TTarvoGridPainter {
 public:
  TMdsGridPainter(TMdsBrowseAction* action, TTarvoGridStyles* styles);
  ~TMdsGridPainter() override;
  TMdsGridPainter(const TMdsGridPainter&) = delete;
  TMdsGridPainter& operator=(const TMdsGridPainter&) = delete;

  TMdsBrowseAction* Action() const noexcept { return fAction; }
  // Watched; nullptr: the default steps.
  void SetAction(TMdsBrowseAction* action);
  void Draw(const TTarvoDrawInfo& info, const platform::TRect& rect) override;
  // No action or styles from now on; chained (may be nullptr: the default
  // steps) draws instead.
  void Detach(TTarvoPainterRef chained);

 protected:
  void FormatDataCell(platform::TRect& rect, platform::TPoint cell) override;
  void RenderDataCell(platform::TRect& rect, platform::TPoint cell) override;

 private:
  class TWatch : public TPersistent {
   public:
    explicit TWatch(TMdsGridPainter& owner) : fOwner(owner) {}

   protected:
    void Notification(TPersistent* sender, TOperation operation) override;

   private:
    TMdsGridPainter& fOwner;
  };
  TCustomMdsGrid* MdsGrid() const noexcept;

  TMdsBrowseAction* fAction = nullptr;
  TTarvoGridStyles* fStyles = nullptr;
  bool fDetached = false;
  TTarvoPainterRef fChained;
  TWatch fWatch{*this};
};

// The styler of browse windows (made by the browse action for each context,
// without an owner; the context frees it). Taking a grid: the grid's painter
// is kept in Chained and Painter put in its place; when the action has
// OnGetText or OnOptimize, the grid's callback is kept and one that asks the
// action is put in its place (the grid must then be a data-bound grid).
// Letting go of the grid puts back only what is still its own: a painter or
// callback that another styler replaced since stays, and this styler's own
// one (still held by the other) passes everything on to what it had
// replaced. The styler watches its action; callbacks of an action that is
// gone pass on to what they replaced.
class TMdsBrowseStyler : public TTarvoGridStyler {
 public:
  const char* ClassName() const override { return "TMdsBrowseStyler"; }

  TMdsBrowseAction* Action() const noexcept { return fAction; }
  void SetAction(TMdsBrowseAction* action);
  // The painter installed while a grid is taken (made with the styler).
  const std::shared_ptr<TMdsGridPainter>& Painter() const noexcept { return fPainter; }
  // The grid's painter before; nullptr while no grid is taken.
  const TTarvoPainterRef& Chained() const noexcept { return fChained; }

 protected:
  friend class TComponent;
  explicit TMdsBrowseStyler(TComponent* owner) : TTarvoGridStyler(owner) {}
  ~TMdsBrowseStyler() override;
  void AfterConstruction() override;
  void AcquireTarget() override;
  void ReleaseTarget() override;
  void Notification(TPersistent* sender, TOperation operation) override;

 private:
  // What the callbacks installed in the grid share with the styler: the
  // action while both live, and what they replaced.
  struct TLink {
    TMdsBrowseAction* action = nullptr;
    TMdsGridTextEvent saveGetText;
    TMdsGridSizeEvent saveOptimize;
  };
  struct TTextHook;
  struct TSizeHook;

  TMdsBrowseAction* fAction = nullptr;
  std::shared_ptr<TMdsGridPainter> fPainter;
  TTarvoPainterRef fChained;
  std::shared_ptr<TLink> fTextLink, fSizeLink;
};

// A styled action that opens a data browser on a table of a store.
class TMdsBrowseAction : public TMdsStyledAction {
 public:
  const char* ClassName() const override { return "TMdsBrowseAction"; }

  // The group whose items the browse window offers; watched.
  TMdsActionGroup* Actions() const noexcept { return fActions; }
  void SetActions(TMdsActionGroup* group);
  // Column names shown and hidden.
  const std::vector<std::string>& Fields() const noexcept { return fFields; }
  void SetFields(std::vector<std::string> value) { fFields = std::move(value); }
  const std::vector<std::string>& HiddenFields() const noexcept { return fHiddenFields; }
  void SetHiddenFields(std::vector<std::string> value) { fHiddenFields = std::move(value); }
  TMdsBrowseOptions Options() const noexcept { return fOptions; }
  void SetOptions(TMdsBrowseOptions value) noexcept { fOptions = value; }
  // The view's order text; empty: the table's primary key.
  const std::string& Order() const noexcept { return fOrder; }
  void SetOrder(std::string value) { fOrder = std::move(value); }
  // Names of the store, of the table to browse and of the table to load
  // (empty: the table browsed).
  const std::string& Store() const noexcept { return fStore; }
  void SetStore(std::string value) { fStore = std::move(value); }
  const std::string& Table() const noexcept { return fTable; }
  void SetTable(std::string value) { fTable = std::move(value); }
  const std::string& TableToLoad() const noexcept { return fTableToLoad; }
  void SetTableToLoad(std::string value) { fTableToLoad = std::move(value); }

  TMdsFormatEvent OnFormat;
  TMdsRenderEvent OnRender;
  TMdsGridTextEvent OnGetText;
  TMdsGridSizeEvent OnOptimize;

  // A TMdsBrowseContext.
  std::shared_ptr<IMdsContext> CreateContext() override;
  // A TMdsBrowseStyler without an owner (the context frees it).
  TTarvoCustomStyler* CreateStyler() override;

  void Assign(const TPersistent& source) override;
  // The styled action's settings, Actions (by name), Fields, HiddenFields,
  // Options, Order, Store, Table, TableToLoad.
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TMdsBrowseAction(TComponent* owner) : TMdsStyledAction(owner) {}
  void Notification(TPersistent* sender, TOperation operation) override;
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  TMdsActionGroup* fActions = nullptr;
  std::vector<std::string> fFields;
  std::vector<std::string> fHiddenFields;
  TMdsBrowseOptions fOptions{boRowHilight};
  std::string fOrder;
  std::string fStore;
  std::string fTable;
  std::string fTableToLoad;
};

// The first component owned by owner, in ownership order, that is a context
// action whose code equals code ignoring ASCII case; nullptr when none.
TMdsContextAction* FindContextAction(const TComponent* owner, std::string_view code);

// --- enabler items -----------------------------------------------------------------------

class TMdsEnablerItem : public TCollectionItem {
 public:
  TMdsEnablerItem();
  ~TMdsEnablerItem() override;

  const char* ClassName() const override { return "TMdsEnablerItem"; }

  // The filter the current or selected records must pass while the list is
  // enabled (a new list is empty, hence disabled). Every change drops the
  // compiled filters.
  TMdsParams& Filters() noexcept { return fFilters; }
  const TMdsParams& Filters() const noexcept { return fFilters; }
  // A bit mask of methods the window must share at least one of; 0: none
  // required.
  std::uint32_t Methods() const noexcept { return fMethods; }
  void SetMethods(std::uint32_t methods);
  TActivatorOptions Options() const noexcept { return fOptions; }
  void SetOptions(TActivatorOptions options);
  // Context codes, any of which the window must show (ignoring case).
  // Empty: the item does not look at the window at all.
  const std::vector<std::string>& Sources() const noexcept { return fSources; }
  void SetSources(std::vector<std::string> sources);
  TMdsMatcherList& Matchers() noexcept { return fMatchers; }

  // Whether this item enables action, in the data window found from the
  // enabler's owner chain; OnCheck has the last word.
  bool Active(TMdsContextAction& action);
  // The filter compiled from Filters for table (compiled now when there is
  // none yet).
  TParamsFilter* NeedMatcher(TMdsTable* table);

  // Sources as comma-separated text, else the class name.
  std::string DisplayName() const override;

  // Filters, Methods, Options and Sources.
  void Assign(const TPersistent& source) override;
  void WriteProperties(TStoredObject& out) const override;

  TActivateEvent OnCheck;

 protected:
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  friend class TMdsEnablerItems;
  friend class TMdsActionEnabler;
  TComponent* OwnerComponent() const noexcept;
  bool ActiveInWindow(TComponent& enabler);

  TMdsParams fFilters;
  std::uint32_t fMethods = 0;
  TActivatorOptions fOptions;
  std::vector<std::string> fSources;
  TMdsMatcherList fMatchers;
};

class TMdsEnablerItems : public TOwnedCollection {
 public:
  explicit TMdsEnablerItems(TMdsActionEnabler* owner);
  const char* ClassName() const override { return "TMdsEnablerItems"; }
  TMdsEnablerItem* Items(int index) const { return static_cast<TMdsEnablerItem*>(Item(index)); }
  TMdsEnablerItem* AddItem() { return static_cast<TMdsEnablerItem*>(Add()); }

 protected:
  std::unique_ptr<TCollectionItem> CreateItem() const override {
    return std::make_unique<TMdsEnablerItem>();
  }
  void Notify(TCollectionItem* item, TCollectionNotification action) override;

 private:
  TMdsActionEnabler* fEnabler;
};

// --- enabler ---------------------------------------------------------------------------

class TMdsActionEnabler : public TComponent, public IMdsSexton {
 public:
  const char* ClassName() const override { return "TMdsActionEnabler"; }

  TMdsEnablerItems& Items() noexcept { return fItems; }
  const TMdsEnablerItems& Items() const noexcept { return fItems; }

  // Enable starts false; the items are asked in order and the first active
  // one sets Enable and becomes the action's enabler item; then OnCheck may
  // change Enable; the action's Enabled takes it.
  void HandleAction(TMdsContextAction& action);

  // The tables this enabler is registered with, and how many compiled
  // filters of its items refer to each.
  int WatchCount(const TMdsTable* table) const noexcept;

  // A table died: its compiled filters are dropped from every item.
  void SubjectDestroyed(TMdsSubject* subject) override;

  void Assign(const TPersistent& source) override;
  // The component's settings and Items (when there are any).
  void WriteProperties(TStoredObject& out) const override;

  TActivateEvent OnCheck;

 protected:
  friend class TComponent;
  explicit TMdsActionEnabler(TComponent* owner) : TComponent(owner), fItems(this) {}
  ~TMdsActionEnabler() override;
  void BeforeDestruction() override;
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  friend class TMdsMatcherList;
  void Watch(TMdsTable* table);
  void Unwatch(TMdsTable* table);

  TMdsEnablerItems fItems;
  std::unordered_map<TMdsTable*, int> fWatched;
};

}  // namespace tarvo
