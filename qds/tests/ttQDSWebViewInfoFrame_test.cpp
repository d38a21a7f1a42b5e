// The entity info frame on the headless desktop, over a client that talks to
// the simulator.
#include "qds/ttQDSWebViewInfoFrame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/tvControlsForms.h"
#include "host/tvTaskDialogs.h"
#include "platform/core/Errors.h"
#include "platform/system/Dialogs.h"
#include "platform/system/Process.h"
#include "platform/ui/WindowSystem.h"
#include "qds/tests/QdsCoreTestSupport.h"
#include "qds/ttQDSCharts.h"
#include "qds/ttQDSJson.h"
#include "testing/Pixels.h"
#include "testing/QdsCandles.h"
#include "testing/QdsSimulator.h"
#include "testing/Sandbox.h"

namespace tarvo {
namespace {

using platform::TPixelImage;

using coretest::EngineScope;

// Holds keys for the test, as a terminal window would.
class Holder : public IQDSKeyOwner {
 public:
  void QDSEntityEvent(TCachedWebView*, TQDSEntityEvent) override {}
  std::string ListenerAlias() const override { return "Holder"; }
  void QDSKeyUpdated(TKeyUpdateReason) override {}
  void QDSKeyResolved(TSecKey*) override {}
  bool IsCurrentlyInteractive() override { return false; }
  TSecKey* GetCurrentKey() override { return nullptr; }
};

platform::TDesktop::Options DesktopOptions() {
  platform::TDesktop::Options o;
  o.ScreenWidth = 640;
  o.ScreenHeight = 480;
  o.VirtualTime = true;  // the UI queue, which the fixture pumps
  return o;
}

// What follows the fourth "/" of an address, computed apart from the frame.
std::string AfterFourthSlash(const std::string& url) {
  std::size_t at = 0;
  for (int n = 0; n < 4; ++n) at = url.find('/', at) + 1;
  return url.substr(at);
}

class InfoFrameTest : public coretest::ConfigFixture {
 protected:
  InfoFrameTest() { fPrevious = platform::TDesktop::SetCurrent(&desktop); }
  ~InfoFrameTest() override { platform::TDesktop::SetCurrent(fPrevious); }

  void SetUp() override {
    ConfigFixture::SetUp();
    testing::PinFonts();
    sim = std::make_unique<testing::QdsSimulator>();
    candles = std::make_unique<testing::QdsCandleServer>(*sim, 500);
    config->SetHost("127.0.0.1");
    config->SetPort(sim->Port());
    config->SetLogon(TQDSLogon::lAnonymous);
    taskDialogs = ScriptedTaskDialogs::FromText("");
    SetTaskDialogService(taskDialogs);
    c = std::make_unique<TChartsWebClient>(0, true);
    c->Startup();
    ASSERT_TRUE(c->LoadIndex());

    form = TComponent::CreateUnowned<TForm>();
    form->SetBounds(0, 0, 520, 360);
    frame = TComponent::Create<TfrQDSEntityInfoFrame>(form.get());
    frame->SetParent(form.get());
    frame->SetAlign(alClient);
    form->Show();
  }
  void TearDown() override {
    form.reset();  // the frame lets go of its key while the client lives
    StopClient();
    SetTaskDialogService(nullptr);
    platform::SetDialogService(nullptr);
    platform::SetLauncher(nullptr);
    candles.reset();
    sim->Stop();
    ConfigFixture::TearDown();
  }
  void StopClient() {
    if (!c) return;
    c->Terminate();
    c->Shutdown();
    c->BeforeDestruction();
    c.reset();
  }

  TSecKey* Key(const std::string& Code) {
    const TQDSMarket shares{1, std::string("shares"), {}};
    return c->GetKey(&holder, shares, Code, "TQBR");
  }
  static std::vector<TSeccodeSpecificWebView*> Views(TSecKey* Key) {
    std::vector<TSeccodeSpecificWebView*> out;
    for (TWebEntity* e : Key->fEntities) out.push_back(dynamic_cast<TSeccodeSpecificWebView*>(e));
    return out;
  }
  // Every view of the key downloaded and let go by the workers.
  bool Loaded(TSecKey* Key, std::size_t Count) {
    return Pump(
        [&] {
          if (Key->fEntities.size() != Count) return false;
          for (TWebEntity* v : Key->fEntities)
            if (!v->State().Contains(TWebEntityState::wesDownloaded) ||
                c->IterateThreads(TThreadIterationReason::irCheckProcessing, v))
              return false;
          return true;
        },
        20000);
  }
  std::vector<std::string> TabNames() const {
    std::vector<std::string> out;
    for (int i = 0; i < frame->Tabs->TabCount(); ++i) out.push_back(frame->Tabs->TabName(i));
    return out;
  }
  static std::vector<std::string> Names(const std::vector<TSeccodeSpecificWebView*>& views) {
    std::vector<std::string> out;
    for (auto* v : views) out.push_back(v->GetName());
    return out;
  }
  void Click(TCustomBorderedControl& control, int x, int y) {
    const platform::TPoint p = control.ClientToScreen({x, y});
    desktop.MouseMove(p);
    desktop.MouseDown(p, platform::mbLeft);
    desktop.MouseUp(p, platform::mbLeft);
    desktop.ProcessPaint();
  }
  void ClickTab(int index) {
    const platform::TRect r = frame->Tabs->TabRect(index);
    Click(*frame->Tabs, r.Left + 4, r.Top + 4);
  }
  // Apart in time, so that two clicks are no double click.
  void ClickLink() {
    desktop.AdvanceTime(2000);
    Click(*frame->lURL, 4, frame->lURL->Height() / 2);
  }
  std::unique_ptr<TPixelImage> Screen() {
    desktop.ProcessPaint();
    return desktop.Screenshot();
  }
  platform::TRect ScreenRectOf(TCustomBorderedControl& control) {
    const platform::TPoint p = control.ClientToScreen({0, 0});
    return {p.X, p.Y, p.X + control.Width(), p.Y + control.Height()};
  }
  std::string Address(TWebEntity* View) {
    TqdsURL* url = View->GetURL(TRequestMethod::mGet);
    return url ? "http://" + url->GetAsString() : std::string();
  }

  platform::TDesktop desktop{DesktopOptions()};
  testing::ProxyEnvironmentCleared noProxy;
  EngineScope engine{TQDSTEID::eiStock};
  std::unique_ptr<testing::QdsSimulator> sim;
  std::unique_ptr<testing::QdsCandleServer> candles;
  std::shared_ptr<ScriptedTaskDialogs> taskDialogs;
  Holder holder;
  std::unique_ptr<TChartsWebClient> c;
  TComponentPtr<TForm> form;
  TfrQDSEntityInfoFrame* frame = nullptr;

 private:
  platform::TDesktop* fPrevious = nullptr;
};

TEST_F(InfoFrameTest, EachViewOfTheKeyOnItsTabWithAddressStateAndDocument) {
  TSecKey* key = Key("SBER");
  ASSERT_TRUE(Loaded(key, 2));
  frame->DisplayFor(c.get(), key);
  EXPECT_EQ(frame->GetCurrentKey(), key);
  EXPECT_TRUE(key->HasUser(frame));
  const auto views = Views(key);
  ASSERT_EQ(TabNames(), Names(views));
  EXPECT_EQ(frame->Tabs->TabIndex(), 0);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(views[i]->GetName());
    ClickTab(i);
    ASSERT_EQ(frame->ShownView(), views[i]);
    EXPECT_EQ(frame->lName->Caption(), views[i]->GetName() + " (" + views[i]->FileName() + ")");
    const std::string url = Address(views[i]);
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(frame->URL(), url);
    EXPECT_EQ(frame->lURL->Caption(), "..." + AfterFourthSlash(url));
    EXPECT_EQ(frame->lState->Caption(), "State: loaded from web");
    const std::string doc = views[i]->Doc()->getJSON()->Render();
    EXPECT_EQ(frame->lCurDoc->Text(), doc);
    EXPECT_NE(doc.find(i == 0 ? "\"borders\"" : "\"SBER\""), std::string::npos) << doc;
  }
  ClickTab(0);
  // The address shows as a blue link, "&" of its query and all.
  EXPECT_NE(frame->URL().find('&'), std::string::npos);
  EXPECT_NE(frame->lURL->ShownText().find('&'), std::string::npos) << frame->lURL->ShownText();
  auto screen = Screen();
  EXPECT_GT(testing::CountColor(*screen, ScreenRectOf(*frame->lURL), clLinkBlue), 20);

  EXPECT_EQ(frame->ListenerAlias(), "Info Frame");
  EXPECT_FALSE(frame->IsCurrentlyInteractive());
}

TEST_F(InfoFrameTest, TextsOfEachState) {
  TSecKey* key = Key("SBER");
  ASSERT_TRUE(Loaded(key, 2));
  frame->DisplayFor(c.get(), key);
  using S = TWebEntityState;
  struct Case {
    std::vector<S> states;
    bool crushed;
    bool fileName;
    const char* state;
  } cases[] = {
      {{}, false, true, "not loaded"},
      {{S::wesLoadedFromCache}, false, true, "loaded from cache only"},
      {{S::wesDownloaded}, false, false, "loaded from web"},
      {{S::wesLoadedFromCache, S::wesDownloaded}, false, true, "loaded from cache and web"},
      {{S::wesDownloaded, S::wesFailedToDownload},
       false,
       true,
       "loaded from web, somewhat failed to download"},
      {{S::wesFailedToDownload}, false, true, "not loaded, somewhat failed to download"},
      {{S::wesDownloaded, S::wesFailedToDownload}, true, true, "Crushed"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.state);
    TSeccodeSpecificWebView* view =
        SecViewClassOf<THistDatesDirectory>().Create(c.get(), nullptr, key);
    for (S s : t.states) view->AddViewState(s);
    view->PropsByMethod(TRequestMethod::mGet).fCrushed = t.crushed;
    if (!t.fileName) view->SetFileName("");
    frame->UpdateTabEntities();
    ASSERT_EQ(frame->Tabs->TabCount(), 3);
    EXPECT_EQ(frame->Tabs->TabName(2), "HistDatesDirectory");
    ClickTab(2);
    ASSERT_EQ(frame->ShownView(), view);
    EXPECT_EQ(frame->lState->Caption(), std::string("State: ") + t.state);
    EXPECT_EQ(frame->lName->Caption(), t.fileName ? "HistDatesDirectory (" + view->FileName() + ")"
                                                  : std::string("HistDatesDirectory"));
    EXPECT_EQ(frame->lCurDoc->Text(), "Empty");
    EXPECT_EQ(frame->lURL->Caption(), "..." + AfterFourthSlash(Address(view)));
    ClickTab(0);
    TWebEntity::Free(view);
  }

  // A key the structure does not place yet: its borders have no address.
  TSecKey* unresolved = c->GetKey(&holder, "TQBR", "GAZP");
  ASSERT_EQ(unresolved->State(), TSecKeyState::sksBSKey);
  frame->DisplayFor(c.get(), unresolved);
  ASSERT_GE(frame->Tabs->TabCount(), 1);
  ASSERT_EQ(frame->Tabs->TabName(0), "ChartBordersDirectory");
  EXPECT_EQ(frame->lURL->Caption(), "invalid URL");
  EXPECT_EQ(frame->URL(), "");
  // The link without an address starts nothing.
  auto launcher = std::make_shared<platform::RecordingLauncher>();
  platform::SetLauncher(launcher);
  ClickLink();
  EXPECT_TRUE(launcher->Requests().empty());

  struct Short {
    const char* url;
    const char* shown;
  } shorts[] = {
      {"http://h:1/qds/a/b.json?x=1&y=2", "...a/b.json?x=1&y=2"},
      {"http://h/qds/", "..."},
      {"http://h/qds", "http://h/qds"},  // fewer than four: the whole address
      {"", ""},
  };
  for (const auto& s : shorts) EXPECT_EQ(EntityInfoShortURL(s.url), s.shown) << s.url;
}

TEST_F(InfoFrameTest, TabsFollowViewsComingAndGoing) {
  TSecKey* key = Key("SBER");
  ASSERT_TRUE(Loaded(key, 2));
  frame->DisplayFor(c.get(), key);
  ASSERT_EQ(frame->Tabs->TabCount(), 2);

  // A chart opens a candle view of the key later: the next word from the key
  // brings its tab.
  TChartWebView* chart = c->GetView("t", key, nullptr, TChartInterval::ciDays);
  ASSERT_NE(chart, nullptr);
  c->NotifyAllKeyUsers(static_cast<int>(TKeyUpdateReason::kurUpdated));
  ASSERT_EQ(TabNames(), Names(Views(key)));
  ASSERT_EQ(frame->Tabs->TabCount(), 3);
  EXPECT_EQ(frame->Tabs->TabName(2), "ChartWebView");
  ClickTab(2);
  EXPECT_EQ(frame->ShownView(), chart);
  EXPECT_EQ(frame->URL(), Address(chart));

  // The description goes from the middle: the candle view keeps being shown
  // on what is now the second tab, the last tab goes.
  TSeccodeSpecificWebView* info = Views(key)[1];
  ASSERT_EQ(info->GetName(), "SecInfo");
  ASSERT_TRUE(
      Pump([&] { return !c->IterateThreads(TThreadIterationReason::irCheckProcessing, info); }));
  TWebEntity::Free(info);
  c->NotifyAllKeyUsers(static_cast<int>(TKeyUpdateReason::kurDistress));
  EXPECT_EQ(TabNames(), (std::vector<std::string>{"ChartBordersDirectory", "ChartWebView"}));
  EXPECT_EQ(frame->Tabs->TabIndex(), 1);
  EXPECT_EQ(frame->ShownView(), chart);
  EXPECT_EQ(frame->lName->Caption().rfind("ChartWebView", 0), 0u) << frame->lName->Caption();

  // A view that goes unannounced: picking a tab brings the tabs in line
  // first, so a tab never shows another view than the one it names.
  ASSERT_TRUE(
      Pump([&] { return !c->IterateThreads(TThreadIterationReason::irCheckProcessing, chart); }));
  TWebEntity::Free(chart);
  ASSERT_EQ(frame->Tabs->TabCount(), 2);  // nobody said anything yet
  ClickTab(0);
  EXPECT_EQ(TabNames(), (std::vector<std::string>{"ChartBordersDirectory"}));
  EXPECT_EQ(frame->ShownView(), Views(key)[0]);
  EXPECT_EQ(frame->lName->Caption().rfind("ChartBordersDirectory", 0), 0u);
}

TEST_F(InfoFrameTest, TheKeyFreedWhileShownIsForgotten) {
  TSecKey* key = Key("SBER");
  ASSERT_TRUE(Loaded(key, 2));
  frame->DisplayFor(c.get(), key);
  const platform::TRect tabs = ScreenRectOf(*frame->Tabs);
  const platform::TRect row{tabs.Left, tabs.Bottom - frame->Tabs->TabHeight(), tabs.Right,
                            tabs.Bottom};
  auto screen = Screen();
  EXPECT_GT(testing::ColorsIn(*screen, row).size(), 2u) << "tab buttons with captions";

  // The client ends: every key goes, and tells its users.
  StopClient();
  EXPECT_EQ(frame->GetCurrentKey(), nullptr);
  EXPECT_EQ(frame->Tabs->TabCount(), 0);
  EXPECT_EQ(frame->lName->Caption(), "-");
  EXPECT_EQ(frame->lState->Caption(), "State: -");
  EXPECT_EQ(frame->lURL->Caption(), "");
  EXPECT_EQ(frame->URL(), "");
  EXPECT_EQ(frame->lCurDoc->Text(), "");
  // No stale tab buttons are left on the row.
  screen = Screen();
  EXPECT_EQ(
      testing::ColorsIn(*screen, {row.Left + 3, row.Top + 3, row.Right - 3, row.Bottom - 3}).size(),
      1u);
  // The frame ends after the client without touching it (the sanitizer
  // builds catch a use of the freed key or client).
  form.reset();
}

TEST_F(InfoFrameTest, FollowsItsKeyWhenTheStructurePlacesIt) {
  // Board and code only: the borders cannot be addressed yet.
  TSecKey* old = c->GetKey(&holder, "TQBR", "GAZP");
  frame->DisplayFor(c.get(), old);
  ASSERT_EQ(frame->Tabs->TabName(0), "ChartBordersDirectory");
  ASSERT_EQ(frame->lURL->Caption(), "invalid URL");

  c->ResolveKeys();
  TSecKey* key = frame->GetCurrentKey();
  ASSERT_NE(key, old);
  EXPECT_TRUE(c->KeyIsDead(old));
  EXPECT_EQ(key->State(), TSecKeyState::sksMBSKey);
  EXPECT_TRUE(key->HasUser(frame));
  EXPECT_EQ(TabNames(), Names(Views(key)));
  // The placed key's borders are shown, now with their address.
  ASSERT_NE(frame->ShownView(), nullptr);
  EXPECT_EQ(frame->ShownView()->GetName(), "ChartBordersDirectory");
  EXPECT_EQ(frame->URL(), Address(frame->ShownView()));
  EXPECT_NE(frame->URL(), "");

  form.reset();
  EXPECT_EQ(key->Users(), (std::vector<IQDSKeyOwner*>{&holder}));
}

TEST_F(InfoFrameTest, TheFrameUsesOneKeyAndReleasesIt) {
  TSecKey* sber = Key("SBER");
  TSecKey* gazp = Key("GAZP");
  frame->DisplayFor(c.get(), sber);
  frame->DisplayFor(c.get(), sber);  // the same key: still its user, once
  EXPECT_TRUE(sber->HasUser(frame));
  EXPECT_EQ(sber->Users().size(), 2u);
  // Another key: the first is let go.
  frame->DisplayFor(c.get(), gazp);
  EXPECT_FALSE(sber->HasUser(frame));
  EXPECT_TRUE(gazp->HasUser(frame));
  EXPECT_EQ(frame->GetCurrentKey(), gazp);

  // A key the frame alone holds goes with the frame.
  c->ReleaseKey(&holder, gazp);
  EXPECT_FALSE(c->KeyIsDead(gazp));
  form.reset();
  EXPECT_TRUE(c->KeyIsDead(gazp));
  EXPECT_EQ(sber->Users(), (std::vector<IQDSKeyOwner*>{&holder}));
}

TEST_F(InfoFrameTest, TheLinkOpensTheAddressAndShowsWhyItCouldNot) {
  TSecKey* key = Key("SBER");
  ASSERT_TRUE(Loaded(key, 2));
  frame->DisplayFor(c.get(), key);
  auto launcher = std::make_shared<platform::RecordingLauncher>();
  platform::SetLauncher(launcher);
  auto boxes = platform::ScriptedDialogs::FromText("IDOK\n");
  platform::SetDialogService(boxes);
  Screen();

  ClickLink();
  auto requests = launcher->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].program, "xdg-open");
  EXPECT_EQ(platform::SplitCommandLine(requests[0].parameters),
            (std::vector<std::string>{frame->URL()}));
  EXPECT_TRUE(boxes->Calls().empty());

  // No handler for the address: the click shows the system's text; the
  // operation itself raises it.
  launcher->Push({0, 3, true});
  ClickLink();
  const std::string why = platform::SysErrorMessage(platform::ERROR_NO_ASSOCIATION);
  ASSERT_EQ(boxes->Calls().size(), 1u);
  EXPECT_EQ(boxes->Calls()[0].request.text, why);
  launcher->Push({0, 3, true});
  try {
    frame->lURLClick();
    ADD_FAILURE() << "no error";
  } catch (const EQDSException& e) {
    EXPECT_EQ(std::string(e.what()), why);
  }
  EXPECT_EQ(launcher->Requests().size(), 3u);
}

TEST_F(InfoFrameTest, EscapeInTheDocumentClosesTheForm) {
  Screen();
  frame->lCurDoc->SetFocus();
  desktop.KeyDown('A');
  desktop.KeyUp('A');
  EXPECT_TRUE(form->Visible());
  desktop.KeyDown(platform::VK_ESCAPE);
  desktop.KeyUp(platform::VK_ESCAPE);
  EXPECT_FALSE(form->Visible());
}

}  // namespace
}  // namespace tarvo
