// Standard actions: the order of standard execution and refresh, radio
// groups, the idle refresh from the desktop's idle hook, references that die,
// stored settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/tests/tvControlsFixture.h"
#include "host/tvControlsActions.h"

using namespace tarvo;
using tarvo::testing::ControlsFixture;

namespace {

// Every test creates its components with root as their owner.
class ActionsTest : public ControlsFixture {
 protected:
  // Wire installs application-wide handlers that capture this fixture's log, so they are reset
  // here to keep later tests from writing into a destroyed fixture.
  void TearDown() override { ApplicationActionEvents() = {}; }
  TComponentPtr<TComponent> root = TComponent::CreateUnowned<TComponent>();
  std::vector<std::string> log;

  // The three handlers of one run; the one named by taker handles it.
  void Wire(TActionList& list, TCustomAction& action, const std::string& taker) {
    // Each handler offer makes logs its own name and sets handled only when that name equals
    // taker. A taker such as "none", which matches no handler, therefore lets every handler pass.
    auto offer = [this, taker](const std::string& who) {
      return [this, who, taker](TBasicAction&, bool& handled) {
        log.push_back(who);
        handled = who == taker;
      };
    };
    list.OnExecute = offer("list.execute");
    list.OnUpdate = offer("list.update");
    ApplicationActionEvents().OnActionExecute = offer("app.execute");
    ApplicationActionEvents().OnActionUpdate = offer("app.update");
    // The action's own handlers have no handled flag; they only log, so they appear in the log
    // only when neither the list nor the application took the run.
    action.OnExecute = [this](TPersistent&) { log.push_back("own.execute"); };
    action.OnUpdate = [this](TPersistent&) { log.push_back("own.update"); };
  }
};

// Case "list.update" traced: list.update takes the refresh, so app.update and own.update are
// skipped, but execution still goes through list.execute, app.execute and own.execute because none
// of them is the taker.
TEST_F(ActionsTest, StandardExecutionStopsAtTheFirstHandler) {
  struct Case {
    std::string taker;
    std::vector<std::string> expected;
  };
  // Execution refreshes first; each run stops where a handler takes it.
  const Case cases[] = {
      {"list.execute", {"list.update", "app.update", "own.update", "list.execute"}},
      {"app.execute", {"list.update", "app.update", "own.update", "list.execute", "app.execute"}},
      {"none",
       {"list.update", "app.update", "own.update", "list.execute", "app.execute", "own.execute"}},
      {"list.update", {"list.update", "list.execute", "app.execute", "own.execute"}},
      {"app.update", {"list.update", "app.update", "list.execute", "app.execute", "own.execute"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taker);
    // A fresh list and action per case, freed at the end of the loop body, keep one case's
    // handlers and list membership out of the next.
    auto* list = TComponent::Create<TActionList>(root.get());
    auto* action = TComponent::Create<TCustomAction>(root.get());
    action->SetActionList(list);
    Wire(*list, *action, c.taker);
    // Clearing the log after wiring means only the calls made by Execute are compared.
    log.clear();
    // Execute returns true even for "none", where only the action's own OnExecute ran.
    EXPECT_TRUE(action->Execute());
    EXPECT_EQ(log, c.expected);
    list->Free();
    action->Free();
  }
}

TEST_F(ActionsTest, NothingHandlesMeansFalseAndADisabledActionRunsNothing) {
  auto* action = TComponent::Create<TCustomAction>(root.get());
  EXPECT_FALSE(action->Execute());
  EXPECT_FALSE(action->Update());

  // The second half shows that the refresh inside Execute is checked before any execute handler
  // runs.
  int runs = 0;
  action->OnExecute = [&](TPersistent&) { ++runs; };
  // The refresh inside the execution disables it: nothing runs.
  action->OnUpdate = [&](TPersistent&) { action->SetEnabled(false); };
  EXPECT_FALSE(action->Execute());
  EXPECT_EQ(runs, 0);
  // OnUpdate must be cleared before re-enabling; otherwise the refresh inside the next Execute
  // would disable the action again and runs would stay at 0.
  action->OnUpdate = nullptr;
  action->SetEnabled(true);
  EXPECT_TRUE(action->Execute());
  EXPECT_EQ(runs, 1);
}

// a and b share group index 3 in one list, so checking one unchecks the other. loose has no group
// and simply toggles: on after its first Execute, off after the second, leaving b as it was.
TEST_F(ActionsTest, AutoCheckAndRadioGroups) {
  auto* list = TComponent::Create<TActionList>(root.get());
  auto* a = TComponent::Create<TCustomAction>(root.get());
  auto* b = TComponent::Create<TCustomAction>(root.get());
  auto* loose = TComponent::Create<TCustomAction>(root.get());
  for (auto* action : {a, b}) {
    action->SetActionList(list);
    action->SetGroupIndex(3);
    action->SetAutoCheck(true);
  }
  loose->SetAutoCheck(true);

  a->Execute();
  EXPECT_TRUE(a->Checked());
  b->Execute();
  EXPECT_TRUE(b->Checked());
  EXPECT_FALSE(a->Checked());
  b->Execute();  // a checked member of a radio group stays checked
  EXPECT_TRUE(b->Checked());

  loose->Execute();
  loose->Execute();  // without a group it toggles
  EXPECT_FALSE(loose->Checked());
  EXPECT_TRUE(b->Checked());  // other groups are not touched

  // Setting the caption to the value it already has is no change, so the second SetCaption does
  // not fire OnChange.
  int changes = 0;
  a->OnChange = [&](TPersistent&) { ++changes; };
  a->SetCaption("x");
  a->SetCaption("x");
  EXPECT_EQ(changes, 1);
}

// While refresher lives, each ProcessMessages walks the actions in creation order. first frees
// second, which is then skipped, and creates made, which is only reached on the next walk; third's
// nested RefreshActions adds nothing. After the refresher's scope ends, the desktop no longer
// refreshes on its own, but a direct RefreshActions still walks first, third and made.
TEST_F(ActionsTest, IdleRefreshRunsFromTheDesktopInCreationOrder) {
  std::vector<std::string> seen;
  auto* first = TComponent::Create<TCustomAction>(root.get());
  auto* second = TComponent::Create<TCustomAction>(root.get());
  auto* third = TComponent::Create<TCustomAction>(root.get());
  TCustomAction* made = nullptr;
  first->OnUpdate = [&](TPersistent&) {
    seen.push_back("first");
    // Clearing second limits the free-and-create to the first walk; on later walks first only
    // logs.
    if (second) {
      second->Free();  // freed during the walk: skipped
      second = nullptr;
      made = TComponent::Create<TCustomAction>(root.get());  // waits for the next walk
      made->OnUpdate = [&](TPersistent&) { seen.push_back("made"); };
    }
  };
  third->OnUpdate = [&](TPersistent&) {
    seen.push_back("third");
    RefreshActions();  // nested: nothing
  };
  {
    TActionRefresher refresher(desktop);
    desktop.ProcessMessages();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "third"}));
    seen.clear();
    desktop.ProcessMessages();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "third", "made"}));
  }
  seen.clear();
  desktop.ProcessMessages();
  EXPECT_TRUE(seen.empty());
  RefreshActions();
  EXPECT_EQ(seen.size(), 3u);
}

// Freeing either side of a reference clears it on the other side: the action loses its component,
// the list drops the freed action, and the action loses its freed list. With no list and no
// handlers, Execute then returns false.
TEST_F(ActionsTest, ReferencesClearWhenTheOtherSideIsFreed) {
  auto* action = TComponent::Create<TCustomAction>(root.get());
  auto* button = TComponent::Create<TComponent>(root.get());
  action->SetActionComponent(button);
  button->Free();
  EXPECT_EQ(action->ActionComponent(), nullptr);

  auto* list = TComponent::Create<TActionList>(root.get());
  auto* other = TComponent::Create<TCustomAction>(root.get());
  action->SetActionList(list);
  other->SetActionList(list);
  EXPECT_EQ(list->ActionCount(), 2);
  other->Free();
  ASSERT_EQ(list->ActionCount(), 1);
  EXPECT_EQ(list->Actions(0), action);
  list->Free();
  EXPECT_EQ(action->ActionList(), nullptr);
  EXPECT_FALSE(action->Execute());
}

// A default action stores only its name. After every property is set, the stored form read into a
// second action and written again must come out equal.
TEST_F(ActionsTest, StoredSettingsRoundTrip) {
  auto* action = TComponent::Create<TCustomAction>(root.get());
  action->SetName("actOpen");
  TStoredObject defaults;
  action->WriteProperties(defaults);
  EXPECT_EQ(defaults.Properties().size(), 1u);  // the name only

  action->SetAutoCheck(true);
  action->SetCaption("&Open...");
  action->SetChecked(true);
  action->SetEnabled(false);
  action->SetGroupIndex(2);
  action->SetHelpContext(77);
  action->SetHelpKeyword("open");
  action->SetHelpType(htContext);
  action->SetHint("Open a window");
  action->SetImageIndex(0);
  action->SetShortCut(ShortCut('O', platform::ssCtrl));
  action->SetSecondaryShortCuts({ShortCut('O', platform::ssAlt), ShortCut(0x70, 0)});
  action->SetVisible(false);
  TStoredObject stored;
  action->WriteProperties(stored);
  // Renaming the stored copy gives the second action a name of its own, and the comparison then
  // covers the name as well.
  stored.Set("Name", TStoredValue::String("actCopy"));

  auto* copy = TComponent::Create<TCustomAction>(root.get());
  copy->ReadProperties(stored);
  TStoredObject again;
  copy->WriteProperties(again);
  EXPECT_EQ(again, stored);
  // Only one secondary shortcut uses this value, so a match shows that secondary shortcuts
  // survived the round trip; 0 matches nothing.
  EXPECT_TRUE(copy->IsShortCut(ShortCut(0x70, 0)));
  EXPECT_FALSE(copy->IsShortCut(0));

  auto* assigned = TComponent::Create<TCustomAction>(root.get());
  // Assign copies straight from the action, without a stored object.
  assigned->Assign(*action);
  EXPECT_EQ(assigned->Caption(), "&Open...");
  EXPECT_EQ(assigned->SecondaryShortCuts(), action->SecondaryShortCuts());

  // Each of these values is one the reader rejects, and it is read alone into an otherwise empty
  // object.
  for (auto [name, value] : {std::pair{"ShortCut", TStoredValue::Integer(0x80000)},
                             std::pair{"ImageIndex", TStoredValue::Integer(-2)},
                             std::pair{"HelpType", TStoredValue::Ident("htOther")},
                             std::pair{"Enabled", TStoredValue::String("yes")}}) {
    TStoredObject bad;
    bad.Set(name, value);
    EXPECT_THROW(copy->ReadProperties(bad), EReadError) << name;
  }
}

}  // namespace
