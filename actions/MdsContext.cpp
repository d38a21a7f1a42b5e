#include "actions/MdsContext.h"

#include "actions/MdsAction.h"

namespace tarvo {

TMdsContext::TMdsContext(TMdsContextAction& action)
    : fAction(&action),
      fCode(action.GetCode()),
      fCaption(action.GetDisplayCaption()),
      fMarket(action.Market()),
      fHelpContext(action.HelpContext()),
      fImageIndex(action.ImageIndex()) {
  fParams.Assign(action.Params());
  fWatch.FreeNotification(&action);
}

TMdsContext::~TMdsContext() {
  if (fAction) fWatch.RemoveFreeNotification(fAction);
}

TMdsContext::TWatch::~TWatch() = default;

void TMdsContext::TWatch::Notification(TPersistent* sender, TOperation operation) {
  TPersistent::Notification(sender, operation);
  if (operation == opRemove && sender == fOwner.fAction) fOwner.fAction = nullptr;
}

std::string TMdsContext::GetCaption() {
  return fAction ? fAction->GetDisplayCaption() : fCaption;
}

TMdsMarketType TMdsContext::GetMarket() {
  return fAction ? fAction->Market() : fMarket;
}

std::string TMdsContext::GetCode() {
  return fAction ? fAction->GetCode() : fCode;
}

int TMdsContext::GetHelpContext() {
  return fAction ? fAction->HelpContext() : fHelpContext;
}

int TMdsContext::ActionImageIndex() const {
  return fAction ? fAction->ImageIndex() : fImageIndex;
}

// --- execute contexts -------------------------------------------------------------------

TMdsExecuteContext::TMdsExecuteContext(TMdsExecuteAction& action)
    : TMdsContext(action),
      fOptions(action.Options()),
      fTransaction(action.Transaction()),
      fConfirmation(action.Confirmation()),
      fOnExecuted(action.OnExecuted) {
  if (!action.Store().empty()) fStore = Stores().GetStore(action.Store());
}

// --- styled contexts ---------------------------------------------------------------------

TMdsStyledContext::TStylerRef::~TStylerRef() {
  if (TTarvoCustomStyler* styler = fStyler) {
    RemoveFreeNotification(styler);
    fStyler = nullptr;
    styler->Free();
  }
}

void TMdsStyledContext::TStylerRef::Set(TTarvoCustomStyler* styler) {
  fStyler = styler;
  if (styler) FreeNotification(styler);
}

void TMdsStyledContext::TStylerRef::Notification(TPersistent* sender, TOperation operation) {
  TPersistent::Notification(sender, operation);
  if (operation == opRemove && sender == fStyler) fStyler = nullptr;
}

TMdsStyledContext::TMdsStyledContext(TMdsStyledAction& action) : TMdsContext(action) {
  fStyler.Set(action.CreateStyler());
  if (TTarvoCustomStyler* styler = fStyler.Get()) styler->Styles().Items().Borrow(&action.Colors());
}

TMdsChartContext::TMdsChartContext(TMdsChartAction& action) : TMdsDisplayContext(action) {}

TMdsWebViewContext::TMdsWebViewContext(TMdsWebViewAction& action)
    : TMdsDisplayContext(action), fLocation(action.Location()) {}

bool EqualContext(IMdsContext* a, IMdsContext* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->GetCode() == b->GetCode() &&
         a->GetParams()->Equal(b->GetParams(), TMdsParamsCompareMode::cmComparable);
}

}  // namespace tarvo
