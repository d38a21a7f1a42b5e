// Action groups and the multi-action.
//
//   TMdsActionItems   an owned collection of references to standard actions
//                     with display options; every referenced action is
//                     watched, and an item whose action is freed is left
//                     without one;
//   TMdsActionGroup   a component holding such a collection, stored with its
//                     owner's settings (menus are built from it);
//   TMdsMultiAction   a standard action that shows and runs the first usable
//                     of several actions.
//
// This header also holds the option sets and callback types shared by the
// actions, contexts and enablers of libtvAction (MdsContext.h, MdsAction.h).
//
// Stored references. An item stores its action, and a multi-action its
// default action, by the component's name. Reading looks the name up among
// the components owned by the reader's owner, then by that owner's owner and
// so on; a name found nowhere is an EReadError, and an unnamed action is not
// stored (it cannot be found again).
//
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "grid/TarvoPaint.h"
#include "host/tvControlsActions.h"
#include "platform/core/Classes.h"

namespace tarvo {

// --- option sets (ordinals are fixed: stored sets and masks depend on them) ----------

enum TMdsActionOption : std::uint8_t {
  aoRequireRecord,
  aoDefault,
  aoNoImage,
  aoBuySell,
  aoCanBeHidden,
};
using TMdsActionOptions = TSet<TMdsActionOption>;
extern const char* const kMdsActionOptionNames[5];

enum TMdsMarketType : std::uint8_t {
  mktAnything,
  mktNone,
  mktEquities,
  mktCurrency,
  mktFO,
  mktCommodity,
  mktGko,
  mktDeposits,
  mktAuction,
  mktClearing,
};
using TMdsMarketTypes = TSet<TMdsMarketType>;
extern const char* const kMdsMarketTypeNames[10];

enum TMdsBrowseOption : std::uint8_t {
  boNoSorting,
  boNoRowCount,
  boKeepOnLast,
  boRowHilight,
  boMultiSelect,
  boNoFilters,
  boMaxHeaderSpace,
  boRefreshable,
  boNoStore,
  boNoLoadTable,
  boLateBinding,
  boSearchContains,
};
using TMdsBrowseOptions = TSet<TMdsBrowseOption>;
extern const char* const kMdsBrowseOptionNames[12];

enum TMdsExecuteOption : std::uint8_t {
  eoForceConfirm,
  eoDialog,
  eoHideParams,
  eoDoubleConfirm,
};
using TMdsExecuteOptions = TSet<TMdsExecuteOption>;
extern const char* const kMdsExecuteOptionNames[4];

enum TMdsActionRole : std::uint8_t {
  apTechAdmin,
  apMakler,
  apClearingAdmin,
  apRegMakler,
  apCentralBank,
  apFirmManager,
  apTrader,
  apInvestor,
  apClearingManager,
  apSuperUser,
  apRiskManager,
  apMarketWatch,
  apFfmsInspector,
};
using TMdsActionRoles = TSet<TMdsActionRole>;
extern const char* const kMdsActionRoleNames[13];

enum TMultiActionOption : std::uint8_t {
  maCaption,      // keep the multi-action's own caption and hint
  maBorrowImage,  // show the image of the action shown
};
using TMultiActionOptions = TSet<TMultiActionOption>;
extern const char* const kMultiActionOptionNames[2];

enum TActivatorOption : std::uint8_t {
  aoCurrentRecord,
  aoSingleRecord,
  aoMultiRecords,
};
using TActivatorOptions = TSet<TActivatorOption>;
extern const char* const kActivatorOptionNames[3];

// --- callback types ------------------------------------------------------------------

class TMdsContextAction;
class IMdsContext;
class TCustomMdsGrid;
class TTarvoGridStyles;

// An enabler's last word on an action: Enable may be changed.
using TActivateEvent =
    std::function<void(TPersistent& sender, TMdsContextAction& action, bool& enable)>;
// A context to run (or to prepare for running).
using TMdsExecuteEvent =
    std::function<void(TPersistent& sender, const std::shared_ptr<IMdsContext>& context)>;
// A transaction finished; job is the host's record of it.
using TExecuteDoneEvent = std::function<void(TPersistent& sender, void* job)>;
// A data cell of a browse grid after its default format step.
using TMdsFormatEvent =
    std::function<void(TCustomMdsGrid& source, TTarvoGridStyles& styles, TCanvas& canvas,
                       TRect& rect, TPoint cell, TTarvoDrawStates states)>;
// A data cell to draw; Handled (false on entry) skips the default drawing.
using TMdsRenderEvent =
    std::function<void(TCustomMdsGrid& source, TTarvoGridStyles& styles, TCanvas& canvas,
                       TRect& rect, TPoint cell, TTarvoDrawStates states, bool& handled)>;

// --- stored references ------------------------------------------------------------------

// The component named name among those owned by from's owner, its owner's
// owner and so on (nearest first); nullptr when none has it.
TComponent* FindReferencedComponent(const TComponent* from, std::string_view name);

// --- action items -------------------------------------------------------------------------

class TMdsActionItems;

class TMdsActionItem : public TCollectionItem {
 public:
  const char* ClassName() const override { return "TMdsActionItem"; }

  TBasicAction* Action() const noexcept { return fAction; }
  // Watched through the collection (see TMdsActionItems). Raises the item's
  // change notice when it changes.
  void SetAction(TBasicAction* action);
  TMdsActionOptions Options() const noexcept { return fOptions; }
  void SetOptions(TMdsActionOptions options);

  // The action's name, else its class name; "-" without an action.
  std::string DisplayName() const override;

  // Action and Options.
  void Assign(const TPersistent& source) override;
  // Action (by name, when it has one) and Options (when not empty).
  void WriteProperties(TStoredObject& out) const override;

 protected:
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  friend class TMdsActionItems;
  TMdsActionItems* Items() const noexcept;
  TBasicAction* fAction = nullptr;
  TMdsActionOptions fOptions;
  std::string fPendingName;  // a stored action name read before the item joined its collection
};

// An owned collection of action items. A hidden notifier component is linked
// to every referenced action; when one is freed, every item that referred to
// it is left without an action (its change notice follows).
class TMdsActionItems : public TOwnedCollection {
 public:
  // The owner is the component whose settings hold the collection (a group,
  // a multi-action); stored names are looked up from it.
  explicit TMdsActionItems(TPersistent* owner);
  ~TMdsActionItems() override;

  const char* ClassName() const override { return "TMdsActionItems"; }

  TMdsActionItem* Items(int index) const { return static_cast<TMdsActionItem*>(Item(index)); }
  TMdsActionItem* AddItem() { return static_cast<TMdsActionItem*>(Add()); }
  // The first item with the action, -1 / nullptr when none.
  int IndexOf(const TBasicAction* action) const noexcept;
  TMdsActionItem* FindItem(const TBasicAction* action) const noexcept;
  // Refreshes every referenced action (Update), in item order.
  void UpdateActions();

  // Replaces the items with the stored ones. Every stored action name is
  // checked first (see "Stored references" above): on any failure the
  // items stay as they were.
  void Load(const TStoredValue& value);

  // Raised after every change notice of the collection (item or nullptr).
  TCollectionEvent OnChange;

 protected:
  std::unique_ptr<TCollectionItem> CreateItem() const override {
    return std::make_unique<TMdsActionItem>();
  }
  void Update(TCollectionItem* item) override;
  void Notify(TCollectionItem* item, TCollectionNotification action) override;

 private:
  friend class TMdsActionItem;
  // The notifier every referenced action is linked to.
  class TRemoveNotifier : public TComponent {
   public:
    const char* ClassName() const override { return "TRemoveNotifier"; }
    std::function<void(TPersistent*)> fOnRemove;

   protected:
    friend class TComponent;
    explicit TRemoveNotifier(TComponent* owner) : TComponent(owner) {}
    void Notification(TPersistent* sender, TOperation operation) override;
  };
  void ActionRemoved(TPersistent* action);
  void Watch(TBasicAction* action);
  // Unlinks action unless another item than except still refers to it.
  void Unwatch(TBasicAction* action, const TMdsActionItem* except);
  const TComponent* OwnerComponent() const noexcept;

  TComponentPtr<TRemoveNotifier> fNexus;
};

// --- action group ---------------------------------------------------------------------------

class TMdsActionGroup : public TComponent {
 public:
  const char* ClassName() const override { return "TMdsActionGroup"; }

  TMdsActionItems& Items() noexcept { return fItems; }
  const TMdsActionItems& Items() const noexcept { return fItems; }
  // Copies the items.
  void SetItems(const TMdsActionItems& items) { fItems.Assign(items); }

  // Items from another group.
  void Assign(const TPersistent& source) override;
  // The component's settings and Items (when there are any).
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TMdsActionGroup(TComponent* owner) : TComponent(owner), fItems(this) {}
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  TMdsActionItems fItems;
};

// --- multi-action --------------------------------------------------------------------------

// Shows the first usable of its item actions and runs it. The refresh (Update)
// picks the action to show and copies its state (Borrow); Execute refreshes
// and then runs the action shown, handing on the firing component. An item
// action that is only a TBasicAction has no visible or enabled state and is
// never shown. A multi-action found among its own items (directly or through
// another multi-action) is skipped by the nested call, which answers false.
class TMdsMultiAction : public TCustomAction {
 public:
  const char* ClassName() const override { return "TMdsMultiAction"; }

  TMdsActionItems& Items() noexcept { return fItems; }
  const TMdsActionItems& Items() const noexcept { return fItems; }
  void SetItems(const TMdsActionItems& items) { fItems.Assign(items); }
  TMultiActionOptions Options() const noexcept { return fOptions; }
  void SetOptions(TMultiActionOptions options) noexcept { fOptions = options; }
  // Shown when no item action is usable; watched.
  TBasicAction* DefaultAction() const noexcept { return fDefaultAction; }
  void SetDefaultAction(TBasicAction* action);
  // The action shown now (nullptr: none); watched.
  TBasicAction* ActiveAction() const noexcept { return fActiveAction; }

  // Remembers action as the one shown and copies its state: without
  // maCaption the caption and hint; always Checked, Enabled and
  // HelpContext; with maBorrowImage the image index. nullptr disables the
  // multi-action.
  void Borrow(TBasicAction* action);

  // Refreshes every item action, then shows the first visible and enabled
  // one; else the default action (refreshed first when it is not an item)
  // when visible; else the first visible item action; else none. Answers
  // true (handled), or false from a nested call.
  bool Update() override;
  // Update, then the action shown, when visible and enabled, gets this
  // action's firing component and runs; its answer is returned. False when
  // nothing is shown or from a nested call.
  bool Execute() override;

  void Assign(const TPersistent& source) override;
  // The standard settings, Items, Options and DefaultAction (by name).
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TMdsMultiAction(TComponent* owner) : TCustomAction(owner), fItems(this) {}
  void BeforeDestruction() override;
  void Notification(TPersistent* sender, TOperation operation) override;
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  void SetActiveAction(TBasicAction* action);

  TMdsActionItems fItems;
  TMultiActionOptions fOptions;
  TBasicAction* fDefaultAction = nullptr;
  TBasicAction* fActiveAction = nullptr;
  bool fUpdatingItems = false;
};

}  // namespace tarvo
