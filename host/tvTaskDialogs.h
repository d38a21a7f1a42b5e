// The host's task dialogs, libtvTaskDialogs.so: a dialog with a caption, a
// main instruction, a content text, an icon, common and custom buttons, an
// optional check box and a few read-only widgets (memos and group boxes).
// Showing one answers the pressed button (a modal result: IDOK, IDRETRY,
// IDCLOSE ... of platform/system/Dialogs.h, or a custom button's id) and the
// state of the check box.
//
// Services, chosen the way platform/system/Dialogs.h chooses for message
// boxes:
//   ScriptedTaskDialogs        answers from a script, every call recorded with
//                              all its texts and widgets. Used whenever
//                              TARVO_TASK_DIALOG_SCRIPT names a script file.
//   ConsoleTaskDialogs         shows the dialog on a terminal and reads the
//                              answer; used when the platform's message boxes
//                              go to the console.
//   NonInteractiveTaskDialogs  takes the default button, leaves the box as it
//                              was and says so on standard error.
//   WindowTaskDialogs          shows the dialog as a modal form on the
//                              desktop; used (after a script) while the
//                              application's main form is visible.
// SetTaskDialogService overrides the choice (a display layer, a test).
//
// Script format: one answer per line, used in order, one per dialog; blank
// lines and lines starting with "#" are skipped.
//   IDRETRY                   press Retry ("retry", a number, a custom id)
//   IDCLOSE+                  press Close with the check box ticked
//   default                   the default button
//   IDCLOSE  Web Client*      ... and the content must match the wildcard
//                             pattern ("*" any run, "?" one byte)
// A dialog the script cannot answer (used up, text that does not match, an
// answer that is not one of its buttons) answers 0, as a dialog that could not
// be shown, and the reason goes to standard error.
//
// Modal loop: a real dialog runs the user-interface queue while it is on
// screen, so messages posted meanwhile are handled inside the call (and may
// show further dialogs). The scripted service does the same: while "showing"
// it pumps platform::MessageQueue::UI() when called on its UI thread, then
// runs the hook set with SetWhileShown.
//
// Threads: services are thread-safe, but dialogs belong on the UI thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// --- the dialog --------------------------------------------------------------------------

enum class TTaskDialogIcon : std::uint8_t {
  tdiNone,
  tdiWarning,
  tdiError,
  tdiInformation,
  tdiShield,
  tdiQuestion
};
// The icon of an image index as the market-data client gives it (2: error).
TTaskDialogIcon TaskDialogIconOfIndex(int Index);

// Common buttons, a bit each, shown in this order.
enum TTaskDialogCommonButton : std::uint32_t {
  tcbOk = 1,
  tcbYes = 2,
  tcbNo = 4,
  tcbCancel = 8,
  tcbRetry = 16,
  tcbClose = 32
};

// A read-only widget below the content. Owned by its dialog or group box.
class TTaskDialogWidget {
 public:
  virtual ~TTaskDialogWidget() = default;
  // One line naming the widget and its texts, for records and consoles
  // ("memo: <text>", "group \" URL & Data \": {memo: ..., memo: ...}").
  virtual std::string Describe() const = 0;
};

class TTaskDialogMemo : public TTaskDialogWidget {
 public:
  explicit TTaskDialogMemo(std::string Text) : fText(std::move(Text)) {}
  const std::string& Text() const noexcept { return fText; }
  std::string Describe() const override;

 private:
  std::string fText;
};

class TTaskDialogGroupBox : public TTaskDialogWidget {
 public:
  explicit TTaskDialogGroupBox(std::string Caption) : fCaption(std::move(Caption)) {}
  const std::string& Caption() const noexcept { return fCaption; }
  void Add(std::unique_ptr<TTaskDialogWidget> Child) { fChildren.push_back(std::move(Child)); }
  const std::vector<std::unique_ptr<TTaskDialogWidget>>& Children() const noexcept {
    return fChildren;
  }
  std::string Describe() const override;

 private:
  std::string fCaption;
  std::vector<std::unique_ptr<TTaskDialogWidget>> fChildren;
};

struct TTaskDialogButton {
  int Id = 0;  // the modal result it answers
  std::string Caption;
};

struct TTaskDialog {
  std::string Caption;  // empty: the host's default caption
  std::string MainInstruction;
  std::string Content;
  TTaskDialogIcon Icon = TTaskDialogIcon::tdiNone;
  std::uint32_t CommonButtons = 0;  // TTaskDialogCommonButton bits; none and no custom: OK
  std::vector<TTaskDialogButton> CustomButtons;  // shown before the common ones
  int DefaultButton = 0;                         // 0: the first button
  std::string CheckBoxText;                      // empty: no check box
  bool CheckBoxChecked = false;                  // the box's state when shown
  std::vector<std::unique_ptr<TTaskDialogWidget>> Widgets;

  // The buttons as shown, left to right: custom ones, then the common ones
  // (OK when there is none at all), each with its caption.
  std::vector<TTaskDialogButton> Buttons() const;
  int EffectiveDefault() const;
};

struct TTaskDialogResult {
  int ModalResult = 0;  // 0: the dialog could not be shown
  bool Checked = false;
};

// The caption a dialog without one gets.
inline constexpr std::string_view DefaultTaskDialogCaption = "TARVO Trade";

// --- services ----------------------------------------------------------------------------

class TaskDialogService {
 public:
  virtual ~TaskDialogService() = default;
  virtual TTaskDialogResult Show(const TTaskDialog& Dialog) = 0;
};

// The service in use; kept alive for the call by ShowTaskDialog.
std::shared_ptr<TaskDialogService> TaskDialogs();
// Overrides the automatic choice; nullptr returns to it.
void SetTaskDialogService(std::shared_ptr<TaskDialogService> Service);
TTaskDialogResult ShowTaskDialog(const TTaskDialog& Dialog);

// Shows an error task dialog with the host's caption (Caption empty), the
// main text and the content, and a Close button. Has the signature of
// EQDSException's presenter.
void PresentErrorTaskDialog(const std::string& Caption, const std::string& MainText,
                            const std::string& Content);

class ScriptedTaskDialogs : public TaskDialogService {
 public:
  // What one dialog showed and what it answered.
  struct Call {
    std::string Caption;  // as shown: the default caption when the dialog had none
    std::string MainInstruction;
    std::string Content;
    TTaskDialogIcon Icon = TTaskDialogIcon::tdiNone;
    std::vector<TTaskDialogButton> Buttons;
    std::string CheckBoxText;
    std::vector<std::string> Widgets;  // Describe() of each
    TTaskDialogResult Result;
  };

  static std::shared_ptr<ScriptedTaskDialogs> FromFile(const std::string& Path);
  static std::shared_ptr<ScriptedTaskDialogs> FromText(std::string_view Script);

  TTaskDialogResult Show(const TTaskDialog& Dialog) override;
  std::vector<Call> Calls() const;
  std::size_t Remaining() const;
  // Adds answers to the end of the script.
  void Append(std::string_view Script);
  // Run while a dialog is "on screen" (after the UI queue was pumped), on the
  // calling thread, without the service's lock held.
  void SetWhileShown(std::function<void(const TTaskDialog&)> Hook);
  // Whether showing pumps the UI queue (default true).
  void SetPumpWhileShown(bool Pump) noexcept { fPump = Pump; }
  const std::string& ScriptPath() const noexcept { return fPath; }

 private:
  struct Answer {
    std::string token;
    bool checked = false;
    std::string pattern;
    int lineNo = 0;
  };
  ScriptedTaskDialogs() = default;
  void Parse(std::string_view Script);

  mutable std::mutex fMutex;
  std::string fPath;
  bool fMissing = false;
  std::vector<Answer> fAnswers;
  std::size_t fNext = 0;
  std::vector<Call> fCalls;
  std::function<void(const TTaskDialog&)> fWhileShown;
  bool fPump = true;
};

class ConsoleTaskDialogs : public TaskDialogService {
 public:
  explicit ConsoleTaskDialogs(std::FILE* In = stdin, std::FILE* Out = stderr)
      : fIn(In), fOut(Out) {}
  TTaskDialogResult Show(const TTaskDialog& Dialog) override;

 private:
  std::FILE* fIn;
  std::FILE* fOut;
};

// A modal form: the main instruction, the content, the widgets as read-only
// memos, the check box as a check item and one push button per button (Enter
// presses the default one, Esc the Cancel or Close button when there is one).
// Closing the form otherwise answers IDCANCEL. UI thread only.
class WindowTaskDialogs : public TaskDialogService {
 public:
  TTaskDialogResult Show(const TTaskDialog& Dialog) override;
};

class NonInteractiveTaskDialogs : public TaskDialogService {
 public:
  explicit NonInteractiveTaskDialogs(std::FILE* Out = stderr) : fOut(Out) {}
  TTaskDialogResult Show(const TTaskDialog& Dialog) override;

 private:
  std::FILE* fOut;
};

}  // namespace tarvo
