/*
 * Turns Windows message-box flags into the buttons a box shows and its default button, names
 * results and button texts, and answers boxes through one of three services. CurrentService picks
 * the service under a global lock. An override from SetDialogService wins; next comes a
 * ScriptedDialogs for TARVO_DIALOG_SCRIPT, kept while the path stays the same so its answers are
 * used in order; then the console when standard input and standard error are terminals; otherwise
 * the non-interactive one. ScriptedDialogs parses the script into a list of answers and uses one
 * per box under its mutex. It keeps every call in memory and can also append it to
 * TARVO_DIALOG_RECORD. Progress windows either store what they are told, or print the caption,
 * changed statuses and the percentage in steps of ten.
 */
#include "platform/system/Dialogs.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/core/Errors.h"
#include "platform/core/Text.h"

namespace tarvo::platform {

// --- vocabulary -------------------------------------------------------------------------

std::vector<int> MessageBoxButtons(std::uint32_t flags) {
  // Only the low four bits choose the button set. For example, 0x24 (MB_ICONQUESTION | MB_YESNO)
  // masks to 0x4, which gives {IDYES, IDNO}; codes 0x7 to 0xF fall to the default case and show OK
  // alone.
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
      return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
      return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
      return {IDYES, IDNO};
    case MB_RETRYCANCEL:
      return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE:
      return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default:
      return {IDOK};
  }
}

int MessageBoxDefaultButton(std::uint32_t flags) {
  const auto buttons = MessageBoxButtons(flags);
  // MB_DEFBUTTONn sits in bits 8 to 11, so MB_DEFBUTTON2 (0x100) becomes index 1, which is IDNO
  // for MB_YESNO. An index past the end, such as MB_DEFBUTTON3 on a two-button box, falls back to
  // the first button; every button list holds at least one entry, so front() is valid.
  const std::size_t index = (flags & MB_DEFMASK) >> 8;
  return index < buttons.size() ? buttons[index] : buttons.front();
}

namespace {

// Indexed by result id minus one, so the order must follow IDOK = 1 through IDCONTINUE = 11;
// DialogResultOfName walks it the same way.
const char* const kResultNames[] = {"IDOK",     "IDCANCEL",   "IDABORT",   "IDRETRY",
                                    "IDIGNORE", "IDYES",      "IDNO",      "IDCLOSE",
                                    "IDHELP",   "IDTRYAGAIN", "IDCONTINUE"};

std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

}  // namespace

std::string DialogResultName(int result) {
  // Negative results go through the unsigned cast, so -1 is named 0xffffffff.
  if (result >= IDOK && result <= IDCONTINUE) return kResultNames[result - 1];
  return Hex(static_cast<std::uint32_t>(result));
}

std::string DialogButtonText(int button, std::uint16_t languageId) {
  static const char* const kEnglish[] = {"OK", "Cancel", "Abort", "Retry",     "Ignore",  "Yes",
                                         "No", "Close",  "Help",  "Try Again", "Continue"};
  static const char* const kRussian[] = {"ОК",         "Отмена",    "Прервать",  "Повтор",
                                         "Пропустить", "Да",        "Нет",       "Закрыть",
                                         "Справка",    "Повторить", "Продолжить"};
  static const char* const kUkrainian[] = {"OK",         "Скасувати",     "Перервати", "Повторити",
                                           "Пропустити", "Так",           "Ні",        "Закрити",
                                           "Довідка",    "Спробувати ще", "Продовжити"};
  // Ids outside 1 to 11 have no text and are shown by their result name, e.g. 12 gives "0xc".
  if (button < IDOK || button > IDCONTINUE) return DialogResultName(button);
  const auto primary = languageId & 0x3FF;  // the primary language of a LANGID
  // A primary language of 0x19 picks kRussian and 0x22 picks kUkrainian; every other value,
  // including 0, gets English.
  const char* const* table = primary == 0x19 ? kRussian : primary == 0x22 ? kUkrainian : kEnglish;
  return table[button - 1];
}

namespace {

// "IDYES", "yes", "6" -> 6; "default" -> the box's default; 0 when unknown.
int ParseAnswer(const std::string& token, std::uint32_t flags) {
  // "default" is resolved against this box's flags, so the same script line can answer different
  // buttons for different boxes.
  if (SameTextAscii(token, "default")) return MessageBoxDefaultButton(flags);
  return DialogResultOfName(token);
}

}  // namespace

int DialogResultOfName(std::string_view token) {
  // A token made only of digits is the result itself; more than nine digits gives 0, which keeps
  // atoi within int range. An empty token skips this branch, matches no name and returns 0.
  if (!token.empty() &&
      std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isdigit(c); }))
    return token.size() <= 9 ? std::atoi(std::string(token).c_str()) : 0;
  for (int id = IDOK; id <= IDCONTINUE; ++id) {
    const std::string_view name = kResultNames[id - 1];
    // name.substr(2) drops the "ID" prefix, so "IDYES", "yes" and "Yes" all give 6.
    if (SameTextAscii(token, name) || SameTextAscii(token, name.substr(2))) return id;
  }
  return 0;
}

bool DialogTextMatches(std::string_view text, std::string_view pattern) {
  // Matches with a single backtrack point: star is the last '*' seen and mark is where it began
  // taking text. On a mismatch the star takes one more byte and matching resumes after it. Tracing
  // "abc" against "a*c": 'a' matches, '*' sets star = 1 and mark = 1, 'c' fails on 'b', so it
  // backtracks to t = 2 and 'c' matches.
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t, ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// Only these four characters are escaped, which keeps each record on one tab-separated line; every
// other byte passes unchanged.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Line breaks as the script writes them ("\r\n" in a box text is a line break).
std::string TextForMatching(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR followed by LF is dropped and a lone CR becomes LF, so "a\r\nb\rc" becomes "a\nb\nc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\r' ? '\n' : text[i];
  }
  return out;
}

void AppendRecord(const MessageBoxRequest& r, int result) {
  const char* path = std::getenv("TARVO_DIALOG_RECORD");
  // An unset or empty variable turns recording off.
  if (!path || !*path) return;
  std::ostringstream line;
  line << DialogResultName(result) << '\t' << Hex(r.flags) << '\t' << r.languageId << '\t'
       << r.shieldButton << '\t' << r.owner << '\t' << Escape(r.caption) << '\t' << Escape(r.text)
       << '\n';
  // One write per line in append mode, so the lines of several processes do
  // not interleave.
  const std::string bytes = line.str();
  if (std::FILE* f = std::fopen(path, "ab")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

}  // namespace

// --- scripted --------------------------------------------------------------------------

std::shared_ptr<ScriptedDialogs> ScriptedDialogs::FromFile(const std::string& path) {
  // The constructor is private, so the shared_ptr is built with new rather than make_shared.
  std::shared_ptr<ScriptedDialogs> s(new ScriptedDialogs());
  s->fPath = path;
  std::ifstream in(path, std::ios::binary);
  // An unreadable file is not reported here; fMissing makes every later box fail with
  // ERROR_FILE_NOT_FOUND.
  if (!in) {
    s->fMissing = true;
    return s;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  s->Parse(buf.str());
  return s;
}

std::shared_ptr<ScriptedDialogs> ScriptedDialogs::FromText(std::string_view script) {
  std::shared_ptr<ScriptedDialogs> s(new ScriptedDialogs());
  s->Parse(script);
  return s;
}

void ScriptedDialogs::Parse(std::string_view script) {
  int lineNo = 0;
  // lineNo counts every physical line, skipped ones included, so failure messages point at the
  // real script line.
  for (std::string line : SplitString(script, '\n')) {
    ++lineNo;
    // Removes the CR left by CRLF line ends before trimming.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    Answer a;
    a.lineNo = lineNo;
    // The token runs up to the first space or tab, and the trimmed rest is the pattern, inner
    // spaces kept. For example, "IDRETRY  Failed to*file*" gives the token "IDRETRY" and the
    // pattern "Failed to*file*".
    const std::size_t blank = trimmed.find_first_of(" \t");
    a.token = trimmed.substr(0, blank);
    if (blank != std::string::npos) a.pattern = Trim(trimmed.substr(blank));
    fAnswers.push_back(std::move(a));
  }
}

int ScriptedDialogs::MessageBox(const MessageBoxRequest& request) {
  std::string problem;
  std::uint32_t code = 0;
  int result = 0;
  {
    std::lock_guard lock(fMutex);
    if (fMissing) {
      problem = "dialog script \"" + fPath + "\" cannot be read";
      code = ERROR_FILE_NOT_FOUND;
    } else if (fNext >= fAnswers.size()) {
      problem = "dialog script has no answer left";
      code = ERROR_NO_MORE_ITEMS;
    } else {
      // fNext advances even when the answer then fails, so a rejected box still uses up its line.
      const Answer& a = fAnswers[fNext++];
      const int id = ParseAnswer(a.token, request.flags);
      const auto buttons = MessageBoxButtons(request.flags);
      const std::string where = "dialog script line " + std::to_string(a.lineNo);
      // The pattern is checked first, so a line that fails both checks reports the text mismatch.
      // An unknown token parses to 0, which no button list contains, so it fails as "not a
      // button".
      if (!a.pattern.empty() && !DialogTextMatches(TextForMatching(request.text), a.pattern)) {
        problem = where + ": the box text does not match \"" + a.pattern + "\"";
        code = ERROR_INVALID_DATA;
      } else if (std::find(buttons.begin(), buttons.end(), id) == buttons.end()) {
        problem = where + ": \"" + a.token + "\" is not a button of this box";
        code = ERROR_INVALID_DATA;
      } else {
        result = id;
      }
    }
    // Failed calls are recorded too, with result 0.
    fCalls.push_back({request, result});
  }
  AppendRecord(request, result);
  if (result == 0) {
    std::fprintf(stderr, "Message box \"%s\" not answered: %s\n  text: %s\n",
                 request.caption.c_str(), problem.c_str(), request.text.c_str());
    SetLastError(code);
  }
  return result;
}

std::vector<ScriptedDialogs::Call> ScriptedDialogs::Calls() const {
  std::lock_guard lock(fMutex);
  return fCalls;
}

std::size_t ScriptedDialogs::Remaining() const {
  std::lock_guard lock(fMutex);
  // The min keeps the subtraction from wrapping below zero.
  return fAnswers.size() - std::min(fNext, fAnswers.size());
}

// --- console and non-interactive --------------------------------------------------------

namespace {

// Returns null for no icon bits or an unlisted combination, and then no tag is printed.
const char* IconWord(std::uint32_t flags) {
  switch (flags & MB_ICONMASK) {
    case MB_ICONERROR:
      return "Error";
    case MB_ICONQUESTION:
      return "Question";
    case MB_ICONWARNING:
      return "Warning";
    case MB_ICONINFORMATION:
      return "Information";
    default:
      return nullptr;
  }
}

}  // namespace

int ConsoleDialogs::MessageBox(const MessageBoxRequest& r) {
  const auto buttons = MessageBoxButtons(r.flags);
  const int def = MessageBoxDefaultButton(r.flags);
  std::fprintf(fOut, "\n== %s ==\n", r.caption.c_str());
  if (const char* icon = IconWord(r.flags)) std::fprintf(fOut, "[%s] ", icon);
  // The text is shown with line breaks normalised the way scripts see them.
  std::fprintf(fOut, "%s\n", TextForMatching(r.text).c_str());
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    std::fprintf(fOut, "  %zu) %s%s%s\n", i + 1, DialogButtonText(buttons[i], r.languageId).c_str(),
                 buttons[i] == def ? " (default)" : "",
                 buttons[i] == r.shieldButton ? " (needs administrator rights)" : "");
  }
  for (;;) {
    std::fprintf(fOut, "Choose 1-%zu, Enter for the default: ", buttons.size());
    std::fflush(fOut);
    char line[256];
    // End of input or a read error takes the default instead of prompting forever.
    if (!std::fgets(line, sizeof line, fIn)) {
      std::fprintf(fOut, "\n(no answer: %s)\n", DialogButtonText(def, r.languageId).c_str());
      return def;
    }
    const std::string answer = Trim(line);
    if (answer.empty()) return def;
    // Accepts only a single digit from 1 up to the button count, so "2" picks the second button
    // from the left.
    if (answer.size() == 1 && answer[0] >= '1' && answer[0] < char('1' + buttons.size()))
      return buttons[static_cast<std::size_t>(answer[0] - '1')];
    // The answer is compared with the button's text in the box language and in English (language
    // 0), so "Yes" also works on a Russian box; anything unrecognised prompts again.
    for (int b : buttons) {
      if (SameText(answer, DialogButtonText(b, r.languageId)) ||
          SameText(answer, DialogButtonText(b, 0)))
        return b;
    }
  }
}

int NonInteractiveDialogs::MessageBox(const MessageBoxRequest& r) {
  const int def = MessageBoxDefaultButton(r.flags);
  // Reads no input; the default button is always returned.
  std::fprintf(fOut, "Message box \"%s\" (no one to answer it): %s\n  -> %s, the default button\n",
               r.caption.c_str(), TextForMatching(r.text).c_str(), DialogResultName(def).c_str());
  std::fflush(fOut);
  return def;
}

// --- choice ------------------------------------------------------------------------------

namespace {

// Guards the four service pointers below.
std::mutex gDialogLock;
std::shared_ptr<DialogService> gOverride;
std::shared_ptr<ScriptedDialogs> gScripted;  // the automatic one, for its script path
std::shared_ptr<DialogService> gConsole;
std::shared_ptr<DialogService> gSilent;

std::shared_ptr<DialogService> CurrentService() {
  std::lock_guard lock(gDialogLock);
  if (gOverride) return gOverride;
  // The variable is read on every call, so changing it switches services at the next box.
  const char* script = std::getenv("TARVO_DIALOG_SCRIPT");
  if (script && *script) {
    // The same script keeps its place across calls; a new one starts afresh.
    if (!gScripted || gScripted->ScriptPath() != script)
      gScripted = ScriptedDialogs::FromFile(script);
    return gScripted;
  }
  // Dropped so that a later return of the same path starts the script from its first line.
  gScripted.reset();
  if (::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO)) {
    if (!gConsole) gConsole = std::make_shared<ConsoleDialogs>();
    return gConsole;
  }
  if (!gSilent) gSilent = std::make_shared<NonInteractiveDialogs>();
  return gSilent;
}

}  // namespace

DialogService& Dialogs() {
  // The services chosen automatically are kept for the life of the process,
  // so a reference handed out here stays valid.
  static std::mutex keepLock;
  // Holds one reference to each service ever returned, so a replaced override or script stays
  // alive behind references already handed out; the list only grows.
  static std::vector<std::shared_ptr<DialogService>> keep;
  auto s = CurrentService();
  std::lock_guard lock(keepLock);
  if (std::find(keep.begin(), keep.end(), s) == keep.end()) keep.push_back(s);
  return *s;
}

void SetDialogService(std::shared_ptr<DialogService> service) {
  std::lock_guard lock(gDialogLock);
  gOverride = std::move(service);
}

int ShowMessageBox(const MessageBoxRequest& request) {
  // Holds the service for the whole call, even if it is replaced meanwhile.
  auto s = CurrentService();
  // Goes through CurrentService directly, not through the keep list in Dialogs.
  return s->MessageBox(request);
}

// --- progress windows --------------------------------------------------------------------

void ProgressWindow::ProcessMessages() {
  MessageQueue& queue = MessageQueue::UI();
  // Calls from other threads do nothing.
  if (queue.IsUIThread()) queue.ProcessMessages();
}

void SilentProgressWindow::SetCaption(std::string_view caption) {
  std::lock_guard lock(fMutex);
  fCaption = caption;
}

void SilentProgressWindow::SetStatus(std::string_view status) {
  std::lock_guard lock(fMutex);
  // Every status is appended, repeats included; Status returns the last one.
  fStatuses.emplace_back(status);
}

void SilentProgressWindow::SetRange(std::uint32_t maximum) {
  std::lock_guard lock(fMutex);
  fMaximum = maximum;
}

void SilentProgressWindow::SetPosition(std::uint32_t position) {
  std::lock_guard lock(fMutex);
  fPosition = position;
}

std::string SilentProgressWindow::Caption() const {
  std::lock_guard lock(fMutex);
  return fCaption;
}

std::string SilentProgressWindow::Status() const {
  std::lock_guard lock(fMutex);
  return fStatuses.empty() ? std::string() : fStatuses.back();
}

std::vector<std::string> SilentProgressWindow::StatusHistory() const {
  std::lock_guard lock(fMutex);
  return fStatuses;
}

std::uint32_t SilentProgressWindow::Maximum() const {
  std::lock_guard lock(fMutex);
  return fMaximum;
}

std::uint32_t SilentProgressWindow::Position() const {
  std::lock_guard lock(fMutex);
  return fPosition;
}

void ConsoleProgressWindow::SetCaption(std::string_view caption) {
  std::lock_guard lock(fMutex);
  // The caption is printed on every call, even when it is unchanged.
  std::fprintf(fOut, "%.*s\n", static_cast<int>(caption.size()), caption.data());
  std::fflush(fOut);
}

void ConsoleProgressWindow::SetStatus(std::string_view status) {
  std::lock_guard lock(fMutex);
  // A repeated status prints nothing.
  if (status == fStatus) return;
  fStatus = status;
  // The 64-bit product keeps position * 100 from overflowing. The result is capped at 100 when the
  // position passes the maximum, and a maximum of 0 shows 0%; position 3 of 8 gives 37.
  const int percent = fMaximum ? static_cast<int>(std::min<std::uint64_t>(
                                     100, std::uint64_t(fPosition) * 100 / fMaximum))
                               : 0;
  std::fprintf(fOut, "[%3d%%] %.*s\n", percent, static_cast<int>(status.size()), status.data());
  std::fflush(fOut);
  // Stored so that ShowPercent counts its tens from the line just printed.
  fShownPercent = percent;
}

void ConsoleProgressWindow::SetRange(std::uint32_t maximum) {
  std::lock_guard lock(fMutex);
  fMaximum = maximum;
  ShowPercent();
}

void ConsoleProgressWindow::SetPosition(std::uint32_t position) {
  std::lock_guard lock(fMutex);
  fPosition = position;
  ShowPercent();
}

void ConsoleProgressWindow::ShowPercent() {
  // A zero range prints nothing.
  if (fMaximum == 0) return;
  const int percent =
      static_cast<int>(std::min<std::uint64_t>(100, std::uint64_t(fPosition) * 100 / fMaximum));
  // Whole tens only: a log of a long run should not get a line per percent.
  if (percent / 10 == fShownPercent / 10 && fShownPercent >= 0) return;
  fShownPercent = percent;
  std::fprintf(fOut, "[%3d%%]\n", percent);
  std::fflush(fOut);
}

std::unique_ptr<ProgressWindow> CreateProgressWindow() {
  // Only standard error is checked; the window never reads input.
  if (::isatty(STDERR_FILENO)) return std::make_unique<ConsoleProgressWindow>();
  return std::make_unique<SilentProgressWindow>();
}

}  // namespace tarvo::platform
