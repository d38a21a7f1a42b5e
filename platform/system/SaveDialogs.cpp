/*
 * Keeps the process-wide save-dialog service behind gServiceLock and falls back to one shared
 * NonInteractiveSaveDialogs while none is set. ShowSaveDialog holds its own shared_ptr copy for
 * the call, so a service swapped out meanwhile stays alive until Execute returns.
 * ScriptedSaveDialogs uses up its answers through an index under its own mutex.
 */
#include "platform/system/SaveDialogs.h"

#include "platform/core/Errors.h"

namespace tarvo::platform {

namespace {
std::mutex gServiceLock;
std::shared_ptr<SaveDialogService> gService;

std::shared_ptr<SaveDialogService> Current() {
  // A function-local static is built once, on first use, and is never stored in gService, so
  // SaveDialogServiceIsSet stays false while this fallback answers.
  static const auto fallback = std::make_shared<NonInteractiveSaveDialogs>();
  std::lock_guard lock(gServiceLock);
  return gService ? gService : fallback;
}
}  // namespace

SaveDialogService& SaveDialogs() {
  return *Current();
}

void SetSaveDialogService(std::shared_ptr<SaveDialogService> service) {
  std::lock_guard lock(gServiceLock);
  gService = std::move(service);
}

bool SaveDialogServiceIsSet() {
  std::lock_guard lock(gServiceLock);
  return gService != nullptr;
}

std::optional<SaveDialogAnswer> ShowSaveDialog(const SaveDialogRequest& request) {
  // The copy is taken under the lock, but Execute runs after the lock is released, so a dialog
  // never blocks SetSaveDialogService.
  const std::shared_ptr<SaveDialogService> keep = Current();
  return keep->Execute(request);
}

std::optional<SaveDialogAnswer> ScriptedSaveDialogs::Execute(const SaveDialogRequest& request) {
  std::lock_guard lock(fMutex);
  // The request is recorded before the answers are checked, so Requests also lists the calls that
  // failed with ERROR_NO_MORE_ITEMS.
  fRequests.push_back(request);
  if (fNext >= fAnswers.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return std::nullopt;
  }
  const std::optional<std::string>& answer = fAnswers[fNext++];
  if (!answer) {
    SetLastError(ERROR_CANCELLED);
    return std::nullopt;
  }
  return SaveDialogAnswer{*answer, request.filterIndex};
}

std::vector<SaveDialogRequest> ScriptedSaveDialogs::Requests() const {
  std::lock_guard lock(fMutex);
  return fRequests;
}

std::size_t ScriptedSaveDialogs::Remaining() const {
  std::lock_guard lock(fMutex);
  return fAnswers.size() - fNext;
}

std::optional<SaveDialogAnswer> NonInteractiveSaveDialogs::Execute(
    const SaveDialogRequest& request) {
  std::fprintf(fOut, "[save dialog] %s: no display to ask on, cancelled\n",
               request.title.empty() ? "Save As" : request.title.c_str());
  SetLastError(ERROR_CANCELLED);
  return std::nullopt;
}

}  // namespace tarvo::platform
