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

TMdsMarketType TMdsContext::GetMarket() { return fAction ? fAction->Market() : fMarket; }

std::string TMdsContext::GetCode() { return fAction ? fAction->GetCode() : fCode; }

int TMdsContext::GetHelpContext() { return fAction ? fAction->HelpContext() : fHelpContext; }

int TMdsContext::ActionImageIndex() const { return fAction ? fAction->ImageIndex() : fImageIndex; }

bool EqualContext(IMdsContext* a, IMdsContext* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->GetCode() == b->GetCode() &&
         a->GetParams()->Equal(b->GetParams(), TMdsParamsCompareMode::cmComparable);
}

}  // namespace tarvo
