/*
 * Tests the extended form class against the fixture's headless desktop. It covers centring against
 * work areas, refusing recreation while locked, snapping the cursor to a default button, taskbar
 * flashing and disabling of the main form during ShowModal, a modal loop that waits for a
 * minimised application, accelerators outside ASCII, and end-of-session handling. Modal loops are
 * driven by steps queued on the fixture's script window, which run from inside the loop; every
 * form is owned by root so it is freed before the desktop.
 */
#include "forms/TarvoForms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "forms/tests/FormsFixture.h"

using namespace tarvo;
using namespace tarvo::platform;

namespace {

class TarvoFormTest : public tarvo::testing::FormsFixture {
 protected:
  // Each monitor is given as bounds then work area: the primary is 640 x 480 with a 440-high work
  // area, the left one spans x -800..0 and y -100..500 with work area down to 460.
  TarvoFormTest() {
    // A primary monitor and one to its left, above the primary's top.
    desktop.SetMonitors(
        {{{0, 0, 640, 480}, {0, 0, 640, 440}}, {{-800, -100, 0, 500}, {-800, -100, 0, 460}}});
  }
  TForm* NewForm(TRect bounds, TComponent* owner = nullptr) {
    TForm* form = TComponent::Create<TForm>(owner ? owner : root.get());
    form->SetBounds(bounds.Left, bounds.Top, bounds.Width(), bounds.Height());
    return form;
  }
  TTarvoForm* NewDialog(int width, int height, TComponent* owner = nullptr) {
    TTarvoForm* form = TComponent::Create<TTarvoForm>(owner ? owner : root.get());
    form->SetBounds(3, 4, width, height);
    return form;
  }
  // Owns every form of a test, freed before the fixture's desktop goes.
  TComponentPtr<TComponent> root = TComponent::CreateUnowned<TComponent>();
};

TEST_F(TarvoFormTest, PlacementCentresInTheNearestWorkAreaWithoutMakingTheWindowAgain) {
  enum TMain { mNone, mShown, mMinimized, mHidden };
  struct Case {
    const char* name;
    TPosition position;
    TMain main;
    bool ownerOnLeft;
    int width, height;
    bool centerRect;  // GetCenterRect answers true
    TRect expected;
  };
  // Centring follows (Left + Right - Width) / 2: for "main form", (0 + 640 - 100) / 2 = 270 and (0
  // + 440 - 50) / 2 = 195; for "main shown", (100 + 300 - 100) / 2 = 150 and (100 + 200 - 50) / 2
  // = 125. For "neither", (-800 + 640 - 100) / 2 = -130 and (-100 + 500 - 50) / 2 = 175, the span
  // of both monitors' full bounds.
  const Case cases[] = {
      // Desktop centre: the owner form's monitor (the left one, at negative
      // coordinates; -901 / 2 rounds toward zero), else the main form's.
      {"owner on the left", poDesktopCenter, mShown, true, 101, 50, true, {-450, 155, -349, 205}},
      {"main form", poDesktopCenter, mShown, false, 100, 50, true, {270, 195, 370, 245}},
      {"neither", poDesktopCenter, mNone, false, 100, 50, false, {-130, 175, -30, 225}},
      // Main-form centre: over the shown main form, else in its monitor's work area.
      {"main shown", poMainFormCenter, mShown, false, 100, 50, true, {150, 125, 250, 175}},
      {"main minimised", poMainFormCenter, mMinimized, false, 100, 50, true, {270, 195, 370, 245}},
      {"main hidden", poMainFormCenter, mHidden, false, 100, 50, true, {270, 195, 370, 245}},
      // Larger than the work area: at its left or top edge.
      {"too wide", poDesktopCenter, mShown, false, 700, 50, true, {0, 195, 700, 245}},
      {"too tall", poMainFormCenter, mHidden, false, 100, 500, true, {270, 0, 370, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TForm* main = nullptr;
    if (c.main != mNone) {
      main = NewForm({100, 100, 300, 200});
      app->SetMainForm(main);
      main->Show();
      if (c.main == mMinimized) desktop.MinimizeWindow(main->Handle());
      if (c.main == mHidden) main->Hide();
    }
    TForm* owner = c.ownerOnLeft ? NewForm({-700, 0, -500, 100}) : nullptr;
    if (owner) owner->Show();
    TTarvoForm* dialog = NewDialog(c.width, c.height, owner);
    dialog->SetPosition(c.position);
    // The handle is made before Show so that the check below can tell whether showing builds a new
    // window.
    dialog->HandleNeeded();
    desktop.ProcessMessages();
    TRect r;
    EXPECT_EQ(dialog->GetCenterRect(r), c.centerRect);

    const WindowHandle before = dialog->Handle();
    dialog->Show();
    desktop.ProcessMessages();
    EXPECT_EQ(dialog->Handle(), before);
    EXPECT_EQ(desktop.GetBounds(dialog->Handle()), c.expected);
    EXPECT_EQ(dialog->BoundsRect(), c.expected);
    // When GetCenterRect fails (the "neither" case) the position is not checked.
    if (c.centerRect) {
      EXPECT_EQ(dialog->Position(), poDesigned);
    }
    EXPECT_FALSE(dialog->LockRecreate);

    dialog->Free();
    if (owner) owner->Free();
    if (main) main->Free();
  }
}

TEST_F(TarvoFormTest, RecreateRequestsAreRefusedWhileLocked) {
  TTarvoForm* form = NewDialog(100, 50);
  form->Show();
  const WindowHandle before = form->Handle();
  form->LockRecreate = true;
  EXPECT_EQ(form->Perform(CM_RECREATEWND, 0, 0), 1);
  // Pumping gives any posted recreation a chance to run, so an unchanged handle shows the request
  // was dropped, not merely delayed.
  desktop.ProcessMessages();
  EXPECT_EQ(form->Handle(), before);

  form->LockRecreate = false;
  EXPECT_EQ(form->Perform(CM_RECREATEWND, 0, 0), 0);
  desktop.ProcessMessages();
  EXPECT_NE(form->Handle(), before);
}

TEST_F(TarvoFormTest, SnapMovesTheCursorToANestedDefaultButtonOnlyWhenAskedAndActive) {
  TTarvoForm* form = NewDialog(200, 120);
  // Screen centre uses the primary's full bounds, not its work area: (640 - 200) / 2 = 220 and
  // (480 - 120) / 2 = 180.
  form->SetPosition(poScreenCenter);  // placed at (220, 180)
  auto* panel = TComponent::Create<TCustomBorderedControl>(form);
  panel->SetParent(form);
  panel->SetBounds(10, 10, 150, 100);
  auto* plain = TComponent::Create<TButton>(form);
  plain->SetParent(panel);
  plain->SetBounds(0, 0, 40, 20);
  auto* ok = TComponent::Create<TButton>(form);
  ok->SetParent(panel);
  ok->SetBounds(50, 60, 40, 20);
  ok->SetDefault(true);
  ok->SetModalResult(mrOk);
  desktop.SetCursorPos({1, 1});

  TPoint during;
  // The step runs inside ShowModal's loop, so the cursor is sampled after any snap made on
  // showing.
  script.Then([&] {
    during = desktop.CursorPos();
    form->SetModalResult(mrOk);
  });
  form->ShowModal();
  EXPECT_EQ(during, (TPoint{1, 1})) << "the setting is off";

  desktop.SetSnapToDefaultButton(true);
  script.Then([&] {
    during = desktop.CursorPos();
    form->SetModalResult(mrOk);
  });
  form->ShowModal();
  // The form at (220, 180), panel at (10, 10), button at (50, 60) size 40 x 20.
  EXPECT_EQ(during, (TPoint{220 + 10 + 50 + 20, 180 + 10 + 60 + 10}));

  // An inactive form leaves the cursor where it is.
  form->Show();
  TForm* other = NewForm({0, 0, 50, 50});
  other->Show();
  desktop.SetCursorPos({1, 1});
  // A second form is active, so even with the setting on the cursor stays put.
  form->SnapToDefaultButton(nullptr);
  EXPECT_EQ(desktop.CursorPos(), (TPoint{1, 1}));
  desktop.SetActiveWindow(form->Handle());
  form->SnapToDefaultButton(plain);
  // A button passed in is snapped to even though it is not the default: 220 + 10 + 0 + 20 = 250
  // and 180 + 10 + 0 + 10 = 200.
  EXPECT_EQ(desktop.CursorPos(), (TPoint{220 + 10 + 20, 180 + 10 + 10}));
}

TEST_F(TarvoFormTest, ShowModalFlashesWhileItWaitsWhenFlashingIsEnabled) {
  TForm* main = NewForm({0, 0, 100, 100});
  app->SetMainForm(main);
  main->Show();
  int actionUpdates = 0;
  main->OnUpdateActions = [&](TCustomForm&) { ++actionUpdates; };
  TTarvoForm* dialog = NewDialog(100, 50);
  TTaskBarButton& button = SharedButton();

  // Disabled (the default): nothing registers.
  std::size_t during = 99;
  bool mainEnabled = true;
  script.Then([&] {
    during = button.FlasherCount();
    // Sampled inside the loop: the main form is disabled while the dialog is modal and enabled
    // again once ShowModal returns.
    mainEnabled = desktop.IsWindowEnabled(main->Handle());
    dialog->SetModalResult(mrOk);
  });
  EXPECT_EQ(dialog->ShowModal(), mrOk);
  EXPECT_EQ(during, 0u);
  EXPECT_FALSE(mainEnabled);
  EXPECT_TRUE(desktop.IsWindowEnabled(main->Handle()));
  EXPECT_EQ(actionUpdates, 1);

  // Once enabled, the dialog registers as one flasher only while its loop waits, and is removed
  // when it ends.
  button.SetFlashEnabled(true);
  script.Then([&] {
    during = button.FlasherCount();
    dialog->SetModalResult(mrCancel);
  });
  EXPECT_EQ(dialog->ShowModal(), mrCancel);
  EXPECT_EQ(during, 1u);
  EXPECT_EQ(button.FlasherCount(), 0u);

  // Also when the loop fails.
  script.Then([&] {
    during = button.FlasherCount();
    throw std::runtime_error("failed inside the dialog");
  });
  // The step's exception leaves ShowModal, and the flasher is still removed and the dialog hidden.
  EXPECT_THROW(dialog->ShowModal(), std::runtime_error);
  EXPECT_EQ(during, 1u);
  EXPECT_EQ(button.FlasherCount(), 0u);
  EXPECT_FALSE(dialog->Visible());
}

TEST_F(TarvoFormTest, AMinimisedApplicationStartsTheModalLoopOnceRestoredWithoutSpinning) {
  TForm* main = NewForm({0, 0, 100, 100});
  app->SetMainForm(main);
  main->Show();
  TTarvoForm* dialog = NewDialog(100, 50);
  app->Minimize();

  int pumps = 0;
  desktop.AddIdleHook([&] { ++pumps; });
  bool modalWhenRestored = true;
  bool modalAfter = false;
  // Script::Then may be called from any thread; the first step finds the dialog not yet modal,
  // since ShowModal is still waiting for the restore, and queues a second step that sees it modal.
  std::thread restorer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    script.Then([&] {
      modalWhenRestored = dialog->IsModal();
      app->Restore();
      script.Then([&] {
        modalAfter = dialog->IsModal();
        dialog->SetModalResult(mrOk);
      });
    });
  });
  EXPECT_EQ(dialog->ShowModal(), mrOk);
  restorer.join();
  EXPECT_FALSE(modalWhenRestored);
  EXPECT_TRUE(modalAfter);
  // A wait that spins would pump thousands of times in 150 ms.
  EXPECT_LE(pumps, 10);
}

TEST_F(TarvoFormTest, AcceleratorsOutsideAsciiWorkInEitherCase) {
  struct Case {
    const char* caption;
    const char* typed;
    bool clicks;
  };
  // Cyrillic and accented letters match their other case; "в" is a different letter from "ф" and
  // must not click.
  const Case cases[] = {
      {"&Файл", "ф", true}, {"&файл", "Ф", true},  {"&Файл", "Ф", true}, {"&Save", "s", true},
      {"&save", "S", true}, {"&Save", "x", false}, {"&Élan", "é", true}, {"&Файл", "в", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.caption) + " / " + c.typed);
    TTarvoForm* form = NewDialog(200, 100);
    auto* button = TComponent::Create<TButton>(form);
    button->SetParent(form);
    button->SetCaption(c.caption);
    int clicks = 0;
    button->OnClick = [&](TCustomBorderedControl&) { ++clicks; };
    form->Show();
    desktop.Chars(c.typed);
    EXPECT_EQ(clicks, c.clicks ? 1 : 0);
    form->Free();
  }
  // The standard form alone knows only ASCII case.
  TForm* plain = NewForm({0, 0, 200, 100});
  auto* button = TComponent::Create<TButton>(plain);
  button->SetParent(plain);
  button->SetCaption("&Файл");
  int clicks = 0;
  button->OnClick = [&](TCustomBorderedControl&) { ++clicks; };
  plain->Show();
  desktop.Chars("ф");
  EXPECT_EQ(clicks, 0);
}

// Answers 0 to the end-session query and 1 to every other message, so a session end is refused.
class Refuser : public TWindowProc {
 public:
  std::intptr_t WindowMessage(WindowHandle, std::uint32_t m, std::uintptr_t,
                              std::intptr_t) override {
    return m == WM_QUERYENDSESSION ? 0 : 1;
  }
};

TEST_F(TarvoFormTest, ShutdownMessagesSetTheFlagAndCancelAModalForm) {
  TTarvoForm* dialog = NewDialog(100, 50);
  bool ended = false;
  // The script window agrees to the query, so with no refuser the session ends and the modal
  // dialog closes with mrCancel.
  script.Then([&] { ended = desktop.EndSession(); });
  EXPECT_EQ(dialog->ShowModal(), mrCancel);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(dialog->WindowsShutdown());

  // Another window refuses: the end notice says "not ending".
  dialog->Show();
  Refuser refuser;
  TCreateParams p;
  const WindowHandle blocker = desktop.CreateWindow(p, &refuser);  // above the form
  EXPECT_FALSE(desktop.EndSession());
  // Ending was refused, so the shutdown flag is left clear.
  EXPECT_FALSE(dialog->WindowsShutdown());
  EXPECT_EQ(dialog->ModalResult(), mrCancel);
  desktop.DestroyWindow(blocker);
}

}  // namespace
