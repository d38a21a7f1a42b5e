/*
 * Builds the context objects that describe an executed action. The base context copies the
 * action's code, caption, market, help context, image index and parameters, then watches the
 * action: getters read through it while it lives and fall back to the copies once it is freed. The
 * styled kinds own a styler through a holder that frees it or, if it is freed elsewhere first,
 * forgets it. The browse kind looks up store and tables before registering with them, and Retarget
 * keeps one registration per distinct table.
 */
#include "actions/MdsContext.h"

#include "actions/MdsAction.h"

namespace tarvo {

TMdsContext::TMdsContext(TMdsContextAction& action)
    : fAction(&action),
      fCode(action.GetCode()),
      fCaption(action.GetDisplayCaption()),
      fMarket(action.Market()),
      fHelpContext(action.HelpContext()),
      fImageIndex(action.ImageIndex()) {
  fParams.Assign(action.Params());
  // Registering lets TWatch::Notification clear fAction when the action is freed; the destructor
  // removes this so a dead context is never notified.
  fWatch.FreeNotification(&action);
}

TMdsContext::~TMdsContext() {
  // After the action was freed fAction is nullptr and there is nothing left to unregister.
  if (fAction) fWatch.RemoveFreeNotification(fAction);
}

TMdsContext::TWatch::~TWatch() = default;

void TMdsContext::TWatch::Notification(TPersistent* sender, TOperation operation) {
  TPersistent::Notification(sender, operation);
  // Only the removal of the watched action clears the pointer; every other notification just goes
  // to the base.
  if (operation == opRemove && sender == fOwner.fAction) fOwner.fAction = nullptr;
}

std::string TMdsContext::GetCaption() {
  // Every getter below follows this pattern: the live action's value, else the value copied at
  // construction.
  return fAction ? fAction->GetDisplayCaption() : fCaption;
}

TMdsMarketType TMdsContext::GetMarket() {
  return fAction ? fAction->Market() : fMarket;
}

std::string TMdsContext::GetCode() {
  return fAction ? fAction->GetCode() : fCode;
}

int TMdsContext::GetHelpContext() {
  return fAction ? fAction->HelpContext() : fHelpContext;
}

int TMdsContext::ActionImageIndex() const {
  return fAction ? fAction->ImageIndex() : fImageIndex;
}

// --- execute contexts -------------------------------------------------------------------

TMdsExecuteContext::TMdsExecuteContext(TMdsExecuteAction& action)
    : TMdsContext(action),
      fOptions(action.Options()),
      fTransaction(action.Transaction()),
      fConfirmation(action.Confirmation()),
      fOnExecuted(action.OnExecuted) {
  // An empty store name leaves fStore nullptr; otherwise GetStore's error on a missing store
  // propagates out of the constructor.
  if (!action.Store().empty()) fStore = Stores().GetStore(action.Store());
}

// --- styled contexts ---------------------------------------------------------------------

TMdsStyledContext::TStylerRef::~TStylerRef() {
  // The holder unregisters and clears the pointer before Free, so the styler's own removal
  // notification cannot reach it mid-destruction.
  if (TTarvoCustomStyler* styler = fStyler) {
    RemoveFreeNotification(styler);
    fStyler = nullptr;
    styler->Free();
  }
}

void TMdsStyledContext::TStylerRef::Set(TTarvoCustomStyler* styler) {
  fStyler = styler;
  // If the styler is freed elsewhere, for instance by the action, Notification clears fStyler and
  // the destructor skips it.
  if (styler) FreeNotification(styler);
}

void TMdsStyledContext::TStylerRef::Notification(TPersistent* sender, TOperation operation) {
  TPersistent::Notification(sender, operation);
  if (operation == opRemove && sender == fStyler) fStyler = nullptr;
}

TMdsStyledContext::TMdsStyledContext(TMdsStyledAction& action) : TMdsContext(action) {
  fStyler.Set(action.CreateStyler());
  if (TTarvoCustomStyler* styler = fStyler.Get()) styler->Styles().Items().Borrow(&action.Colors());
}

TMdsChartContext::TMdsChartContext(TMdsChartAction& action) : TMdsDisplayContext(action) {}

TMdsWebViewContext::TMdsWebViewContext(TMdsWebViewAction& action)
    : TMdsDisplayContext(action), fLocation(action.Location()) {}

// --- browse contexts ---------------------------------------------------------------------

namespace {

// A table of store by name: none without a store or a name; with late
// binding none when missing, else the data layer's error.
TMdsTable* LookUpTable(TMdsStore* store, const std::string& name, bool late) {
  if (!store || name.empty()) return nullptr;
  return late ? store->Find(name) : store->GetTable(name);
}

}  // namespace

TMdsBrowseContext::TMdsBrowseContext(TMdsBrowseAction& action)
    : TMdsDisplayContext(action), fOptions(action.Options()) {
  // Everything that may fail comes first, into locals: a failure leaves no
  // registration behind, and the styler goes with the base.
  const bool late = action.Options().Contains(boLateBinding);
  TMdsStore* store = nullptr;
  // With late binding Find yields nullptr for a missing store; otherwise GetStore raises.
  if (!action.Store().empty())
    store = late ? Stores().Find(action.Store()) : Stores().GetStore(action.Store());
  TMdsTable* table = LookUpTable(store, action.Table(), late);
  // Without a store or a TableToLoad name, toLoad is the same table, so Retarget registers only
  // once.
  TMdsTable* toLoad = !store || action.TableToLoad().empty()
                          ? table
                          : LookUpTable(store, action.TableToLoad(), late);
  if (TMdsActionGroup* group = action.Actions()) fItems.Assign(group->Items());
  fFields = action.Fields();
  fHiddenFields = action.HiddenFields();
  fOrder = action.Order();
  // The primary-key fallback applies only when a table was found.
  if (fOrder.empty() && table) fOrder = table->GetPrimaryKey();
  fStore = store;
  // Registration comes last, after every lookup that can raise.
  SetTable(table);
  SetTableToLoad(toLoad);
}

TMdsBrowseContext::~TMdsBrowseContext() {
  SetTable(nullptr);
  SetTableToLoad(nullptr);
}

void TMdsBrowseContext::Retarget(TMdsTable*& ref, TMdsTable* other, TMdsTable* value) {
  if (ref == value) return;
  // Example: fTable = A, fTableToLoad = A. SetTable(B) keeps A registered (other is A) and appends
  // B. SetTableToLoad(nullptr) then removes A, since other is now B.
  if (ref && ref != other) ref->RemoveSexton(this);
  if (value && value != other) value->AppendSexton(this);
  ref = value;
}

void TMdsBrowseContext::SetTable(TMdsTable* value) {
  Retarget(fTable, fTableToLoad, value);
}

void TMdsBrowseContext::SetTableToLoad(TMdsTable* value) {
  Retarget(fTableToLoad, fTable, value);
}

void TMdsBrowseContext::SubjectDestroyed(TMdsSubject* subject) {
  // The table unregisters its sextons itself as it dies.
  if (fTable == subject) fTable = nullptr;
  // Both references are checked because Table and TableToLoad may name the same table.
  if (fTableToLoad == subject) fTableToLoad = nullptr;
}

bool EqualContext(IMdsContext* a, IMdsContext* b) {
  // Covers the same object and two nullptrs.
  if (a == b) return true;
  if (!a || !b) return false;
  return a->GetCode() == b->GetCode() &&
         a->GetParams()->Equal(b->GetParams(), TMdsParamsCompareMode::cmComparable);
}

}  // namespace tarvo
