// Action groups and the multi-action: watched references, which action a
// multi-action shows and runs, recursion through its own items, stored
// settings.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "actions/MdsGroup.h"

namespace tarvo {
namespace {

class GroupTest : public ::testing::Test {
 protected:
  // Owns every action the fixture makes.
  TComponentPtr<TComponent> form = TComponent::CreateUnowned<TComponent>();
  // Counts OnUpdate and OnExecute calls per action name.
  std::map<std::string, int> updates, runs;

  // Builds an action whose caption, hint and help context come from the name and image:
  // MakeAction("B", 2) gives caption "B...", hint "B hint", image 2 and help context 20.
  TCustomAction* MakeAction(const std::string& name, int image) {
    auto* a = TComponent::Create<TCustomAction>(form.get());
    a->SetName(name);
    a->SetCaption(name + "...");
    a->SetHint(name + " hint");
    a->SetImageIndex(image);
    a->SetHelpContext(image * 10);
    a->OnUpdate = [this, name](TPersistent&) { ++updates[name]; };
    a->OnExecute = [this, name](TPersistent&) { ++runs[name]; };
    return a;
  }
};

TEST_F(GroupTest, ItemsForgetFreedActions) {
  auto* group = TComponent::Create<TMdsActionGroup>(form.get());
  TCustomAction* a = MakeAction("A", 1);
  TCustomAction* b = MakeAction("B", 2);
  auto& items = group->Items();
  items.AddItem()->SetAction(a);
  items.AddItem()->SetAction(b);
  items.AddItem()->SetAction(a);
  // An item without an action acts as a separator.
  items.AddItem();
  EXPECT_EQ(items.IndexOf(b), 1);
  // FindItem returns the first item that refers to a, which is item 0, even though item 2 refers
  // to a as well.
  EXPECT_EQ(items.FindItem(a), items.Items(0));
  // IndexOf(nullptr) finds the empty item at index 3.
  EXPECT_EQ(items.IndexOf(nullptr), 3);
  EXPECT_EQ(items.Items(3)->DisplayName(), "-");

  int changes = 0;
  items.OnChange = [&](TCollection&, TCollectionItem*) { ++changes; };
  // Moving one of two references away keeps the other watched.
  items.Items(0)->SetAction(b);
  a->Free();
  // Freeing a clears item 2, which was still watching it.
  EXPECT_EQ(items.Items(2)->Action(), nullptr);
  EXPECT_EQ(items.Items(2)->DisplayName(), "-");
  EXPECT_EQ(items.Items(0)->Action(), b);
  // At least the SetAction above and the clearing when a was freed each raise OnChange.
  EXPECT_GE(changes, 2);

  // A copy is independent and watches for itself.
  auto* copy = TComponent::Create<TMdsActionGroup>(form.get());
  // Assign copies the items into the new group.
  copy->Assign(*group);
  ASSERT_EQ(copy->Items().Count(), 4);
  group->Free();
  // Freeing the original group leaves the copy's references in place.
  EXPECT_EQ(copy->Items().Items(1)->Action(), b);
  b->Free();
  // After b is freed, every item of the copy is empty: items 0 and 1 held b, and items 2 and 3
  // were already empty.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(copy->Items().Items(i)->Action(), nullptr);

  auto* unnamed = TComponent::Create<TBasicAction>(form.get());
  copy->Items().Items(0)->SetAction(unnamed);
  // An action with no name is displayed by its class name.
  EXPECT_EQ(copy->Items().Items(0)->DisplayName(), "TBasicAction");
  copy->Items().UpdateActions();
}

TEST_F(GroupTest, GroupsRoundTripThroughStoredSettings) {
  TCustomAction* a = MakeAction("A", 1);
  TCustomAction* b = MakeAction("B", 2);
  auto* group = TComponent::Create<TMdsActionGroup>(form.get());
  group->SetName("grpMain");
  group->Items().AddItem()->SetAction(a);
  auto* second = group->Items().AddItem();
  second->SetAction(b);
  second->SetOptions(TMdsActionOptions{aoDefault, aoCanBeHidden});
  group->Items().AddItem();  // a separator
  TStoredObject stored;
  group->WriteProperties(stored);

  auto* read = TComponent::Create<TMdsActionGroup>(form.get());
  TStoredObject items;
  // Only the Items key is carried over to the new group.
  items.Set("Items", *stored.Find("Items"));
  read->ReadProperties(items);
  ASSERT_EQ(read->Items().Count(), 3);
  EXPECT_EQ(read->Items().Items(0)->Action(), a);
  EXPECT_EQ(read->Items().Items(1)->Action(), b);
  EXPECT_EQ(read->Items().Items(1)->Options(), (TMdsActionOptions{aoDefault, aoCanBeHidden}));
  EXPECT_EQ(read->Items().Items(2)->Action(), nullptr);
  TStoredObject again;
  read->WriteProperties(again);
  // The items read back write out exactly as before.
  EXPECT_EQ(*again.Find("Items"), *stored.Find("Items"));
  // The references read are watched.
  a->Free();
  EXPECT_EQ(read->Items().Items(0)->Action(), nullptr);
  // An item already in its collection resolves a stored name at once.
  TStoredObject one;
  // The lowercase "b" resolves to action B, since names are matched ignoring case.
  one.Set("Action", TStoredValue::String("b"));
  read->Items().Items(2)->ReadProperties(one);
  EXPECT_EQ(read->Items().Items(2)->Action(), b);
  one.Set("Action", TStoredValue::String("A"));  // freed meanwhile
  // A failed lookup throws and keeps the reference the item already had.
  EXPECT_THROW(read->Items().Items(2)->ReadProperties(one), EReadError);
  EXPECT_EQ(read->Items().Items(2)->Action(), b);
  read->Items().Items(2)->SetAction(nullptr);

  // An action that cannot be found is an error and changes nothing.
  TStoredObject bad;
  TStoredObject missing;
  missing.Set("Action", TStoredValue::String("Nowhere"));
  // The first item is empty and the second names an action that does not exist.
  bad.Set("Items", TStoredValue::Collection({TStoredObject{}, missing}));
  EXPECT_THROW(read->ReadProperties(bad), EReadError);
  // A failed read leaves all three previous items as they were.
  EXPECT_EQ(read->Items().Count(), 3);
  EXPECT_EQ(read->Items().Items(1)->Action(), b);
}

// Visibility and enabled state for one test action; both default to true.
struct Look {
  bool visible = true;
  bool enabled = true;
};

TEST_F(GroupTest, MultiActionShowsTheFirstUsableAction) {
  struct Case {
    const char* name;
    Look a, b, c;               // items A and B; C is never an item
    const char* defaultAction;  // "", "B" (an item) or "C"
    TMultiActionOptions options;
    const char* shown;  // "" for none
    bool enabled;
    const char* caption;
    int image;
  };
  // Example from "default hidden": C is hidden, so the items are used; A and B are both disabled,
  // so the first visible one, A, is shown and the multi-action is disabled. Example from "borrowed
  // image": A is disabled, so B is shown, and maBorrowImage replaces image 9 with B's image 2.
  const Case cases[] = {
      {"first usable", {}, {}, {}, "", {}, "A", true, "A...", 9},
      {"skips disabled", {true, false}, {}, {}, "", {}, "B", true, "B...", 9},
      {"skips hidden", {false, true}, {}, {}, "", {}, "B", true, "B...", 9},
      {"first visible when none usable",
       {false, true},
       {true, false},
       {},
       "",
       {},
       "B",
       false,
       "B...",
       9},
      {"default not an item", {true, false}, {true, false}, {}, "C", {}, "C", true, "C...", 9},
      {"default disabled keeps its state",
       {true, false},
       {true, false},
       {true, false},
       "C",
       {},
       "C",
       false,
       "C...",
       9},
      {"default hidden",
       {true, false},
       {true, false},
       {false, true},
       "C",
       {},
       "A",
       false,
       "A...",
       9},
      {"default among the items", {true, false}, {true, false}, {}, "B", {}, "B", false, "B...", 9},
      {"nothing visible", {false, true}, {false, true}, {}, "", {}, "", false, "Multi", 9},
      {"own caption", {}, {}, {}, "", {maCaption}, "A", true, "Multi", 9},
      {"borrowed image", {true, false}, {}, {}, "", {maBorrowImage}, "B", true, "B...", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updates.clear();
    // Each case gets a fresh owner for its actions, so nothing carries over from earlier cases.
    TComponentPtr<TComponent> owner = TComponent::CreateUnowned<TComponent>();
    std::map<std::string, TCustomAction*> actions;
    for (auto [name, look, image] :
         {std::tuple{"A", c.a, 1}, std::tuple{"B", c.b, 2}, std::tuple{"C", c.c, 3}}) {
      TCustomAction* action = MakeAction(name, image);
      owner->InsertComponent(action);
      action->SetVisible(look.visible);
      action->SetEnabled(look.enabled);
      actions[name] = action;
    }
    auto* multi = TComponent::Create<TMdsMultiAction>(owner.get());
    multi->SetCaption("Multi");
    multi->SetHint("Multi hint");
    multi->SetImageIndex(9);
    multi->SetOptions(c.options);
    multi->Items().AddItem()->SetAction(actions["A"]);
    multi->Items().AddItem()->SetAction(actions["B"]);
    // An empty default name means no default action is set.
    if (*c.defaultAction) multi->SetDefaultAction(actions[c.defaultAction]);

    EXPECT_TRUE(multi->Update());
    TBasicAction* expected = *c.shown ? actions[c.shown] : nullptr;
    EXPECT_EQ(multi->ActiveAction(), expected);
    EXPECT_EQ(multi->Enabled(), c.enabled);
    EXPECT_EQ(multi->Caption(), c.caption);
    EXPECT_EQ(multi->ImageIndex(), c.image);
    // With maCaption the multi-action keeps its own caption, so the hint is checked only when the
    // shown action supplies the text.
    if (expected && !c.options.Contains(maCaption)) {
      EXPECT_EQ(multi->Hint(), std::string(c.shown) + " hint");
    }
    if (expected) {
      // The help context is taken from the shown action.
      EXPECT_EQ(multi->HelpContext(), static_cast<TCustomAction*>(expected)->HelpContext());
    }
    // Every item is refreshed once; a default outside the items once more.
    EXPECT_EQ(updates["A"], 1);
    EXPECT_EQ(updates["B"], 1);
    EXPECT_EQ(updates["C"], std::string(c.defaultAction) == "C" ? 1 : 0);
  }
}

TEST_F(GroupTest, MultiActionRunsTheShownActionWithTheFiringComponent) {
  TCustomAction* a = MakeAction("A", 1);
  TCustomAction* b = MakeAction("B", 2);
  // A is disabled, so B is the action shown and run.
  a->SetEnabled(false);
  auto* multi = TComponent::Create<TMdsMultiAction>(form.get());
  multi->Items().AddItem()->SetAction(a);
  multi->Items().AddItem()->SetAction(b);
  auto* button = TComponent::Create<TComponent>(form.get());
  multi->SetActionComponent(button);
  EXPECT_TRUE(multi->Execute());
  EXPECT_EQ(runs["B"], 1);
  // The multi-action passes its firing component on to the action it runs.
  EXPECT_EQ(b->ActionComponent(), button);

  b->SetEnabled(false);
  // With no usable item left, Execute returns false and does not run B.
  EXPECT_FALSE(multi->Execute());
  EXPECT_EQ(runs["B"], 1);
  EXPECT_FALSE(multi->Enabled());

  // The action shown is watched.
  b->SetEnabled(true);
  multi->Update();
  EXPECT_EQ(multi->ActiveAction(), b);
  b->Free();
  // Freeing the shown action clears ActiveAction.
  EXPECT_EQ(multi->ActiveAction(), nullptr);
  EXPECT_FALSE(multi->Execute());
}

TEST_F(GroupTest, MultiActionAmongItsOwnItemsReturns) {
  TCustomAction* a = MakeAction("A", 1);
  a->SetEnabled(false);
  auto* self = TComponent::Create<TMdsMultiAction>(form.get());
  // The multi-action appears among its own items.
  self->Items().AddItem()->SetAction(self);
  self->Items().AddItem()->SetAction(a);
  EXPECT_TRUE(self->Update());
  // The multi-action itself is the first item, so it becomes the shown action.
  EXPECT_EQ(self->ActiveAction(), self);
  // Running itself would recurse, so Execute returns false.
  EXPECT_FALSE(self->Execute());
  // The count of 2 shows that Execute refreshed the items again, after Update had already
  // refreshed them once.
  EXPECT_EQ(updates["A"], 2);

  // Through another multi-action.
  auto* one = TComponent::Create<TMdsMultiAction>(form.get());
  auto* two = TComponent::Create<TMdsMultiAction>(form.get());
  one->Items().AddItem()->SetAction(two);
  two->Items().AddItem()->SetAction(one);
  two->Items().AddItem()->SetAction(a);
  // one and two list each other, and the guard stops the cycle in both directions without running
  // A.
  EXPECT_TRUE(one->Update());
  EXPECT_FALSE(one->Execute());
  EXPECT_FALSE(two->Execute());
  EXPECT_EQ(runs["A"], 0);
  // The guard is down again after each call.
  a->SetEnabled(true);
  // Removing the back reference breaks the cycle, so one runs A through two.
  two->Items().Items(0)->SetAction(nullptr);
  EXPECT_TRUE(one->Execute());
  EXPECT_EQ(runs["A"], 1);
}

TEST_F(GroupTest, MultiActionsRoundTripThroughStoredSettings) {
  TCustomAction* a = MakeAction("A", 1);
  TCustomAction* b = MakeAction("B", 2);
  auto* multi = TComponent::Create<TMdsMultiAction>(form.get());
  multi->SetName("actMulti");
  multi->SetCaption("Multi");
  multi->SetShortCut(ShortCut('M', platform::ssCtrl));
  multi->SetSecondaryShortCuts({ShortCut('N', platform::ssCtrl)});
  multi->SetGroupIndex(4);
  multi->SetOptions(TMultiActionOptions{maCaption, maBorrowImage});
  multi->Items().AddItem()->SetAction(a);
  multi->Items().AddItem()->SetAction(b);
  multi->SetDefaultAction(b);
  TStoredObject stored;
  multi->WriteProperties(stored);
  // The stored name is changed before reading, so the copy does not take the original's name.
  stored.Set("Name", TStoredValue::String("actCopy"));

  auto* copy = TComponent::Create<TMdsMultiAction>(form.get());
  copy->ReadProperties(stored);
  EXPECT_EQ(copy->Name(), "actCopy");
  // The default action is resolved by name to b.
  EXPECT_EQ(copy->DefaultAction(), b);
  EXPECT_EQ(copy->Options(), (TMultiActionOptions{maCaption, maBorrowImage}));
  ASSERT_EQ(copy->Items().Count(), 2);
  EXPECT_EQ(copy->Items().Items(1)->Action(), b);
  TStoredObject again;
  copy->WriteProperties(again);
  again.Set("Name", TStoredValue::String("actCopy"));
  EXPECT_EQ(again, stored);

  b->Free();
  // The default action is watched, and is cleared when b is freed.
  EXPECT_EQ(copy->DefaultAction(), nullptr);
  TStoredObject bad;
  bad.Set("DefaultAction", TStoredValue::String("Gone"));
  // A default action name that cannot be found makes the read throw EReadError.
  EXPECT_THROW(copy->ReadProperties(bad), EReadError);
}

}  // namespace
}  // namespace tarvo
