// Context actions: execution through a handler in the owner chain, the
// standard execution first, parameter snapshots, contexts that outlive their
// action, comparisons and lookups, stored settings with the older ones.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "actions/MdsAction.h"
#include "charts/ChartStyles.h"

namespace tarvo {
namespace {

// A window that runs contexts, recording what it saw.
class Handler : public TComponent, public IMdsHandler {
 public:
  // Holds "prepare <code>" and "execute <code>" in the order the calls arrive, so the tests can
  // check both which steps ran and their order.
  std::vector<std::string> log;
  // Holds a reference to every prepared context, so contexts stay alive after the action that made
  // them and can be inspected later.
  std::vector<std::shared_ptr<IMdsContext>> kept;
  void Prepare(const std::shared_ptr<IMdsContext>& context) override {
    log.push_back("prepare " + context->GetCode());
    kept.push_back(context);
  }
  void Execute(const std::shared_ptr<IMdsContext>& context) override {
    log.push_back("execute " + context->GetCode());
    // Execute must receive the same context object that Prepare got, so both steps share one
    // instance.
    EXPECT_EQ(context, kept.back());
  }

 protected:
  friend class TComponent;
  // The constructor is protected, with TComponent as a friend, so a Handler can only be built
  // through TComponent::Create with an owner.
  explicit Handler(TComponent* owner) : TComponent(owner) {}
};

class ContextActionTest : public ::testing::Test {
 protected:
  // Resets the application-wide action events, so an OnActionExecute set by one test cannot mark
  // actions as handled in later tests.
  void TearDown() override { ApplicationActionEvents() = {}; }
  // Owns every component a test creates, and is released together with the fixture.
  TComponentPtr<TComponent> root = TComponent::CreateUnowned<TComponent>();
};

// Firing through a button owned by the window makes the window the handler, because the lookup
// walks the owner chain from the firing component up to the first component that implements
// IMdsHandler.
TEST_F(ContextActionTest, HandlerInTheFiringComponentsChainPreparesThenExecutes) {
  auto* window = TComponent::Create<Handler>(root.get());
  auto* button = TComponent::Create<TComponent>(window);
  auto* action = TComponent::Create<TMdsSimpleAction>(root.get());
  action->SetName("actOrders");
  action->SetCaption("&Orders...");
  action->Params().Add("SIDE", "B");

  // Fired by a component of the window: its handler gets the context.
  action->SetActionComponent(button);
  std::vector<std::string> prepared;
  // The context's caption drops the accelerator ampersand and the trailing dots: "&Orders..."
  // becomes "Orders".
  action->OnPrepare = [&](TPersistent& sender, const std::shared_ptr<IMdsContext>& c) {
    EXPECT_EQ(&sender, action);
    prepared.push_back(c->GetCaption());
  };
  EXPECT_TRUE(action->Execute());
  EXPECT_EQ(window->log, (std::vector<std::string>{"prepare actOrders", "execute actOrders"}));
  EXPECT_EQ(prepared, std::vector<std::string>{"Orders"});
  ASSERT_EQ(window->kept.size(), 1u);
  // The handler receives a concrete TMdsContext.
  EXPECT_NE(dynamic_cast<TMdsContext*>(window->kept[0].get()), nullptr);
  // The action's parameters are carried into the context.
  EXPECT_EQ(window->kept[0]->GetParams()->Get("SIDE").AsText(), "B");

  // OnExecute takes the place of the handler's Execute.
  int ran = 0;
  action->OnExecute = [&](TPersistent&, const std::shared_ptr<IMdsContext>&) { ++ran; };
  window->log.clear();
  EXPECT_TRUE(action->Execute());
  EXPECT_EQ(ran, 1);
  // With OnExecute set, the handler still prepares, but its own Execute no longer runs.
  EXPECT_EQ(window->log, std::vector<std::string>{"prepare actOrders"});

  // No handler and no OnExecute: false, nothing runs.
  action->OnExecute = nullptr;
  action->SetActionComponent(nullptr);  // the action itself, owned by root
  // Root owns the action but is not a handler, and with OnExecute empty nothing can run the
  // context.
  EXPECT_FALSE(action->Execute());

  // A disabled action runs nothing; the standard execution comes first.
  action->SetActionComponent(button);
  action->SetEnabled(false);
  window->log.clear();
  // A disabled action returns false before any handler is reached.
  EXPECT_FALSE(action->Execute());
  action->SetEnabled(true);
  ApplicationActionEvents().OnActionExecute = [](TBasicAction&, bool& handled) { handled = true; };
  // The application-wide handler reports the action handled, so Execute returns true while the
  // window logs nothing.
  EXPECT_TRUE(action->Execute());
  EXPECT_TRUE(window->log.empty());
}

// An action list's OnExecute runs before the handler, and setting handled ends the execution
// there.
TEST_F(ContextActionTest, AnActionListHandlingItFirstStopsTheRest) {
  auto* window = TComponent::Create<Handler>(root.get());
  auto* list = TComponent::Create<TActionList>(window);
  auto* action = TComponent::Create<TMdsSimpleAction>(window);
  action->SetActionList(list);
  int listed = 0;
  list->OnExecute = [&](TBasicAction& a, bool& handled) {
    EXPECT_EQ(&a, action);
    ++listed;
    handled = true;
  };
  EXPECT_TRUE(action->Execute());
  EXPECT_EQ(listed, 1);
  EXPECT_TRUE(window->log.empty());
  // Without handled set, execution goes on to the window handler, which adds both a prepare and an
  // execute entry.
  list->OnExecute = [&](TBasicAction&, bool&) { ++listed; };
  EXPECT_TRUE(action->Execute());
  EXPECT_EQ(listed, 2);
  EXPECT_EQ(window->log.size(), 2u);
}

TEST_F(ContextActionTest, ContextsKeepTheirSnapshotAndOutliveTheAction) {
  // Runs once with the action freed before its context and once the other way round, so both
  // release orders are checked.
  for (bool actionFirst : {true, false}) {
    SCOPED_TRACE(actionFirst ? "action freed first" : "context freed first");
    auto* action = TComponent::Create<TMdsSimpleAction>(root.get());
    action->SetName("actQuotes");
    action->SetCaption("Quotes...");
    action->SetHelpContext(42);
    action->SetMarket(mktCurrency);
    action->Params().Add("BOARD", "TQBR");
    // The context copies the parameters at creation time; the edits that follow must not reach it.
    std::shared_ptr<IMdsContext> context = action->CreateContext();
    action->Params().Find("BOARD")->SetValue("CETS");
    action->Params().Add("SECCODE", "USD");
    // Changing BOARD and adding SECCODE after creation leaves the context with its single original
    // value, TQBR.
    EXPECT_EQ(context->GetParams()->Count(), 1);
    EXPECT_EQ(context->GetParams()->Get("BOARD").AsText(), "TQBR");
    // While the action lives, its values are read through it.
    action->SetCaption("Quotes &now...");
    // While the action is alive, the caption is read live from it, with the accelerator removed.
    EXPECT_EQ(context->GetCaption(), "Quotes now");
    if (actionFirst) {
      action->Free();
      EXPECT_EQ(dynamic_cast<TMdsContext&>(*context).GetAction(), nullptr);
      EXPECT_EQ(context->GetCode(), "actQuotes");
      // Once the action is freed, the context falls back to the values it captured at creation:
      // "Quotes..." gives "Quotes", not the later "Quotes now".
      EXPECT_EQ(context->GetCaption(), "Quotes");
      EXPECT_EQ(context->GetHelpContext(), 42);
      EXPECT_EQ(context->GetMarket(), mktCurrency);
      context.reset();
    } else {
      // Releasing the context first must leave the action free to be destroyed normally
      // afterwards.
      context.reset();
      action->Free();
    }
  }
}

TEST_F(ContextActionTest, EqualContextComparesCodeExactlyAndComparableParams) {
  // Each context is made and its action freed at once, so every comparison works only on
  // snapshots.
  auto make = [&](const char* name, const char* board, const char* note) {
    auto* action = TComponent::Create<TMdsSimpleAction>(root.get());
    action->SetName(name);
    action->Params().Add("BOARD", board);
    TMdsParam* n = action->Params().Add("NOTE", note);
    // NOTE carries poNoCompare, so EqualContext skips it.
    n->SetOptions(TMdsParamOptions{poStorable, poNoCompare});
    auto context = action->CreateContext();
    action->Free();
    return context;
  };
  auto a = make("actA", "TQBR", "x");
  struct Case {
    const char* name;
    std::shared_ptr<IMdsContext> other;
    bool equal;
  };
  const Case cases[] = {
      {"same", make("actA", "TQBR", "x"), true},
      {"a parameter left out of comparisons differs", make("actA", "TQBR", "y"), true},
      {"code in other case", make("ACTA", "TQBR", "x"), false},
      {"other value", make("actA", "CETS", "x"), false},
      {"nothing", nullptr, false},
  };
  for (const Case& c : cases) {
    // Each case is checked in both argument orders, so EqualContext must give the same answer
    // either way.
    EXPECT_EQ(EqualContext(a.get(), c.other.get()), c.equal) << c.name;
    EXPECT_EQ(EqualContext(c.other.get(), a.get()), c.equal) << c.name;
  }
  // Two nulls count as equal, while null against a real context counts as unequal.
  EXPECT_TRUE(EqualContext(nullptr, nullptr));
}

// The lookup ignores ASCII case, searches only the components the given owner owns directly, and
// matches only context actions.
TEST_F(ContextActionTest, FindContextActionIgnoresAsciiCaseInOwnershipOrder) {
  auto* plain = TComponent::Create<TCustomAction>(root.get());
  plain->SetName("actTrades");
  auto* first = TComponent::Create<TMdsSimpleAction>(root.get());
  first->SetName("actOrders");
  auto* inner = TComponent::Create<TComponent>(root.get());
  auto* nested = TComponent::Create<TMdsSimpleAction>(inner);
  nested->SetName("actNested");
  EXPECT_EQ(FindContextAction(root.get(), "ACTORDERS"), first);
  EXPECT_EQ(FindContextAction(root.get(), "actorders"), first);
  EXPECT_EQ(FindContextAction(root.get(), "actTrades"), nullptr);  // not a context action
  EXPECT_EQ(FindContextAction(root.get(), "actNested"), nullptr);  // owned by another
  // An empty name matches nothing.
  EXPECT_EQ(FindContextAction(root.get(), ""), nullptr);
  // A null owner finds nothing.
  EXPECT_EQ(FindContextAction(nullptr, "actOrders"), nullptr);
}

TEST_F(ContextActionTest, StoredSettingsRoundTripAndOlderOnesAreReadOnly) {
  auto* enabler = TComponent::Create<TMdsActionEnabler>(root.get());
  enabler->SetName("enbOrders");
  auto* action = TComponent::Create<TMdsSimpleAction>(root.get());
  action->SetCaption("Orders");
  action->SetChecked(true);  // not a stored setting of context actions
  action->SetActivator(enabler);
  action->Params().Add("SIDE", "B");
  action->SetRoles(TMdsActionRoles{apTrader, apFfmsInspector});
  action->SetMarket(mktFO);
  action->SetOrderMethods(0x30);
  action->SetImageIndex(5);
  TStoredObject stored;
  action->WriteProperties(stored);
  // Checked is left out of the stored settings.
  EXPECT_FALSE(stored.Contains("Checked"));

  auto* copy = TComponent::Create<TMdsSimpleAction>(root.get());
  // The activator is stored by name and resolved back to the enabler owned by the same root.
  copy->ReadProperties(stored);
  EXPECT_EQ(copy->Activator(), enabler);
  EXPECT_EQ(copy->Market(), mktFO);
  EXPECT_EQ(copy->Params().Get("SIDE").AsText(), "B");
  TStoredObject again;
  copy->WriteProperties(again);
  // Writing the copy produces exactly what the original wrote.
  EXPECT_EQ(again, stored);

  struct Case {
    std::vector<std::string> markets;
    TMdsMarketType market;
  };
  // Older settings list markets as a set: an empty set gives mktAnything, one entry gives that
  // market, and several entries give mktAnything.
  const Case cases[] = {
      {{}, mktAnything},
      {{"mktCurrency"}, mktCurrency},
      {{"mktEquities", "mktFO"}, mktAnything},
  };
  for (const Case& c : cases) {
    auto* old = TComponent::Create<TMdsSimpleAction>(root.get());
    // Starting from mktGko shows that reading the older settings overwrites the market rather than
    // leaving it unchanged.
    old->SetMarket(mktGko);
    TStoredObject legacy;
    legacy.Set("ActionID", TStoredValue::String("{A1B2}"));
    legacy.Set("Markets", TStoredValue::Set(c.markets));
    old->ReadProperties(legacy);
    EXPECT_EQ(old->Market(), c.market) << c.markets.size();
    TStoredObject written;
    old->WriteProperties(written);
    // The older keys are accepted when reading but never written back.
    EXPECT_FALSE(written.Contains("ActionID"));
    EXPECT_FALSE(written.Contains("Markets"));
  }

  TStoredObject bad;
  bad.Set("Activator", TStoredValue::String("enbMissing"));
  // An activator name that cannot be resolved makes the read throw EReadError.
  EXPECT_THROW(copy->ReadProperties(bad), EReadError);
  bad = {};
  bad.Set("Params", TStoredValue::String("not a parameter list ("));
  // Parameter text that cannot be parsed also throws EReadError.
  EXPECT_THROW(copy->ReadProperties(bad), EReadError);
}

// All five kinds are owned by the window, so each one's context reaches the same handler.
TEST_F(ContextActionTest, EachKindHandsItsContextKindToTheHandler) {
  auto* window = TComponent::Create<Handler>(root.get());
  auto* simple = TComponent::Create<TMdsSimpleAction>(window);
  auto* styled = TComponent::Create<TMdsStyledAction>(window);
  auto* web = TComponent::Create<TMdsWebViewAction>(window);
  auto* exec = TComponent::Create<TMdsExecuteAction>(window);
  auto* chart = TComponent::Create<TMdsChartAction>(window);
  chart->SetImageIndex(3);
  simple->SetName("actSimple");
  chart->SetName("actChart");
  styled->SetName("actStyled");
  web->SetName("actWeb");
  exec->SetName("actExec");
  web->SetLocation("https://example.test/news");
  web->SetImageIndex(7);
  exec->SetTransaction("ORDER_CANCEL");
  exec->SetConfirmation("Cancel the order?");
  exec->SetOptions(TMdsExecuteOptions{eoForceConfirm, eoDoubleConfirm});
  void* doneJob = nullptr;
  exec->OnExecuted = [&](TPersistent&, void* job) { doneJob = job; };
  for (TMdsContextAction* action :
       std::vector<TMdsContextAction*>{simple, styled, web, exec, chart})
    EXPECT_TRUE(action->Execute()) << action->Name();
  ASSERT_EQ(window->kept.size(), 5u);
  // Five actions with a prepare and an execute entry each make ten log lines.
  EXPECT_EQ(window->log.size(), 10u);
  // Contexts are kept in execution order, so the chart context sits at index 4.
  auto chartContext = std::dynamic_pointer_cast<IMdsChartContext>(window->kept[4]);
  ASSERT_NE(chartContext, nullptr);
  EXPECT_EQ(chartContext->GetImageIndex(), 3);
  // A chart context carries a band chart styler.
  EXPECT_NE(dynamic_cast<charts::TBandChartStyler*>(chartContext->GetStyler()), nullptr);
  // A simple action's context is not a styled context.
  EXPECT_EQ(std::dynamic_pointer_cast<IMdsStyledContext>(window->kept[0]), nullptr);
  auto styledContext = std::dynamic_pointer_cast<IMdsStyledContext>(window->kept[1]);
  ASSERT_NE(styledContext, nullptr);
  EXPECT_EQ(styledContext->GetStyler(), nullptr);  // the base kind makes no styler
  auto webContext = std::dynamic_pointer_cast<IMdsWebViewContext>(window->kept[2]);
  ASSERT_NE(webContext, nullptr);
  EXPECT_EQ(webContext->GetLocation(), "https://example.test/news");
  EXPECT_EQ(webContext->GetImageIndex(), 7);
  EXPECT_NE(dynamic_cast<TWebViewStyler*>(webContext->GetStyler()), nullptr);
  auto execContext = std::dynamic_pointer_cast<IMdsExecuteContext>(window->kept[3]);
  ASSERT_NE(execContext, nullptr);
  exec->SetTransaction("changed later");
  // The transaction was captured when the context was made, so changing it on the action
  // afterwards does not reach the context.
  EXPECT_EQ(execContext->GetTransaction(), "ORDER_CANCEL");
  EXPECT_EQ(execContext->GetConfirmation(), "Cancel the order?");
  EXPECT_EQ(execContext->GetOptions(), (TMdsExecuteOptions{eoForceConfirm, eoDoubleConfirm}));
  // With no store set, the context has no store.
  EXPECT_EQ(execContext->GetStore(), nullptr);
  int job = 0;
  // The context hands back the action's OnExecuted callback, so calling it reaches the test's
  // lambda with the job pointer.
  execContext->GetOnExecuted()(*exec, &job);
  EXPECT_EQ(doneJob, &job);
}

TEST_F(ContextActionTest, ExecuteContextsFindTheirStoreThroughTheDataLayer) {
  TMdsStore* store = TMdsStore::Create("ExecTestStore");
  auto* exec = TComponent::Create<TMdsExecuteAction>(root.get());
  // The store is looked up by name when the context is created, ignoring case: "EXECTESTSTORE"
  // finds "ExecTestStore".
  exec->SetStore("EXECTESTSTORE");
  auto context = std::dynamic_pointer_cast<IMdsExecuteContext>(exec->CreateContext());
  EXPECT_EQ(context->GetStore(), store);
  Stores().Remove(store);
  exec->SetStore("NoSuchStore");
  // A store name that is not registered makes CreateContext throw EMdsError.
  EXPECT_THROW(exec->CreateContext(), EMdsError);
}

TEST_F(ContextActionTest, StylersAreFreedOnceWhicheverGoesFirst) {
  // Covers both styled kinds against both release orders.
  for (bool chart : {false, true})
    for (bool actionFirst : {true, false}) {
      SCOPED_TRACE(actionFirst ? "action freed first" : "context freed first");
      SCOPED_TRACE(chart ? "chart" : "web view");
      TMdsStyledAction* web =
          chart ? static_cast<TMdsStyledAction*>(TComponent::Create<TMdsChartAction>(root.get()))
                : TComponent::Create<TMdsWebViewAction>(root.get());
      TTarvoCustomColors* entry = web->Colors().Add();
      entry->SetName("Title");
      entry->SetBackColor(0x00112233);
      auto context = std::dynamic_pointer_cast<IMdsStyledContext>(web->CreateContext());
      // Each context gets its own styler, created with the action as its owner.
      TTarvoCustomStyler* styler = context->GetStyler();
      ASSERT_NE(styler, nullptr);
      EXPECT_EQ(styler->Owner(), web);
      EXPECT_EQ(dynamic_cast<charts::TBandChartStyler*>(styler) != nullptr, chart);
      // The styler's colours borrow the action's.
      TTarvoColorsCollection& colors = styler->Styles().Items();
      // The styler's colour collection points back to the action's colours, so the "Title" entry
      // is visible through it.
      EXPECT_EQ(colors.Origin(), &web->Colors());
      ASSERT_NE(colors.Find("Title"), nullptr);
      EXPECT_EQ(colors.Find("Title")->BackColor(), 0x00112233u);
      // The styler is the only component the action owns.
      EXPECT_EQ(web->ComponentCount(), 1);
      if (actionFirst) {
        web->Free();
        // Freeing the action frees the styler, and the context then reports no styler.
        EXPECT_EQ(context->GetStyler(), nullptr);
        context.reset();
      } else {
        context.reset();
        // Dropping the last context reference frees the styler, so the action owns no components.
        EXPECT_EQ(web->ComponentCount(), 0);
        web->Free();
      }
    }
}

TEST_F(ContextActionTest, KindsRoundTripThroughStoredSettings) {
  auto* browse = TComponent::Create<TMdsSimpleAction>(root.get());
  browse->SetName("actBrowse");
  auto* exec = TComponent::Create<TMdsExecuteAction>(root.get());
  // The browser item refers to browse, which is stored as a reference and resolved again on
  // reading.
  exec->Browsers().AddItem()->SetAction(browse);
  exec->SetConfirmation("Sure?");
  exec->SetOptions(TMdsExecuteOptions{eoDialog});
  exec->SetStore("TRADE");
  exec->SetTransaction("NEW_ORDER");
  auto* web = TComponent::Create<TMdsWebViewAction>(root.get());
  web->SetLocation("https://example.test/");
  TTarvoCustomColors* entry = web->Colors().Add();
  entry->SetName("Body");
  entry->SetForeColor(0x00FF0000);
  for (TMdsContextAction* action : std::vector<TMdsContextAction*>{exec, web}) {
    SCOPED_TRACE(action->ClassName());
    TStoredObject stored;
    action->WriteProperties(stored);
    // The copy must be of the same kind, so that its kind-specific settings are read back.
    TMdsContextAction* copy =
        action == exec
            ? static_cast<TMdsContextAction*>(TComponent::Create<TMdsExecuteAction>(root.get()))
            : TComponent::Create<TMdsWebViewAction>(root.get());
    copy->ReadProperties(stored);
    TStoredObject again;
    copy->WriteProperties(again);
    EXPECT_EQ(again, stored);
    // Checks that something was actually written, so the equality above is not just two empty
    // objects.
    EXPECT_GT(stored.Properties().size(), 0u);
  }
}

}  // namespace
}  // namespace tarvo
