/*
 * Drives the QDS visual client against a real toolbar on a simulated desktop. It checks which
 * paint box the client takes over, and which colour and hint the strip shows as the client goes
 * offline, online and off. It checks that a click while offline asks through the scripted task
 * dialog before restarting, and that a paint box freed first is forgotten. The fixture builds the
 * settings, the dialog service, a form whose toolbar holds a button and two paint boxes, and a
 * counting client. TearDown undoes these in reverse, stopping the client before the form that owns
 * the strip goes away.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/tests/tvControlsFixture.h"
#include "host/tvControlsStd.h"
#include "host/tvTaskDialogs.h"
#include "platform/system/Dialogs.h"
#include "qds/ttQDSVisuals.h"
#include "testing/Pixels.h"
#include "testing/Sandbox.h"

namespace tarvo {
namespace {

namespace px = tarvo::testing;

// Counts calls to Restart so a test can tell whether a dialog answer led to a restart; each call
// is still passed on to the base client.
class CountingClient : public TVisualWebClient {
 public:
  using TVisualWebClient::TVisualWebClient;
  bool Restart(bool AlertIfCouldNot) override {
    ++restarts;
    return TVisualWebClient::Restart(AlertIfCouldNot);
  }
  int restarts = 0;
};

class VisualClientTest : public px::ControlsFixture {
 protected:
  // The global settings instance and the task dialog service are both set before the client is
  // made, so the client is never built without them.
  void SetUp() override {
    ControlsFixture::SetUp();
    platform::MessageQueue::UI().BindToCurrentThread();
    config = std::make_unique<TQDSConfig>(sandbox.Path("qds.xml"), nullptr);
    config->SetEnabled(true);
    config->SetThreads(1);
    config->SetPassport("");
    config->SetHost("127.0.0.1");
    config->SetPort(9);  // nothing listens: the strip stays as the test sets it
    config->SetLogon(TQDSLogon::lAnonymous);
    // Cleared in TearDown before the config is destroyed, so the global never points at a freed
    // config.
    QDSSettingsInstance = config.get();
    // The script starts with no answers; tests append them before a dialog is expected.
    dialogs = ScriptedTaskDialogs::FromText("");
    SetTaskDialogService(dialogs);
    form = TComponent::CreateUnowned<TCustomBorderedControl>();
    form->SetBounds(0, 0, 400, 30);
    bar = TComponent::Create<TToolBar>(form.get());
    bar->SetParent(form.get());
    bar->SetBounds(0, 0, 400, 26);
    // The items are the button at index 0, first at 1 and strip at 2;
    // ForgetsAPaintBoxThatGoesFirst deletes item 2.
    bar->AddButton("Charts");
    first = TComponent::Create<TPaintBox>(form.get());
    first->SetBounds(0, 0, 40, 22);
    bar->AddControl(first);
    strip = TComponent::Create<TPaintBox>(form.get());
    strip->SetBounds(0, 0, 80, 22);
    bar->AddControl(strip);
    client = std::make_unique<CountingClient>(0, true);
  }
  // The client is stopped and destroyed before the form, because the strip it paints is owned by
  // the form; then the services and the global settings are cleared, and the config goes last.
  void TearDown() override {
    if (client) {
      client->Terminate();
      client->Shutdown();
      client->BeforeDestruction();
      client.reset();
    }
    form.reset();
    SetTaskDialogService(nullptr);
    QDSSettingsInstance = nullptr;
    config.reset();
  }
  // Ensures the form has a window handle, runs pending paints, then captures the desktop, so the
  // pixels reflect every repaint asked for so far.
  std::unique_ptr<platform::TPixelImage> Screen() {
    form->HandleNeeded();
    desktop.ProcessPaint();
    return desktop.Screenshot();
  }
  // A point of the strip's background, clear of its picture and text.
  TPoint Background() { return strip->ClientToScreen({strip->Width() - 3, strip->Height() - 3}); }
  // Clicks the strip at (40, 10), moving there first so the strip sees the pointer arrive.
  void Click() {
    desktop.AdvanceTime(1000);  // never a double click
    const TPoint p = strip->ClientToScreen({40, 10});
    desktop.MouseMove(p);
    desktop.MouseDown(p, platform::mbLeft);
    desktop.MouseUp(p, platform::mbLeft);
  }

  px::Sandbox sandbox;
  std::unique_ptr<TQDSConfig> config;
  std::shared_ptr<ScriptedTaskDialogs> dialogs;
  TComponentPtr<TCustomBorderedControl> form;
  TToolBar* bar = nullptr;
  TPaintBox* first = nullptr;
  TPaintBox* strip = nullptr;
  std::unique_ptr<CountingClient> client;
};

// SetToolbar hooks only the chosen box's paint handler. The strip changes only when something
// invalidates it: going online alone leaves the yellow picture until RestartCompleted asks for a
// repaint.
TEST_F(VisualClientTest, StripPaintsInTheToolbarsLastPaintBoxAndFollowsTheClient) {
  client->SetToolbar(bar);
  EXPECT_EQ(client->PaintBox(), strip) << "the last control item holding a paint box wins";
  EXPECT_FALSE(first->OnPaint);
  // A null toolbar is refused, and the strip chosen before keeps painting for the rest of the
  // test.
  EXPECT_THROW(client->SetToolbar(nullptr), EQDSException);
  // Enabled but not connected: the yellow "Offline" strip.
  const TPoint p = Background();
  auto screen = Screen();
  EXPECT_TRUE(px::PixelIs(*screen, p.X, p.Y, hcYellow));
  EXPECT_EQ(strip->Hint(), "Connection to QDS was lost");

  // Online: the restart's end repaints the strip (empty log: dark grey).
  client->Startup();
  ASSERT_TRUE(client->GetOnline(true));
  screen = Screen();
  EXPECT_TRUE(px::PixelIs(*screen, p.X, p.Y, hcYellow)) << "nothing asked for a repaint yet";
  client->RestartCompleted();
  screen = Screen();
  EXPECT_TRUE(px::PixelIs(*screen, p.X, p.Y, hcDarkGrey));
  EXPECT_EQ(strip->Hint(), "QDS is online");

  // Turned off in the settings: grey "Off".
  config->SetEnabled(false);
  // SettingsChanged makes the client read Enabled again; the hint and colour change without a
  // RestartCompleted.
  client->SettingsChanged();
  screen = Screen();
  EXPECT_EQ(strip->Hint(), "QDS was turned off");
  EXPECT_TRUE(px::PixelIs(*screen, p.X, p.Y, hcDarkGrey));
}

// While online a click shows nothing. After SetOnline(false) each click shows the restart
// question, and only a Yes answer calls Restart.
TEST_F(VisualClientTest, ClickOffersARestartWhileOffline) {
  client->SetToolbar(bar);
  client->Startup();
  ASSERT_TRUE(client->GetOnline(true));
  Screen();
  Click();
  EXPECT_TRUE(dialogs->Calls().empty()) << "online: nothing to restart";

  client->SetOnline(false);
  // Answers are used in order: the first click gets No, the second Yes.
  dialogs->Append("IDNO\nIDYES\n");
  Click();
  ASSERT_EQ(dialogs->Calls().size(), 1u);
  const auto call = dialogs->Calls()[0];
  EXPECT_EQ(call.MainInstruction, "Do you want to restart QDS connection?");
  EXPECT_EQ(call.Icon, TTaskDialogIcon::tdiQuestion);
  // Yes is listed first, then No.
  ASSERT_EQ(call.Buttons.size(), 2u);
  EXPECT_EQ(call.Buttons[0].Id, platform::IDYES);
  EXPECT_EQ(call.Buttons[1].Id, platform::IDNO);
  EXPECT_EQ(client->restarts, 0) << "No keeps the connection as it is";
  Click();
  EXPECT_EQ(client->restarts, 1);
}

// After the strip's item is deleted and the box freed, PaintBox reads null, so a later
// RestartCompleted has no box to repaint.
TEST_F(VisualClientTest, ForgetsAPaintBoxThatGoesFirst) {
  client->SetToolbar(bar);
  bar->DeleteItem(2);
  strip->Free();
  strip = nullptr;
  EXPECT_EQ(client->PaintBox(), nullptr);
  client->RestartCompleted();  // invalidating nothing, not a freed box
}

}  // namespace
}  // namespace tarvo
