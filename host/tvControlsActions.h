// libtvControls.so: standard user-interface actions.
//
//   TBasicAction    a command with OnExecute and OnUpdate, and the component
//                   that fired it last (a menu item, a button, another
//                   action);
//   TCustomAction   the same with what menus and tool buttons show: caption,
//                   checked state (with radio groups and auto-check),
//                   enabled and visible state, help settings, hint, image
//                   index, shortcut and secondary shortcuts;
//   TActionList     a list of actions with execute and update handlers that
//                   see every action of the list first.
//
// Standard execution (TCustomAction::Execute): the action refreshes itself
// (Update); a disabled action answers false and nothing runs. An enabled
// one flips Checked when AutoCheck is on (a checked action of a radio group
// stays checked), then the first of these that handles it ends the run:
// its action list's OnExecute, the application's OnActionExecute, the
// action's own OnExecute. The answer is whether one of them handled it.
//
// Standard refresh (TCustomAction::Update): its action list's OnUpdate, the
// application's OnActionUpdate, the action's own OnUpdate; the first that
// handles it ends the run, and the answer is whether one did.
//
// The idle refresh (RefreshActions) runs Update on every live action, in the
// order the actions were made. A TActionRefresher runs it from a desktop's
// idle hook, so that actions follow the program's state whenever the message
// loop has caught up; tests call RefreshActions directly.
//
// Stored properties. The settings below are stored when they differ from
// their defaults. Event handlers are code and are wired by the program; they
// are never part of stored settings.
//
// Threads: everything here belongs to the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/tvControls.h"
#include "platform/core/Classes.h"

namespace tarvo {

class TBasicAction;
class TActionList;

// Offered an action to execute or refresh: setting handled takes it (the
// rest of the run is skipped). handled starts false.
using TActionEvent = std::function<void(TBasicAction& action, bool& handled)>;
// Asked before an action's hint shows: the handler may change the text or
// forbid the hint (canShow starts true).
using TActionHintEvent = std::function<void(std::string& hint, bool& canShow)>;

enum THelpType : std::uint8_t { htKeyword, htContext };

class TBasicAction : public TComponent {
 public:
  const char* ClassName() const override { return "TBasicAction"; }

  // The component that fired the action last; watched: a freed one is
  // forgotten. Callers that fire an action set it before Execute.
  TComponent* ActionComponent() const noexcept { return fActionComponent; }
  void SetActionComponent(TComponent* component);

  // Runs the action; true when something handled it. The base runs
  // OnExecute (true when set).
  virtual bool Execute();
  // Refreshes the action's state; true when something handled it. The base
  // runs OnUpdate (true when set).
  virtual bool Update();

  TNotifyEvent OnExecute;
  TNotifyEvent OnUpdate;

 protected:
  friend class TComponent;
  explicit TBasicAction(TComponent* owner);
  ~TBasicAction() override;
  void BeforeDestruction() override;
  void Notification(TPersistent* sender, TOperation operation) override;

 private:
  TComponent* fActionComponent = nullptr;
};

class TCustomAction : public TBasicAction {
 public:
  const char* ClassName() const override { return "TCustomAction"; }

  // The list the action belongs to (nullptr: none). Both are watched: a
  // freed list leaves the action without one, a freed action leaves the
  // list.
  TActionList* ActionList() const noexcept { return fActionList; }
  void SetActionList(TActionList* list);

  const std::string& Caption() const noexcept { return fCaption; }
  void SetCaption(std::string_view value);
  bool Checked() const noexcept { return fChecked; }
  // Checking an action of a radio group (GroupIndex > 0) unchecks the other
  // actions of its list in the same group.
  void SetChecked(bool value);
  bool Enabled() const noexcept { return fEnabled; }
  void SetEnabled(bool value);
  int GroupIndex() const noexcept { return fGroupIndex; }
  // Negative values count as 0. Joining a group where another action is
  // checked unchecks this one when it is checked.
  void SetGroupIndex(int value);
  bool AutoCheck() const noexcept { return fAutoCheck; }
  void SetAutoCheck(bool value);
  int HelpContext() const noexcept { return fHelpContext; }
  void SetHelpContext(int value);
  const std::string& HelpKeyword() const noexcept { return fHelpKeyword; }
  void SetHelpKeyword(std::string_view value);
  THelpType HelpType() const noexcept { return fHelpType; }
  void SetHelpType(THelpType value);
  const std::string& Hint() const noexcept { return fHint; }
  void SetHint(std::string_view value);
  // -1: no image.
  int ImageIndex() const noexcept { return fImageIndex; }
  void SetImageIndex(int value);
  TShortCut ShortCut() const noexcept { return fShortCut; }
  void SetShortCut(TShortCut value);
  // Further keys that run the action; menus show only ShortCut.
  const std::vector<TShortCut>& SecondaryShortCuts() const noexcept { return fSecondaryShortCuts; }
  void SetSecondaryShortCuts(std::vector<TShortCut> value);
  bool Visible() const noexcept { return fVisible; }
  void SetVisible(bool value);

  // The hint about to show: OnHint may change it; false when it must not
  // show.
  bool DoHint(std::string& hint);
  // True when key is ShortCut or one of SecondaryShortCuts (0 never is).
  bool IsShortCut(TShortCut key) const noexcept;

  // Standard execution and standard refresh (see the file comment).
  bool Execute() override;
  bool Update() override;

  TActionHintEvent OnHint;
  // Raised after every change of what clients show (any setter that changed
  // something), so that menus and buttons can follow.
  TNotifyEvent OnChange;

  void Assign(const TPersistent& source) override;
  // Caption, Checked, Enabled, GroupIndex, AutoCheck, the help settings,
  // Hint, ImageIndex, ShortCut, SecondaryShortCuts and Visible, each when it
  // differs from its default (see WriteActionProperties).
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TCustomAction(TComponent* owner) : TBasicAction(owner) {}
  void BeforeDestruction() override;
  void Notification(TPersistent* sender, TOperation operation) override;
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;
  virtual void Changed();

  // The standard settings that differ from their defaults; Checked and
  // SecondaryShortCuts only when asked for (some actions do not store
  // them).
  void WriteActionProperties(TStoredObject& out, bool withChecked, bool withSecondary) const;

 private:
  friend class TActionList;
  void UncheckGroup();

  TActionList* fActionList = nullptr;
  std::string fCaption;
  bool fChecked = false;
  bool fEnabled = true;
  int fGroupIndex = 0;
  bool fAutoCheck = false;
  int fHelpContext = 0;
  std::string fHelpKeyword;
  THelpType fHelpType = htKeyword;
  std::string fHint;
  int fImageIndex = -1;
  TShortCut fShortCut = 0;
  std::vector<TShortCut> fSecondaryShortCuts;
  bool fVisible = true;
};

// A list of actions. The actions belong to their owners; the list only
// refers to them (TCustomAction::SetActionList).
class TActionList : public TComponent {
 public:
  const char* ClassName() const override { return "TActionList"; }

  int ActionCount() const noexcept { return static_cast<int>(fActions.size()); }
  TCustomAction* Actions(int index) const;  // EListError out of range

  // Offered each action of the list first, in its standard execution and
  // refresh. Their answers are those of OnExecute and OnUpdate.
  virtual bool ExecuteAction(TBasicAction& action);
  virtual bool UpdateAction(TBasicAction& action);

  TActionEvent OnExecute;
  TActionEvent OnUpdate;

 protected:
  friend class TComponent;
  explicit TActionList(TComponent* owner) : TComponent(owner) {}

 private:
  friend class TCustomAction;
  std::vector<TCustomAction*> fActions;
};

// The application's handlers, offered every action after its list's.
struct TApplicationActionEvents {
  TActionEvent OnActionExecute;
  TActionEvent OnActionUpdate;
};
TApplicationActionEvents& ApplicationActionEvents();

// The idle refresh: Update on every live action, in the order they were
// made. Actions made during the run wait for the next one; actions freed
// during it are skipped. A nested call (an Update handler pumping messages)
// does nothing.
void RefreshActions();

// Runs RefreshActions from the desktop's idle hook while it lives.
class TActionRefresher {
 public:
  explicit TActionRefresher(platform::TDesktop& desktop);
  ~TActionRefresher();
  TActionRefresher(const TActionRefresher&) = delete;
  TActionRefresher& operator=(const TActionRefresher&) = delete;

 private:
  platform::TDesktop& fDesktop;
  int fHook;
};

}  // namespace tarvo
