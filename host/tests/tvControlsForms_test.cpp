/*
 * Tests forms and the application object against the fixture's simulated desktop: placement by
 * position, posted window recreation, modal loops, default and cancel buttons, accelerators, the
 * single application and the end of a session. Once ShowModal is called the test cannot act until
 * it returns, so Script queues steps on a hidden window and posts one message per step; the modal
 * loop's own message dispatch then runs the steps in order from inside the loop. Each FormsTest
 * holds a TApplication, and the application test shows that only one may exist at a time.
 */
#include "host/tvControlsForms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <thread>

#include "host/tests/tvControlsFixture.h"

using namespace tarvo;
using namespace tarvo::platform;

namespace {

// A hidden window whose posted messages run queued steps, one per message, so
// that a test can drive a modal loop from inside it.
class Script : public TWindowProc {
 public:
  // Passing this as the window procedure routes every message for fWindow to WindowMessage.
  explicit Script(TDesktop& desktop) : fDesktop(desktop) {
    TCreateParams p;
    p.Style = 0;
    fWindow = desktop.CreateWindow(p, this);
  }
  ~Script() override { fDesktop.DestroyWindow(fWindow); }
  // One posted message per queued step keeps the count of messages equal to the count of steps, so
  // steps run first in, first out.
  void Then(std::function<void()> step) {
    fSteps.push_back(std::move(step));
    fDesktop.PostMessage(fWindow, WM_USER, 0, 0);
  }
  std::intptr_t WindowMessage(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) override {
    // The step leaves the queue before it runs, so a step that throws does not stay queued, and a
    // step that calls Then appends behind the others.
    auto step = std::move(fSteps.front());
    fSteps.pop_front();
    step();
    return 0;
  }

 private:
  TDesktop& fDesktop;
  WindowHandle fWindow = 0;
  std::deque<std::function<void()>> fSteps;
};

class FormsTest : public tarvo::testing::ControlsFixture {
 protected:
  TApplication app;
};

// The monitors are 640 x 480 (work area 640 x 440) and 400 x 300 to its right. Screen centring
// uses the full first monitor: left (640-100)/2 = 270, top (480-50)/2 = 215. Desktop centring uses
// the union 1040 x 480, giving 470. Main-form centring on 100,100 200 x 100 gives 150,125, and
// owner-form centring on 300,200 300 x 200 gives 400,275.
TEST_F(FormsTest, StandardPlacementCentresByPosition) {
  desktop.SetMonitors(
      {{{0, 0, 640, 480}, {0, 0, 640, 440}}, {{640, 0, 1040, 300}, {640, 0, 1040, 300}}});
  auto main = TComponent::CreateUnowned<TForm>();
  main->SetBounds(100, 100, 200, 100);
  app.SetMainForm(main.get());
  main->Show();
  auto owner = TComponent::CreateUnowned<TForm>();
  owner->SetBounds(300, 200, 300, 200);
  owner->Show();

  struct Case {
    TPosition position;
    TRect expected;
  };
  const Case cases[] = {
      {poDesigned, {5, 6, 105, 56}},
      {poDefault, {5, 6, 105, 56}},
      {poScreenCenter, {270, 215, 370, 265}},
      {poDesktopCenter, {470, 215, 570, 265}},
      {poMainFormCenter, {150, 125, 250, 175}},
      {poOwnerFormCenter, {400, 275, 500, 325}},
  };
  for (const Case& c : cases) {
    TForm* dialog = TComponent::Create<TForm>(owner.get());
    dialog->SetBounds(5, 6, 100, 50);
    dialog->SetPosition(c.position);
    dialog->Show();
    EXPECT_EQ(dialog->BoundsRect(), c.expected) << int(c.position);
    // The form's own bounds and the desktop window's bounds must agree.
    EXPECT_EQ(desktop.GetBounds(dialog->Handle()), c.expected) << int(c.position);
    dialog->Free();
  }
  // Without an owner form the owner centring falls back to the main form.
  auto loose = TComponent::CreateUnowned<TForm>();
  loose->SetBounds(0, 0, 100, 50);
  loose->SetPosition(poOwnerFormCenter);
  loose->Show();
  EXPECT_EQ(loose->BoundsRect(), (TRect{150, 125, 250, 175}));
}

// The bounds 10,20 with size 200 x 100 become the rectangle 10,20,210,120 on the new window. The
// button is recreated as a child of the new form window, at 5,5,55,25.
TEST_F(FormsTest, RecreateWndIsPostedAndKeepsBoundsAndChildren) {
  auto form = TComponent::CreateUnowned<TForm>();
  form->SetBounds(10, 20, 200, 100);
  TButton* button = TComponent::Create<TButton>(form.get());
  button->SetParent(form.get());
  button->SetBounds(5, 5, 50, 20);
  form->Show();
  const WindowHandle old = form->Handle();
  const WindowHandle oldButton = button->Handle();
  form->RecreateWnd();
  EXPECT_EQ(form->Handle(), old);  // not yet: the request is posted
  desktop.ProcessMessages();
  EXPECT_NE(form->Handle(), old);
  EXPECT_FALSE(desktop.IsWindow(old));
  EXPECT_EQ(desktop.GetBounds(form->Handle()), (TRect{10, 20, 210, 120}));
  ASSERT_TRUE(button->HandleAllocated());
  EXPECT_NE(button->Handle(), oldButton);
  EXPECT_EQ(desktop.GetParent(button->Handle()), form->Handle());
  EXPECT_EQ(desktop.GetBounds(button->Handle()), (TRect{5, 5, 55, 25}));
  EXPECT_TRUE(desktop.IsWindowVisible(form->Handle()));
}

// While the loop runs, other forms are disabled. A button's modal result ends the loop, and a step
// that throws ends it by propagating out of ShowModal. In both cases the other form is re-enabled
// and the dialog is hidden and no longer modal.
TEST_F(FormsTest, ShowModalDisablesOthersUntilTheResultAndAlsoWhenTheLoopThrows) {
  auto other = TComponent::CreateUnowned<TForm>();
  other->SetBounds(0, 0, 100, 100);
  other->Show();
  auto dialog = TComponent::CreateUnowned<TForm>();
  dialog->SetBounds(0, 0, 100, 100);
  TButton* ok = TComponent::Create<TButton>(dialog.get());
  ok->SetParent(dialog.get());
  ok->SetModalResult(mrOk);
  Script script(desktop);

  bool otherEnabledMeanwhile = true;
  bool dialogShowing = false;
  // The step runs inside the modal loop, the only place where the disabled state and the modal
  // flag can be observed.
  script.Then([&] {
    otherEnabledMeanwhile = desktop.IsWindowEnabled(other->Handle());
    dialogShowing = dialog->Showing() && dialog->IsModal();
    ok->Click();
  });
  EXPECT_EQ(dialog->ShowModal(), mrOk);
  EXPECT_FALSE(otherEnabledMeanwhile);
  EXPECT_TRUE(dialogShowing);
  EXPECT_TRUE(desktop.IsWindowEnabled(other->Handle()));
  EXPECT_FALSE(dialog->Visible());
  EXPECT_FALSE(dialog->IsModal());

  script.Then([] { throw std::runtime_error("handler failed"); });
  EXPECT_THROW(dialog->ShowModal(), std::runtime_error);
  EXPECT_TRUE(desktop.IsWindowEnabled(other->Handle()));
  EXPECT_FALSE(dialog->Visible());
  EXPECT_FALSE(dialog->IsModal());

  // A terminated application ends the loop with cancel.
  script.Then([&] { app.Terminate(); });
  EXPECT_EQ(dialog->ShowModal(), mrCancel);

  // ShowModal on a form that is already showing throws EInvalidOperation.
  dialog->Show();
  EXPECT_THROW(dialog->ShowModal(), EInvalidOperation);
}

// Enter clicks the default button and Esc the cancel button. A focused button takes Enter itself,
// so the last run returns mrCancel although ok is the default.
TEST_F(FormsTest, EnterAndEscClickTheDefaultAndCancelButtons) {
  auto dialog = TComponent::CreateUnowned<TForm>();
  dialog->SetBounds(0, 0, 200, 100);
  TButton* ok = TComponent::Create<TButton>(dialog.get());
  ok->SetParent(dialog.get());
  ok->SetDefault(true);
  ok->SetModalResult(mrOk);
  TButton* cancel = TComponent::Create<TButton>(dialog.get());
  cancel->SetParent(dialog.get());
  cancel->SetBounds(80, 0, 75, 25);
  cancel->SetCancel(true);
  cancel->SetModalResult(mrCancel);
  Script script(desktop);

  script.Then([&] { desktop.KeyDown(VK_RETURN); });
  EXPECT_EQ(dialog->ShowModal(), mrOk);
  script.Then([&] { desktop.KeyDown(VK_ESCAPE); });
  EXPECT_EQ(dialog->ShowModal(), mrCancel);
  // Enter on a focused button clicks that one.
  script.Then([&] {
    cancel->SetFocus();
    desktop.KeyDown(VK_RETURN);
  });
  EXPECT_EQ(dialog->ShowModal(), mrCancel);
}

// A doubled ampersand is a literal one, and an ampersand with nothing after it marks nothing.
TEST_F(FormsTest, AcceleratorsIgnoreAsciiCaseAndComeAfterTheFocusedControl) {
  EXPECT_EQ(AcceleratorOf("&Save"), U'S');
  EXPECT_EQ(AcceleratorOf("Fish && &Chips"), U'C');
  EXPECT_EQ(AcceleratorOf("No accel&"), 0u);
  EXPECT_EQ(AcceleratorOf("&&"), 0u);

  auto form = TComponent::CreateUnowned<TForm>();
  form->SetBounds(0, 0, 200, 100);
  TButton* save = TComponent::Create<TButton>(form.get());
  save->SetParent(form.get());
  save->SetCaption("&Save");
  int clicks = 0;
  save->OnClick = [&](TCustomBorderedControl&) { ++clicks; };
  TButton* other = TComponent::Create<TButton>(form.get());
  other->SetParent(form.get());
  other->SetBounds(80, 0, 75, 25);
  form->Show();
  other->SetFocus();

  // The accelerator matches both 's' and 'S', and the clicked button takes the focus; 'x' matches
  // no caption.
  desktop.Chars("s");
  desktop.Chars("S");
  EXPECT_EQ(clicks, 2);
  EXPECT_TRUE(save->Focused());
  desktop.Chars("x");
  EXPECT_EQ(clicks, 2);

  // The focused control sees the character first and may take it.
  other->SetFocus();
  // Zeroing the character in the focused control's OnKeyPress keeps it from reaching the
  // accelerator search.
  other->OnKeyPress = [](TCustomBorderedControl&, char32_t& ch) { ch = 0; };
  desktop.Chars("s");
  EXPECT_EQ(clicks, 2);
}

TEST_F(FormsTest, ApplicationIsOneWithAMainFormItsOwnWindowAndAMinimisedState) {
  EXPECT_EQ(Application(), &app);
  // A second TApplication throws and leaves Application() pointing at the first.
  EXPECT_THROW(TApplication second, EInvalidOperation);
  EXPECT_EQ(Application(), &app);

  const WindowHandle h = app.Handle();
  EXPECT_TRUE(desktop.IsWindow(h));
  EXPECT_FALSE(desktop.IsWindowVisible(h));
  EXPECT_EQ(app.Handle(), h);

  auto main = TComponent::CreateUnowned<TForm>();
  main->SetBounds(0, 0, 100, 100);
  main->Show();
  app.SetMainForm(main.get());
  app.Minimize();
  EXPECT_TRUE(app.IsMinimized());
  EXPECT_TRUE(desktop.IsMinimized(main->Handle()));
  app.Restore();
  EXPECT_FALSE(app.IsMinimized());
  EXPECT_FALSE(desktop.IsMinimized(main->Handle()));
  // Destroying the main form clears the application's MainForm.
  main.reset();
  EXPECT_EQ(app.MainForm(), nullptr);

  // With nothing to do, HandleMessage sleeps until a message comes.
  int pumps = 0;
  // The idle hook counts idle rounds. The poster thread posts only after 100 ms, so a
  // HandleMessage that waits instead of spinning keeps the count at 4 or fewer.
  desktop.AddIdleHook([&] { ++pumps; });
  Script script(desktop);
  bool ran = false;
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    script.Then([&] { ran = true; });
  });
  while (!ran) app.HandleMessage();
  poster.join();
  EXPECT_LE(pumps, 4);
}

// EndSession returns true with a form showing, so the form does not block the end of the session.
TEST_F(FormsTest, FormsLetTheSessionEnd) {
  auto form = TComponent::CreateUnowned<TForm>();
  form->SetBounds(0, 0, 100, 100);
  form->Show();
  EXPECT_TRUE(desktop.EndSession());
}

}  // namespace
