/*
 * Implements the action item collections, the group that stores them, and the multi-action that
 * shows and runs one of its item actions. An item's SetAction reports to its collection, which
 * links a hidden notifier component to each referenced action; when an action is freed, the
 * notifier's Notification calls ActionRemoved, and every item holding that action is cleared.
 * Stored action names are resolved through FindReferencedComponent. TMdsMultiAction::Update
 * refreshes its items, picks one and copies its state through Borrow. Execute calls Update and
 * then runs the picked action, with fUpdatingItems blocking nested calls on the same multi-action.
 */
#include "actions/MdsGroup.h"

#include <utility>

namespace tarvo {

// Each name table lists its enum's members in declaration order, with as many entries as the enum
// has members, so a stored set's names and the set's ordinals correspond by position.
const char* const kMdsActionOptionNames[5] = {"aoRequireRecord", "aoDefault", "aoNoImage",
                                              "aoBuySell", "aoCanBeHidden"};
const char* const kMdsMarketTypeNames[10] = {
    "mktAnything",  "mktNone", "mktEquities", "mktCurrency", "mktFO",
    "mktCommodity", "mktGko",  "mktDeposits", "mktAuction",  "mktClearing"};
const char* const kMdsBrowseOptionNames[12] = {
    "boNoSorting",   "boNoRowCount",  "boKeepOnLast",     "boRowHilight",
    "boMultiSelect", "boNoFilters",   "boMaxHeaderSpace", "boRefreshable",
    "boNoStore",     "boNoLoadTable", "boLateBinding",    "boSearchContains"};
const char* const kMdsExecuteOptionNames[4] = {"eoForceConfirm", "eoDialog", "eoHideParams",
                                               "eoDoubleConfirm"};
const char* const kMdsActionRoleNames[13] = {
    "apTechAdmin",   "apMakler",      "apClearingAdmin", "apRegMakler",       "apCentralBank",
    "apFirmManager", "apTrader",      "apInvestor",      "apClearingManager", "apSuperUser",
    "apRiskManager", "apMarketWatch", "apFfmsInspector"};
const char* const kMultiActionOptionNames[2] = {"maCaption", "maBorrowImage"};
const char* const kActivatorOptionNames[3] = {"aoCurrentRecord", "aoSingleRecord",
                                              "aoMultiRecords"};

// The search starts at from's owner, never at from itself, and climbs one owner at a time, so the
// nearest owner that has the name wins; a null from or an empty name finds nothing.
TComponent* FindReferencedComponent(const TComponent* from, std::string_view name) {
  if (!from || name.empty()) return nullptr;
  for (const TComponent* level = from->Owner(); level; level = level->Owner())
    if (TComponent* found = level->FindComponent(name)) return found;
  return nullptr;
}

namespace {

// The action a stored name refers to, seen from reader; EReadError when
// there is none.
TBasicAction* ResolveAction(const TComponent* reader, const char* className,
                            std::string_view name) {
  // A component that has the name but is not a TBasicAction also counts as not found and raises.
  auto* action = dynamic_cast<TBasicAction*>(FindReferencedComponent(reader, name));
  if (!action)
    throw EReadError(std::string(className) + ": action \"" + std::string(name) + "\" not found");
  return action;
}

}  // namespace

// --- TMdsActionItem --------------------------------------------------------------------

TMdsActionItems* TMdsActionItem::Items() const noexcept {
  return dynamic_cast<TMdsActionItems*>(Collection());
}

// The pending name is cleared on every call, even a no-op one, so Load never resolves a stale
// stored name over an action set afterwards.
void TMdsActionItem::SetAction(TBasicAction* action) {
  fPendingName.clear();
  if (action == fAction) return;
  TBasicAction* old = fAction;
  fAction = action;
  // A stand-alone item watches nothing; in a collection the new action is linked, and the old one
  // is unlinked only if no other item still refers to it.
  if (TMdsActionItems* items = Items()) {
    items->Watch(action);
    items->Unwatch(old, this);
  }
  Changed(false);
}

void TMdsActionItem::SetOptions(TMdsActionOptions options) {
  if (options == fOptions) return;
  fOptions = options;
  Changed(false);
}

std::string TMdsActionItem::DisplayName() const {
  if (!fAction) return "-";
  return fAction->Name().empty() ? std::string(fAction->ClassName()) : fAction->Name();
}

void TMdsActionItem::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TMdsActionItem*>(&source);
  // Sources that are not action items go to the base Assign.
  if (!other) return TCollectionItem::Assign(source);
  SetAction(other->fAction);
  SetOptions(other->fOptions);
}

void TMdsActionItem::WriteProperties(TStoredObject& out) const {
  // An unnamed action is skipped, because it could not be found again on reading.
  if (fAction && !fAction->Name().empty()) out.Set("Action", TStoredValue::String(fAction->Name()));
  if (!fOptions.Empty()) out.Set("Options", StoreSet(fOptions, kMdsActionOptionNames));
}

bool TMdsActionItem::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Action") {
    // An item of a collection resolves the name at once; a stand-alone one
    // (a collection reading its items) keeps it for the collection (Load).
    if (TMdsActionItems* items = Items())
      SetAction(ResolveAction(items->OwnerComponent(), ClassName(), value.AsString()));
    else
      fPendingName = value.AsString();
  } else if (name == "Options") {
    SetOptions(LoadSet<TMdsActionOption>(value, kMdsActionOptionNames));
  } else {
    return TCollectionItem::ReadProperty(name, value);
  }
  return true;
}

// --- TMdsActionItems -------------------------------------------------------------------

void TMdsActionItems::TRemoveNotifier::Notification(TPersistent* sender, TOperation operation) {
  // The base handling runs first; only removals reach the collection's callback.
  TComponent::Notification(sender, operation);
  if (operation == opRemove && fOnRemove) fOnRemove(sender);
}

TMdsActionItems::TMdsActionItems(TPersistent* owner)
    : TOwnedCollection(owner), fNexus(TComponent::CreateUnowned<TRemoveNotifier>()) {
  // The callback captures the collection; the destructor clears it before the notifier is
  // destroyed.
  fNexus->fOnRemove = [this](TPersistent* sender) { ActionRemoved(sender); };
}

TMdsActionItems::~TMdsActionItems() {
  // The notifier goes first (a member), unlinking every watched action; the
  // items follow with the base.
  fNexus->fOnRemove = nullptr;
}

const TComponent* TMdsActionItems::OwnerComponent() const noexcept {
  return dynamic_cast<const TComponent*>(GetOwner());
}

void TMdsActionItems::Watch(TBasicAction* action) {
  if (action) fNexus->FreeNotification(action);
}

// Example: if items 0 and 2 both hold action A and item 0 changes, the scan finds item 2 and A
// stays linked; only the last reference unlinks it.
void TMdsActionItems::Unwatch(TBasicAction* action, const TMdsActionItem* except) {
  if (!action) return;
  for (int i = 0; i < Count(); ++i) {
    const TMdsActionItem* item = Items(i);
    if (item != except && item->fAction == action) return;
  }
  fNexus->RemoveFreeNotification(action);
}

// fAction is written directly rather than through SetAction, so no Unwatch or
// RemoveFreeNotification is issued for the action being freed. Every item holding it is cleared
// and raises its own change notice.
void TMdsActionItems::ActionRemoved(TPersistent* action) {
  BeginUpdate();
  for (int i = 0; i < Count(); ++i) {
    TMdsActionItem* item = Items(i);
    if (item->fAction == action) {
      item->fAction = nullptr;
      item->Changed(false);
    }
  }
  EndUpdate();
}

void TMdsActionItems::Notify(TCollectionItem* item, TCollectionNotification action) {
  TOwnedCollection::Notify(item, action);
  // The cast relies on CreateItem producing only TMdsActionItem. cnAdded links the item's action;
  // any other notification unlinks it unless another item still holds it.
  auto* actionItem = static_cast<TMdsActionItem*>(item);
  if (action == cnAdded)
    Watch(actionItem->fAction);
  else
    Unwatch(actionItem->fAction, actionItem);
}

void TMdsActionItems::Update(TCollectionItem* item) {
  TOwnedCollection::Update(item);
  // OnChange is raised after the base handling, with the changed item or nullptr.
  if (OnChange) OnChange(*this, item);
}

int TMdsActionItems::IndexOf(const TBasicAction* action) const noexcept {
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->fAction == action) return i;
  return -1;
}

TMdsActionItem* TMdsActionItems::FindItem(const TBasicAction* action) const noexcept {
  const int index = IndexOf(action);
  return index < 0 ? nullptr : Items(index);
}

void TMdsActionItems::UpdateActions() {
  // An Update handler may free actions or items: re-read both every step.
  for (int i = 0; i < Count(); ++i)
    if (TBasicAction* action = Items(i)->fAction) action->Update();
}

void TMdsActionItems::Load(const TStoredValue& value) {
  const TComponent* reader = OwnerComponent();
  // First pass: every stored name is resolved and the result discarded, so a missing action raises
  // before LoadItems touches the current items.
  for (const TStoredObject& o : value.AsCollection())
    if (const TStoredValue* name = o.Find("Action"))
      (void)ResolveAction(reader, "TMdsActionItem", name->AsString());
  BeginUpdate();
  try {
    LoadItems(value);
    for (int i = 0; i < Count(); ++i) {
      TMdsActionItem* item = Items(i);
      // Items read by LoadItems kept their names in fPendingName, because they had no collection
      // while reading; they are resolved here and linked through SetAction.
      if (!item->fPendingName.empty())
        item->SetAction(ResolveAction(reader, "TMdsActionItem", item->fPendingName));
    }
  } catch (...) {
    try {
      // A failure in EndUpdate is swallowed here so that the original exception is the one
      // rethrown.
      EndUpdate();
    } catch (...) {
    }
    throw;
  }
  EndUpdate();
}

// --- TMdsActionGroup -----------------------------------------------------------------------

void TMdsActionGroup::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TMdsActionGroup*>(&source);
  // Non-group sources go to the base Assign; for a group, only the items are copied.
  if (!other) return TComponent::Assign(source);
  SetItems(other->fItems);
}

void TMdsActionGroup::WriteProperties(TStoredObject& out) const {
  TComponent::WriteProperties(out);
  // Items is stored only when the collection has at least one item.
  if (fItems.Count() > 0) out.Set("Items", fItems.StoreItems());
}

bool TMdsActionGroup::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Items") {
    fItems.Load(value);
    return true;
  }
  return TComponent::ReadProperty(name, value);
}

// --- TMdsMultiAction ---------------------------------------------------------------------

namespace {

// Sets flag for the lifetime of the guard (also when a handler throws).
class TFlagGuard {
 public:
  explicit TFlagGuard(bool& flag) : fFlag(flag) { fFlag = true; }
  ~TFlagGuard() { fFlag = false; }
  TFlagGuard(const TFlagGuard&) = delete;
  TFlagGuard& operator=(const TFlagGuard&) = delete;

 private:
  bool& fFlag;
};

// Gives nullptr for a null action, an action that is not a TCustomAction, an invisible one, or a
// disabled one when needEnabled is set.
TCustomAction* Shown(TBasicAction* action, bool needEnabled) {
  auto* custom = dynamic_cast<TCustomAction*>(action);
  if (!custom || !custom->Visible() || (needEnabled && !custom->Enabled())) return nullptr;
  return custom;
}

}  // namespace

void TMdsMultiAction::BeforeDestruction() {
  // Both pointers are dropped before the base teardown, so no later notification or Update sees
  // them.
  fDefaultAction = nullptr;
  fActiveAction = nullptr;
  TCustomAction::BeforeDestruction();
}

void TMdsMultiAction::Notification(TPersistent* sender, TOperation operation) {
  TCustomAction::Notification(sender, operation);
  if (operation != opRemove) return;
  // Both checks run independently, because the default and the active action may be the same
  // component.
  if (sender == fDefaultAction) fDefaultAction = nullptr;
  if (sender == fActiveAction) fActiveAction = nullptr;
}

void TMdsMultiAction::SetDefaultAction(TBasicAction* action) {
  if (action == fDefaultAction) return;
  TBasicAction* old = fDefaultAction;
  fDefaultAction = action;
  if (action) FreeNotification(action);
  // A single link covers both references, so the old action stays linked while it is still the
  // active action; SetActiveAction mirrors this for the default.
  if (old && old != fActiveAction) RemoveFreeNotification(old);
}

void TMdsMultiAction::SetActiveAction(TBasicAction* action) {
  if (action == fActiveAction) return;
  TBasicAction* old = fActiveAction;
  fActiveAction = action;
  if (action) FreeNotification(action);
  if (old && old != fDefaultAction) RemoveFreeNotification(old);
}

void TMdsMultiAction::Borrow(TBasicAction* action) {
  SetActiveAction(action);
  if (!action) {
    SetEnabled(false);
    return;
  }
  auto* custom = dynamic_cast<TCustomAction*>(action);
  // A plain TBasicAction is remembered as active, but no state is copied from it.
  if (!custom) return;
  if (!fOptions.Contains(maCaption)) {
    SetCaption(custom->Caption());
    SetHint(custom->Hint());
  }
  SetChecked(custom->Checked());
  SetEnabled(custom->Enabled());
  SetHelpContext(custom->HelpContext());
  if (fOptions.Contains(maBorrowImage)) SetImageIndex(custom->ImageIndex());
}

bool TMdsMultiAction::Update() {
  // A nested call arrives when this multi-action appears among its own item actions; it answers
  // false instead of recursing.
  if (fUpdatingItems) return false;
  TFlagGuard guard(fUpdatingItems);
  fItems.UpdateActions();
  TBasicAction* pick = nullptr;
  // Example: with items A (visible, disabled) and B (visible, enabled), this first pass picks B.
  // If none is enabled, the default is shown when visible, and otherwise the first visible item,
  // which is A.
  for (int i = 0; i < fItems.Count() && !pick; ++i) pick = Shown(fItems.Items(i)->Action(), true);
  if (!pick && fDefaultAction) {
    // Item actions were already refreshed by UpdateActions, so the default is refreshed here only
    // when it is not one of the items.
    if (fItems.IndexOf(fDefaultAction) < 0) fDefaultAction->Update();
    // The refresh may have freed it.
    if (fDefaultAction) pick = Shown(fDefaultAction, false);
  }
  for (int i = 0; i < fItems.Count() && !pick; ++i) pick = Shown(fItems.Items(i)->Action(), false);
  Borrow(pick);
  return true;
}

bool TMdsMultiAction::Execute() {
  if (fUpdatingItems) return false;
  Update();
  TCustomAction* active = Shown(fActiveAction, true);
  if (!active) return false;
  // The guard is held while the picked action runs, so any re-entry into this multi-action's
  // Update or Execute answers false.
  TFlagGuard guard(fUpdatingItems);
  active->SetActionComponent(ActionComponent());
  return active->Execute();
}

void TMdsMultiAction::Assign(const TPersistent& source) {
  TCustomAction::Assign(source);
  // The standard settings are copied first; items, options and default are copied only from
  // another multi-action.
  if (const auto* other = dynamic_cast<const TMdsMultiAction*>(&source)) {
    SetItems(other->fItems);
    SetOptions(other->fOptions);
    SetDefaultAction(other->fDefaultAction);
  }
}

void TMdsMultiAction::WriteProperties(TStoredObject& out) const {
  TCustomAction::WriteProperties(out);
  if (fItems.Count() > 0) out.Set("Items", fItems.StoreItems());
  if (!fOptions.Empty()) out.Set("Options", StoreSet(fOptions, kMultiActionOptionNames));
  if (fDefaultAction && !fDefaultAction->Name().empty())
    out.Set("DefaultAction", TStoredValue::String(fDefaultAction->Name()));
}

bool TMdsMultiAction::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Items") {
    fItems.Load(value);
  } else if (name == "Options") {
    SetOptions(LoadSet<TMultiActionOption>(value, kMultiActionOptionNames));
  } else if (name == "DefaultAction") {
    // The default is resolved at once, searching from this action's owner upward; a missing name
    // raises EReadError.
    SetDefaultAction(ResolveAction(this, ClassName(), value.AsString()));
  } else {
    return TCustomAction::ReadProperty(name, value);
  }
  return true;
}

}  // namespace tarvo
