/*
 * Tests for the colour-scheme classes declared in TarvoStyle.h, grouped by class and written with
 * GoogleTest. Lists are built with AddEntry and read back in position order with Names. Two local
 * classes drive the chain from styles to control: TTestStyler pushes the resolved colour and font
 * into a TTestControl and logs how it hooks and unhooks it, and the control counts repaints. Most
 * styler tests attach to a fresh scheme from the SchemesAndStylers fixture, set the target before
 * the scheme, and then reset the repaint or change counters, because both setters already run
 * Changed once.
 */
#include "style/TarvoStyle.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

using Log = std::vector<std::string>;

// kOwn and kOther are two plain colours that differ from each other and from clDefault and clNone,
// so an expectation can tell an entry's own colour from its origin's colour and from either
// marker.
constexpr TColor kOwn = 0x111111;
constexpr TColor kOther = 0x222222;

// A control as the grid or the chart would be one: it takes a base colour and
// a font, counts repaint requests, and tells its stylers when it goes away
// (first thing in its destruction, while it is whole).
class TTestControl : public TTarvoStyleTarget {
 public:
  // The hooks of TTestStyler read name, so it must still be alive when a styler releases the
  // control.
  explicit TTestControl(std::string name) : name(std::move(name)) {}
  // Runs first in the destructor, so each styler's ReleaseTarget still finds a whole control. The
  // returned first handler error is dropped, so the destructor never throws.
  ~TTestControl() override { (void)StyleTargetDestroying(); }
  // The base styler calls this after every Changed. SetTarget and SetScheme each run Changed, so
  // tests zero the counter after their setup.
  void Invalidate() override { ++repaints; }
  void SetStyleColor(TColor c) override { color = c; }
  // The font is copied with Assign, so the control keeps its own font object and tests compare by
  // value.
  void SetStyleFont(const TTarvoFont& f) override { font.Assign(f); }

  std::string name;
  int repaints = 0;
  TColor color = 0;
  TTarvoFont font;
};

// A styler that applies the resolved styles to its control after the base
// handling, as the grid and chart stylers do, and records how it hooks and
// unhooks the control (reading the control's name, so that unhooking a dead
// control shows under the address sanitizer).
class TTestStyler : public TTarvoCustomStyler {
 public:
  const char* ClassName() const override { return "TTestStyler"; }
  Log log;

 protected:
  friend class TComponent;
  explicit TTestStyler(TComponent* owner) : TTarvoCustomStyler(owner) {}
  // The cast holds only because every target these tests give a TTestStyler is a TTestControl.
  TTestControl* Control() const { return static_cast<TTestControl*>(Target()); }
  // Target() is the new control here, so the log shows which control was hooked.
  void AcquireTarget() override { log.push_back("acquire " + Control()->name); }
  // Target() is still the old control here, so the log shows which control was unhooked and that
  // it was readable at that moment.
  void ReleaseTarget() override { log.push_back("release " + Control()->name); }
  // The base handling runs first, so Styles() already holds the colours resolved from the scheme.
  // The control is written only while it exists and the styler is not being destroyed.
  void Changed() override {
    TTarvoCustomStyler::Changed();
    if (Target() && !IsDestroying()) {
      Target()->SetStyleColor(Styles().Color());
      Target()->SetStyleFont(Styles().Font());
    }
  }
};

// Makes both values available so that later SetValue calls are not ignored, and sets the colours
// before Specified. Each setter whose value differs raises its own list notice, so one call can
// produce several notices. The entry returned is owned by the list.
TTarvoCustomColors* AddEntry(TTarvoColorsCollection& list, const std::string& name,
                             TTarvoColorValues specified, TColor back, TColor fore) {
  TTarvoCustomColors* e = list.Add();
  e->SetName(name);
  e->SetAvailable({tcvBackColor, tcvForeColor});
  e->SetBackColor(back);
  e->SetForeColor(fore);
  e->SetSpecified(specified);
  return e;
}

// Reads the names in position order, which lets tests check both order and which entries survived.
std::vector<std::string> Names(const TTarvoColorsCollection& list) {
  std::vector<std::string> r;
  for (int i = 0; i < list.Count(); ++i) r.push_back(list.Items(i)->Name());
  return r;
}

// --- entries ---

TEST(TTarvoCustomColors, GetValueFollowsTheRulesOfOriginAndSpecified) {
  // what labels the failure; the four flags choose whether there is an origin, whether each side
  // specifies the value, and whether both sides hold kOwn.
  struct Case {
    const char* what;
    bool origin, specified, originSpecifies, sameColour;
    TColor expected;
  } cases[] = {
      {"no origin, specified", false, true, false, false, kOwn},
      {"no origin, not specified", false, false, false, false, clDefault},
      {"origin has the same colour", true, true, true, true, clDefault},
      {"origin has another colour", true, true, true, false, kOwn},
      {"origin has the colour but does not specify it", true, true, false, true, kOwn},
      {"local copy removed it", true, false, true, true, clNone},
      {"neither specifies it", true, false, false, true, clDefault},
  };
  // Every case runs once for the back colour and once for the text colour; u is always the other
  // value.
  for (TTarvoColorValue v : {tcvBackColor, tcvForeColor}) {
    const TTarvoColorValue u = v == tcvBackColor ? tcvForeColor : tcvBackColor;
    for (const auto& c : cases) {
      // Fresh entries for each case. The origin is declared first, so it outlives the entry that
      // links to it.
      TTarvoColors origin, entry;
      // The other value is set up in the opposite way, so that mixing the
      // two values up shows.
      auto set = [](TTarvoColors& e, TTarvoColorValue value, TColor color) {
        if (value == tcvBackColor)
          e.SetBackColor(color);
        else
          e.SetForeColor(color);
      };
      set(entry, v, kOwn);
      set(entry, u, 0x333333);
      set(origin, v, c.sameColour ? kOwn : kOther);
      set(origin, u, 0x444444);
      // The entry always specifies u and the origin never does. This is the opposite of most cases
      // for v, so reading the wrong value changes the result.
      TTarvoColorValues es{u}, os;
      if (c.specified) es.Include(v);
      if (c.originSpecifies) os.Include(v);
      entry.SetSpecified(es);
      origin.SetSpecified(os);
      // Example, "local copy removed it": the origin specifies v with kOwn and the entry does not,
      // so GetValue gives clNone.
      if (c.origin) entry.SetOrigin(&origin);
      EXPECT_EQ(entry.GetValue(v), c.expected) << c.what << " / value " << int(v);
    }
  }
}

TEST(TTarvoCustomColors, SetValueActsOnlyOnAvailableValues) {
  struct Case {
    const char* what;
    TTarvoColorValues available;
    TColor color;
    bool specifiedAfter;
    TColor backAfter;
    int changes;
  } cases[] = {
      {"default marker removes", {tcvBackColor}, clDefault, false, kOwn, 1},
      {"none marker removes", {tcvBackColor}, clNone, false, kOwn, 1},
      {"a colour sets and specifies", {tcvBackColor}, 0xABCDEF, true, 0xABCDEF, 1},
      {"default marker, not available", {tcvForeColor}, clDefault, true, kOwn, 0},
      {"a colour, not available", {tcvForeColor}, 0xABCDEF, true, kOwn, 0},
  };
  for (const auto& c : cases) {
    // Each case starts from an entry whose back colour is kOwn and specified, with the available
    // values taken from the case.
    TTarvoColors entry;
    entry.SetAvailable(c.available);
    entry.SetBackColor(kOwn);
    entry.SetSpecified({tcvBackColor});
    int changes = 0;
    // The handler is installed after setup, so only the SetValue call is counted.
    entry.SetOnChange([&](TPersistent&) { ++changes; });
    // Example, "default marker removes": back is available, so clDefault only drops it from
    // Specified. BackColor and ActualBack stay kOwn, and one change is raised. With only fore
    // available, nothing changes at all.
    entry.SetValue(tcvBackColor, c.color);
    EXPECT_EQ(entry.HasBackColor(), c.specifiedAfter) << c.what;
    EXPECT_EQ(entry.BackColor(), c.backAfter) << c.what;
    EXPECT_EQ(entry.ActualBack(), c.backAfter) << c.what;
    EXPECT_EQ(changes, c.changes) << c.what;
  }
  // A fresh entry takes a colour and specifies it.
  TTarvoColors fresh;
  fresh.SetAvailable({tcvForeColor});
  // Without an origin, GetValue returns the own colour as soon as it is specified.
  fresh.SetValue(tcvForeColor, 0x123456);
  EXPECT_EQ(fresh.Specified(), TTarvoColorValues{tcvForeColor});
  EXPECT_EQ(fresh.GetValue(tcvForeColor), 0x123456u);
}

TEST(TTarvoCustomColors, CustomizedComparesWithTheOriginWhenThereIsOne) {
  TTarvoColors alone;
  alone.SetAvailable({tcvBackColor});
  // Without an origin, Customized needs Available and Specified to share a value. Back against
  // fore shares none.
  alone.SetSpecified({tcvForeColor});
  EXPECT_FALSE(alone.Customized());  // specifies only what it does not support
  alone.SetSpecified({tcvBackColor});
  EXPECT_TRUE(alone.Customized());

  TTarvoColorsCollection origin(nullptr), copy(nullptr);
  // The origin entry specifies back as 0x00FF00. Borrow gives the copy the same colour and
  // Specified and links it, so GetValue is clDefault for both values.
  AddEntry(origin, "Buy", {tcvBackColor}, 0x00FF00, kOther);
  copy.Borrow(&origin);
  TTarvoCustomColors* e = copy.Items(0);
  EXPECT_FALSE(copy.Customized());
  e->SetValue(tcvBackColor, 0x0000FF);
  EXPECT_TRUE(e->Customized());
  // The same colour as the origin, which also specifies it, reads as clDefault again, so the copy
  // counts as uncustomised.
  e->SetValue(tcvBackColor, 0x00FF00);  // back to the origin's colour
  EXPECT_FALSE(copy.Customized());
  // clNone drops back from the copy's Specified while the origin still specifies it. GetValue then
  // gives clNone, and that is not clDefault.
  e->SetValue(tcvBackColor, clNone);  // removing an inherited colour is a change
  EXPECT_EQ(e->GetValue(tcvBackColor), clNone);
  EXPECT_TRUE(copy.Customized());
}

TEST(TTarvoCustomColors, UpdateResolvesActualColours) {
  TTarvoCustomStyles styles(nullptr);
  // These are the fallbacks of Update: the styles' Color for back and the font's colour for text.
  styles.SetColor(0x0000AA);
  styles.Font().SetColor(0x0000BB);
  constexpr TColor oBack = 0x00CC00, oFore = 0x00DD00;
  struct Case {
    const char* what;
    TTarvoColorValues own;
    bool origin;
    TTarvoColorValues originSpecifies;
    TColor back, fore;
  } cases[] = {
      {"own colours win",
       {tcvBackColor, tcvForeColor},
       true,
       {tcvBackColor, tcvForeColor},
       kOwn,
       kOther},
      {"no origin: styles", {}, false, {}, 0x0000AA, 0x0000BB},
      {"origin specifies both", {}, true, {tcvBackColor, tcvForeColor}, oBack, oFore},
      {"origin specifies none", {}, true, {}, 0x0000AA, 0x0000BB},
      {"own back, text from the origin", {tcvBackColor}, true, {tcvForeColor}, kOwn, oFore},
      {"own back, origin silent on text", {tcvBackColor}, true, {tcvBackColor}, kOwn, 0x0000BB},
  };
  for (const auto& c : cases) {
    TTarvoColors origin, entry;
    origin.SetBackColor(oBack);
    origin.SetForeColor(oFore);
    origin.SetSpecified(c.originSpecifies);
    entry.SetBackColor(kOwn);
    entry.SetForeColor(kOther);
    // The entry's own colours are always kOwn and kOther; only Specified varies, which isolates
    // the choice made by Update.
    entry.SetSpecified(c.own);
    // Example, "own back, origin silent on text": back is the own kOwn; text is not specified and
    // the origin specifies only back, so the font colour 0x0000BB is used. The origin is passed
    // directly, without SetOrigin.
    entry.Update(styles, c.origin ? &origin : nullptr);
    EXPECT_EQ(entry.ActualBack(), c.back) << c.what;
    EXPECT_EQ(entry.ActualFore(), c.fore) << c.what;
    EXPECT_EQ(entry.GetColor(tcvBackColor), c.back) << c.what;
  }

  // The origin's caption is taken; one equal to the entry's name is kept as
  // "no caption of its own".
  TTarvoColors origin, entry;
  entry.SetName("Buy");
  origin.SetName("Buy");
  origin.SetCaption("Purchases");
  // Step 1 of Update copies the origin's Caption, "Purchases", into the entry.
  entry.Update(styles, &origin);
  EXPECT_EQ(entry.Caption(), "Purchases");
  // The origin stores this caption as empty, so its Caption falls back to "Buy". Copied into the
  // entry, "Buy" equals the entry's Name and is stored as empty too.
  origin.SetCaption("Buy");
  entry.Update(styles, &origin);
  EXPECT_EQ(entry.StoredCaption(), "");
  EXPECT_EQ(entry.Caption(), "Buy");
}

TEST(TTarvoCustomColors, ChangesReachTheCollectionThenOnChangeOnlyWhenSomethingChanged) {
  TTarvoColorsCollection list(nullptr);
  TTarvoCustomColors* e = AddEntry(list, "A", {}, kOwn, kOther);
  Log log;
  // The handlers are installed after AddEntry, so only the calls below are logged.
  list.SetOnUpdate([&](TCollection&, TCollectionItem* item) {
    log.push_back(item == e ? "list: A" : "list: *");
  });
  e->SetOnChange([&](TPersistent&) { log.push_back("entry"); });
  // All three calls leave the stored values as they were. The caption "A" equals the name and is
  // stored empty, which is already the stored caption, so no notice is raised.
  e->SetBackColor(kOwn);
  e->SetName("A");
  e->SetCaption("A");
  EXPECT_TRUE(log.empty());
  e->SetCaption("Alpha");
  // One change means the list notice for this item first, then OnChange.
  EXPECT_EQ(log, (Log{"list: A", "entry"}));
  EXPECT_THROW(e->SetOrigin(e), EConvertError);
}

TEST(ApplyColors, SetsOnlyWhatTheEntrySpecifies) {
  struct TCanvas : ITarvoColorCanvas {
    // The starting values 1 and 2 match no colour used here, so an untouched canvas shows.
    TColor brush = 1, font = 2;
    void SetBrushColor(TColor c) override { brush = c; }
    void SetFontColor(TColor c) override { font = c; }
  } canvas;
  TTarvoColors e;
  e.SetBackColor(kOwn);
  e.SetForeColor(kOther);
  // Text is not specified, so kOther must not reach the font.
  e.SetSpecified({tcvBackColor});
  ApplyColors(canvas, e);
  EXPECT_EQ(canvas.brush, kOwn);
  EXPECT_EQ(canvas.font, 2u);
}

// --- lists ---

TEST(TTarvoColorsCollection, BorrowReplacesEntriesWithLinkedCopies) {
  TTarvoColorsCollection origin(nullptr), list(nullptr);
  TTarvoCustomColors* buy = AddEntry(origin, "Buy", {tcvBackColor}, 0x00FF00, kOther);
  buy->SetCaption("Purchases");
  TTarvoCustomColors* sell = AddEntry(origin, "Sell", {tcvForeColor}, kOwn, 0x0000FF);
  // "Old" exists only to show that Borrow drops entries the origin lacks.
  AddEntry(list, "Old", {tcvBackColor}, kOwn, kOwn);
  int notices = 0;
  // The handler is installed after setup, so the whole Borrow is counted.
  list.SetOnUpdate([&](TCollection&, TCollectionItem*) { ++notices; });

  // Borrow replaces the entries inside one update, so the list raises exactly one notice.
  list.Borrow(&origin);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(list.Origin(), &origin);
  ASSERT_EQ(Names(list), (std::vector<std::string>{"Buy", "Sell"}));
  TTarvoCustomColors* copy = list["Buy"];
  EXPECT_EQ(copy->Origin(), buy);
  EXPECT_EQ(copy->Caption(), "Purchases");
  EXPECT_EQ(copy->Specified(), TTarvoColorValues{tcvBackColor});
  EXPECT_EQ(copy->BackColor(), 0x00FF00u);
  EXPECT_EQ(list.Find("Sell")->Origin(), sell);
  EXPECT_EQ(list.Find("sell"), nullptr);  // names match exactly
  // Each copy matches its origin in colour and Specified, so no GetValue differs from clDefault.
  EXPECT_FALSE(list.Customized());

  EXPECT_THROW(list.Borrow(&list), EConvertError);
  // nullptr both empties the list and forgets the origin list.
  list.Borrow(nullptr);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Origin(), nullptr);
}

TEST(TTarvoColorsCollection, AssignMatchesEntriesByNameNeverByPosition) {
  // origin only supplies an origin list for the source. Assign must copy that list along with the
  // entries.
  TTarvoColorsCollection dest(nullptr), source(nullptr), origin(nullptr);
  TTarvoCustomColors* a = AddEntry(dest, "A", {tcvBackColor}, 0xA0, 0);
  TTarvoCustomColors* b = AddEntry(dest, "B", {tcvBackColor}, 0xB0, 0);
  AddEntry(dest, "X", {tcvBackColor}, 0xF0, 0);
  AddEntry(source, "B", {tcvForeColor}, 0, 0xB1);
  AddEntry(source, "C", {tcvBackColor}, 0xC1, 0);
  AddEntry(source, "A", {tcvBackColor}, 0xA1, 0);
  AddEntry(origin, "Z", {}, 0, 0);
  // Borrow replaced the three source entries by a copy of "Z", so they are added again and "Z" is
  // deleted.
  source.Borrow(&origin);  // gives the source an origin list (and replaces its entries)
  AddEntry(source, "B", {tcvForeColor}, 0, 0xB1);
  AddEntry(source, "C", {tcvBackColor}, 0xC1, 0);
  AddEntry(source, "A", {tcvBackColor}, 0xA1, 0);
  source.Delete(0);  // drop "Z"
  int notices = 0;
  dest.SetOnUpdate([&](TCollection&, TCollectionItem*) { ++notices; });

  // Trace: source "B" is copied into dest index 1, "C" is appended after "X", and source "A" is
  // copied into index 0. Finally "X", which the source lacks, is deleted, leaving A, B, C.
  dest.Assign(source);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(Names(dest), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(dest.Items(0), a);  // kept entries keep their place and identity
  EXPECT_EQ(dest.Items(1), b);
  EXPECT_EQ(a->BackColor(), 0xA1u);
  EXPECT_EQ(b->Specified(), TTarvoColorValues{tcvForeColor});
  EXPECT_EQ(b->ForeColor(), 0xB1u);
  EXPECT_EQ(dest.Items(2)->BackColor(), 0xC1u);
  EXPECT_EQ(dest.Origin(), &origin);

  // A name given twice is matched occurrence by occurrence.
  TTarvoColorsCollection twice(nullptr), one(nullptr);
  // The first "D" of the source is copied into the single existing "D". The second finds no
  // unmatched "D" and is appended.
  AddEntry(twice, "D", {tcvBackColor}, 1, 0);
  AddEntry(twice, "D", {tcvBackColor}, 2, 0);
  AddEntry(one, "D", {tcvBackColor}, 3, 0);
  one.Assign(twice);
  ASSERT_EQ(one.Count(), 2);
  EXPECT_EQ(one.Items(0)->BackColor(), 1u);
  EXPECT_EQ(one.Items(1)->BackColor(), 2u);
}

// The fault: a freed origin left every borrowed entry and the list
// pointing at freed memory. The address sanitizer build catches any access.
TEST(TTarvoColorsCollection, OriginFreedBeforeItsBorrowersIsForgotten) {
  auto action = std::make_unique<TTarvoColorsCollection>(nullptr);
  AddEntry(*action, "Buy", {tcvBackColor}, 0x00FF00, 0);
  AddEntry(*action, "Sell", {tcvBackColor}, 0x0000FF, 0);
  // A styler owns its styles object, made by CreateStyles, so the borrowing list lives inside a
  // component here.
  auto styler = TComponent::CreateUnowned<TTestStyler>();
  TTarvoCustomStyles& styles = styler->Styles();
  styles.Items().Borrow(action.get());
  TTarvoCustomColors* buy = styles.Items()["Buy"];
  TTarvoCustomColors* sell = styles.Items()["Sell"];
  // Gives this copy a state that reads through its origin: clNone exists only while the origin
  // specifies the colour.
  sell->SetValue(tcvBackColor, clNone);  // the local copy removes the colour
  EXPECT_EQ(sell->GetValue(tcvBackColor), clNone);

  // Destroying the origin entry "Buy" clears the copy's Origin through the destruction notice,
  // without a change notice.
  action->Delete(0);  // one origin entry goes
  EXPECT_EQ(buy->Origin(), nullptr);
  // The copy still specifies back with the colour it took over, and without an origin GetValue
  // returns that own colour.
  EXPECT_EQ(buy->GetValue(tcvBackColor), 0x00FF00u);  // its own colour, no origin now
  // Freeing the list frees "Sell" as well, which clears the remaining entry link and the list's
  // own origin.
  action.reset();                                     // the whole origin list goes
  EXPECT_EQ(sell->Origin(), nullptr);
  EXPECT_EQ(styles.Items().Origin(), nullptr);

  // Everything that used to read the origins still works.
  EXPECT_EQ(sell->GetValue(tcvBackColor), clDefault);
  // "Buy" still shares back between Available and Specified, which counts without an origin.
  EXPECT_TRUE(styles.Items().Customized());
  // "Sell" neither specifies back nor has an origin, so step 2 of Update falls back to the styles'
  // Color.
  styles.Update(nullptr);
  EXPECT_EQ(sell->ActualBack(), styles.Color());
  styles.Reset();  // no origin list: nothing to borrow again
  EXPECT_EQ(Names(styles.Items()), (std::vector<std::string>{"Buy", "Sell"}));
  TTarvoColorsCollection other(nullptr);
  // Assign also copies the list's origin, which is nullptr now.
  other.Assign(styles.Items());
  EXPECT_EQ(other.Items(0)->Origin(), nullptr);
}

TEST(TTarvoColorsCollection, BorrowersFreedBeforeTheOriginLeaveNoLinks) {
  TTarvoColorsCollection origin(nullptr);
  AddEntry(origin, "Buy", {tcvBackColor}, 0x00FF00, 0);
  // Only the address is kept; it is compared after the block and never read.
  const TPersistent* gone = nullptr;
  {
    TTarvoColorsCollection borrower(nullptr);
    borrower.Borrow(&origin);
    gone = borrower.Items(0);
    // While the borrower lives, the origin entry is linked to the copy so that it can tell the
    // copy when it goes away.
    EXPECT_TRUE(origin.Items(0)->IsLinked(gone));
  }
  EXPECT_FALSE(origin.Items(0)->IsLinked(gone));
  // Deleting the origin entry now tells nobody (a stale link would be a use
  // after free under the address sanitizer).
  origin.Delete(0);
}

// --- styles ---

TEST(TTarvoCustomStyles, BatchesChangesAndRaisesOnceAtTheOutermostLevel) {
  TTarvoCustomStyles styles(nullptr);
  int changes = 0;
  styles.SetOnChange([&](TPersistent&) { ++changes; });

  // While the level is open, each differing SetColor only adds to ChangeCount.
  styles.BeginChanges();
  styles.SetColor(0x01);
  styles.SetColor(0x02);
  styles.SetColor(0x03);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(styles.ChangeCount(), 3);
  // Closing the last level runs Changed once and clears the count.
  styles.LeaveChanges();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(styles.ChangeCount(), 0);

  // Nested levels: only the last LeaveChanges tells.
  styles.BeginChanges();
  styles.BeginChanges();
  // A font change and a list notice inside the batch are counted like colour changes.
  styles.Font().SetColor(0x04);
  AddEntry(styles.Items(), "A", {}, 0, 0);
  styles.LeaveChanges();
  EXPECT_EQ(changes, 1);
  styles.LeaveChanges();
  EXPECT_EQ(changes, 2);

  // A batch without changes tells nothing; an unmatched LeaveChanges is
  // harmless and does not leave a level open.
  styles.BeginChanges();
  styles.LeaveChanges();
  // This call finds no open level and does nothing, so ChangeLocks stays at 0.
  styles.LeaveChanges();
  EXPECT_EQ(styles.ChangeLocks(), 0);
  EXPECT_EQ(changes, 2);
  // Unbatched, ForceChanged raises OnChange at once. The entry change below reaches the styles
  // through the list, which makes 4 in all.
  styles.ForceChanged();
  styles.Items().Items(0)->SetBackColor(0x05);
  EXPECT_EQ(changes, 4);
}

TEST(TTarvoCustomStyles, AHandlerThatChangesTheStylesIsNotCalledAgain) {
  TTarvoCustomStyles styles(nullptr);
  int changes = 0;
  // The handler runs with a level held, so its SetColor is counted and then dropped when the level
  // is released.
  styles.SetOnChange([&](TPersistent& sender) {
    ++changes;
    auto& s = static_cast<TTarvoCustomStyles&>(sender);
    s.SetColor(s.Color() + 1);  // counted, not announced again
  });
  // Trace: 0x10 raises one change; the handler sets 0x11, which is counted but not announced.
  styles.SetColor(0x10);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(styles.Color(), 0x11u);
  EXPECT_EQ(styles.ChangeLocks(), 0);
  EXPECT_EQ(styles.ChangeCount(), 0);
  styles.SetColor(0x20);
  EXPECT_EQ(changes, 2);
}

TEST(TTarvoCustomStyles, AHandlerThatThrowsLeavesTheBatchingClosed) {
  TTarvoCustomStyles styles(nullptr);
  int changes = 0;
  bool fail = true;
  styles.SetOnChange([&](TPersistent&) {
    ++changes;
    if (fail) throw std::runtime_error("handler failed");
  });
  // The level held around the handler is released even though the handler throws.
  EXPECT_THROW(styles.SetColor(0x10), std::runtime_error);
  EXPECT_EQ(styles.ChangeLocks(), 0);
  styles.BeginChanges();
  styles.SetColor(0x20);
  // The counted change runs Changed when the level closes. The handler throws there too, yet the
  // level and the count are both reset.
  EXPECT_THROW(styles.LeaveChanges(), std::runtime_error);
  EXPECT_EQ(styles.ChangeLocks(), 0);
  EXPECT_EQ(styles.ChangeCount(), 0);
  fail = false;
  styles.SetColor(0x30);
  // Three calls of the handler: the first SetColor, the LeaveChanges and this SetColor.
  EXPECT_EQ(changes, 3);
}

TEST(TTarvoCustomStyles, OwnedValuesAreKeptWhenUpdatingFromAParent) {
  TTarvoCustomStyles parent(nullptr), child(nullptr);
  parent.SetColor(0x0000FF);
  parent.Font().SetName("Parent Face");
  int changes = 0;
  child.SetOnChange([&](TPersistent&) { ++changes; });

  // Values copied from a parent change neither Owns nor raise a change.
  child.Update(&parent);  // copied in silently, ownership untouched
  EXPECT_EQ(child.Color(), 0x0000FFu);
  EXPECT_EQ(child.Font().Name(), "Parent Face");
  EXPECT_TRUE(child.Owns().Empty());
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(child.Customized());

  // A colour other than clDefault marks the colour owned, so the next Update keeps it.
  child.SetColor(0x00FF00);
  EXPECT_EQ(child.Owns(), TTarvoStyleValues{tsvColor});
  parent.SetColor(0xFF0000);
  parent.Font().SetName("New Face");
  child.Update(&parent);
  EXPECT_EQ(child.Color(), 0x00FF00u);  // owned: kept
  EXPECT_EQ(child.Font().Name(), "New Face");

  // Changing the font from outside marks the font owned and raises a change.
  child.Font().SetSize(14);  // a change from outside owns the font
  EXPECT_TRUE(child.HasFont());
  parent.Font().SetName("Third Face");
  // clDefault gives up ownership, so the following Update copies the parent's colour again.
  child.SetColor(clDefault);  // gives the colour back to the parent
  EXPECT_FALSE(child.HasColor());
  child.Update(&parent);
  EXPECT_EQ(child.Color(), 0xFF0000u);
  EXPECT_EQ(child.Font().Name(), "New Face");
  // The three changes are the two SetColor calls and SetSize; the Updates added none. The owned
  // font is what keeps Customized true.
  EXPECT_EQ(changes, 3);
  EXPECT_TRUE(child.Customized());
}

TEST(TTarvoCustomStyles, AssignCopiesAsOneChangeAndMatchesEntriesByName) {
  TTarvoCustomStyles source(nullptr), dest(nullptr);
  source.SetColor(0x0000FF);
  source.Font().SetName("Source Face");
  // Replaces the whole Owns set, so the colour set above counts as not owned.
  source.SetOwns({tsvFont});
  AddEntry(source.Items(), "B", {tcvBackColor}, 0xB1, 0);
  AddEntry(dest.Items(), "A", {tcvBackColor}, 0xA0, 0);
  TTarvoCustomColors* b = AddEntry(dest.Items(), "B", {tcvBackColor}, 0xB0, 0);
  AddEntry(dest.Items(), "C", {tcvBackColor}, 0xC0, 0);
  int changes = 0;
  dest.SetOnChange([&](TPersistent&) { ++changes; });

  // Colour, font, Owns and the list arrive as one batched change. "A" and "C" are deleted because
  // the source lacks them, and "B" is updated where it stands.
  dest.Assign(source);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(dest.Color(), 0x0000FFu);
  EXPECT_EQ(dest.Font().Name(), "Source Face");
  EXPECT_EQ(dest.Owns(), TTarvoStyleValues{tsvFont});
  ASSERT_EQ(Names(dest.Items()), (std::vector<std::string>{"B"}));
  EXPECT_EQ(dest.Items().Items(0), b);
  EXPECT_EQ(b->BackColor(), 0xB1u);

  TTarvoFont font;
  // A font is not a styles object, so Assign refuses it.
  EXPECT_THROW(dest.Assign(font), EConvertError);
}

TEST(TTarvoCustomStyles, ResetBorrowsTheOriginListAgain) {
  TTarvoColorsCollection origin(nullptr);
  AddEntry(origin, "Buy", {tcvBackColor}, 0x00FF00, 0);
  TTarvoCustomStyles styles(nullptr);
  styles.Items().Borrow(&origin);
  styles.Items()["Buy"]->SetValue(tcvBackColor, 0x0000FF);
  // A local entry that the origin list lacks; Reset must drop it.
  AddEntry(styles.Items(), "Extra", {}, 0, 0);
  EXPECT_TRUE(styles.Customized());
  // Borrowing again restores "Buy" to the origin's colour and removes "Extra", so nothing is
  // customised.
  styles.Reset();
  EXPECT_FALSE(styles.Customized());
  EXPECT_EQ(Names(styles.Items()), (std::vector<std::string>{"Buy"}));
  EXPECT_EQ(styles.Items()["Buy"]->BackColor(), 0x00FF00u);
}

// --- schemes and stylers ---

struct SchemesAndStylers : ::testing::Test {
  // Each test gets its own unowned scheme. Objects made in the test body are destroyed before the
  // fixture, so stylers go before this scheme unless a test resets it first.
  TComponentPtr<TTarvoSimpleScheme> scheme = TComponent::CreateUnowned<TTarvoSimpleScheme>();
};

TEST_F(SchemesAndStylers, ChangeReachesModifiedThenStylersInAttachOrderThenOnChange) {
  Log log;
  auto first = TComponent::CreateUnowned<TTestStyler>();
  auto second = TComponent::CreateUnowned<TTestStyler>();
  first->SetOnChange([&](TPersistent&) { log.push_back("first"); });
  second->SetOnChange([&](TPersistent&) { log.push_back("second"); });
  scheme->SetOnChange([&](TPersistent&) { log.push_back("scheme"); });
  // Attaching second before first sets the order in which the scheme tells them.
  second->SetScheme(scheme.get());
  first->SetScheme(scheme.get());
  EXPECT_EQ(scheme->Stylers(), (std::vector<TTarvoCustomStyler*>{second.get(), first.get()}));
  // A styler already attached is not added a second time.
  scheme->AppendStyler(second.get());  // once only
  EXPECT_EQ(scheme->Stylers().size(), 2u);
  log.clear();

  EXPECT_FALSE(scheme->Modified());
  // The chain runs: Modified set, each styler in attach order, then the scheme's own OnChange.
  scheme->Styles().SetColor(0x123456);
  EXPECT_TRUE(scheme->Modified());
  EXPECT_EQ(log, (Log{"second", "first", "scheme"}));
  // The styler owns no colour, so it takes the scheme's colour.
  EXPECT_EQ(first->Styles().Color(), 0x123456u);

  // A caption is no change; it falls back to the name.
  log.clear();
  // There is no caption yet, so Caption follows the name.
  scheme->SetName("Dark");
  EXPECT_EQ(scheme->Caption(), "Dark");
  scheme->SetCaption("Dark scheme");
  EXPECT_EQ(scheme->Caption(), "Dark scheme");
  EXPECT_TRUE(log.empty());
}

TEST_F(SchemesAndStylers, AFailingStylerDoesNotKeepTheOthersStale) {
  auto bad = TComponent::CreateUnowned<TTestStyler>();
  auto good = TComponent::CreateUnowned<TTestStyler>();
  // bad is attached first, so its failure comes before good is told.
  bad->SetScheme(scheme.get());
  good->SetScheme(scheme.get());
  bad->SetOnChange([](TPersistent&) { throw std::runtime_error("bad styler"); });
  bool schemeTold = false;
  scheme->SetOnChange([&](TPersistent&) { schemeTold = true; });
  // Both the good styler and the scheme's OnChange are still reached; the bad styler's error is
  // rethrown afterwards.
  EXPECT_THROW(scheme->Styles().SetColor(0x00AA00), std::runtime_error);
  EXPECT_EQ(good->Styles().Color(), 0x00AA00u);
  EXPECT_TRUE(schemeTold);
}

TEST_F(SchemesAndStylers, BackupAndRecallRestoreTheStylesThroughTheChangeChain) {
  auto styler = TComponent::CreateUnowned<TTestStyler>();
  styler->SetScheme(scheme.get());
  scheme->Styles().SetColor(0x000011);
  AddEntry(scheme->Styles().Items(), "Buy", {tcvBackColor}, 0x00FF00, 0);
  // Backup copies the current styles, including the "Buy" entry, into the scheme's memory copy.
  scheme->Backup();
  scheme->Styles().SetColor(0x000022);
  scheme->Styles().Items().Delete(0);
  // Cleared, so the test shows that Recall sets Modified again.
  scheme->SetModified(false);
  EXPECT_EQ(styler->Styles().Color(), 0x000022u);

  // Recall assigns the memory copy back, and because it differs, the change chain runs down to the
  // styler.
  scheme->Recall();
  EXPECT_EQ(scheme->Styles().Color(), 0x000011u);
  EXPECT_EQ(Names(scheme->Styles().Items()), (std::vector<std::string>{"Buy"}));
  EXPECT_EQ(styler->Styles().Color(), 0x000011u);
  EXPECT_TRUE(scheme->Modified());
}

TEST_F(SchemesAndStylers, AssignCopiesNameTagAndStyles) {
  auto other = TComponent::CreateUnowned<TTarvoSimpleScheme>();
  other->SetName("Light");
  other->SetTag(7);
  other->Styles().SetColor(0xEEEEEE);
  AddEntry(other->Styles().Items(), "Buy", {tcvBackColor}, 0x00FF00, 0);
  // Assign does not copy the caption, so "Mine" remains.
  scheme->SetCaption("Mine");
  scheme->Assign(*other);
  EXPECT_EQ(scheme->Name(), "Light");
  EXPECT_EQ(scheme->Tag(), 7);
  EXPECT_EQ(scheme->Styles().Color(), 0xEEEEEEu);
  EXPECT_EQ(Names(scheme->Styles().Items()), (std::vector<std::string>{"Buy"}));
  EXPECT_EQ(scheme->Caption(), "Mine");
}

TEST_F(SchemesAndStylers, StylerFollowsTheSchemeAndKeepsLocalCustomisations) {
  TTestControl grid("grid");
  auto styler = TComponent::CreateUnowned<TTestStyler>();
  // Target first, then scheme. Each setter runs Changed and repaints, hence the reset below.
  styler->SetTarget(&grid);
  styler->SetScheme(scheme.get());
  int changes = 0;
  styler->SetOnChange([&](TPersistent&) { ++changes; });
  grid.repaints = 0;

  scheme->Styles().SetColor(0x202020);
  scheme->Styles().Font().SetName("Scheme Face");
  EXPECT_EQ(grid.color, 0x202020u);
  EXPECT_EQ(grid.font.Name(), "Scheme Face");
  // Example: the colour and the font name are two separate scheme changes, so there are two
  // repaints and two notices.
  EXPECT_EQ(grid.repaints, 2);  // one per scheme change
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(styler->Styles().Customized());

  // The styler now owns its colour, so later scheme colours do not replace it.
  styler->Styles().SetColor(0x00FFFF);  // local: kept against the scheme
  scheme->Styles().SetColor(0x303030);
  EXPECT_EQ(grid.color, 0x00FFFFu);
  // The font is still not owned and keeps following the scheme.
  EXPECT_EQ(styler->Styles().Font().Name(), "Scheme Face");
  EXPECT_TRUE(styler->Styles().Customized());

  // Entries borrowed from a list resolve against it.
  TTarvoColorsCollection actionColors(nullptr);
  AddEntry(actionColors, "Buy", {tcvForeColor}, 0, 0x00AA00);
  // Borrowing changes the styler's list, so the styler resolves again. "Buy" takes text from its
  // origin; for back, neither side specifies one, so it gets the styles' Color 0x00FFFF.
  styler->Styles().Items().Borrow(&actionColors);
  EXPECT_EQ(styler->Styles().Items()["Buy"]->ActualFore(), 0x00AA00u);
  EXPECT_EQ(styler->Styles().Items()["Buy"]->ActualBack(), 0x00FFFFu);

  // Resolving may itself change the styler's styles (a caption taken from
  // the origin); that is part of the same change: one notice, one repaint.
  actionColors["Buy"]->SetCaption("Purchases");
  grid.repaints = changes = 0;
  // Update copies the caption into the entry, and that counts as part of this change, not as a
  // second one.
  scheme->Styles().SetColor(0x404040);
  EXPECT_EQ(styler->Styles().Items()["Buy"]->Caption(), "Purchases");
  EXPECT_EQ(grid.repaints, 1);
  EXPECT_EQ(changes, 1);
}

TEST_F(SchemesAndStylers, StylerSurvivesTheSchemeAndKeepsItsLastColours) {
  TTestControl chart("chart");
  auto styler = TComponent::CreateUnowned<TTestStyler>();
  styler->SetTarget(&chart);
  styler->SetScheme(scheme.get());
  scheme->Styles().SetColor(0x404040);
  TTarvoColorsCollection colors(nullptr);
  AddEntry(colors, "Frame", {tcvForeColor}, 0, 0x0000AA);
  // Borrowed entries must keep their resolved colours once the scheme is gone.
  styler->Styles().Items().Borrow(&colors);
  chart.repaints = 0;

  // Destroying the scheme clears the styler's Scheme; with no scheme, Changed runs once more and
  // repaints with the kept values.
  scheme.reset();
  EXPECT_EQ(styler->Scheme(), nullptr);
  EXPECT_EQ(chart.repaints, 1);  // repainted with what it kept
  EXPECT_EQ(styler->Styles().Color(), 0x404040u);
  EXPECT_EQ(chart.color, 0x404040u);
  EXPECT_EQ(styler->Styles().Items()["Frame"]->ActualFore(), 0x0000AAu);

  // Still works on its own.
  styler->Styles().Font().SetName("Local Face");
  EXPECT_EQ(chart.font.Name(), "Local Face");
  EXPECT_EQ(chart.repaints, 2);
}

TEST_F(SchemesAndStylers, AFreedStylerLeavesTheSchemeAndItsControl) {
  TTestControl grid("grid");
  auto styler = TComponent::CreateUnowned<TTestStyler>();
  styler->SetTarget(&grid);
  styler->SetScheme(scheme.get());
  int changes = 0;
  styler->SetOnChange([&](TPersistent&) { ++changes; });
  // BeforeDestruction clears the target and the scheme without running Changed, so no notice is
  // raised and both sides forget the styler.
  styler.reset();
  EXPECT_EQ(changes, 0);  // nothing announced by a styler going away
  EXPECT_TRUE(scheme->Stylers().empty());
  EXPECT_TRUE(grid.Stylers().empty());
  grid.repaints = 0;
  // The scheme has no styler left to tell, and the control gets no repaint.
  scheme->Styles().SetColor(0x505050);  // tells nobody (a use after free otherwise)
  EXPECT_EQ(grid.repaints, 0);
}

TEST(TTarvoCustomStyler, HooksAndUnhooksItsControlWhileTheControlIsWhole) {
  auto styler = TComponent::CreateUnowned<TTestStyler>();
  auto grid = std::make_unique<TTestControl>("grid");
  auto other = std::make_unique<TTestControl>("other");
  // AcquireTarget runs, then Changed, which repaints once.
  styler->SetTarget(grid.get());
  EXPECT_EQ(grid->repaints, 1);
  // Releases the grid while it is the target, then acquires the other control.
  styler->SetTarget(other.get());
  EXPECT_EQ(grid->Stylers().size(), 0u);
  EXPECT_EQ(other->Stylers().size(), 1u);

  // The control's destructor tells the styler, which releases it through SetTarget while its name
  // can still be read.
  other.reset();  // the control goes first
  EXPECT_EQ(styler->Target(), nullptr);
  EXPECT_EQ(styler->log, (Log{"acquire grid", "release grid", "acquire other", "release other"}));

  // The styler goes first: the control forgets it.
  styler->SetTarget(grid.get());
  // Destroying the styler removes it from the grid's list of stylers.
  styler.reset();
  EXPECT_TRUE(grid->Stylers().empty());
}

TEST(TTarvoCustomStyler, IsOwnedLikeAnyComponent) {
  auto form = TComponent::CreateUnowned<TTarvoSimpleScheme>();
  // Both the scheme and the styler are owned by form, so they are freed with it and not by the
  // test.
  TTarvoSimpleScheme* scheme = TComponent::Create<TTarvoSimpleScheme>(form.get());
  TTestStyler* styler = TComponent::Create<TTestStyler>(form.get());
  TTestControl grid("grid");
  styler->SetScheme(scheme);
  styler->SetTarget(&grid);
  // Whatever the order, the grid must no longer list the styler.
  form.reset();  // frees the styler and the scheme, in whatever order
  EXPECT_TRUE(grid.Stylers().empty());
}

// --- stored properties ---

TEST(TTarvoColors, StoresOnlyWhatDiffersFromItsDefaults) {
  TTarvoColors e;
  TStoredObject stored;
  e.WriteProperties(stored);
  // A fresh entry matches every default, so nothing is written.
  EXPECT_TRUE(stored.Empty());

  e.SetName("Buy");
  e.SetCaption("Buy");       // equal to the name: not stored
  e.SetBackColor(0x00FF00);  // not specified: not stored
  e.SetForeColor(0x0000FF);
  e.SetSpecified({tcvForeColor});
  // Available is set last, after Specified, and is still written.
  e.SetAvailable({tcvBackColor, tcvForeColor});
  stored = {};
  e.WriteProperties(stored);
  EXPECT_FALSE(stored.Contains("Caption"));
  EXPECT_FALSE(stored.Contains("BackColor"));
  EXPECT_EQ(stored.Find("ForeColor")->AsInteger(), 0x0000FF);
  EXPECT_EQ(stored.Find("Specified")->AsSet(), (std::vector<std::string>{"tcvForeColor"}));

  e.SetCaption("Purchases");
  stored = {};
  e.WriteProperties(stored);
  EXPECT_EQ(stored.Find("Caption")->AsString(), "Purchases");

  TTarvoColors copy;
  // Back was not stored, so the copy keeps its default clDefault.
  copy.ReadProperties(stored);
  EXPECT_EQ(copy.Name(), "Buy");
  EXPECT_EQ(copy.Caption(), "Purchases");
  EXPECT_EQ(copy.Available(), e.Available());
  EXPECT_EQ(copy.Specified(), e.Specified());
  EXPECT_EQ(copy.ForeColor(), 0x0000FFu);
  EXPECT_EQ(copy.BackColor(), clDefault);
}

TEST(TTarvoSimpleScheme, StoresColourAndFontOnlyWhenOwnedAndReadsThemBack) {
  auto scheme = TComponent::CreateUnowned<TTarvoSimpleScheme>();
  scheme->SetName("Dark");
  scheme->SetCaption("Dark colours");
  scheme->Styles().SetColor(0x101010);
  // SetColor and the font change make the scheme's styles own both, so both are stored.
  scheme->Styles().Font().SetName("DejaVu Sans Mono");
  AddEntry(scheme->Styles().Items(), "Buy", {tcvBackColor}, 0x00FF00, 0);
  TStoredObject stored;
  scheme->WriteProperties(stored);
  const TStoredObject& styles = stored.Find("Styles")->AsObject();
  EXPECT_EQ(styles.Find("Color")->AsInteger(), 0x101010);
  EXPECT_TRUE(styles.Contains("Font"));
  EXPECT_EQ(styles.Find("Items")->AsCollection().size(), 1u);

  // Styles that inherit their colour and font store neither.
  TTarvoSimpleStyles inheriting(nullptr);
  TStoredObject none;
  // Owns is empty and the list is empty, so nothing is stored.
  inheriting.WriteProperties(none);
  EXPECT_TRUE(none.Empty());

  auto copy = TComponent::CreateUnowned<TTarvoSimpleScheme>();
  auto styler = TComponent::CreateUnowned<TTestStyler>();
  styler->SetScheme(copy.get());
  int told = 0;
  styler->SetOnChange([&](TPersistent&) { ++told; });
  // Everything read arrives at the attached styler as one change.
  copy->ReadProperties(stored);
  EXPECT_EQ(told, 1);  // the stored styles arrive as one change
  EXPECT_EQ(copy->Name(), "Dark");
  EXPECT_EQ(copy->Caption(), "Dark colours");
  EXPECT_EQ(copy->Styles().Color(), 0x101010u);
  EXPECT_EQ(copy->Styles().Font().Name(), "DejaVu Sans Mono");
  EXPECT_EQ(copy->Styles().Owns(), (TTarvoStyleValues{tsvColor, tsvFont}));
  EXPECT_EQ(copy->Styles().Items()["Buy"]->BackColor(), 0x00FF00u);
  EXPECT_EQ(styler->Styles().Color(), 0x101010u);

  TStoredObject again;
  copy->WriteProperties(again);
  // Writing again after reading reproduces the stored object exactly.
  EXPECT_EQ(again, stored);
}

TEST(TTarvoSimpleScheme, RejectsStoredStylesThatDoNotFit) {
  // Builds a stored scheme with one "Buy" entry that carries the one property under test.
  auto bad = [](const char* property, TStoredValue value) {
    TStoredObject entry;
    entry.Set("Name", TStoredValue::String("Buy"));
    entry.Set(property, std::move(value));
    TStoredObject styles;
    styles.Set("Items", TStoredValue::Collection({entry}));
    TStoredObject scheme;
    scheme.Set("Styles", TStoredValue::Object(styles));
    return scheme;
  };
  struct Case {
    const char* property;
    TStoredValue value;
  } cases[] = {
      {"BackColor", TStoredValue::String("red")},
      {"Specified", TStoredValue::Set({"tcvBorderColor"})},
      {"Available", TStoredValue::Integer(3)},
      {"Shade", TStoredValue::Integer(1)},
  };
  for (const auto& c : cases) {
    auto scheme = TComponent::CreateUnowned<TTarvoSimpleScheme>();
    // The list holds "Kept" before the read, so the check below shows that a refused read left the
    // entries alone.
    AddEntry(scheme->Styles().Items(), "Kept", {}, 0, 0);
    try {
      scheme->ReadProperties(bad(c.property, c.value));
      ADD_FAILURE() << c.property << " was accepted";
    } catch (const EReadError& e) {
      const std::string what = e.what();
      // The error names the entry class and the property that was refused.
      EXPECT_NE(what.find("TTarvoColors." + std::string(c.property)), std::string::npos) << what;
    }
    EXPECT_EQ(Names(scheme->Styles().Items()), (std::vector<std::string>{"Kept"})) << c.property;
    // The read's change level is closed even though reading failed.
    EXPECT_EQ(scheme->Styles().ChangeLocks(), 0);
  }
}

// --- collections ---

class TTagItem : public TCollectionItem {
 public:
  const char* ClassName() const override { return "TTagItem"; }
  // Raises a notice for this item alone; the test expects it to reach OnUpdate with the item's
  // pointer.
  void Touch() { Changed(false); }
};

class TTagItems : public TTarvoCollection {
 public:
  TTagItems() : TTarvoCollection(nullptr) {}

 protected:
  // Makes Add create TTagItem, which the cast below relies on.
  std::unique_ptr<TCollectionItem> CreateItem() const override {
    return std::make_unique<TTagItem>();
  }
};

TEST(TTarvoCollection, ForwardsItemAndWholeNoticesToOnUpdate) {
  TTagItems list;
  std::vector<TCollectionItem*> seen;
  list.SetOnUpdate([&](TCollection& sender, TCollectionItem* item) {
    EXPECT_EQ(&sender, &list);
    seen.push_back(item);
  });
  auto* a = static_cast<TTagItem*>(list.Add());
  // Drops the notice that Add raised.
  seen.clear();
  a->Touch();
  list.BeginUpdate();
  list.Add();
  list.Add();
  EXPECT_EQ(seen, (std::vector<TCollectionItem*>{a}));  // nothing while batched
  list.EndUpdate();
  // EndUpdate raises one notice for the whole collection, which arrives as nullptr.
  EXPECT_EQ(seen, (std::vector<TCollectionItem*>{a, nullptr}));
}

TEST(TTarvoCustomStyles, ChangesFromAnotherThreadAreRefusedInCheckedBuilds) {
  // Builds without thread checks do not refuse the call, so the test is skipped there.
  if (!platform::kThreadChecks)
    GTEST_SKIP() << "thread rules are checked under the sanitizer presets only";
  TTarvoCustomStyles styles(nullptr);
  std::string thrown;
  // The error is caught inside the thread, because an exception cannot cross threads, and it is
  // read only after join.
  std::thread([&] {
    try {
      styles.SetColor(0x0000AA);
    } catch (const std::logic_error& e) {
      thrown = e.what();
    }
  }).join();
  EXPECT_NE(thrown.find("TTarvoCustomStyles::Changed called on the wrong thread"),
            std::string::npos)
      << thrown;
}

}  // namespace
}  // namespace tarvo
