#include "qds/ttQDSWebViewInfoFrame.h"

#include <exception>
#include <mutex>

#include "host/tvControlsForms.h"
#include "platform/core/Errors.h"
#include "platform/core/Format.h"
#include "platform/core/ScopedLock.h"
#include "platform/system/Dialogs.h"
#include "platform/system/Process.h"
#include "qds/ttQDSJson.h"

namespace tarvo {

namespace {

constexpr const char* kStatePrompt = "State: %s";

template <class T>
TfrQDSEntityInfoFrame* MakeInfoFrame(TComponent* Owner) {
  return TComponent::Create<T>(Owner);
}

TLabel* MakeLabel(TCustomBorderedControl* Parent, TComponent* Owner, std::string_view Caption) {
  TLabel* label = TComponent::Create<TLabel>(Owner);
  label->SetParent(Parent);
  label->SetAutoSize(false);
  // The captions are data (addresses with "&" in their queries, names).
  label->SetShowAccelChar(false);
  label->SetAlign(alTop);
  label->SetHeight(18);
  label->SetCaption(Caption);
  return label;
}

}  // namespace

TEntityInfoFrameClass TfrQDSEntityInfoFrame::EntityInfoClass() {
  return &MakeInfoFrame<TfrQDSEntityInfoFrame>;
}

std::string EntityInfoStateText(TSeccodeSpecificWebView& View) {
  if (View.GetCrushed(TRequestMethod::mGet)) return "Crushed";
  const TWebEntityStates s = View.State();
  const bool cache = s.Contains(TWebEntityState::wesLoadedFromCache);
  const bool web = s.Contains(TWebEntityState::wesDownloaded);
  std::string text = cache && web ? "loaded from cache and web"
                     : cache      ? "loaded from cache only"
                     : web        ? "loaded from web"
                                  : "not loaded";
  if (s.Contains(TWebEntityState::wesFailedToDownload)) text += ", somewhat failed to download";
  return text;
}

std::string EntityInfoShortURL(const std::string& URL) {
  std::size_t at = std::string::npos;
  std::size_t from = 0;
  for (int n = 0; n < 4; ++n) {
    at = URL.find('/', from);
    if (at == std::string::npos) return URL;
    from = at + 1;
  }
  return "..." + URL.substr(from);
}

void TfrQDSEntityInfoFrame::AfterConstruction() {
  TFrame::AfterConstruction();
  SetBounds(0, 0, 420, 300);
  Tabs = TComponent::Create<TTabControl>(this);
  Tabs->SetParent(this);
  Tabs->SetAlign(alClient);
  Tabs->OnChange = [this](TCustomBorderedControl&) { TabsChange(); };

  lState = MakeLabel(Tabs, this, kStatePrompt);
  lName = MakeLabel(Tabs, this, "");
  lURL = MakeLabel(Tabs, this, "");
  lURL->SetPathEllipsis(true);
  lURL->SetLinkStyle(true);
  lURL->OnClick = [this](TCustomBorderedControl&) {
    try {
      lURLClick();
    } catch (const std::exception& e) {
      // As the application shows an error no handler took.
      platform::MessageBoxRequest request;
      request.owner = HandleAllocated() ? Handle() : 0;
      request.text = e.what();
      request.flags = platform::MB_ICONERROR;
      platform::ShowMessageBox(request);
    }
  };
  lCurrentDocument = MakeLabel(Tabs, this, "CurrentDocument:");
  lCurDoc = TComponent::Create<TMemo>(this);
  lCurDoc->SetParent(Tabs);
  lCurDoc->SetAlign(alClient);
  lCurDoc->SetReadOnly(true);
  lCurDoc->SetFixedPitch(true);
  lCurDoc->SetScrollBars(ssVertical);
  lCurDoc->OnKeyDown = [this](TCustomBorderedControl&, TVirtualKey& Key, TShiftState Shift) {
    lCurDocKeyDown(Key, Shift);
  };

  fStatePrompt = lState->Caption();
  ShowView(nullptr);
}

void TfrQDSEntityInfoFrame::BeforeDestruction() {
  ReleaseCurrentKey();
  TFrame::BeforeDestruction();
}

void TfrQDSEntityInfoFrame::ReleaseCurrentKey() {
  TSecKey* key = fCurrentKey;
  fCurrentKey = nullptr;
  fShown = 0;
  // The key is valid while the frame is one of its users; a freed key was
  // forgotten when it said so (kurFree).
  if (key != nullptr && fWebClient != nullptr) fWebClient->ReleaseKey(this, key);
}

void TfrQDSEntityInfoFrame::DisplayFor(TWebClient* WebClient, TSecKey* Key) {
  TWebClient* oldClient = fWebClient;
  TSecKey* oldKey = fCurrentKey;
  TSecKey* key = WebClient != nullptr ? WebClient->GetKey(this, Key) : nullptr;
  fWebClient = WebClient;
  fCurrentKey = key;
  // The frame shows one key: it stops being a user of the one it showed
  // (unless it is the same key, which it still uses).
  if (oldKey != nullptr && oldClient != nullptr && !(oldKey == key && oldClient == WebClient))
    oldClient->ReleaseKey(this, oldKey);
  UpdateTabEntities();
}

std::vector<TSeccodeSpecificWebView*> TfrQDSEntityInfoFrame::KeyViews() const {
  std::vector<TSeccodeSpecificWebView*> views;
  if (fCurrentKey == nullptr) return views;
  std::unique_lock<std::recursive_mutex> hold;
  if (fWebClient != nullptr) hold = std::unique_lock(fWebClient->KeyGuard());
  for (TWebEntity* e : fCurrentKey->fEntities) {
    auto* view = dynamic_cast<TSeccodeSpecificWebView*>(e);
    if (view != nullptr && !view->State().Contains(TWebEntityState::wesDestroying))
      views.push_back(view);
  }
  return views;
}

TSeccodeSpecificWebView* TfrQDSEntityInfoFrame::ShownView() const {
  if (fShown == 0) return nullptr;
  for (TSeccodeSpecificWebView* view : KeyViews())
    if (view->Id() == fShown) return view;
  return nullptr;
}

void TfrQDSEntityInfoFrame::UpdateTabEntities() {
  const std::vector<TSeccodeSpecificWebView*> views = KeyViews();
  const int count = static_cast<int>(views.size());
  int keep = -1;  // the tab of the view shown, when it is still there
  for (int i = 0; i < count; ++i) {
    const std::string name = views[static_cast<std::size_t>(i)]->GetName();
    if (i < Tabs->TabCount()) {
      if (Tabs->TabName(i) != name) Tabs->RenameTab(i, name);
    } else {
      Tabs->AddTab(name);
    }
    if (fShown != 0 && views[static_cast<std::size_t>(i)]->Id() == fShown) keep = i;
  }
  while (Tabs->TabCount() > count) Tabs->DeleteTab(Tabs->TabCount() - 1);
  if (keep >= 0 && Tabs->TabIndex() != keep) Tabs->SetTabIndex(keep);
  if (Tabs->TabIndex() < 0 && count > 0) Tabs->SetTabIndex(0);
  const int index = Tabs->TabIndex();
  ShowView(index >= 0 && index < count ? views[static_cast<std::size_t>(index)] : nullptr);
}

void TfrQDSEntityInfoFrame::UpdateCurrentTab() {
  // Views come and go without every change reaching the key's users, so the
  // tabs are brought in line first: the tab index names the view shown.
  fShown = 0;
  UpdateTabEntities();
}

void TfrQDSEntityInfoFrame::ShowView(TSeccodeSpecificWebView* View) {
  fShown = View != nullptr ? View->Id() : 0;
  std::string state = "-";
  if (View == nullptr) {
    lName->SetCaption("-");
    fURL.clear();
    lURL->SetCaption("");
    lCurDoc->SetText("");
  } else {
    std::string name = View->GetName();
    if (!View->FileName().empty()) name += " (" + View->FileName() + ")";
    lName->SetCaption(name);

    fURL.clear();
    TqdsURL* url = nullptr;
    try {
      url = View->GetURL(TRequestMethod::mGet);
    } catch (const std::exception&) {
      url = nullptr;  // an address that cannot be made is no address
    }
    if (url != nullptr) {
      TqdsURL::Lock();
      const platform::ScopeExit unlock([] { TqdsURL::Unlock(); });
      fURL = "http://" + url->GetAsString();
    }
    lURL->SetCaption(fURL.empty() ? std::string("invalid URL") : EntityInfoShortURL(fURL));

    state = EntityInfoStateText(*View);

    std::string text = "Empty";
    {
      const platform::ScopedLock hold(*View);
      const IDocKeeperPtr doc = View->Doc();
      if (doc && doc->getJSON() != nullptr) text = doc->getJSON()->Render();
    }
    lCurDoc->SetText(text);
  }
  std::string caption;
  try {
    caption = platform::Format(fStatePrompt, {state});
  } catch (const platform::EFormatError&) {
    // A prompt that takes no text: the standard one.
    caption = platform::Format(kStatePrompt, {state});
  }
  lState->SetCaption(caption);
}

void TfrQDSEntityInfoFrame::TabsChange() {
  UpdateCurrentTab();
}

void TfrQDSEntityInfoFrame::lURLClick() {
  if (fURL.empty()) return;
  if (!platform::ShellOpen(fURL))
    throw EQDSException(platform::SysErrorMessage(platform::GetLastError()));
}

void TfrQDSEntityInfoFrame::lCurDocKeyDown(TVirtualKey& Key, TShiftState) {
  if (Key != platform::VK_ESCAPE) return;
  Key = 0;  // taken: no dialog key follows
  for (TCustomBorderedControl* c = Parent(); c != nullptr; c = c->Parent()) {
    if (auto* form = dynamic_cast<TCustomForm*>(c)) {
      if (form->IsModal())
        form->SetModalResult(mrCancel);
      else
        form->Hide();
      return;
    }
  }
}

void TfrQDSEntityInfoFrame::QDSEntityEvent(TCachedWebView*, TQDSEntityEvent) {
  // Any event of a view may follow a view coming or going; the state shown
  // changes with it too.
  UpdateTabEntities();
}

void TfrQDSEntityInfoFrame::QDSKeyUpdated(TKeyUpdateReason Reason) {
  switch (Reason) {
    case TKeyUpdateReason::kurCouldntResolve:
    case TKeyUpdateReason::kurUpdated:
    case TKeyUpdateReason::kurDistress:
      // The selected view again, with the tabs brought in line (the view
      // shown keeps its tab).
      UpdateTabEntities();
      break;
    case TKeyUpdateReason::kurFree:
      // The key goes: nothing of it may be shown or released any more.
      fCurrentKey = nullptr;
      fShown = 0;
      UpdateTabEntities();
      break;
  }
}

void TfrQDSEntityInfoFrame::QDSKeyResolved(TSecKey* NewKey) {
  // The client made the frame a user of NewKey and releases it from the old
  // key itself.
  fCurrentKey = NewKey;
  UpdateTabEntities();
}

}  // namespace tarvo
