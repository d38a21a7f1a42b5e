// The entity info frame: for one security key, its views one per tab, with
// the shown view's name, address, loading state and current document.
//
// The frame is a user of the key it shows (IQDSKeyOwner): it holds the key
// from DisplayFor until it is destroyed, shown another key or the key is
// freed. It never holds a view: every refresh reads the key's views anew, so
// a view that went is simply no longer shown.
//
// Main thread only, like every control and every key operation.
#pragma once

#include <string>

#include "host/tvControlsStd.h"
#include "qds/ttQDSDataKeys.h"

namespace tarvo {

class TfrQDSEntityInfoFrame;

// Makes an info frame owned by Owner (the class a host asks for).
using TEntityInfoFrameClass = TfrQDSEntityInfoFrame* (*)(TComponent* Owner);

class TfrQDSEntityInfoFrame : public TFrame, public IQDSKeyOwner {
 public:
  const char* ClassName() const override { return "TfrQDSEntityInfoFrame"; }

  // The class a host creates info frames with.
  static TEntityInfoFrameClass EntityInfoClass();

  // Shows Key of WebClient: the frame becomes a user of the key (through
  // WebClient's GetKey) and lets go of the key it showed before. A null
  // client or key shows nothing. The client must outlive the frame or free
  // its keys first (its shutdown does; the frame then forgets the key).
  void DisplayFor(TWebClient* WebClient, TSecKey* Key);

  // One tab per view of the key, in the key's order, named by the view's
  // name: tabs are renamed, surplus ones deleted, missing ones appended
  // (none without a key). The view shown keeps its tab when it is still
  // there. Then UpdateCurrentTab.
  void UpdateTabEntities();
  // Shows the view of the selected tab; the tabs are brought in line with
  // the key's views first, so a tab always shows the view it is named by.
  void UpdateCurrentTab();

  // Control events.
  void TabsChange();
  // Opens the shown view's address with the desktop's handler. Throws
  // EQDSException with the system's text when it cannot be opened; nothing
  // without an address. (A click on the link shows that error in a message
  // box instead of letting it escape the click.)
  void lURLClick();
  // Escape closes the form the frame is on (a modal one with mrCancel,
  // otherwise it hides).
  void lCurDocKeyDown(TVirtualKey& Key, TShiftState Shift);

  // --- IQDSKeyOwner ---
  void QDSEntityEvent(TCachedWebView* View, TQDSEntityEvent Event) override;
  std::string ListenerAlias() const override { return "Info Frame"; }
  void QDSKeyUpdated(TKeyUpdateReason Reason) override;
  void QDSKeyResolved(TSecKey* NewKey) override;
  bool IsCurrentlyInteractive() override { return false; }
  TSecKey* GetCurrentKey() override { return fCurrentKey; }

  // --- state ---
  TWebClient* WebClient() const noexcept { return fWebClient; }
  // The view shown now (looked up among the key's views), or nullptr.
  TSeccodeSpecificWebView* ShownView() const;
  // The full address of the shown view ("http://" + its address), or "".
  const std::string& URL() const noexcept { return fURL; }

  // The controls (owned by the frame).
  TLabel* lState = nullptr;
  TLabel* lName = nullptr;
  TLabel* lCurrentDocument = nullptr;
  TMemo* lCurDoc = nullptr;
  TLabel* lURL = nullptr;
  TTabControl* Tabs = nullptr;

 protected:
  friend class TComponent;
  explicit TfrQDSEntityInfoFrame(TComponent* Owner) : TFrame(Owner) {}
  void AfterConstruction() override;
  // Releases the key.
  void BeforeDestruction() override;

  // The key's views now (empty without a key).
  std::vector<TSeccodeSpecificWebView*> KeyViews() const;
  void ShowView(TSeccodeSpecificWebView* View);
  void ReleaseCurrentKey();

  std::string fStatePrompt;
  TWebEntityId fShown = 0;  // the view shown, by id (0: none)
  TWebClient* fWebClient = nullptr;
  TSecKey* fCurrentKey = nullptr;
  std::string fURL;
};

// The state text of a view as the frame shows it ("loaded from web", ...).
std::string EntityInfoStateText(TSeccodeSpecificWebView& View);
// What the link label shows of a full address: "..." and what follows its
// fourth "/"; an address with fewer is shown whole.
std::string EntityInfoShortURL(const std::string& URL);

}  // namespace tarvo
