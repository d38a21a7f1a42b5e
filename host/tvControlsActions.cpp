/*
 * Keeps the terminal's actions (commands with a caption, check state, shortcuts and handlers) and
 * refreshes them when the desktop is idle. Every TBasicAction enters a shared registry when
 * constructed and leaves it when destroyed; RefreshActions walks that registry and calls Update on
 * each live action, and TActionRefresher runs that walk from a desktop idle hook. A
 * TCustomAction's Execute and Update ask its TActionList first, then the application-wide
 * handlers, then its own OnExecute / OnUpdate, and stop at the first that reports handled. Setters
 * raise OnChange only on a real change, and checked actions with the same positive GroupIndex in
 * one list act as a radio group.
 */
#include "host/tvControlsActions.h"

#include <algorithm>
#include <utility>

namespace tarvo {

namespace {

// Every live action in the order it was made. Removal while RefreshActions
// walks the list blanks the entry; the walk compacts the list at its end.
struct TActionRegistry {
  std::vector<TBasicAction*> actions;
  // Nesting depth of RefreshActions; while it is above 0, Remove blanks entries instead of erasing
  // them.
  int walking = 0;
  // Set when an entry was blanked; the outermost walk then removes the nulls.
  bool dirty = false;

  void Add(TBasicAction* action) { actions.push_back(action); }
  // An action that is not in the list is ignored, so removing it from both BeforeDestruction and
  // the destructor is harmless.
  void Remove(TBasicAction* action) {
    auto it = std::find(actions.begin(), actions.end(), action);
    if (it == actions.end()) return;
    // Erasing during a walk would shift later entries under the loop index, and one action would
    // be skipped.
    if (walking > 0) {
      *it = nullptr;
      dirty = true;
    } else {
      actions.erase(it);
    }
  }
};

// A function-local static, built on the first call and shared by every action.
TActionRegistry& Registry() {
  static TActionRegistry registry;
  return registry;
}

}  // namespace

// --- TBasicAction ------------------------------------------------------------------

TBasicAction::TBasicAction(TComponent* owner) : TComponent(owner) {
  Registry().Add(this);
}

TBasicAction::~TBasicAction() {
  Registry().Remove(this);
}

void TBasicAction::BeforeDestruction() {
  Registry().Remove(this);
  TComponent::BeforeDestruction();
}

void TBasicAction::SetActionComponent(TComponent* component) {
  if (component == fActionComponent) return;
  // Moves the free notice from the old component to the new one, so Notification can clear
  // fActionComponent when that component is freed.
  if (fActionComponent) RemoveFreeNotification(fActionComponent);
  fActionComponent = component;
  if (component) FreeNotification(component);
}

void TBasicAction::Notification(TPersistent* sender, TOperation operation) {
  TComponent::Notification(sender, operation);
  if (operation == opRemove && sender == fActionComponent) fActionComponent = nullptr;
}

bool TBasicAction::Execute() {
  if (!OnExecute) return false;
  OnExecute(*this);
  return true;
}

bool TBasicAction::Update() {
  if (!OnUpdate) return false;
  OnUpdate(*this);
  return true;
}

// --- TCustomAction -----------------------------------------------------------------

void TCustomAction::BeforeDestruction() {
  SetActionList(nullptr);
  TBasicAction::BeforeDestruction();
}

void TCustomAction::Notification(TPersistent* sender, TOperation operation) {
  TBasicAction::Notification(sender, operation);
  if (operation == opRemove && sender == fActionList) fActionList = nullptr;
}

// Leaving a list removes this action from its fActions. Joining is refused while either side is
// being destroyed, which leaves the action with no list. An action that joins while checked
// unchecks the checked members of its group in the new list.
void TCustomAction::SetActionList(TActionList* list) {
  if (list == fActionList) return;
  if (fActionList) {
    auto& actions = fActionList->fActions;
    actions.erase(std::remove(actions.begin(), actions.end(), this), actions.end());
    RemoveFreeNotification(fActionList);
  }
  fActionList = nullptr;
  if (list && !list->IsDestroying() && !IsDestroying()) {
    fActionList = list;
    list->fActions.push_back(this);
    FreeNotification(list);
    if (fChecked) UncheckGroup();
  }
}

void TCustomAction::Changed() {
  if (OnChange) OnChange(*this);
}

void TCustomAction::SetCaption(std::string_view value) {
  if (value == fCaption) return;
  fCaption = value;
  Changed();
}

void TCustomAction::UncheckGroup() {
  // The others of the radio group give way to this one.
  if (fGroupIndex <= 0 || !fActionList) return;
  // Iterates a copy, because SetChecked raises OnChange and a handler may change the list's
  // membership.
  const std::vector<TCustomAction*> others = fActionList->fActions;
  for (TCustomAction* other : others)
    if (other != this && other->fGroupIndex == fGroupIndex && other->fChecked)
      other->SetChecked(false);
}

// Unchecking never calls UncheckGroup, so the cascade of SetChecked(false) calls on the others
// ends there.
void TCustomAction::SetChecked(bool value) {
  if (value == fChecked) return;
  fChecked = value;
  if (value) UncheckGroup();
  Changed();
}

void TCustomAction::SetEnabled(bool value) {
  if (value == fEnabled) return;
  fEnabled = value;
  Changed();
}

void TCustomAction::SetGroupIndex(int value) {
  value = std::max(value, 0);
  if (value == fGroupIndex) return;
  fGroupIndex = value;
  // When an action joins a group that already has a checked member, the joining action loses its
  // check. Example: A is checked in group 2 and B is checked in group 0; B.SetGroupIndex(2)
  // unchecks B, A stays checked, and Changed is raised once.
  if (fChecked && value > 0 && fActionList) {
    // Joining a group that already has its checked member.
    for (TCustomAction* other : fActionList->fActions)
      if (other != this && other->fGroupIndex == value && other->fChecked) {
        fChecked = false;
        break;
      }
  }
  Changed();
}

void TCustomAction::SetAutoCheck(bool value) {
  if (value == fAutoCheck) return;
  fAutoCheck = value;
  Changed();
}

void TCustomAction::SetHelpContext(int value) {
  if (value == fHelpContext) return;
  fHelpContext = value;
  Changed();
}

void TCustomAction::SetHelpKeyword(std::string_view value) {
  if (value == fHelpKeyword) return;
  fHelpKeyword = value;
  Changed();
}

void TCustomAction::SetHelpType(THelpType value) {
  if (value == fHelpType) return;
  fHelpType = value;
  Changed();
}

void TCustomAction::SetHint(std::string_view value) {
  if (value == fHint) return;
  fHint = value;
  Changed();
}

void TCustomAction::SetImageIndex(int value) {
  if (value == fImageIndex) return;
  fImageIndex = value;
  Changed();
}

void TCustomAction::SetShortCut(TShortCut value) {
  if (value == fShortCut) return;
  fShortCut = value;
  Changed();
}

void TCustomAction::SetSecondaryShortCuts(std::vector<TShortCut> value) {
  if (value == fSecondaryShortCuts) return;
  fSecondaryShortCuts = std::move(value);
  Changed();
}

void TCustomAction::SetVisible(bool value) {
  if (value == fVisible) return;
  fVisible = value;
  Changed();
}

// canShow starts true; OnHint may rewrite hint and refuse the hint.
bool TCustomAction::DoHint(std::string& hint) {
  bool canShow = true;
  if (OnHint) OnHint(hint, canShow);
  return canShow;
}

bool TCustomAction::IsShortCut(TShortCut key) const noexcept {
  // 0 means no shortcut, so it never matches, not even a 0 in the secondary list.
  if (key == 0) return false;
  return key == fShortCut || std::find(fSecondaryShortCuts.begin(), fSecondaryShortCuts.end(),
                                       key) != fSecondaryShortCuts.end();
}

bool TCustomAction::Execute() {
  // Update runs first, so an OnUpdate handler can disable the action before it runs.
  Update();
  if (!fEnabled) return false;
  // AutoCheck toggles the check, except for a checked group member, which stays checked: in group
  // 0 a checked action becomes unchecked, in group 3 it stays checked.
  if (fAutoCheck && (!fChecked || fGroupIndex == 0)) SetChecked(!fChecked);
  if (fActionList && fActionList->ExecuteAction(*this)) return true;
  if (auto& handler = ApplicationActionEvents().OnActionExecute) {
    bool handled = false;
    handler(*this, handled);
    if (handled) return true;
  }
  return TBasicAction::Execute();
}

bool TCustomAction::Update() {
  if (fActionList && fActionList->UpdateAction(*this)) return true;
  if (auto& handler = ApplicationActionEvents().OnActionUpdate) {
    bool handled = false;
    handler(*this, handled);
    if (handled) return true;
  }
  return TBasicAction::Update();
}

void TCustomAction::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TCustomAction*>(&source);
  if (!other) {
    TBasicAction::Assign(source);
    return;
  }
  // GroupIndex is set before Checked, so SetChecked then unchecks the other members of the new
  // group. Each setter raises its own Changed, so one Assign can raise up to 13 OnChange notices.
  SetCaption(other->fCaption);
  SetEnabled(other->fEnabled);
  SetGroupIndex(other->fGroupIndex);
  SetChecked(other->fChecked);
  SetAutoCheck(other->fAutoCheck);
  SetHelpContext(other->fHelpContext);
  SetHelpKeyword(other->fHelpKeyword);
  SetHelpType(other->fHelpType);
  SetHint(other->fHint);
  SetImageIndex(other->fImageIndex);
  SetShortCut(other->fShortCut);
  SetSecondaryShortCuts(other->fSecondaryShortCuts);
  SetVisible(other->fVisible);
}

namespace {

// Indexed by THelpType both when writing and, through LoadIdent, when reading, so the order of the
// names must follow the enum.
const char* const kHelpTypeNames[] = {"htKeyword", "htContext"};
constexpr std::int64_t kMaxShortCut = 0x7FFFF;  // a key and Shift, Alt, Ctrl
// Upper bound on the entries read for SecondaryShortCuts.
constexpr std::size_t kMaxSecondaryShortCuts = 256;

bool LoadBool(const TStoredValue& value) {
  // The range 0 to 1 admits only the two stored forms of a flag.
  return LoadInteger(value, 0, 1) != 0;
}

}  // namespace

// Writes only values that differ from the defaults the reader assumes: AutoCheck false, Enabled
// true, GroupIndex 0, HelpType htKeyword, ImageIndex -1, Visible true. withChecked and
// withSecondary let a caller leave out those two properties.
void TCustomAction::WriteActionProperties(TStoredObject& out, bool withChecked,
                                          bool withSecondary) const {
  if (fAutoCheck) out.Set("AutoCheck", TStoredValue::Integer(1));
  if (!fCaption.empty()) out.Set("Caption", TStoredValue::String(fCaption));
  if (withChecked && fChecked) out.Set("Checked", TStoredValue::Integer(1));
  if (!fEnabled) out.Set("Enabled", TStoredValue::Integer(0));
  if (fGroupIndex != 0) out.Set("GroupIndex", TStoredValue::Integer(fGroupIndex));
  if (fHelpContext != 0) out.Set("HelpContext", TStoredValue::Integer(fHelpContext));
  if (!fHelpKeyword.empty()) out.Set("HelpKeyword", TStoredValue::String(fHelpKeyword));
  if (fHelpType != htKeyword) out.Set("HelpType", TStoredValue::Ident(kHelpTypeNames[fHelpType]));
  if (!fHint.empty()) out.Set("Hint", TStoredValue::String(fHint));
  if (fImageIndex != -1) out.Set("ImageIndex", TStoredValue::Integer(fImageIndex));
  if (fShortCut != 0) out.Set("ShortCut", TStoredValue::Integer(fShortCut));
  if (withSecondary && !fSecondaryShortCuts.empty()) {
    std::vector<TStoredObject> keys;
    for (TShortCut key : fSecondaryShortCuts) {
      TStoredObject o;
      o.Set("ShortCut", TStoredValue::Integer(key));
      keys.push_back(std::move(o));
    }
    out.Set("SecondaryShortCuts", TStoredValue::Collection(std::move(keys)));
  }
  if (!fVisible) out.Set("Visible", TStoredValue::Integer(0));
}

void TCustomAction::WriteProperties(TStoredObject& out) const {
  TBasicAction::WriteProperties(out);
  WriteActionProperties(out, true, true);
}

// Each property goes through its setter, so loading Checked applies the radio rule and raises
// OnChange. Names it does not know go to the base class.
bool TCustomAction::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "AutoCheck") {
    SetAutoCheck(LoadBool(value));
  } else if (name == "Caption") {
    SetCaption(value.AsString());
  } else if (name == "Checked") {
    SetChecked(LoadBool(value));
  } else if (name == "Enabled") {
    SetEnabled(LoadBool(value));
  } else if (name == "GroupIndex") {
    SetGroupIndex(static_cast<int>(LoadInteger(value, 0, INT32_MAX)));
  } else if (name == "HelpContext") {
    SetHelpContext(static_cast<int>(LoadInteger(value, INT32_MIN, INT32_MAX)));
  } else if (name == "HelpKeyword") {
    SetHelpKeyword(value.AsString());
  } else if (name == "HelpType") {
    SetHelpType(static_cast<THelpType>(LoadIdent(value, kHelpTypeNames)));
  } else if (name == "Hint") {
    SetHint(value.AsString());
  } else if (name == "ImageIndex") {
    SetImageIndex(static_cast<int>(LoadInteger(value, -1, INT32_MAX)));
  } else if (name == "ShortCut") {
    SetShortCut(static_cast<TShortCut>(LoadInteger(value, 0, kMaxShortCut)));
  } else if (name == "SecondaryShortCuts") {
    // The list is replaced only after every entry has passed the checks, so a bad entry throws and
    // leaves the old shortcuts in place. Each entry must hold exactly one property, ShortCut.
    const auto& items = value.AsCollection();
    if (items.size() > kMaxSecondaryShortCuts)
      throw EReadError(std::string(ClassName()) + ".SecondaryShortCuts: too many entries");
    std::vector<TShortCut> keys;
    for (const TStoredObject& o : items) {
      const TStoredValue* key = o.Find("ShortCut");
      if (!key || o.Properties().size() != 1)
        throw EReadError(std::string(ClassName()) + ".SecondaryShortCuts: invalid entry");
      keys.push_back(static_cast<TShortCut>(LoadInteger(*key, 0, kMaxShortCut)));
    }
    SetSecondaryShortCuts(std::move(keys));
  } else if (name == "Visible") {
    SetVisible(LoadBool(value));
  } else {
    return TBasicAction::ReadProperty(name, value);
  }
  return true;
}

// --- TActionList -------------------------------------------------------------------

TCustomAction* TActionList::Actions(int index) const {
  if (index < 0 || index >= ActionCount())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return fActions[static_cast<std::size_t>(index)];
}

bool TActionList::ExecuteAction(TBasicAction& action) {
  // handled starts false; the list's OnExecute handler may claim the action.
  bool handled = false;
  if (OnExecute) OnExecute(action, handled);
  return handled;
}

bool TActionList::UpdateAction(TBasicAction& action) {
  bool handled = false;
  if (OnUpdate) OnUpdate(action, handled);
  return handled;
}

// --- application and idle refresh ---------------------------------------------------------

TApplicationActionEvents& ApplicationActionEvents() {
  static TApplicationActionEvents events;
  return events;
}

void RefreshActions() {
  TActionRegistry& registry = Registry();
  // A call made from inside an Update returns at once and does not start a second walk.
  if (registry.walking > 0) return;
  ++registry.walking;
  // The guard lowers the nesting count on every exit, including an exception, and compacts blanked
  // entries when the outermost walk ends.
  struct Done {
    TActionRegistry& r;
    ~Done() {
      if (--r.walking == 0 && r.dirty) {
        r.actions.erase(std::remove(r.actions.begin(), r.actions.end(), nullptr), r.actions.end());
        r.dirty = false;
      }
    }
  } done{registry};
  const std::size_t n = registry.actions.size();
  // n is taken before the loop, so actions made during the walk wait for the next idle. Example:
  // with 3 actions, if the first one's Update creates a fourth, the size becomes 4 but n stays 3.
  // The size check covers a list that has shrunk.
  for (std::size_t i = 0; i < n && i < registry.actions.size(); ++i) {
    TBasicAction* action = registry.actions[i];
    // Skips blanked entries, actions not yet fully created, and actions being destroyed.
    if (action && action->IsCreated() && !action->IsDestroying()) action->Update();
  }
}

TActionRefresher::TActionRefresher(platform::TDesktop& desktop)
    : fDesktop(desktop), fHook(desktop.AddIdleHook([] { RefreshActions(); })) {}

// Removing the hook keeps the desktop from running the refresh after the refresher is gone.
TActionRefresher::~TActionRefresher() {
  fDesktop.RemoveIdleHook(fHook);
}

}  // namespace tarvo
