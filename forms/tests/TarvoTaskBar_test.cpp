/*
 * Tests the taskbar button against the fake taskbar service, which logs each call it receives as a
 * string. It covers the mapping of progress states to flags and skipping of repeated states, one
 * flash entry per sender, plain and extended flashing, a taskbar list that fails to be made or
 * initialised, following the main form's window across recreation, and the single shared button.
 * The fixture resets the service and the shared button around each test; Take reads and clears the
 * log, leaving out the one-time list setup calls.
 */
#include "forms/TarvoTaskBar.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "forms/tests/FormsFixture.h"

using namespace tarvo;
using namespace tarvo::platform;

namespace {

using Calls = std::vector<std::string>;

class TaskBarButtonTest : public tarvo::testing::FormsFixture {
 protected:
  // The same service the fixture resets, so each test starts from an empty call log.
  TTaskBarService& bar = TaskBar();
  // A fresh button for each test; the shared one is checked on its own.
  TTaskBarButton button;
  std::string W(WindowHandle w) { return std::to_string(w); }
  // The calls since the last look, without the one-time lookups.
  Calls Take() {
    Calls out;
    for (const std::string& c : bar.Calls())
      if (c != "CreateTaskBarList" && c != "HrInit") out.push_back(c);
    bar.ClearCalls();
    return out;
  }
};

TEST_F(TaskBarButtonTest, WithoutAWindowEverythingIsANoOp) {
  // With the application gone there is no window to find for the button.
  app.reset();  // no application: no window to ensure
  const int sender = 0;
  button.SetFlashEnabled(true);
  button.Flash(&sender, true);
  EXPECT_FALSE(button.UpdateFlash());
  button.SetProgressState(tbpsNormal);
  button.SetProgressValue(1, 2);
  button.SetOverlayIcon(nullptr, "none");
  EXPECT_EQ(button.GetWindow(), 0u);
  EXPECT_EQ(button.GetProgressState(), tbpsNone);
  // The raw log is read, so not even the list setup calls were made.
  EXPECT_TRUE(bar.Calls().empty());
}

TEST_F(TaskBarButtonTest, ProgressStatesAreMappedAndReachTheTaskbarOnlyWhenChanged) {
  const WindowHandle w = app->Handle();  // the application's own window
  const std::pair<TTaskBarProgressState, int> map[] = {
      {tbpsIndeterminate, 1}, {tbpsNormal, 2}, {tbpsError, 4}, {tbpsPaused, 8}, {tbpsNone, 0}};
  for (const auto& [state, flag] : map) {
    button.SetProgressState(state);
    button.SetProgressState(state);  // the same again: once
    EXPECT_EQ(Take(), (Calls{"SetProgressState " + W(w) + " " + std::to_string(flag)}));
    EXPECT_EQ(bar.Button(w).ProgressFlags, static_cast<std::uint32_t>(flag));
  }
  // A value while no progress shows: the bar goes normal, and so does the
  // stored state, so that taking the bar away again reaches the taskbar.
  button.SetProgressValue(4000000000u, 4294967295u);
  EXPECT_EQ(Take(), (Calls{"SetProgressValue " + W(w) + " 4000000000 4294967295"}));
  EXPECT_EQ(button.GetProgressState(), tbpsNormal);
  button.SetProgressState(tbpsNone);
  EXPECT_EQ(Take(), (Calls{"SetProgressState " + W(w) + " 0"}));
  EXPECT_EQ(bar.Button(w).ProgressFlags, TBPF_NOPROGRESS);
  // Paused stays paused under a value.
  button.SetProgressState(tbpsPaused);
  button.SetProgressValue(1, 2);
  EXPECT_EQ(button.GetProgressState(), tbpsPaused);

  // The taskbar holds the same shared image object that was passed in.
  auto icon = std::make_shared<const TPixelImage>(16, 16);
  button.SetOverlayIcon(icon, "Busy");
  EXPECT_EQ(bar.Button(w).Overlay, icon);
  EXPECT_EQ(bar.Button(w).OverlayDescription, "Busy");
}

TEST_F(TaskBarButtonTest, FlashingKeepsOneEntryPerSenderAndOnlyWhileEnabled) {
  // Two distinct objects give two distinct sender addresses, even though their values are equal.
  const int a = 0, b = 0;
  button.Flash(&a, true);  // disabled: ignored
  EXPECT_EQ(button.FlasherCount(), 0u);
  button.SetFlashEnabled(true);
  button.Flash(&a, true);
  button.Flash(&a, true);
  button.Flash(&b, true);
  EXPECT_EQ(button.FlasherCount(), 2u);
  button.Flash(&a, false);
  button.Flash(&a, false);
  EXPECT_EQ(button.FlasherCount(), 1u);
  // Disabling drops every registered sender at once.
  button.SetFlashEnabled(false);
  EXPECT_EQ(button.FlasherCount(), 0u);
  EXPECT_FALSE(button.GetFlashEnabled());
}

TEST_F(TaskBarButtonTest, PlainFlashingWithoutTheExtendedFunction) {
  // Without the extended function the button falls back to FlashWindow, logged with 1 to start and
  // 0 to stop.
  bar.SetFlashWindowExAvailable(false);
  const WindowHandle w = app->Handle();
  const int sender = 0;
  button.SetFlashEnabled(true);
  // With a window and flashing enabled, UpdateFlash answers true even when no sender asks, and
  // makes no call.
  EXPECT_TRUE(button.UpdateFlash());  // nothing to flash, nothing was flashing
  EXPECT_EQ(Take(), Calls{});
  button.Flash(&sender, true);
  button.UpdateFlash();
  EXPECT_TRUE(bar.IsFlashing(w));
  button.Flash(&sender, false);
  button.UpdateFlash();
  EXPECT_FALSE(bar.IsFlashing(w));
  EXPECT_EQ(Take(), (Calls{"FlashWindow " + W(w) + " 1", "FlashWindow " + W(w) + " 0"}));
}

TEST_F(TaskBarButtonTest, ExtendedFlashingIsStoppedWithTheExtendedFunction) {
  const WindowHandle w = app->Handle();
  const int sender = 0;
  button.SetFlashEnabled(true);
  button.Flash(&sender, true);
  button.UpdateFlash();
  EXPECT_TRUE(bar.IsFlashing(w));
  button.Flash(&sender, false);
  button.UpdateFlash();
  EXPECT_FALSE(bar.IsFlashing(w)) << "the flash started must end";
  // Both the start and the stop go through FlashWindowEx.
  EXPECT_EQ(Take(),
            (Calls{"FlashWindowEx " + W(w) + " 2 0 0", "FlashWindowEx " + W(w) + " 0 0 0"}));

  // Disabled while it flashes: stopped too.
  button.Flash(&sender, true);
  button.UpdateFlash();
  // Disabling while flashing, followed by UpdateFlash, stops the window flashing and clears the
  // button's own state.
  button.SetFlashEnabled(false);
  button.UpdateFlash();
  EXPECT_FALSE(bar.IsFlashing(w));
  EXPECT_FALSE(button.IsFlashing());
}

TEST_F(TaskBarButtonTest, AFailingListLeavesProgressSilentAndFlashingWorking) {
  // A list that cannot be made or initialised drops progress and overlay calls and keeps the state
  // at tbpsNone, but flashing, which does not use the list, still works.
  for (const bool creationFails : {true, false}) {
    SCOPED_TRACE(creationFails ? "creation fails" : "initialisation fails");
    bar.Reset();
    bar.SetListCreationFails(creationFails);
    bar.SetListInitFails(!creationFails);
    TTaskBarButton fresh;
    const WindowHandle w = app->Handle();
    fresh.SetProgressState(tbpsNormal);
    fresh.SetProgressValue(1, 2);
    fresh.SetOverlayIcon(std::make_shared<const TPixelImage>(4, 4), "x");
    EXPECT_EQ(Take(), Calls{});
    EXPECT_EQ(fresh.GetProgressState(), tbpsNone);
    const int sender = 0;
    fresh.SetFlashEnabled(true);
    fresh.Flash(&sender, true);
    EXPECT_TRUE(fresh.UpdateFlash());
    EXPECT_TRUE(bar.IsFlashing(w));
  }
}

TEST_F(TaskBarButtonTest, TheMainFormsWindowIsUsedAndARecreatedOneIsFoundAgain) {
  auto main = TComponent::CreateUnowned<TForm>();
  main->SetBounds(0, 0, 100, 100);
  main->Show();
  app->SetMainForm(main.get());
  // With the main form on the taskbar, the button targets that form's window rather than the
  // application's.
  app->SetMainFormOnTaskBar(true);
  const WindowHandle first = main->Handle();
  button.SetProgressState(tbpsError);
  EXPECT_EQ(button.GetWindow(), first);
  EXPECT_EQ(bar.Button(first).ProgressFlags, TBPF_ERROR);

  main->RecreateWnd();
  desktop.ProcessMessages();
  const WindowHandle second = main->Handle();
  ASSERT_NE(second, first);
  // The new window shows no progress yet: the same state reaches it.
  button.SetProgressState(tbpsError);
  EXPECT_EQ(button.GetWindow(), second);
  EXPECT_EQ(bar.Button(second).ProgressFlags, TBPF_ERROR);
  // The flag 4 matches tbpsError in the mapping of the progress test.
  EXPECT_EQ(bar.Calls().back(), "SetProgressState " + W(second) + " 4");
}

TEST_F(TaskBarButtonTest, OneSharedButtonAndTheDesktopVersion) {
  // Every call returns the same button object.
  EXPECT_EQ(TaskBarButton(), TaskBarButton());
  EXPECT_TRUE(IsWin2K());
  EXPECT_TRUE(IsVista());
}

}  // namespace
