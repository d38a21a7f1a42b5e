/*
 * Tests the task-dialog services. The scripted service answers each Show from lines of text and
 * records what each dialog displayed. The non-interactive service returns the dialog's default.
 * The console service reads a button number. The window service is chosen only while a main form
 * is shown. Show first handles the UI messages already posted, then runs a hook.
 * SetTaskDialogService changes the service for the whole process, so tests that set it put nullptr
 * back before they end.
 */
#include "host/tvTaskDialogs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/tests/tvControlsFixture.h"
#include "host/tvControlsForms.h"
#include "platform/system/Dialogs.h"
#include "platform/system/MessageQueue.h"

namespace tarvo {
namespace {

// Reconnect is listed before the Close button, so it is the first button and therefore the
// default.
TTaskDialog ErrorDialog(std::string content) {
  TTaskDialog d;
  d.MainInstruction = "Bad Server Response";
  d.Content = std::move(content);
  d.Icon = TTaskDialogIcon::tdiError;
  d.CustomButtons.push_back({platform::IDRETRY, "Reconnect"});
  d.CommonButtons = tcbClose;
  d.CheckBoxText = "Ignore this next time";
  auto group = std::make_unique<TTaskDialogGroupBox>(" URL & Data ");
  group->Add(std::make_unique<TTaskDialogMemo>("127.0.0.1/qds/x.json"));
  group->Add(std::make_unique<TTaskDialogMemo>("line 1\r\nline 2"));
  d.Widgets.push_back(std::move(group));
  return d;
}

TEST(TaskDialogs, ScriptAnswersAndRecordsEveryText) {
  // Each line answers one Show. "+" ticks the check box. Text after the button is matched against
  // the dialog, where "Web Client*" matches the content and "Something else" does not. The "#"
  // line is not an answer.
  auto s = ScriptedTaskDialogs::FromText(
      "# answers\n"
      "IDRETRY+ Web Client*\n"
      "close\n"
      "default\n"
      "IDYES\n"
      "IDCLOSE Something else\n");
  const TTaskDialog d = ErrorDialog("Web Client failed to load data for \"x\".");
  const struct {
    int result;
    bool checked;
  } expected[] = {{platform::IDRETRY, true},
                  {platform::IDCLOSE, false},
                  {platform::IDRETRY, false},  // the first button is the default
                  {0, false},                  // Yes is no button of this dialog
                  {0, false}};                 // the pattern does not match
  for (const auto& e : expected) {
    const TTaskDialogResult r = s->Show(d);
    EXPECT_EQ(r.ModalResult, e.result);
    EXPECT_EQ(r.Checked, e.checked);
  }
  // Once the lines run out, Show returns 0, but the call is still recorded; that is why there are
  // six calls.
  EXPECT_EQ(s->Show(d).ModalResult, 0);  // used up
  const auto calls = s->Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].Caption, DefaultTaskDialogCaption);
  EXPECT_EQ(calls[0].MainInstruction, "Bad Server Response");
  EXPECT_EQ(calls[0].Icon, TTaskDialogIcon::tdiError);
  ASSERT_EQ(calls[0].Buttons.size(), 2u);
  EXPECT_EQ(calls[0].Buttons[0].Caption, "Reconnect");
  EXPECT_EQ(calls[0].Buttons[1].Id, platform::IDCLOSE);
  EXPECT_EQ(calls[0].CheckBoxText, "Ignore this next time");
  ASSERT_EQ(calls[0].Widgets.size(), 1u);
  // Each widget is recorded as one line. The memo's CR LF appears as an escaped \n.
  EXPECT_EQ(calls[0].Widgets[0],
            "group \" URL & Data \": {memo: 127.0.0.1/qds/x.json, memo: line 1\\nline 2}");
}

TEST(TaskDialogs, ShowingPumpsTheUIQueueThenRunsTheHook) {
  auto& queue = platform::MessageQueue::UI();
  // Binding the queue to the test thread lets Show handle the posted message on this thread before
  // the hook runs.
  queue.BindToCurrentThread();
  std::vector<std::string> order;
  const platform::WindowHandle w =
      queue.Register([&](std::uint32_t, std::uintptr_t, std::intptr_t) {
        order.push_back("posted");
        return std::intptr_t{0};
      });
  auto s = ScriptedTaskDialogs::FromText("IDOK\n");
  s->SetWhileShown([&](const TTaskDialog&) { order.push_back("hook"); });
  queue.Post(w, 1, 0, 0);
  TTaskDialog d;
  EXPECT_EQ(s->Show(d).ModalResult, platform::IDOK);
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "hook"}));
  queue.Unregister(w);
}

TEST(TaskDialogs, ServiceChoiceAndNonInteractiveDefault) {
  auto scripted = ScriptedTaskDialogs::FromText("IDCLOSE\n");
  SetTaskDialogService(scripted);
  PresentErrorTaskDialog("", "Main", "Content");
  // Resetting to nullptr keeps the scripted service from answering tests that run later.
  SetTaskDialogService(nullptr);
  ASSERT_EQ(scripted->Calls().size(), 1u);
  EXPECT_EQ(scripted->Calls()[0].MainInstruction, "Main");
  EXPECT_EQ(scripted->Calls()[0].Result.ModalResult, platform::IDCLOSE);

  std::FILE* out = std::tmpfile();
  NonInteractiveTaskDialogs silent(out);
  TTaskDialog d = ErrorDialog("x");
  d.DefaultButton = platform::IDCLOSE;
  d.CheckBoxChecked = true;
  // With no input to read, the result is DefaultButton and the check box's starting state.
  const auto r = silent.Show(d);
  EXPECT_EQ(r.ModalResult, platform::IDCLOSE);
  EXPECT_TRUE(r.Checked);
  std::fclose(out);
}

TEST(TaskDialogs, ConsoleReadsAButtonNumberAndTheTick) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  // "9" is not a button number and "banana" is not a number, so both are skipped. "2+" picks the
  // second button, Close after Reconnect, and ticks the check box.
  std::fputs("9\nbanana\n2+\n", in);
  std::rewind(in);
  ConsoleTaskDialogs console(in, out);
  const auto r = console.Show(ErrorDialog("x"));
  EXPECT_EQ(r.ModalResult, platform::IDCLOSE);
  EXPECT_TRUE(r.Checked);
  std::fclose(in);
  std::fclose(out);
}

// A hidden window whose posted messages run steps inside a modal loop.
class Steps : public platform::TWindowProc {
 public:
  explicit Steps(platform::TDesktop& desktop) : fDesktop(desktop) {
    platform::TCreateParams p;
    p.Style = 0;
    fWindow = desktop.CreateWindow(p, this);
  }
  ~Steps() override { fDesktop.DestroyWindow(fWindow); }
  void Then(std::function<void()> step) {
    fSteps.push_back(std::move(step));
    fDesktop.PostMessage(fWindow, platform::WM_USER, 0, 0);
  }
  std::intptr_t WindowMessage(platform::WindowHandle, std::uint32_t, std::uintptr_t,
                              std::intptr_t) override {
    auto step = std::move(fSteps.front());
    fSteps.erase(fSteps.begin());
    step();
    return 0;
  }

 private:
  platform::TDesktop& fDesktop;
  platform::WindowHandle fWindow = 0;
  std::vector<std::function<void()>> fSteps;
};

class WindowDialogs : public testing::ControlsFixture {
 protected:
  TApplication app;
};

TEST_F(WindowDialogs, ChosenWhileTheMainFormShowsAndAnsweredByKeys) {
  // A script set for the whole run replaces the window service, so this test cannot check it.
  if (const char* script = std::getenv("TARVO_TASK_DIALOG_SCRIPT"); script && *script)
    GTEST_SKIP() << "a task-dialog script is set for the whole run";
  EXPECT_EQ(dynamic_cast<WindowTaskDialogs*>(TaskDialogs().get()), nullptr);
  auto main = TComponent::CreateUnowned<TForm>();
  main->SetBounds(0, 0, 300, 200);
  app.SetMainForm(main.get());
  main->Show();
  ASSERT_NE(dynamic_cast<WindowTaskDialogs*>(TaskDialogs().get()), nullptr);

  Steps steps(desktop);
  TTaskDialog question;
  question.MainInstruction = "Do you want to restart QDS connection?";
  question.Icon = TTaskDialogIcon::tdiQuestion;
  question.CommonButtons = tcbYes | tcbNo;
  question.CheckBoxText = "Remember";
  question.CheckBoxChecked = true;
  bool shownOverMain = false;
  steps.Then([&] {
    const auto active = desktop.GetActiveWindow();
    // While the dialog is modal it is the visible active window, it is not the main form, and the
    // main form is disabled.
    shownOverMain = active != 0 && active != main->Handle() && desktop.IsWindowVisible(active) &&
                    !desktop.IsWindowEnabled(main->Handle());
    desktop.KeyDown(platform::VK_RETURN);  // the default: the first button
  });
  auto r = ShowTaskDialog(question);
  EXPECT_TRUE(shownOverMain);
  EXPECT_EQ(r.ModalResult, platform::IDYES);
  EXPECT_TRUE(r.Checked);

  question.DefaultButton = platform::IDNO;
  steps.Then([&] { desktop.KeyDown(platform::VK_RETURN); });
  EXPECT_EQ(ShowTaskDialog(question).ModalResult, platform::IDNO);

  // Esc presses Close when there is no Cancel.
  TTaskDialog error;
  error.Content = "line 1\nline 2";
  error.CommonButtons = tcbRetry | tcbClose;
  error.Widgets.push_back(std::make_unique<TTaskDialogMemo>("memo text"));
  steps.Then([&] { desktop.KeyDown(platform::VK_ESCAPE); });
  EXPECT_EQ(ShowTaskDialog(error).ModalResult, platform::IDCLOSE);
  // Closing the dialog enables the main form again.
  EXPECT_TRUE(desktop.IsWindowEnabled(main->Handle()));

  main->Hide();
  // Hiding the main form switches dialogs away from windows again.
  EXPECT_EQ(dynamic_cast<WindowTaskDialogs*>(TaskDialogs().get()), nullptr);
  app.SetMainForm(nullptr);
}

}  // namespace
}  // namespace tarvo
