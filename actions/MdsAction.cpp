/*
 * Defines the context actions, the grid painter and styler for browse windows, and the enablers
 * that decide whether an action is enabled. Running an action builds a context with the kind's
 * CreateContext, lets a handler found from the firing component and OnPrepare fill it in, then
 * hands it to OnExecute or to that handler. Each refresh asks the action's enabler, whose items
 * test the current data window in order; an item compiles its Filters once per table into a
 * matcher list, and the enabler counts those lists' entries per table so it registers for each
 * table's destruction notice once. Every persisted class writes only settings that differ from
 * their defaults and reads them back by name, passing unknown names to its base.
 */
#include "actions/MdsAction.h"

#include <algorithm>
#include <utility>

#include "charts/ChartStyles.h"
#include "platform/core/Text.h"

namespace tarvo {

// --- TMdsMatcherList ------------------------------------------------------------------

TParamsFilter* TMdsMatcherList::Find(const TMdsTable* table) const noexcept {
  // A filter whose table died without telling this list (no sexton) has
  // forgotten its table and is never found again, even when a new table
  // takes the old address.
  for (const TEntry& e : fItems)
    if (e.table == table && e.filter->GetTable() == table) return e.filter.get();
  return nullptr;
}

// Removing first keeps at most one entry per table and balances the enabler's count: with one
// entry for T (count 1), adding T again unwatches to 0, which unregisters, then watches back to 1,
// which registers again.
TParamsFilter* TMdsMatcherList::Add(TMdsTable* table, std::shared_ptr<TParamsFilter> filter) {
  Remove(table);
  if (fSexton) fSexton->Watch(table);
  fItems.push_back({table, std::move(filter)});
  return fItems.back().filter.get();
}

// Removes only the first entry for table; Add keeps at most one per table, so that is all of them.
void TMdsMatcherList::Remove(TMdsTable* table) {
  auto it = std::find_if(fItems.begin(), fItems.end(),
                         [table](const TEntry& e) { return e.table == table; });
  if (it == fItems.end()) return;
  fItems.erase(it);
  // A silent removal skips Unwatch: SubjectDestroyed has already erased the table's count and the
  // table is dying, so nothing may be sent to it.
  if (fSexton && !fSilent) fSexton->Unwatch(table);
}

void TMdsMatcherList::RemoveSilent(TMdsTable* table) {
  fSilent = true;
  Remove(table);
  fSilent = false;
}

void TMdsMatcherList::Clear() {
  // The entries are moved out before any Unwatch call, so the list is already empty if the sexton
  // reaches back into it; each entry then gives back the one count its Add took.
  std::vector<TEntry> items = std::move(fItems);
  // A moved-from vector is valid but not guaranteed empty, hence the explicit clear.
  fItems.clear();
  if (fSexton)
    for (const TEntry& e : items) fSexton->Unwatch(e.table);
}

void TMdsMatcherList::SetSexton(TMdsActionEnabler* sexton) {
  // Clearing first sends every Unwatch to the old sexton; the new one starts with no counts from
  // this list.
  Clear();
  fSexton = sexton;
}

// --- TMdsContextAction ------------------------------------------------------------------

std::string DisplayCaption(std::string_view caption) {
  std::string result(caption);
  // A trailing "..." is cut only when it is not part of a longer run: "Open..." gives "Open",
  // "Wait...." stays whole, and "..." alone becomes "".
  if (result.size() >= 3 && result.compare(result.size() - 3, 3, "...") == 0 &&
      (result.size() == 3 || result[result.size() - 4] != '.'))
    result.resize(result.size() - 3);
  // Only the first "&" goes: "&Save" gives "Save", while "A&&B" gives "A&B".
  if (const auto amp = result.find('&'); amp != std::string::npos) result.erase(amp, 1);
  return result;
}

std::string TMdsContextAction::GetDisplayCaption() const {
  return DisplayCaption(Caption());
}

void TMdsContextAction::SetActivator(TMdsActionEnabler* activator) {
  // Returning on the same enabler avoids registering twice; otherwise the old one is no longer
  // watched and the new one is, so Notification can clear the pointer when it is freed.
  if (activator == fActivator) return;
  if (fActivator) RemoveFreeNotification(fActivator);
  fActivator = activator;
  if (activator) FreeNotification(activator);
}

void TMdsContextAction::Notification(TPersistent* sender, TOperation operation) {
  TCustomAction::Notification(sender, operation);
  if (operation == opRemove && sender == fActivator) fActivator = nullptr;
}

bool TMdsContextAction::Update() {
  // Reset before asking: HandleAction stores the index only when an item is active, so an action
  // no item enables reads -1 rather than a stale index.
  fEnabler = -1;
  if (fActivator) fActivator->HandleAction(*this);
  return TCustomAction::Update();
}

bool TMdsContextAction::Execute() {
  // The standard execution wins; the context path runs only when nothing handled it and the action
  // is enabled.
  if (TCustomAction::Execute()) return true;
  if (!Enabled()) return false;
  return Execute(Prepare());
}

std::shared_ptr<IMdsContext> TMdsContextAction::CreateContext() {
  return std::make_shared<TMdsContext>(*this);
}

std::shared_ptr<IMdsContext> TMdsContextAction::Prepare() {
  std::shared_ptr<IMdsContext> context = CreateContext();
  // The action itself is the starting point when no component fired it, for example when Execute
  // is called directly.
  TComponent* from = ActionComponent() ? ActionComponent() : this;
  // The handler fills the context first, so OnPrepare sees and may change what it set; the same
  // context is returned to Execute.
  if (IMdsHandler* handler = FindSupport<IMdsHandler>(from)) handler->Prepare(context);
  if (OnPrepare) OnPrepare(*this, context);
  return context;
}

bool TMdsContextAction::Execute(const std::shared_ptr<IMdsContext>& context) {
  // OnExecute takes precedence and the handler is not asked at all; the answer is true whatever
  // the event did.
  if (OnExecute) {
    OnExecute(*this, context);
    return true;
  }
  TComponent* from = ActionComponent() ? ActionComponent() : this;
  IMdsHandler* handler = FindSupport<IMdsHandler>(from);
  // False tells the caller that nothing ran the context.
  if (!handler) return false;
  handler->Execute(context);
  return true;
}

void TMdsContextAction::Assign(const TPersistent& source) {
  TCustomAction::Assign(source);
  // Sources that are not context actions get only the standard settings; fEnabler is not copied,
  // since each refresh sets it.
  const auto* other = dynamic_cast<const TMdsContextAction*>(&source);
  if (!other) return;
  // Through SetActivator, so the copy watches the shared enabler itself.
  SetActivator(other->fActivator);
  fParams.Assign(other->fParams);
  fRoles = other->fRoles;
  fMarket = other->fMarket;
  OnExecute = other->OnExecute;
  OnPrepare = other->OnPrepare;
  fUpdateCode = other->fUpdateCode;
  fOrderMethods = other->fOrderMethods;
}

void TMdsContextAction::WriteProperties(TStoredObject& out) const {
  TBasicAction::WriteProperties(out);
  WriteActionProperties(out, false, false);
  // An unnamed enabler is not written, since ReadProperty finds the enabler by name and could not
  // resolve it.
  if (fActivator && !fActivator->Name().empty())
    out.Set("Activator", TStoredValue::String(fActivator->Name()));
  if (fParams.Count() > 0) out.Set("Params", TStoredValue::String(fParams.SaveToText()));
  if (!fRoles.Empty()) out.Set("Roles", StoreSet(fRoles, kMdsActionRoleNames));
  // The market is written by its name, taken from the names table at the enum's index.
  if (fMarket != mktAnything) out.Set("Market", TStoredValue::Ident(kMdsMarketTypeNames[fMarket]));
  if (fOrderMethods != 0) out.Set("OrderMethods", TStoredValue::Integer(fOrderMethods));
}

bool TMdsContextAction::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Activator") {
    auto* enabler =
        dynamic_cast<TMdsActionEnabler*>(FindReferencedComponent(this, value.AsString()));
    if (!enabler)
      throw EReadError(std::string(ClassName()) + ": enabler \"" + value.AsString() +
                       "\" not found");
    SetActivator(enabler);
  } else if (name == "Params") {
    try {
      fParams.LoadFromText(value.AsString());
    } catch (const EMdsParamError& e) {
      // Parameter errors are rethrown as read errors prefixed with the class and property, so the
      // failing setting can be told apart.
      throw EReadError(std::string(ClassName()) + ".Params: " + e.what());
    }
  } else if (name == "Roles") {
    fRoles = LoadSet<TMdsActionRole>(value, kMdsActionRoleNames);
  } else if (name == "Market") {
    fMarket = static_cast<TMdsMarketType>(LoadIdent(value, kMdsMarketTypeNames));
  } else if (name == "OrderMethods") {
    fOrderMethods = static_cast<std::uint32_t>(LoadInteger(value, 0, UINT32_MAX));
  } else if (name == "ActionID") {
    (void)value.AsString();  // an older identifier, no longer used
  } else if (name == "Markets") {
    // Older settings kept a set; only a single market means one.
    const TMdsMarketTypes markets = LoadSet<TMdsMarketType>(value, kMdsMarketTypeNames);
    fMarket = mktAnything;
    // Example: a stored set holding only market m gives members 1 and Market m; two members, or
    // none, give 2 or 0 and fall back to mktAnything.
    int members = 0;
    for (int m = 0; m < 10; ++m) {
      if (markets.Contains(static_cast<TMdsMarketType>(m))) {
        ++members;
        fMarket = static_cast<TMdsMarketType>(m);
      }
    }
    if (members != 1) fMarket = mktAnything;
  } else {
    return TCustomAction::ReadProperty(name, value);
  }
  return true;
}

// --- execute action ------------------------------------------------------------------------

std::shared_ptr<IMdsContext> TMdsExecuteAction::CreateContext() {
  // Each kind overrides CreateContext, so Prepare hands its handler the matching context type.
  return std::make_shared<TMdsExecuteContext>(*this);
}

void TMdsExecuteAction::Assign(const TPersistent& source) {
  TMdsContextAction::Assign(source);
  const auto* other = dynamic_cast<const TMdsExecuteAction*>(&source);
  if (!other) return;
  // SetBrowsers copies the items through Assign rather than sharing the source's collection.
  SetBrowsers(other->fBrowsers);
  fConfirmation = other->fConfirmation;
  fOptions = other->fOptions;
  fStore = other->fStore;
  fTransaction = other->fTransaction;
  OnExecuted = other->OnExecuted;
}

void TMdsExecuteAction::WriteProperties(TStoredObject& out) const {
  TMdsContextAction::WriteProperties(out);
  if (fBrowsers.Count() > 0) out.Set("Browsers", fBrowsers.StoreItems());
  if (!fConfirmation.empty()) out.Set("Confirmation", TStoredValue::String(fConfirmation));
  if (!fOptions.Empty()) out.Set("Options", StoreSet(fOptions, kMdsExecuteOptionNames));
  if (!fStore.empty()) out.Set("Store", TStoredValue::String(fStore));
  if (!fTransaction.empty()) out.Set("Transaction", TStoredValue::String(fTransaction));
}

bool TMdsExecuteAction::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Browsers") {
    // Every setting here is an exact name; anything else goes on to the context action's reader.
    fBrowsers.Load(value);
  } else if (name == "Confirmation") {
    fConfirmation = value.AsString();
  } else if (name == "Options") {
    fOptions = LoadSet<TMdsExecuteOption>(value, kMdsExecuteOptionNames);
  } else if (name == "Store") {
    fStore = value.AsString();
  } else if (name == "Transaction") {
    fTransaction = value.AsString();
  } else {
    return TMdsContextAction::ReadProperty(name, value);
  }
  return true;
}

// --- styled actions -------------------------------------------------------------------------

std::shared_ptr<IMdsContext> TMdsStyledAction::CreateContext() {
  return std::make_shared<TMdsStyledContext>(*this);
}

void TMdsStyledAction::Assign(const TPersistent& source) {
  TMdsContextAction::Assign(source);
  // Colours are copied only between styled actions; other sources get just the context action's
  // settings.
  if (const auto* other = dynamic_cast<const TMdsStyledAction*>(&source)) SetColors(other->fColors);
}

void TMdsStyledAction::WriteProperties(TStoredObject& out) const {
  TMdsContextAction::WriteProperties(out);
  if (fColors.Count() > 0) out.Set("Colors", fColors.StoreItems());
}

bool TMdsStyledAction::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Colors") {
    fColors.LoadItems(value);
    return true;
  }
  return TMdsContextAction::ReadProperty(name, value);
}

std::shared_ptr<IMdsContext> TMdsChartAction::CreateContext() {
  return std::make_shared<TMdsChartContext>(*this);
}

TTarvoCustomStyler* TMdsChartAction::CreateStyler() {
  // The action owns the styler it creates.
  return TComponent::Create<charts::TBandChartStyler>(this);
}

std::shared_ptr<IMdsContext> TMdsWebViewAction::CreateContext() {
  return std::make_shared<TMdsWebViewContext>(*this);
}

TTarvoCustomStyler* TMdsWebViewAction::CreateStyler() {
  // Owned by the action, as with the chart styler.
  return TComponent::Create<TWebViewStyler>(this);
}

void TMdsWebViewAction::Assign(const TPersistent& source) {
  TMdsStyledAction::Assign(source);
  if (const auto* other = dynamic_cast<const TMdsWebViewAction*>(&source))
    fLocation = other->fLocation;
}

void TMdsWebViewAction::WriteProperties(TStoredObject& out) const {
  TMdsStyledAction::WriteProperties(out);
  if (!fLocation.empty()) out.Set("Location", TStoredValue::String(fLocation));
}

bool TMdsWebViewAction::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Location") {
    fLocation = value.AsString();
    return true;
  }
  return TMdsStyledAction::ReadProperty(name, value);
}

// --- TMdsGridPainter -------------------------------------------------------------------------

TMdsGridPainter::TMdsGridPainter(TMdsBrowseAction* action, TTarvoGridStyles* styles)
    : fStyles(styles) {
  // fAction starts null, so a non-null action is always watched here; a null one leaves the
  // painter with the default steps.
  SetAction(action);
}

TMdsGridPainter::~TMdsGridPainter() {
  // Unregisters from the action so it never notifies a destroyed watch.
  SetAction(nullptr);
}

void TMdsGridPainter::SetAction(TMdsBrowseAction* action) {
  if (action == fAction) return;
  // The watch member takes the notifications because the painter itself does not receive them;
  // TWatch::Notification clears fAction through its owner reference.
  if (fAction) fWatch.RemoveFreeNotification(fAction);
  fAction = action;
  if (action) fWatch.FreeNotification(action);
}

void TMdsGridPainter::TWatch::Notification(TPersistent* sender, TOperation operation) {
  TPersistent::Notification(sender, operation);
  // Only the action's removal matters; the painter then takes the default steps.
  if (operation == opRemove && sender == fOwner.fAction) fOwner.fAction = nullptr;
}

void TMdsGridPainter::Detach(TTarvoPainterRef chained) {
  // Dropping action and styles means that, even with a null chained painter, Format and Render
  // below fall back to the default steps.
  SetAction(nullptr);
  fStyles = nullptr;
  fDetached = true;
  fChained = std::move(chained);
}

void TMdsGridPainter::Draw(const TTarvoDrawInfo& info, const platform::TRect& rect) {
  // A detached painter with a chained one forwards every drawing, so the grid draws as if this
  // painter had never been installed.
  if (fDetached && fChained)
    fChained->Draw(info, rect);
  else
    TTarvoGridPainter::Draw(info, rect);
}

TCustomMdsGrid* TMdsGridPainter::MdsGrid() const noexcept {
  return dynamic_cast<TCustomMdsGrid*>(fGrid);
}

void TMdsGridPainter::FormatDataCell(platform::TRect& rect, platform::TPoint cell) {
  // Reset before the default step so an answer left from an earlier cell cannot run OnFormat; the
  // default step may set it.
  fFormatAnswer = false;
  TTarvoGridPainter::FormatDataCell(rect, cell);
  // OnFormat needs an answer of true, a live action, styles and a data-bound grid; missing any one
  // leaves just the default format.
  if (!fFormatAnswer || !fAction || !fStyles || !fAction->OnFormat) return;
  if (TCustomMdsGrid* grid = MdsGrid())
    fAction->OnFormat(*grid, *fStyles, *fInfo.Canvas, rect, cell, fInfo.States);
}

void TMdsGridPainter::RenderDataCell(platform::TRect& rect, platform::TPoint cell) {
  if (fAction && fStyles && fAction->OnRender) {
    if (TCustomMdsGrid* grid = MdsGrid()) {
      // Starts false, so a handler that leaves it untouched still gets the default render.
      bool handled = false;
      fAction->OnRender(*grid, *fStyles, *fInfo.Canvas, rect, cell, fInfo.States, handled);
      if (handled) return;
    }
  }
  TTarvoGridPainter::RenderDataCell(rect, cell);
}

// --- TMdsBrowseStyler ------------------------------------------------------------------------

// The callbacks put into the grid: the action's while it lives and the
// styler holds the link, else what they replaced.
struct TMdsBrowseStyler::TTextHook {
  // Shared with the styler: the styler can retarget or clear the action, and the hook keeps the
  // link alive after the styler lets go.
  std::shared_ptr<TLink> link;
  void operator()(TCustomMdsGrid& sender, TMdsGridColumn* column, TMdsRecord* row,
                  std::string& text) const {
    // The action's callback is used only while the link still names an action that has one;
    // otherwise the grid's former callback runs, and nothing when there was none.
    if (link->action && link->action->OnGetText)
      link->action->OnGetText(sender, column, row, text);
    else if (link->saveGetText)
      link->saveGetText(sender, column, row, text);
  }
};

struct TMdsBrowseStyler::TSizeHook {
  std::shared_ptr<TLink> link;
  void operator()(TCustomMdsGrid& sender, TMdsGridColumn* column, int& size) const {
    // Same choice as the text hook: the action's OnOptimize while linked, else the saved callback.
    if (link->action && link->action->OnOptimize)
      link->action->OnOptimize(sender, column, size);
    else if (link->saveOptimize)
      link->saveOptimize(sender, column, size);
  }
};

TMdsBrowseStyler::~TMdsBrowseStyler() {
  // The grid or another painter may still hold the painter; detaching makes it forward to what it
  // replaced. fPainter may be null if AfterConstruction never ran.
  if (fPainter) fPainter->Detach(fChained);
}

void TMdsBrowseStyler::AfterConstruction() {
  TTarvoGridStyler::AfterConstruction();
  // Made after the base so GridStyles exists; SetAction dereferences fPainter unchecked and so
  // needs this to have run first.
  fPainter = std::make_shared<TMdsGridPainter>(fAction, &GridStyles());
}

void TMdsBrowseStyler::SetAction(TMdsBrowseAction* action) {
  if (action == fAction) return;
  if (fAction) RemoveFreeNotification(fAction);
  fAction = action;
  if (action) FreeNotification(action);
  // The painter and both links follow the new action, so hooks already installed in the grid use
  // it at once.
  fPainter->SetAction(action);
  if (fTextLink) fTextLink->action = action;
  if (fSizeLink) fSizeLink->action = action;
}

void TMdsBrowseStyler::Notification(TPersistent* sender, TOperation operation) {
  TTarvoGridStyler::Notification(sender, operation);
  // The painter's own watch clears its pointer separately; here the styler and both links forget
  // the action, so the hooks pass on to the saved callbacks.
  if (operation == opRemove && sender == fAction) {
    fAction = nullptr;
    if (fTextLink) fTextLink->action = nullptr;
    if (fSizeLink) fSizeLink->action = nullptr;
  }
}

void TMdsBrowseStyler::AcquireTarget() {
  TTarvoGridStyler::AcquireTarget();
  TCustomTarvoGrid* grid = Grid();
  if (!grid) return;
  // Checked before anything is put into the grid.
  auto* mds = dynamic_cast<TCustomMdsGrid*>(grid);
  // Hooks are needed only for callbacks the action has now; callbacks added after this call are
  // not hooked until the grid is taken again.
  const bool hooks = fAction && (fAction->OnGetText || fAction->OnOptimize);
  // Thrown before the painter is swapped, so a failed acquire leaves the grid untouched.
  if (hooks && !mds)
    throw EComponentError(std::string(ClassName()) +
                          ": the action's text and size callbacks need a data-bound grid");
  fChained = grid->PainterRef();
  grid->SetPainter(fPainter);
  if (hooks) {
    if (fAction->OnGetText) {
      // The link saves the grid's current text callback, so the hook can fall back to it and
      // ReleaseTarget can put it back.
      fTextLink = std::make_shared<TLink>(TLink{fAction, mds->OnGetText, {}});
      mds->OnGetText = TTextHook{fTextLink};
    }
    if (fAction->OnOptimize) {
      // Same for the size callback, saved in the link's other slot.
      fSizeLink = std::make_shared<TLink>(TLink{fAction, {}, mds->OnOptimize});
      mds->OnOptimize = TSizeHook{fSizeLink};
    }
  }
}

void TMdsBrowseStyler::ReleaseTarget() {
  TCustomTarvoGrid* grid = Grid();
  if (grid) {
    // Only our own painter is taken out; if another was installed over it, swapping would throw
    // away that one.
    if (grid->PainterRef() == fPainter) {
      grid->SetPainter(fChained);
    } else {
      // Another painter went over ours and still holds it: ours hands on
      // to what it replaced, and a new one serves the next grid.
      fPainter->Detach(fChained);
      // The detached painter stays with whoever holds it; a fresh one is ready for the next
      // AcquireTarget.
      fPainter = std::make_shared<TMdsGridPainter>(fAction, &GridStyles());
    }
    auto* mds = dynamic_cast<TCustomMdsGrid*>(grid);
    if (fTextLink) {
      // target returns null unless the grid's callback is a TTextHook; comparing links then tells
      // ours from another styler's hook.
      const auto* hook = mds ? mds->OnGetText.target<TTextHook>() : nullptr;
      if (hook && hook->link == fTextLink)
        mds->OnGetText = std::move(fTextLink->saveGetText);
      else
        fTextLink->action = nullptr;  // still held elsewhere: passes on
    }
    if (fSizeLink) {
      const auto* hook = mds ? mds->OnOptimize.target<TSizeHook>() : nullptr;
      if (hook && hook->link == fSizeLink)
        mds->OnOptimize = std::move(fSizeLink->saveOptimize);
      else
        fSizeLink->action = nullptr;
    }
  }
  // Dropping our references leaves each link alive only as long as a hook still holds it.
  fTextLink.reset();
  fSizeLink.reset();
  fChained.reset();
  // The base runs last because Grid() is still needed above.
  TTarvoGridStyler::ReleaseTarget();
}

// --- TMdsBrowseAction -------------------------------------------------------------------------

void TMdsBrowseAction::SetActions(TMdsActionGroup* group) {
  if (group == fActions) return;
  if (fActions) RemoveFreeNotification(fActions);
  fActions = group;
  // Watched so Notification can clear the group pointer when it is freed.
  if (group) FreeNotification(group);
}

void TMdsBrowseAction::Notification(TPersistent* sender, TOperation operation) {
  TMdsStyledAction::Notification(sender, operation);
  if (operation == opRemove && sender == fActions) fActions = nullptr;
}

std::shared_ptr<IMdsContext> TMdsBrowseAction::CreateContext() {
  return std::make_shared<TMdsBrowseContext>(*this);
}

TTarvoCustomStyler* TMdsBrowseAction::CreateStyler() {
  // No owner: the context frees the styler. SetAction comes after Create, so AfterConstruction has
  // already made the painter.
  auto* styler = TComponent::Create<TMdsBrowseStyler>(nullptr);
  styler->SetAction(this);
  return styler;
}

void TMdsBrowseAction::Assign(const TPersistent& source) {
  TMdsStyledAction::Assign(source);
  const auto* other = dynamic_cast<const TMdsBrowseAction*>(&source);
  if (!other) return;
  // Through SetActions, so the copy watches the group too.
  SetActions(other->fActions);
  fFields = other->fFields;
  fHiddenFields = other->fHiddenFields;
  fOptions = other->fOptions;
  fOrder = other->fOrder;
  fStore = other->fStore;
  fTable = other->fTable;
  fTableToLoad = other->fTableToLoad;
  OnFormat = other->OnFormat;
  OnRender = other->OnRender;
  OnGetText = other->OnGetText;
  OnOptimize = other->OnOptimize;
}

namespace {
constexpr std::size_t kMaxFields = 4096;

// Rejects more than kMaxFields names with a read error naming the property; otherwise returns the
// stored list as given.
std::vector<std::string> LoadNames(const TStoredValue& value, const char* what) {
  const auto& names = value.AsSet();
  if (names.size() > kMaxFields)
    throw EReadError(std::string("TMdsBrowseAction.") + what + ": too many entries");
  return names;
}
}  // namespace

void TMdsBrowseAction::WriteProperties(TStoredObject& out) const {
  TMdsStyledAction::WriteProperties(out);
  if (fActions && !fActions->Name().empty())
    out.Set("Actions", TStoredValue::String(fActions->Name()));
  if (!fFields.empty()) out.Set("Fields", TStoredValue::Set(fFields));
  if (!fHiddenFields.empty()) out.Set("HiddenFields", TStoredValue::Set(fHiddenFields));
  // Compared with the field's initial value, so a browse action left at its default writes no
  // Options and reads back the same.
  if (fOptions != TMdsBrowseOptions{boRowHilight})
    out.Set("Options", StoreSet(fOptions, kMdsBrowseOptionNames));
  if (!fOrder.empty()) out.Set("Order", TStoredValue::String(fOrder));
  if (!fStore.empty()) out.Set("Store", TStoredValue::String(fStore));
  if (!fTable.empty()) out.Set("Table", TStoredValue::String(fTable));
  if (!fTableToLoad.empty()) out.Set("TableToLoad", TStoredValue::String(fTableToLoad));
}

bool TMdsBrowseAction::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Actions") {
    // An unresolved group name is a read error, as with the Activator.
    auto* group = dynamic_cast<TMdsActionGroup*>(FindReferencedComponent(this, value.AsString()));
    if (!group)
      throw EReadError(std::string(ClassName()) + ": action group \"" + value.AsString() +
                       "\" not found");
    SetActions(group);
  } else if (name == "Fields") {
    fFields = LoadNames(value, "Fields");
  } else if (name == "HiddenFields") {
    fHiddenFields = LoadNames(value, "HiddenFields");
  } else if (name == "Options") {
    fOptions = LoadSet<TMdsBrowseOption>(value, kMdsBrowseOptionNames);
  } else if (name == "Order") {
    fOrder = value.AsString();
  } else if (name == "Store") {
    fStore = value.AsString();
  } else if (name == "Table") {
    fTable = value.AsString();
  } else if (name == "TableToLoad") {
    fTableToLoad = value.AsString();
  } else {
    return TMdsStyledAction::ReadProperty(name, value);
  }
  return true;
}

TMdsContextAction* FindContextAction(const TComponent* owner, std::string_view code) {
  // A null owner owns nothing; otherwise the scan is linear and the first match in ownership order
  // wins.
  if (!owner) return nullptr;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    auto* action = dynamic_cast<TMdsContextAction*>(owner->Components(i));
    if (action && platform::SameTextAscii(action->GetCode(), code)) return action;
  }
  return nullptr;
}

// --- TMdsEnablerItem ---------------------------------------------------------------------

TMdsEnablerItem::TMdsEnablerItem() {
  // Compiled filters reflect the old Filters, so any change drops them; Clear also gives back
  // their table registrations.
  fFilters.OnChange = [this](TMdsParams&, TMdsParam*) { fMatchers.Clear(); };
}

TMdsEnablerItem::~TMdsEnablerItem() {
  // fMatchers is declared after fFilters and so is destroyed first; a late OnChange call during
  // fFilters' destruction would otherwise reach a destroyed list.
  fFilters.OnChange = nullptr;
  fMatchers.Clear();
}

TComponent* TMdsEnablerItem::OwnerComponent() const noexcept {
  // The collection's owner, the enabler for an item inside one; null for a free-standing item.
  return Collection() ? dynamic_cast<TComponent*>(Collection()->GetOwner()) : nullptr;
}

void TMdsEnablerItem::SetMethods(std::uint32_t methods) {
  if (methods == fMethods) return;
  fMethods = methods;
  Changed(false);
}

void TMdsEnablerItem::SetOptions(TActivatorOptions options) {
  if (options == fOptions) return;
  fOptions = options;
  Changed(false);
}

void TMdsEnablerItem::SetSources(std::vector<std::string> sources) {
  // Equal values mark nothing changed; the vector comparison is exact, so a difference in order or
  // case still counts as a change.
  if (sources == fSources) return;
  fSources = std::move(sources);
  Changed(false);
}

TParamsFilter* TMdsEnablerItem::NeedMatcher(TMdsTable* table) {
  // Find also misses a filter whose table died unnoticed, so a new filter is compiled and Add
  // replaces the stale entry.
  if (TParamsFilter* found = fMatchers.Find(table)) return found;
  auto filter = std::make_shared<TParamsFilter>(table);
  filter->Setup(&fFilters);
  // Add registers the table with the sexton, when there is one, before returning the stored
  // filter.
  return fMatchers.Add(table, std::move(filter));
}

bool TMdsEnablerItem::ActiveInWindow(TComponent& enabler) {
  IMdsDisplay* display = FindSupport<IMdsDisplay>(&enabler);
  if (!display) return false;
  // The code of the context the window shows; no context, no match.
  const std::shared_ptr<IMdsContext> context = display->GetContext();
  if (!context) return false;
  const std::string code = context->GetCode();
  // Any one source matching the context code, ignoring case, is enough.
  if (std::none_of(fSources.begin(), fSources.end(),
                   [&](const std::string& s) { return platform::SameText(s, code); }))
    return false;
  // At least one bit must be shared: with Methods 0b0110 a window with 0b0100 passes and one with
  // 0b1001 fails.
  if (fMethods != 0 && (display->GetMethods() & fMethods) == 0) return false;

  auto* browser = dynamic_cast<IMdsBrowser*>(display);
  const bool multi = fOptions.Contains(aoMultiRecords);
  if (!fOptions.Empty()) {
    if (!browser) return false;
    // Any option at all needs a browser with a current record.
    if (!browser->GetCurrentRecord()) return false;
    TMdsGridBookmarks* selection = browser->GetSelection();
    const int selected = selection ? selection->Count() : 0;
    const int row = browser->GetCurrentCell().Y;
    // Example: selection {5} with current row 5 passes, with current row 7 fails; selection {5, 7}
    // fails whatever the row.
    if (fOptions.Contains(aoSingleRecord) &&
        !(selected == 0 || (selected == 1 && selection->Contains(row))))
      return false;
    // Several records allowed, but the current row must be among them unless nothing is selected;
    // selected > 0 guarantees a non-null selection here.
    if (multi && !(selected == 0 || selection->Contains(row))) return false;
  }

  if (fFilters.Enabled()) {
    // The filter needs a browser with a browse context on a table, and a
    // record to test; without any of them the item is not active.
    if (!browser) return false;
    const std::shared_ptr<IMdsBrowseContext> browse = browser->GetBrowseContext();
    if (!browse) return false;
    TMdsTable* table = browse->GetTable();
    if (!table) return false;
    // Compiled once per table and kept until Filters change or the table dies.
    const TParamsFilter* filter = NeedMatcher(table);
    if (filter->Active()) {
      // The selection is read only for multi-record items; with aoSingleRecord alone the current
      // record is tested.
      TMdsGridBookmarks* selection = multi ? browser->GetSelection() : nullptr;
      const int selected = selection ? selection->Count() : 0;
      if (selected > 0) {
        for (int i = 0; i < selected; ++i) {
          const TMdsRecord* record = selection->GetItem(i);
          // One missing or failing record disables the item.
          if (!record || !filter->Match(*record)) return false;
        }
      } else {
        // Nothing selected (or one record asked for): the current record
        // decides; "every selected record" of an empty selection would
        // pass a record that fails the filter.
        const TMdsRecord* record = browser->GetCurrentRecord();
        if (!record || !filter->Match(*record)) return false;
      }
    }
  }
  return true;
}

bool TMdsEnablerItem::Active(TMdsContextAction& action) {
  bool result = true;
  // Without sources, or outside an enabler, the window is not looked at and the item counts as
  // active.
  if (!fSources.empty())
    if (TComponent* enabler = OwnerComponent()) result = ActiveInWindow(*enabler);
  // OnCheck sees the computed answer and may change it.
  if (OnCheck) OnCheck(*this, action, result);
  return result;
}

std::string TMdsEnablerItem::DisplayName() const {
  // Example: sources "A" and "B" give "A,B".
  if (fSources.empty()) return TCollectionItem::DisplayName();
  std::string text;
  for (const std::string& s : fSources) {
    if (!text.empty()) text += ',';
    text += s;
  }
  return text;
}

void TMdsEnablerItem::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TMdsEnablerItem*>(&source);
  // A source that is not an enabler item goes to the base.
  if (!other) return TCollectionItem::Assign(source);
  fFilters.Assign(other->fFilters);
  // Through the setters, so Changed fires only for values that differ.
  SetMethods(other->fMethods);
  SetOptions(other->fOptions);
  SetSources(other->fSources);
}

namespace {
constexpr std::size_t kMaxSources = 4096;
}

void TMdsEnablerItem::WriteProperties(TStoredObject& out) const {
  if (fFilters.Count() > 0) out.Set("Filters", TStoredValue::String(fFilters.SaveToText()));
  if (fMethods != 0) out.Set("Methods", TStoredValue::Integer(fMethods));
  if (!fOptions.Empty()) out.Set("Options", StoreSet(fOptions, kActivatorOptionNames));
  if (!fSources.empty()) out.Set("Sources", TStoredValue::Set(fSources));
}

bool TMdsEnablerItem::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Filters") {
    try {
      fFilters.LoadFromText(value.AsString());
    } catch (const EMdsParamError& e) {
      throw EReadError(std::string("TMdsEnablerItem.Filters: ") + e.what());
    }
  } else if (name == "Methods") {
    // Through SetMethods so a read value marks the item changed; the range is the full unsigned
    // 32-bit span.
    SetMethods(static_cast<std::uint32_t>(LoadInteger(value, 0, UINT32_MAX)));
  } else if (name == "Options") {
    SetOptions(LoadSet<TActivatorOption>(value, kActivatorOptionNames));
  } else if (name == "Sources") {
    const auto& sources = value.AsSet();
    // More than kMaxSources entries are refused before anything is stored.
    if (sources.size() > kMaxSources) throw EReadError("TMdsEnablerItem.Sources: too many entries");
    SetSources(sources);
  } else {
    return TCollectionItem::ReadProperty(name, value);
  }
  return true;
}

// --- TMdsEnablerItems ---------------------------------------------------------------------

TMdsEnablerItems::TMdsEnablerItems(TMdsActionEnabler* owner)
    : TOwnedCollection(owner), fEnabler(owner) {}

void TMdsEnablerItems::Notify(TCollectionItem* item, TCollectionNotification action) {
  TOwnedCollection::Notify(item, action);
  // The static_cast relies on CreateItem making only enabler items.
  auto& matchers = static_cast<TMdsEnablerItem*>(item)->fMatchers;
  // An added item registers its tables with this enabler; any other notice clears its list first
  // through SetSexton, unwatching everything it compiled.
  matchers.SetSexton(action == cnAdded ? fEnabler : nullptr);
}

// --- TMdsActionEnabler ---------------------------------------------------------------------

TMdsActionEnabler::~TMdsActionEnabler() {
  // Normally empty already (BeforeDestruction); a destructor never leaves
  // a table pointing at a dead sexton.
  for (auto& [table, count] : fWatched) table->RemoveSexton(this);
}

void TMdsActionEnabler::BeforeDestruction() {
  // Clearing each item's sexton unwatches every table, so fWatched is empty before the destructor
  // runs.
  for (int i = 0; i < fItems.Count(); ++i) fItems.Items(i)->fMatchers.SetSexton(nullptr);
  TComponent::BeforeDestruction();
}

void TMdsActionEnabler::Watch(TMdsTable* table) {
  if (!table) return;
  // Counts entries per table; only the first registers: two items compiling for T give count 2 and
  // one AppendSexton. A null table is ignored.
  if (fWatched[table]++ == 0) table->AppendSexton(this);
}

void TMdsActionEnabler::Unwatch(TMdsTable* table) {
  auto it = fWatched.find(table);
  // A table not counted, for example one already erased by SubjectDestroyed, is ignored.
  if (it == fWatched.end()) return;
  if (--it->second == 0) {
    fWatched.erase(it);
    table->RemoveSexton(this);
  }
}

int TMdsActionEnabler::WatchCount(const TMdsTable* table) const noexcept {
  // The map's key is a non-const pointer; find does not change the table.
  auto it = fWatched.find(const_cast<TMdsTable*>(table));
  return it == fWatched.end() ? 0 : it->second;
}

void TMdsActionEnabler::SubjectDestroyed(TMdsSubject* subject) {
  // Only tables are registered here, hence the cast.
  auto* table = static_cast<TMdsTable*>(subject);
  // Erased before the items are told, so their silent removals find no count to give back; an
  // unknown subject changes nothing.
  if (fWatched.erase(table) == 0) return;
  for (int i = 0; i < fItems.Count(); ++i) fItems.Items(i)->fMatchers.RemoveSilent(table);
}

void TMdsActionEnabler::HandleAction(TMdsContextAction& action) {
  bool enable = false;
  for (int i = 0; i < fItems.Count(); ++i) {
    // The first active item wins; later items, and their OnCheck events, are not asked.
    if (fItems.Items(i)->Active(action)) {
      enable = true;
      // Read back as EnablerIndex; Update reset it to -1 before this call.
      action.fEnabler = i;
      break;
    }
  }
  // The enabler's OnCheck has the last word over the items.
  if (OnCheck) OnCheck(*this, action, enable);
  action.SetEnabled(enable);
}

void TMdsActionEnabler::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TMdsActionEnabler*>(&source);
  if (!other) return TComponent::Assign(source);
  // Copies the items; a non-enabler source goes to the component base.
  fItems.Assign(other->fItems);
}

void TMdsActionEnabler::WriteProperties(TStoredObject& out) const {
  TComponent::WriteProperties(out);
  if (fItems.Count() > 0) out.Set("Items", fItems.StoreItems());
}

bool TMdsActionEnabler::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Items") {
    // Items read back as a collection; every other name goes to the component's reader.
    fItems.LoadItems(value);
    return true;
  }
  return TComponent::ReadProperty(name, value);
}

}  // namespace tarvo
