/*
 * Builds button lists, default buttons and one-line widget descriptions for task dialogs, picks
 * the service that shows them, and implements the scripted, console and non-interactive services.
 * TaskDialogs chooses under gLock, in this order: the override, a script named by the environment,
 * the window service while the main form is visible, the console, then the silent one. Each
 * service is created on first use and cached. A scripted service parses its script into answers,
 * which Show consumes in order under its mutex, recording every dialog as a Call whether or not it
 * could be answered.
 */
#include "host/tvTaskDialogs.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "host/tvControlsForms.h"
#include "platform/core/Files.h"
#include "platform/core/Text.h"
#include "platform/system/Dialogs.h"
#include "platform/system/MessageQueue.h"

namespace tarvo {

namespace {

// Drops '\r' and turns '\n' into backslash-n, so "a\r\nb" becomes "a\nb" on one line, for
// Describe, stderr messages and script pattern matching.
std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// This order, not the bit values, sets the left-to-right order of the common buttons.
constexpr struct {
  std::uint32_t bit;
  int id;
  const char* caption;
} kCommon[] = {{tcbOk, platform::IDOK, "OK"},          {tcbYes, platform::IDYES, "Yes"},
               {tcbNo, platform::IDNO, "No"},          {tcbCancel, platform::IDCANCEL, "Cancel"},
               {tcbRetry, platform::IDRETRY, "Retry"}, {tcbClose, platform::IDCLOSE, "Close"}};

// The result a token names: -1 for "default", 0 when it names nothing.
int ResultOfToken(const std::string& token) {
  // "default" is recognised in any case before the name lookup, which gives 0 for unknown tokens.
  if (platform::SameTextAscii(token, "default")) return -1;
  return platform::DialogResultOfName(token);
}

}  // namespace

// Indexes outside 1..5, 0 included, give no icon.
TTaskDialogIcon TaskDialogIconOfIndex(int Index) {
  switch (Index) {
    case 1:
      return TTaskDialogIcon::tdiWarning;
    case 2:
      return TTaskDialogIcon::tdiError;
    case 3:
      return TTaskDialogIcon::tdiInformation;
    case 4:
      return TTaskDialogIcon::tdiShield;
    case 5:
      return TTaskDialogIcon::tdiQuestion;
    default:
      return TTaskDialogIcon::tdiNone;
  }
}

std::string TTaskDialogMemo::Describe() const {
  return "memo: " + Escaped(fText);
}

// Children describe themselves recursively, so nested groups nest their braces: group "A": {memo:
// x, group "B": {}}.
std::string TTaskDialogGroupBox::Describe() const {
  std::string s = "group \"" + Escaped(fCaption) + "\": {";
  for (std::size_t i = 0; i < fChildren.size(); ++i) {
    if (i) s += ", ";
    s += fChildren[i]->Describe();
  }
  return s + "}";
}

// With CommonButtons = tcbCancel | tcbOk and no custom buttons, the list is OK, Cancel; OK alone
// is added only when both sources are empty.
std::vector<TTaskDialogButton> TTaskDialog::Buttons() const {
  std::vector<TTaskDialogButton> out = CustomButtons;
  for (const auto& c : kCommon)
    if (CommonButtons & c.bit) out.push_back({c.id, c.caption});
  if (out.empty()) out.push_back({platform::IDOK, "OK"});
  return out;
}

// A DefaultButton of 0, or one naming no shown button, falls to the first button; Buttons() always
// has at least one entry, so front() has an element.
int TTaskDialog::EffectiveDefault() const {
  const auto buttons = Buttons();
  for (const auto& b : buttons)
    if (b.Id == DefaultButton) return b.Id;
  return buttons.front().Id;
}

// --- choice ------------------------------------------------------------------------------

namespace {

// Guards every service pointer below; each service is created on first use and then reused.
std::mutex gLock;
std::shared_ptr<TaskDialogService> gOverride;
std::shared_ptr<ScriptedTaskDialogs> gScripted;
std::shared_ptr<TaskDialogService> gConsole;
std::shared_ptr<TaskDialogService> gSilent;
std::shared_ptr<TaskDialogService> gWindow;

}  // namespace

std::shared_ptr<TaskDialogService> TaskDialogs() {
  std::lock_guard lock(gLock);
  if (gOverride) return gOverride;
  // Read on every call, so setting or clearing the variable switches services. The same path keeps
  // the same instance and its position in the script; a new path reloads it.
  const char* script = std::getenv("TARVO_TASK_DIALOG_SCRIPT");
  if (script && *script) {
    if (!gScripted || gScripted->ScriptPath() != script)
      gScripted = ScriptedTaskDialogs::FromFile(script);
    return gScripted;
  }
  // Dropped when no script is named, so a script named later is read afresh from its first line.
  gScripted.reset();
  if (TApplication* app = Application();
      app != nullptr && app->MainForm() != nullptr && app->MainForm()->Visible()) {
    if (!gWindow) gWindow = std::make_shared<WindowTaskDialogs>();
    return gWindow;
  }
  // The platform decides whether a terminal can answer; we follow it.
  if (dynamic_cast<platform::ConsoleDialogs*>(&platform::Dialogs()) != nullptr) {
    if (!gConsole) gConsole = std::make_shared<ConsoleTaskDialogs>();
    return gConsole;
  }
  if (!gSilent) gSilent = std::make_shared<NonInteractiveTaskDialogs>();
  return gSilent;
}

void SetTaskDialogService(std::shared_ptr<TaskDialogService> Service) {
  std::lock_guard lock(gLock);
  gOverride = std::move(Service);
}

TTaskDialogResult ShowTaskDialog(const TTaskDialog& Dialog) {
  // The local copy keeps the service alive through Show, even if a dialog shown from the modal
  // loop replaces the override.
  auto service = TaskDialogs();
  return service->Show(Dialog);
}

void PresentErrorTaskDialog(const std::string& Caption, const std::string& MainText,
                            const std::string& Content) {
  TTaskDialog d;
  d.Caption = Caption;
  d.MainInstruction = MainText;
  d.Content = Content;
  d.Icon = TTaskDialogIcon::tdiError;
  d.CommonButtons = tcbClose;
  ShowTaskDialog(d);
}

// --- scripted ----------------------------------------------------------------------------

std::shared_ptr<ScriptedTaskDialogs> ScriptedTaskDialogs::FromFile(const std::string& Path) {
  std::shared_ptr<ScriptedTaskDialogs> s(new ScriptedTaskDialogs());
  s->fPath = Path;
  // An unreadable file marks the service missing, so every Show fails with that reason instead of
  // "used up".
  if (auto bytes = platform::ReadFileBytes(Path))
    s->Parse(*bytes);
  else
    s->fMissing = true;
  return s;
}

std::shared_ptr<ScriptedTaskDialogs> ScriptedTaskDialogs::FromText(std::string_view Script) {
  std::shared_ptr<ScriptedTaskDialogs> s(new ScriptedTaskDialogs());
  s->Parse(Script);
  return s;
}

void ScriptedTaskDialogs::Append(std::string_view Script) {
  std::lock_guard lock(fMutex);
  Parse(Script);
}

// Runs without the lock from FromFile and FromText, before the object is shared, and under the
// lock from Append.
void ScriptedTaskDialogs::Parse(std::string_view script) {
  int lineNo = 0;
  while (!script.empty()) {
    // A last line without '\n' ends at the script's end; the min keeps remove_prefix within the
    // view.
    const std::size_t end = std::min(script.find('\n'), script.size());
    std::string_view line = script.substr(0, end);
    script.remove_prefix(std::min(end + 1, script.size()));
    ++lineNo;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // "IDCLOSE+  Web Client*" gives token "IDCLOSE", checked, and pattern "Web Client*"; "default"
    // alone leaves the pattern empty.
    const std::size_t space = std::min(line.find_first_of(" \t"), line.size());
    Answer a;
    a.token = std::string(line.substr(0, space));
    if (!a.token.empty() && a.token.back() == '+') {
      a.checked = true;
      a.token.pop_back();
    }
    std::string_view rest = line.substr(space);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    a.pattern = std::string(rest);
    a.lineNo = lineNo;
    fAnswers.push_back(std::move(a));
  }
}

TTaskDialogResult ScriptedTaskDialogs::Show(const TTaskDialog& Dialog) {
  Call call;
  call.Caption = Dialog.Caption.empty() ? std::string(DefaultTaskDialogCaption) : Dialog.Caption;
  call.MainInstruction = Dialog.MainInstruction;
  call.Content = Dialog.Content;
  call.Icon = Dialog.Icon;
  call.Buttons = Dialog.Buttons();
  call.CheckBoxText = Dialog.CheckBoxText;
  for (const auto& w : Dialog.Widgets) call.Widgets.push_back(w->Describe());

  // The modal loop: what was posted meanwhile is handled while the dialog is
  // up, before it is answered.
  if (fPump) {
    // Pumps only on the UI thread; from any other thread the queue is left alone.
    platform::MessageQueue& queue = platform::MessageQueue::UI();
    if (queue.IsUIThread()) queue.ProcessMessages();
  }
  // The hook is copied under the lock and run without it, so it may call Append or SetWhileShown
  // without deadlocking.
  std::function<void(const TTaskDialog&)> hook;
  {
    std::lock_guard lock(fMutex);
    hook = fWhileShown;
  }
  if (hook) hook(Dialog);

  TTaskDialogResult result;
  result.Checked = Dialog.CheckBoxChecked;
  std::string problem;
  {
    std::lock_guard lock(fMutex);
    if (fMissing) {
      problem = "the script " + fPath + " is missing";
    } else if (fNext >= fAnswers.size()) {
      problem = "the script is used up";
    } else {
      // The answer is consumed even if it then fails, so one bad line does not shift every later
      // answer.
      const Answer& a = fAnswers[fNext++];
      const int id = ResultOfToken(a.token);
      // The pattern sees the escaped content, so a line break in the content is matched by a
      // literal backslash-n in the script.
      const std::string text = Escaped(Dialog.Content);
      if (!a.pattern.empty() && !platform::DialogTextMatches(text, a.pattern)) {
        problem = "line " + std::to_string(a.lineNo) + " expects \"" + a.pattern + "\"";
      } else if (id == -1) {
        result.ModalResult = Dialog.EffectiveDefault();
      } else if (std::none_of(call.Buttons.begin(), call.Buttons.end(),
                              [&](const TTaskDialogButton& b) { return b.Id == id; })) {
        problem = "line " + std::to_string(a.lineNo) + ": \"" + a.token + "\" is no button";
      } else {
        result.ModalResult = id;
      }
      if (problem.empty() && a.checked && !Dialog.CheckBoxText.empty()) result.Checked = true;
    }
    // Any failure answers ModalResult 0 with the box unticked, and that result is recorded in the
    // Call as well.
    if (!problem.empty()) result = {};
    call.Result = result;
    fCalls.push_back(std::move(call));
  }
  // Printed after the lock is released.
  if (!problem.empty())
    std::fprintf(stderr, "Task dialog \"%s\" could not be answered: %s\n",
                 Escaped(Dialog.Content).c_str(), problem.c_str());
  return result;
}

std::vector<ScriptedTaskDialogs::Call> ScriptedTaskDialogs::Calls() const {
  std::lock_guard lock(fMutex);
  return fCalls;
}

std::size_t ScriptedTaskDialogs::Remaining() const {
  std::lock_guard lock(fMutex);
  // The min keeps the count from wrapping if fNext ever passes the end.
  return fAnswers.size() - std::min(fNext, fAnswers.size());
}

void ScriptedTaskDialogs::SetWhileShown(std::function<void(const TTaskDialog&)> Hook) {
  std::lock_guard lock(fMutex);
  fWhileShown = std::move(Hook);
}

// --- console and non-interactive ------------------------------------------------------------

namespace {

void Print(std::FILE* out, const TTaskDialog& d) {
  const std::string caption = d.Caption.empty() ? std::string(DefaultTaskDialogCaption) : d.Caption;
  std::fprintf(out, "== %s ==\n", caption.c_str());
  if (!d.MainInstruction.empty()) std::fprintf(out, "%s\n", d.MainInstruction.c_str());
  if (!d.Content.empty()) std::fprintf(out, "%s\n", d.Content.c_str());
  for (const auto& w : d.Widgets) std::fprintf(out, "  %s\n", w->Describe().c_str());
  if (!d.CheckBoxText.empty())
    std::fprintf(out, "[%c] %s\n", d.CheckBoxChecked ? 'x' : ' ', d.CheckBoxText.c_str());
}

}  // namespace

TTaskDialogResult ConsoleTaskDialogs::Show(const TTaskDialog& Dialog) {
  Print(fOut, Dialog);
  const auto buttons = Dialog.Buttons();
  // Starts as 0 with the box as shown; a tick can only set it, never clear it.
  TTaskDialogResult result{0, Dialog.CheckBoxChecked};
  for (;;) {
    std::fprintf(
        fOut, "Answer with a number%s:", Dialog.CheckBoxText.empty() ? "" : " (+ ticks the box)");
    for (std::size_t i = 0; i < buttons.size(); ++i)
      std::fprintf(fOut, " %zu=%s", i + 1, buttons[i].Caption.c_str());
    std::fprintf(fOut, "\n");
    std::fflush(fOut);
    char line[256];
    // End of input or a read error answers 0, like a dialog that could not be shown.
    if (std::fgets(line, sizeof line, fIn) == nullptr) return {};
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    bool tick = false;
    if (!s.empty() && s.back() == '+') {
      tick = true;
      s.pop_back();
    }
    std::size_t n = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole line must be a number from 1 to the button count, else the prompt repeats: with OK
    // and Cancel, "2+" presses Cancel and ticks the box.
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && n >= 1 && n <= buttons.size()) {
      result.ModalResult = buttons[n - 1].Id;
      if (tick && !Dialog.CheckBoxText.empty()) result.Checked = true;
      return result;
    }
  }
}

TTaskDialogResult NonInteractiveTaskDialogs::Show(const TTaskDialog& Dialog) {
  Print(fOut, Dialog);
  // Never waits for input; the default button answers immediately and the box keeps its shown
  // state.
  const int def = Dialog.EffectiveDefault();
  std::fprintf(fOut, "  (no one to answer it) -> %s, the default button\n",
               platform::DialogResultName(def).c_str());
  std::fflush(fOut);
  return {def, Dialog.CheckBoxChecked};
}

}  // namespace tarvo
