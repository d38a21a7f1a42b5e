// The save-file dialog: the service behind the controls' save dialog.
//
// Code above the platform asks the service in use (SaveDialogs()) for a file
// name to save to, with the title, filter, default extension and proposed
// name of the desktop's save dialog. Implementations:
//
//   ScriptedSaveDialogs        answers from a list given by the test (a file
//                              name, or a cancel); every request is recorded.
//   NonInteractiveSaveDialogs  cancels and says so on standard error: nothing
//                              is ever written to a file nobody chose. The
//                              default until a display layer installs its own.
//
// Threads: the service pointer may be swapped from any thread; dialogs
// themselves belong on the UI thread.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/MessageQueue.h"

namespace tarvo::platform {

struct SaveDialogRequest {
  WindowHandle owner = 0;  // 0: no owner
  std::string title;       // empty: the desktop's "Save As"
  // Pairs of description and pattern separated by "|", e.g.
  // "CSV (*.csv)|*.csv|HTML (*.html)|*.html".
  std::string filter;
  int filterIndex = 1;     // the pair selected at start, from 1
  std::string defaultExt;  // without dot, e.g. "csv"; empty: none
  std::string fileName;    // the proposed name (may include a folder)
  std::string initialDir;  // empty: the desktop's choice
  bool overwritePrompt = true;
};

struct SaveDialogAnswer {
  std::string fileName;  // as the user chose it
  int filterIndex = 1;   // the pair selected when the user confirmed
};

class SaveDialogService {
 public:
  virtual ~SaveDialogService() = default;
  // The chosen file, or nullopt: cancelled by the user (LastError
  // ERROR_CANCELLED) or the dialog could not be shown (LastError another code).
  virtual std::optional<SaveDialogAnswer> Execute(const SaveDialogRequest& request) = 0;
};

// The service in use. Thread-safe.
SaveDialogService& SaveDialogs();
// Replaces the service (nullptr: back to the default). Thread-safe.
void SetSaveDialogService(std::shared_ptr<SaveDialogService> service);
// True while a service set with SetSaveDialogService is in use (a display
// layer chooses its own dialogs only when nobody else did). Thread-safe.
bool SaveDialogServiceIsSet();
// Execute on the service in use (kept alive for the call).
std::optional<SaveDialogAnswer> ShowSaveDialog(const SaveDialogRequest& request);

// A test double: answers in order, one per dialog; a missing file name
// (nullopt) is a cancel. A dialog after the last answer fails with
// ERROR_NO_MORE_ITEMS. The filter index answered is the request's.
class ScriptedSaveDialogs : public SaveDialogService {
 public:
  explicit ScriptedSaveDialogs(std::vector<std::optional<std::string>> answers)
      : fAnswers(std::move(answers)) {}
  std::optional<SaveDialogAnswer> Execute(const SaveDialogRequest& request) override;
  std::vector<SaveDialogRequest> Requests() const;
  std::size_t Remaining() const;

 private:
  mutable std::mutex fMutex;
  std::vector<std::optional<std::string>> fAnswers;
  std::size_t fNext = 0;
  std::vector<SaveDialogRequest> fRequests;
};

class NonInteractiveSaveDialogs : public SaveDialogService {
 public:
  explicit NonInteractiveSaveDialogs(std::FILE* out = stderr) : fOut(out) {}
  std::optional<SaveDialogAnswer> Execute(const SaveDialogRequest& request) override;

 private:
  std::FILE* fOut;
};

}  // namespace tarvo::platform
