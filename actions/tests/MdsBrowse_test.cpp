// Browse actions over real stores and tables, and their stylers on a real
// data-bound grid on the headless desktop: contexts, table references and
// their destruction notices, the painter and callbacks a styler puts into
// its grid and takes out again, in every order of destruction.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "actions/MdsAction.h"
#include "grid/TarvoPaint.h"
#include "host/tests/tvControlsFixture.h"

namespace tarvo {
namespace {

// Hears of the death of whatever it was linked to.
class Watcher : public TComponent {
 public:
  // Collects, in order, the sender of every opRemove notice this watcher receives.
  std::vector<TPersistent*> removed;

 protected:
  friend class TComponent;
  explicit Watcher(TComponent* owner) : TComponent(owner) {}
  // The base is called first, then only removals are recorded.
  void Notification(TPersistent* sender, TOperation operation) override {
    TComponent::Notification(sender, operation);
    if (operation == opRemove) removed.push_back(sender);
  }
};

// A browse action that lets a watcher see the stylers it makes.
class WatchedBrowseAction : public TMdsBrowseAction {
 public:
  Watcher* watcher = nullptr;
  std::vector<TTarvoCustomStyler*> made;
  // Registering the watcher for the styler's freeing lets a test prove that a styler was released.
  // made keeps every styler in creation order.
  TTarvoCustomStyler* CreateStyler() override {
    TTarvoCustomStyler* styler = TMdsBrowseAction::CreateStyler();
    made.push_back(styler);
    if (watcher) watcher->FreeNotification(styler);
    return styler;
  }

 protected:
  friend class TComponent;
  explicit WatchedBrowseAction(TComponent* owner) : TMdsBrowseAction(owner) {}
};

class BrowseContextTest : public testing::ControlsFixture {
 protected:
  // The store is found later by name through the global Stores registry. The primary key BOARD,ID
  // becomes the default order of a context, and the action name ordBrowse becomes its code.
  void SetUp() override {
    ControlsFixture::SetUp();
    store = TMdsStore::Create("BRWTEST");
    orders = store->Add("ORDERS");
    orders->GetColumns().Add("ID", mtcInt32);
    orders->GetColumns().Add("BOARD", mtcString);
    orders->SetPrimaryKey("BOARD,ID");
    trades = store->Add("TRADES");
    trades->GetColumns().Add("NO", mtcInt32);
    action = TComponent::Create<WatchedBrowseAction>(form.get());
    action->SetName("ordBrowse");
    action->watcher = watcher;
  }
  // Resetting form frees the action and the watcher it owns. The store is then taken out of the
  // registry so the next test can create BRWTEST again.
  void TearDown() override {
    form.reset();
    if (TMdsStore* s = Stores().Find("BRWTEST")) Stores().Remove(s);
  }
  std::shared_ptr<TMdsBrowseContext> Make() {
    // CreateContext returns the interface type; the cast reaches the concrete context's setters.
    return std::dynamic_pointer_cast<TMdsBrowseContext>(action->CreateContext());
  }

  TComponentPtr<TComponent> form = TComponent::CreateUnowned<TComponent>();
  // The watcher is created with the fixture, before SetUp makes the action, and is handed to the
  // action there.
  Watcher* watcher = TComponent::Create<Watcher>(form.get());
  TMdsStore* store = nullptr;
  TMdsTable *orders = nullptr, *trades = nullptr;
  WatchedBrowseAction* action = nullptr;
};

TEST_F(BrowseContextTest, StoreAndTablesByBinding) {
  struct Case {
    const char* name;
    const char* store;
    const char* table;
    const char* toLoad;
    bool late;
    // The expected store is an int flag because the store pointer exists only after SetUp.
    int expectStore;  // 0 none, 1 the store
    // Pointers to the fixture members are stored so the expectation is read after SetUp has filled
    // them. none stands for an expected null.
    TMdsTable** expectTable;
    TMdsTable** expectToLoad;
    bool raises = false;
  };
  TMdsTable* none = nullptr;
  // Names match ignoring case, as "brwtest" shows. With late binding a missing name yields null;
  // when bound it throws. An empty table to load falls back to the table. An empty store name
  // throws in neither mode.
  const Case cases[] = {
      {"late, all present", "brwtest", "orders", "trades", true, 1, &orders, &trades},
      {"late, no table to load: the table", "BRWTEST", "ORDERS", "", true, 1, &orders, &orders},
      {"late, missing store", "NOSTORE", "ORDERS", "TRADES", true, 0, &none, &none},
      {"late, missing table", "BRWTEST", "NOTABLE", "", true, 1, &none, &none},
      {"late, missing table to load", "BRWTEST", "ORDERS", "NOTABLE", true, 1, &orders, &none},
      {"no store named", "", "ORDERS", "TRADES", false, 0, &none, &none},
      {"bound, all present", "BRWTEST", "ORDERS", "TRADES", false, 1, &orders, &trades},
      {"bound, no table named", "BRWTEST", "", "", false, 1, &none, &none},
      {"bound, missing store", "NOSTORE", "ORDERS", "", false, 0, &none, &none, true},
      {"bound, missing table", "BRWTEST", "NOTABLE", "", false, 0, &none, &none, true},
      {"bound, missing table to load", "BRWTEST", "ORDERS", "NOTABLE", false, 0, &none, &none,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    action->SetStore(c.store);
    action->SetTable(c.table);
    action->SetTableToLoad(c.toLoad);
    action->SetOptions(c.late ? TMdsBrowseOptions{boRowHilight, boLateBinding}
                              : TMdsBrowseOptions{boRowHilight});
    watcher->removed.clear();
    action->made.clear();
    // A throwing creation must still free the one styler it made, which the watcher reports.
    if (c.raises) {
      EXPECT_ANY_THROW(Make());
      // The styler made for the failed context is gone again.
      ASSERT_EQ(action->made.size(), 1u);
      ASSERT_EQ(watcher->removed.size(), 1u);
      EXPECT_EQ(watcher->removed[0], action->made[0]);
      continue;
    }
    auto context = Make();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->GetStore(), c.expectStore ? store : nullptr);
    EXPECT_EQ(context->GetTable(), *c.expectTable);
    EXPECT_EQ(context->GetTableToLoad(), *c.expectToLoad);
    EXPECT_EQ(context->GetOptions(), action->Options());
    ASSERT_TRUE(dynamic_cast<TMdsBrowseStyler*>(context->GetStyler()));
    context.reset();
    // Dropping the only shared_ptr destroys the context, which frees its single styler.
    EXPECT_EQ(watcher->removed.size(), 1u) << "the context frees its styler";
  }
  // A failed creation left no registration: destroying the tables reaches
  // no freed context (the address sanitizer would stop here).
  store->Remove(orders);
  store->Remove(trades);
}

TEST_F(BrowseContextTest, CopiesAndOrderDefaultsToThePrimaryKey) {
  auto* group = TComponent::Create<TMdsActionGroup>(form.get());
  auto* other = TComponent::Create<TMdsSimpleAction>(form.get());
  group->Items().AddItem()->SetAction(other);
  group->Items().AddItem()->SetAction(action);
  action->SetActions(group);
  action->SetStore("BRWTEST");
  action->SetTable("ORDERS");
  action->SetFields({"ID", "BOARD"});
  action->SetHiddenFields({"NOTE"});
  action->Params().Add("BOARD", "TQBR");
  action->SetImageIndex(7);

  auto context = Make();
  // With no order set, the context takes the table's primary key BOARD,ID.
  EXPECT_EQ(context->GetOrder(), "BOARD,ID");
  EXPECT_EQ(context->GetFields(), (std::vector<std::string>{"ID", "BOARD"}));
  EXPECT_EQ(context->GetHiddenFields(), std::vector<std::string>{"NOTE"});
  ASSERT_EQ(context->GetItems()->Count(), 2);
  EXPECT_EQ(context->GetItems()->Items(0)->Action(), other);
  EXPECT_EQ(context->GetItems()->Items(1)->Action(), action);
  // The context's own filter starts inactive and empty, while the action's one parameter is copied
  // into GetParams.
  EXPECT_FALSE(context->GetFilter()->GetActive());
  EXPECT_EQ(context->GetFilter()->Params().Count(), 0);
  EXPECT_EQ(context->GetParams()->Count(), 1);
  EXPECT_EQ(context->GetImageIndex(), 7);
  EXPECT_EQ(context->GetCode(), "ordBrowse");

  // Order as set; a table without a key leaves an empty order empty.
  action->SetOrder("ID DESC");
  EXPECT_EQ(Make()->GetOrder(), "ID DESC");
  action->SetOrder("");
  action->SetTable("TRADES");
  // TRADES has no primary key, so an empty order stays empty.
  EXPECT_EQ(Make()->GetOrder(), "");
  // SetOrder changes only this context, not the action.
  context->SetOrder("X");
  EXPECT_EQ(context->GetOrder(), "X");

  // Later changes of the action or group do not reach the context; a freed
  // item action leaves the copied item empty.
  action->SetFields({});
  group->Items().Clear();
  EXPECT_EQ(context->GetFields().size(), 2u);
  ASSERT_EQ(context->GetItems()->Count(), 2);
  // The copied item still follows its action, so freeing that action clears the copy's reference.
  other->Free();
  EXPECT_EQ(context->GetItems()->Items(0)->Action(), nullptr);
  // The group dies: the action forgets it.
  group->Free();
  // The action hears of the group's freeing and clears its reference, so new contexts copy no
  // items.
  EXPECT_EQ(action->Actions(), nullptr);
  EXPECT_EQ(Make()->GetItems()->Count(), 0);
}

TEST_F(BrowseContextTest, OneRegistrationPerDistinctTable) {
  action->SetStore("BRWTEST");
  action->SetTable("ORDERS");
  {
    // Both references on one table: dropping one keeps hearing of it.
    auto context = Make();
    ASSERT_EQ(context->GetTable(), orders);
    ASSERT_EQ(context->GetTableToLoad(), orders);
    // Both references start on orders. Moving only the table away leaves the table to load still
    // registered with orders.
    context->SetTable(trades);
    TMdsTable* spare = store->Add("SPARE");
    context->SetTable(spare);  // trades dropped: unregistered
    // The context no longer refers to trades, so removing it must not touch the context.
    store->Remove(trades);
    trades = nullptr;
    EXPECT_EQ(context->GetTable(), spare);
    store->Remove(orders);
    orders = nullptr;
    EXPECT_EQ(context->GetTableToLoad(), nullptr) << "still registered with the table to load";
    EXPECT_EQ(context->GetTable(), spare);
    // Now both references point at spare, and a single removal clears both.
    context->SetTableToLoad(spare);
    store->Remove(spare);
    EXPECT_EQ(context->GetTable(), nullptr) << "one notice clears both references";
    EXPECT_EQ(context->GetTableToLoad(), nullptr);
  }
  // Two tables, and the context dies first: no table tells a freed context.
  orders = store->Add("ORDERS");
  trades = store->Add("TRADES");
  action->SetTableToLoad("TRADES");
  for (bool contextFirst : {true, false}) {
    SCOPED_TRACE(contextFirst ? "context first" : "tables first");
    auto context = Make();
    ASSERT_EQ(context->GetTable(), orders);
    ASSERT_EQ(context->GetTableToLoad(), trades);
    // Moving one reference onto the other's table and back again keeps
    // exactly the registrations needed.
    context->SetTableToLoad(orders);
    context->SetTableToLoad(trades);
    if (contextFirst) {
      // Freeing the context first must unregister it, or removing trades would notify freed
      // memory.
      context.reset();
      store->Remove(trades);
      trades = store->Add("TRADES");
    } else {
      // Removing the table first clears only the reference that pointed at it.
      store->Remove(trades);
      EXPECT_EQ(context->GetTableToLoad(), nullptr);
      EXPECT_EQ(context->GetTable(), orders);
      context.reset();
      trades = store->Add("TRADES");
    }
  }
  store->Remove(orders);
}

TEST_F(BrowseContextTest, ContextOutlivesItsAction) {
  // The caption follows the DisplayCaption rule, so "&Orders..." is kept as "Orders".
  action->SetCaption("&Orders...");
  action->SetImageIndex(3);
  auto context = Make();
  TTarvoCustomStyler* styler = context->GetStyler();
  ASSERT_TRUE(styler);
  action->Free();
  action = nullptr;
  // Code, caption and image index were copied at creation and outlive the action. The styler's
  // action pointer is cleared when the action is freed.
  EXPECT_EQ(context->GetCode(), "ordBrowse");
  EXPECT_EQ(context->GetCaption(), "Orders");
  EXPECT_EQ(context->GetImageIndex(), 3);
  EXPECT_EQ(static_cast<TMdsBrowseStyler*>(styler)->Action(), nullptr);
}

TEST_F(BrowseContextTest, PersistenceRoundTrip) {
  auto* group = TComponent::Create<TMdsActionGroup>(form.get());
  group->SetName("grpOrders");
  action->SetActions(group);
  action->SetFields({"ID", "BOARD"});
  action->SetHiddenFields({"NOTE"});
  action->SetOptions({boNoSorting, boLateBinding});
  action->SetOrder("ID");
  action->SetStore("BRWTEST");
  action->SetTable("ORDERS");
  action->SetTableToLoad("TRADES");
  TStoredObject stored;
  action->WriteProperties(stored);
  // Read in a nested owner: the group is found up the owner chain.
  auto* nested = TComponent::Create<TComponent>(form.get());
  auto* copy = TComponent::Create<TMdsBrowseAction>(nested);
  copy->ReadProperties(stored);
  EXPECT_EQ(copy->Actions(), group);
  EXPECT_EQ(copy->Fields(), action->Fields());
  EXPECT_EQ(copy->HiddenFields(), action->HiddenFields());
  EXPECT_EQ(copy->Options(), action->Options());
  EXPECT_EQ(copy->Order(), "ID");
  EXPECT_EQ(copy->Store(), "BRWTEST");
  EXPECT_EQ(copy->Table(), "ORDERS");
  EXPECT_EQ(copy->TableToLoad(), "TRADES");
  // The default options are not written; a new action starts with them.
  auto* plain = TComponent::Create<TMdsBrowseAction>(form.get());
  // boRowHilight alone is the default, so it is left out of the stored object.
  EXPECT_EQ(plain->Options(), TMdsBrowseOptions{boRowHilight});
  TStoredObject none;
  plain->WriteProperties(none);
  EXPECT_FALSE(none.Find("Options"));
}

// --- stylers on a real grid -----------------------------------------------------------

// A data-bound grid whose format hook may refuse.
class RefusingGrid : public TMdsGrid {
 public:
  bool refuse = false;
  // The base hook runs first, so refusing only overrides its answer and never skips it.
  bool FormatCell(TCanvas& canvas, const TRect& rect, TPoint cell,
                  TTarvoDrawStates states) override {
    const bool accepted = TMdsGrid::FormatCell(canvas, rect, cell, states);
    return accepted && !refuse;
  }

 protected:
  friend class TComponent;
  explicit RefusingGrid(TComponent* owner) : TMdsGrid(owner) {}
};

class BrowseStylerTest : public testing::ControlsFixture {
 protected:
  // Six rows with an empty CODE give cells to paint. No border and fixed bounds keep cell
  // rectangles at known pixels, and HandleNeeded lets the grid paint on the headless desktop.
  void SetUp() override {
    ControlsFixture::SetUp();
    code = table.GetColumns().Add("CODE", mtcString);
    for (int i = 0; i < 6; ++i) {
      auto r = table.NewRow();
      r->SetDataC(code, "");
      table.Append(std::move(r));
    }
    view.Open();
    grid.reset(TComponent::Create<RefusingGrid>(nullptr));
    grid->SetBorderStyle(bsNone);
    grid->SetBounds(10, 10, 200, 150);
    grid->HandleNeeded();
    grid->SetView(&view);
    grid->SetOptions(grid->Options() + TTarvoGridOptions{tgoMultiSelect});
    action = TComponent::Create<TMdsBrowseAction>(form.get());
  }
  void TearDown() override {
    // The grid and form are freed before the stylers vector is destroyed, so stylers outlive both
    // their target and their action.
    grid.reset();
    form.reset();
  }
  void Pump() {
    // At most ten passes, stopping once a pass processes no messages.
    for (int i = 0; i < 10 && desktop.ProcessMessages() > 0; ++i) {
    }
  }
  TMdsBrowseStyler* MakeStyler() {
    // The fixture keeps ownership of each styler it makes, so the test bodies only borrow them.
    auto* styler = static_cast<TMdsBrowseStyler*>(action->CreateStyler());
    stylers.emplace_back(styler);
    return styler;
  }
  // Samples the pixel at the centre of the cell's actual bounds in a snapshot.
  TColor Middle(const platform::TPixelImage& shot, TPoint cell) {
    const TRect r = grid->GetActualCellBounds(cell);
    return shot.Pixel((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2);
  }

  TMdsTable table{"QUOTES"};
  TMdsColumn* code = nullptr;
  TMdsView view{&table};
  TComponentPtr<RefusingGrid> grid;
  TComponentPtr<TComponent> form = TComponent::CreateUnowned<TComponent>();
  TMdsBrowseAction* action = nullptr;
  std::vector<TComponentPtr<TMdsBrowseStyler>> stylers;
};

TEST_F(BrowseStylerTest, PainterFormatsAndRendersThroughTheAction) {
  int formats = 0, renders = 0, defaults = 0;
  bool handle = true;
  TTarvoGridStyles* seenStyles = nullptr;
  // OnFormat paints rows 1 and 3 in one fixed colour. Row 3 is also selected, so the two rows show
  // the plain colour and the selection blend side by side.
  action->OnFormat = [&](TCustomMdsGrid& source, TTarvoGridStyles& styles, TCanvas& canvas, TRect&,
                         TPoint cell, TTarvoDrawStates) {
    EXPECT_EQ(&source, grid.get());
    seenStyles = &styles;
    ++formats;
    if (cell.Y == 1 || cell.Y == 3) canvas.Brush().Color = 0x0000FF;
  };
  action->OnRender = [&](TCustomMdsGrid&, TTarvoGridStyles&, TCanvas&, TRect&, TPoint,
                         TTarvoDrawStates, bool& handled) {
    EXPECT_FALSE(handled);
    ++renders;
    handled = handle;
  };
  grid->OnRenderCell = [&](TCustomTarvoGrid&, TCanvas&, const TRect&, TPoint, TTarvoDrawStates) {
    ++defaults;
  };
  // This is the painter the grid had before any styler, which a detached styler must put back.
  const TTarvoPainterRef before = grid->PainterRef();
  TMdsBrowseStyler* styler = MakeStyler();
  // Attaching installs the styler's painter in the grid and keeps the replaced one as Chained.
  styler->SetTarget(grid.get());
  EXPECT_EQ(grid->PainterRef(), styler->Painter());
  EXPECT_EQ(styler->Chained(), before);
  grid->SetRowSelected(3, true);
  Pump();
  auto shot = grid->Snapshot();
  EXPECT_GT(formats, 0);
  EXPECT_EQ(seenStyles, &styler->GridStyles());
  EXPECT_GT(renders, 0);
  // A render marked as handled skips the grid's own OnRenderCell.
  EXPECT_EQ(defaults, 0) << "handled renders skip the default";
  // A plain row takes the colour as it is; a selected one 60 % selection.
  EXPECT_EQ(Middle(*shot, {0, 1}), 0x0000FFu);
  const TColor selection = ColorToRGB(grid->Colors().Get(TTarvoGridColors::SelectionBack));
  EXPECT_EQ(Middle(*shot, {0, 3}), CombineColors(selection, 0x0000FF, 60, 100));

  // Not handled: the default render follows.
  handle = false;
  grid->Invalidate();
  Pump();
  EXPECT_GT(defaults, 0);

  // A format hook that refuses: no OnFormat.
  grid->refuse = true;
  formats = 0;
  grid->Invalidate();
  Pump();
  EXPECT_EQ(formats, 0);
  grid->refuse = false;

  // The action dies: the default steps only, no call reaches it.
  renders = defaults = 0;
  // Once the action is freed, the painter stops calling it and only the default steps run.
  action->Free();
  action = nullptr;
  grid->Invalidate();
  Pump();
  EXPECT_EQ(formats, 0);
  EXPECT_EQ(renders, 0);
  EXPECT_GT(defaults, 0);

  // Detaching restores the original painter and clears the chain.
  styler->SetTarget(nullptr);
  EXPECT_EQ(grid->PainterRef(), before);
  EXPECT_EQ(styler->Chained(), nullptr);
}

TEST_F(BrowseStylerTest, CallbacksInstalledAndRestored) {
  std::string original;
  grid->OnGetText = [&](TCustomMdsGrid&, TMdsGridColumn*, TMdsRecord*, std::string& text) {
    text = "grid";
    original = "seen";
  };
  int gridSizes = 0;
  grid->OnOptimize = [&](TCustomMdsGrid&, TMdsGridColumn*, int&) { ++gridSizes; };
  action->OnGetText = [](TCustomMdsGrid&, TMdsGridColumn*, TMdsRecord*, std::string& text) {
    text = "action";
  };
  int actionSizes = 0;
  action->OnOptimize = [&](TCustomMdsGrid&, TMdsGridColumn*, int& size) {
    ++actionSizes;
    size = 33;
  };
  TMdsBrowseStyler* styler = MakeStyler();
  // While attached, the action's text and size callbacks replace the grid's. Detaching brings the
  // grid's back.
  styler->SetTarget(grid.get());
  EXPECT_EQ(grid->GetCellText({0, 0}), "action");
  grid->OptimizeColumns();
  EXPECT_GT(actionSizes, 0);
  EXPECT_EQ(gridSizes, 0);
  styler->SetTarget(nullptr);
  EXPECT_EQ(grid->GetCellText({0, 0}), "grid");
  grid->OptimizeColumns();
  EXPECT_GT(gridSizes, 0);

  // An action without callbacks leaves the grid's alone.
  action->OnGetText = nullptr;
  action->OnOptimize = nullptr;
  // A styler whose action sets no callbacks installs none, so the grid's text survives.
  TMdsBrowseStyler* plain = MakeStyler();
  plain->SetTarget(grid.get());
  EXPECT_EQ(grid->GetCellText({0, 0}), "grid");
  plain->SetTarget(nullptr);

  // Callbacks need a data-bound grid.
  action->OnGetText = [](TCustomMdsGrid&, TMdsGridColumn*, TMdsRecord*, std::string&) {};
  // TTarvoGrid is not data-bound, so attaching a styler whose action has a text callback throws
  // before the painter is touched.
  TComponentPtr<TTarvoGrid> bare(TComponent::Create<TTarvoGrid>(nullptr));
  TMdsBrowseStyler* third = MakeStyler();
  const TTarvoPainterRef barePainter = bare->PainterRef();
  EXPECT_THROW(third->SetTarget(bare.get()), EComponentError);
  EXPECT_EQ(bare->PainterRef(), barePainter) << "nothing put into the grid";
}

TEST_F(BrowseStylerTest, TwoStylersReleasedInBothOrders) {
  action->OnGetText = [](TCustomMdsGrid&, TMdsGridColumn*, TMdsRecord*, std::string& text) {
    text = "A";
  };
  auto* second = TComponent::Create<TMdsBrowseAction>(form.get());
  second->OnGetText = [](TCustomMdsGrid&, TMdsGridColumn*, TMdsRecord*, std::string& text) {
    text = "B";
  };
  grid->OnGetText = [](TCustomMdsGrid&, TMdsGridColumn*, TMdsRecord*, std::string& text) {
    text = "grid";
  };
  // All four combinations of which styler goes first and whether it is freed or detached.
  for (bool firstGoesFirst : {false, true}) {
    for (bool byFree : {false, true}) {
      SCOPED_TRACE(std::string(firstGoesFirst ? "out of order" : "in order") +
                   (byFree ? ", freed" : ", released"));
      const TTarvoPainterRef original = grid->PainterRef();
      TComponentPtr<TMdsBrowseStyler> a(static_cast<TMdsBrowseStyler*>(action->CreateStyler()));
      TComponentPtr<TMdsBrowseStyler> b(static_cast<TMdsBrowseStyler*>(second->CreateStyler()));
      a->SetTarget(grid.get());
      // The second styler sits on top of the first: its text wins and its chain points at the
      // first's painter.
      b->SetTarget(grid.get());
      EXPECT_EQ(grid->GetCellText({0, 0}), "B");
      EXPECT_EQ(b->Chained(), a->Painter());
      auto release = [&](TComponentPtr<TMdsBrowseStyler>& s) {
        if (byFree)
          s.reset();
        else
          s->SetTarget(nullptr);
      };
      if (firstGoesFirst) {
        // Releasing the lower styler first must not disturb the one above it, which keeps drawing
        // through whatever the lower one had chained.
        release(a);
        // B's painter and text stay; A's pass on to what they replaced.
        EXPECT_EQ(grid->GetCellText({0, 0}), "B");
        grid->Invalidate();
        Pump();
        release(b);
      } else {
        release(b);
        EXPECT_EQ(grid->GetCellText({0, 0}), "A");
        EXPECT_EQ(grid->PainterRef(), a->Painter());
        release(a);
        // Released in reverse order, the grid gets exactly its original painter back.
        EXPECT_EQ(grid->PainterRef(), original);
      }
      // Whatever is left in the grid draws and answers like the grid alone.
      EXPECT_EQ(grid->GetCellText({0, 0}), "grid");
      grid->Invalidate();
      Pump();
      const auto shot = grid->Snapshot();
      // No styling is left, so an unselected cell shows the plain window colour.
      EXPECT_EQ(Middle(*shot, {0, 2}), ColorToRGB(clWindow));
    }
  }
}

TEST_F(BrowseStylerTest, GridOrStylerGoesFirst) {
  action->OnGetText = [](TCustomMdsGrid&, TMdsGridColumn*, TMdsRecord*, std::string& text) {
    text = "A";
  };
  for (bool gridFirst : {true, false}) {
    SCOPED_TRACE(gridFirst ? "grid first" : "styler first");
    // A second grid on the shared view is created and destroyed each round, to test destruction
    // order.
    TComponentPtr<RefusingGrid> other(TComponent::Create<RefusingGrid>(nullptr));
    other->SetView(&view);
    TComponentPtr<TMdsBrowseStyler> styler(static_cast<TMdsBrowseStyler*>(action->CreateStyler()));
    styler->SetTarget(other.get());
    EXPECT_EQ(other->GetCellText({0, 0}), "A");
    if (gridFirst) {
      other.reset();
      // The styler hears of the grid's freeing and clears its target.
      EXPECT_EQ(styler->Target(), nullptr);
      styler.reset();
    } else {
      styler.reset();
      // The CODE values are empty and this grid has no text callback of its own, so the restored
      // text is "".
      EXPECT_EQ(other->GetCellText({0, 0}), "");
      other.reset();
    }
  }
}

}  // namespace
}  // namespace tarvo
