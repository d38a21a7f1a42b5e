/*
 * Keeps styled colour entries, lists of them, style sets and the schemes and stylers that share
 * them in step, and stores them as named values. A colour entry holds its own back and fore
 * colours, which of them it may and does set, and an optional origin entry it borrows from; Update
 * resolves its actual colours from itself, then its origin, then the styles' colour and font
 * colour. A style set holds a colour, a font and a list of entries, marks which base values it
 * owns, and takes the rest from a parent in Update. A scheme resolves its styles on every change
 * and then tells each attached styler, which copies the scheme's styles into its own and
 * invalidates its target control. Change notices from styles can be batched between BeginChanges
 * and LeaveChanges, and each Changed guards against being re-entered by the handlers it fires.
 */
#include "style/TarvoStyle.h"

#include <algorithm>
#include <map>

#include "platform/core/Text.h"

namespace tarvo {

using platform::SameTextAscii;

// Passed to StoreSet and LoadSet as the stored names of the members of colour-value and
// style-value sets.
const char* const kColorValueNames[2] = {"tcvBackColor", "tcvForeColor"};
const char* const kStyleValueNames[2] = {"tsvColor", "tsvFont"};

namespace {

// Runs a batch-closing step after a failure without hiding the failure.
template <class F>
void CloseQuietly(F&& close) noexcept {
  // Any error from the close step is dropped, so the exception the caller rethrows next is the one
  // that reaches the outside.
  try {
    close();
  } catch (...) {
  }
}

}  // namespace

// --- collections ---------------------------------------------------------------

void TTarvoCollection::Update(TCollectionItem* item) {
  // The base collection's update runs first, so the hook sees the list already updated.
  TOwnedCollection::Update(item);
  if (fOnUpdate) fOnUpdate(*this, item);
}

// --- colour entries --------------------------------------------------------------

void TTarvoCustomColors::Change() {
  // Every setter of an entry funnels through here, so the collection's update and the entry's own
  // handler fire once per real change.
  Changed(false);
  if (fOnChange) fOnChange(*this);
}

void TTarvoCustomColors::SetAvailable(TTarvoColorValues value) {
  // Each setter returns early on an unchanged value, so no change notice is raised for it.
  if (value == fAvailable) return;
  fAvailable = value;
  Change();
}

void TTarvoCustomColors::SetSpecified(TTarvoColorValues value) {
  if (value == fSpecified) return;
  fSpecified = value;
  Change();
}

void TTarvoCustomColors::SetBackColor(TColor value) {
  if (value == fBackColor) return;
  fBackColor = value;
  // The resolved colour follows at once; the next Update may replace it with an origin's or the
  // styles' colour.
  fActualBack = value;
  Change();
}

void TTarvoCustomColors::SetForeColor(TColor value) {
  if (value == fForeColor) return;
  fForeColor = value;
  fActualFore = value;
  Change();
}

void TTarvoCustomColors::SetName(std::string_view value) {
  if (value == fName) return;
  fName = std::string(value);
  Change();
}

void TTarvoCustomColors::SetCaption(std::string_view value) {
  // A caption equal to the name is kept as empty: with name "Header", SetCaption("Header") stores
  // "", and the writers then skip the caption.
  if (value == fName) value = {};
  if (value == fCaption) return;
  fCaption = std::string(value);
  Change();
}

void TTarvoCustomColors::LinkOrigin(TTarvoCustomColors* value) {
  if (value == fOrigin) return;
  TTarvoCustomColors* old = fOrigin;
  fOrigin = value;
  // One link serves both directions; keep it while the old origin still has
  // this entry as its own origin.
  if (old && old->fOrigin != this) RemoveFreeNotification(old);
  // No change notice is raised here; SetOrigin and Assign raise it themselves.
  if (value) FreeNotification(value);
}

void TTarvoCustomColors::SetOrigin(TTarvoCustomColors* value) {
  if (value == this) throw EConvertError("A colour entry cannot be its own origin");
  // An origin that is being destroyed counts as no origin, so no link is made to it.
  if (value && value->IsDestroying()) value = nullptr;
  if (value == fOrigin) return;
  LinkOrigin(value);
  Change();
}

void TTarvoCustomColors::Notification(TPersistent* sender, TOperation operation) {
  TCollectionItem::Notification(sender, operation);
  // The origin goes away: the entry keeps its own values and resolved colours
  // and simply has no origin from now on.
  if (operation == opRemove && sender == fOrigin) fOrigin = nullptr;
}

TColor TTarvoCustomColors::GetValue(TTarvoColorValue value) const noexcept {
  // Reports the colour relative to the origin: clDefault means nothing differs, clNone means the
  // origin sets a colour this entry leaves out.
  const bool specified = fSpecified.Contains(value);
  // Without an origin, the result is the own colour when specified and clDefault otherwise.
  if (!fOrigin) return specified ? OwnColor(value) : clDefault;
  const bool originSpecifies = fOrigin->fSpecified.Contains(value);
  // With both sides set to red the result is clDefault; with the entry green and the origin red it
  // is green.
  if (specified)
    return originSpecifies && fOrigin->OwnColor(value) == OwnColor(value) ? clDefault
                                                                          : OwnColor(value);
  // The entry leaves the value out: clNone when the origin sets one, else clDefault.
  return originSpecifies ? clNone : clDefault;
}

void TTarvoCustomColors::SetValue(TTarvoColorValue value, TColor color) {
  // Values outside the available set are ignored without notice.
  if (!fAvailable.Contains(value)) return;
  // clDefault and clNone only clear the value from the specified set, so a value read back from
  // GetValue can be written again unchanged.
  if (color == clDefault || color == clNone) {
    SetSpecified(fSpecified - TTarvoColorValues{value});
    return;
  }
  // The colour is stored before the value is marked specified, which can raise two change notices.
  if (value == tcvBackColor)
    SetBackColor(color);
  else
    SetForeColor(color);
  SetSpecified(fSpecified + TTarvoColorValues{value});
}

// These are the resolved colours from the last Update or setter, not the stored own colours.
TColor TTarvoCustomColors::GetColor(TTarvoColorValue value) const noexcept {
  switch (value) {
    case tcvBackColor:
      return fActualBack;
    case tcvForeColor:
      return fActualFore;
  }
  // Reached only for a value outside the enumeration.
  return clNone;
}

bool TTarvoCustomColors::Customized() const {
  // Without an origin, the entry is customised when any available value is also specified.
  if (!fOrigin) return !(fAvailable * fSpecified).Empty();
  // With an origin, the entry is customised when either value differs from the origin as GetValue
  // reports it.
  return GetValue(tcvBackColor) != clDefault || GetValue(tcvForeColor) != clDefault;
}

void TTarvoCustomColors::Update(const TTarvoCustomStyles& styles,
                                const TTarvoCustomColors* origin) {
  // The caption follows the origin's on every update, raising a change only when it differs.
  if (origin) SetCaption(origin->Caption());
  // Back colour resolves in order: own colour, the origin's own colour, then the styles' colour.
  if (HasBackColor())
    fActualBack = fBackColor;
  else if (origin && origin->HasBackColor())
    fActualBack = origin->fBackColor;
  else
    fActualBack = styles.Color();
  // Fore colour resolves the same way, falling back to the styles' font colour.
  if (HasForeColor())
    fActualFore = fForeColor;
  else if (origin && origin->HasForeColor())
    fActualFore = origin->fForeColor;
  else
    fActualFore = styles.Font().Color();
}

void TTarvoCustomColors::Assign(const TPersistent& source) {
  // Sources of other kinds go to the base Assign.
  const auto* other = dynamic_cast<const TTarvoCustomColors*>(&source);
  if (!other) return TCollectionItem::Assign(source);
  if (other == this) return;
  // An entry copied from its own borrower would become its own origin.
  TTarvoCustomColors* origin = other->fOrigin == this ? nullptr : other->fOrigin;
  // Every field is compared first, so assigning an equal entry raises no change notice.
  const bool same = fName == other->fName && fCaption == other->fCaption &&
                    fAvailable == other->fAvailable && fBackColor == other->fBackColor &&
                    fForeColor == other->fForeColor && fSpecified == other->fSpecified &&
                    fOrigin == origin && fActualBack == other->fActualBack &&
                    fActualFore == other->fActualFore;
  if (same) return;
  fName = other->fName;
  fCaption = other->fCaption;
  fAvailable = other->fAvailable;
  fBackColor = other->fBackColor;
  fForeColor = other->fForeColor;
  fSpecified = other->fSpecified;
  // The origin is relinked, not just stored, so the free-notification link follows it.
  LinkOrigin(origin);
  // The resolved colours are copied as well, so the copy shows the same colours before its next
  // Update.
  fActualBack = other->fActualBack;
  fActualFore = other->fActualFore;
  Change();
}

void TTarvoColors::WriteProperties(TStoredObject& out) const {
  // Empty and default values are left out, so reading back a written entry only sets what was
  // written.
  if (!Name().empty()) out.Set("Name", TStoredValue::String(Name()));
  if (!StoredCaption().empty() && StoredCaption() != Name())
    out.Set("Caption", TStoredValue::String(StoredCaption()));
  if (!Available().Empty()) out.Set("Available", StoreSet(Available(), kColorValueNames));
  if (!Specified().Empty()) out.Set("Specified", StoreSet(Specified(), kColorValueNames));
  if (HasBackColor()) out.Set("BackColor", StoreColor(BackColor()));
  if (HasForeColor()) out.Set("ForeColor", StoreColor(ForeColor()));
}

bool TTarvoColors::ReadProperty(std::string_view name, const TStoredValue& value) {
  // Names are matched ignoring ASCII case; names not known here go to the base class, which
  // decides the result.
  if (SameTextAscii(name, "Name"))
    SetName(value.AsString());
  else if (SameTextAscii(name, "Caption"))
    SetCaption(value.AsString());
  else if (SameTextAscii(name, "Available"))
    SetAvailable(LoadSet<TTarvoColorValue>(value, kColorValueNames));
  else if (SameTextAscii(name, "Specified"))
    SetSpecified(LoadSet<TTarvoColorValue>(value, kColorValueNames));
  else if (SameTextAscii(name, "BackColor"))
    SetBackColor(LoadColor(value));
  else if (SameTextAscii(name, "ForeColor"))
    SetForeColor(LoadColor(value));
  else
    return TTarvoCustomColors::ReadProperty(name, value);
  return true;
}

void TTarvoEntryColors::WriteProperties(TStoredObject& out) const {
  // Name and Available are neither written nor read for this kind of entry.
  if (!StoredCaption().empty() && StoredCaption() != Name())
    out.Set("Caption", TStoredValue::String(StoredCaption()));
  if (HasBackColor()) out.Set("BackColor", StoreColor(BackColor()));
  if (HasForeColor()) out.Set("ForeColor", StoreColor(ForeColor()));
  if (!Specified().Empty()) out.Set("Specified", StoreSet(Specified(), kColorValueNames));
}

bool TTarvoEntryColors::ReadProperty(std::string_view name, const TStoredValue& value) {
  // Each known name is passed to its setter; other names go to the base class.
  if (SameTextAscii(name, "Caption"))
    SetCaption(value.AsString());
  else if (SameTextAscii(name, "BackColor"))
    SetBackColor(LoadColor(value));
  else if (SameTextAscii(name, "ForeColor"))
    SetForeColor(LoadColor(value));
  else if (SameTextAscii(name, "Specified"))
    SetSpecified(LoadSet<TTarvoColorValue>(value, kColorValueNames));
  else
    return TTarvoCustomColors::ReadProperty(name, value);
  return true;
}

void ApplyColors(ITarvoColorCanvas& canvas, const TTarvoCustomColors& colors) {
  // Colours the entry does not have leave the canvas brush or font as it was.
  if (colors.HasBackColor()) canvas.SetBrushColor(colors.BackColor());
  if (colors.HasForeColor()) canvas.SetFontColor(colors.ForeColor());
}

// --- colour lists -------------------------------------------------------------

std::unique_ptr<TTarvoCustomColors> TTarvoColorsCollection::CreateColors() const {
  // Add relies on this factory for the kind of entry it creates.
  return std::make_unique<TTarvoColors>();
}

TTarvoCustomColors* TTarvoColorsCollection::Find(std::string_view name) const {
  // A linear scan with an exact, case-sensitive compare; the first match wins, and nullptr means
  // no match.
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->Name() == name) return Items(i);
  return nullptr;
}

void TTarvoColorsCollection::LinkOrigin(TTarvoColorsCollection* value) {
  // A list being destroyed counts as no origin.
  if (value && value->IsDestroying()) value = nullptr;
  if (value == fOrigin) return;
  TTarvoColorsCollection* old = fOrigin;
  fOrigin = value;
  // As with entries, the free-notification link is shared, so it stays while the old origin still
  // borrows from this list.
  if (old && old->fOrigin != this) RemoveFreeNotification(old);
  if (value) FreeNotification(value);
}

void TTarvoColorsCollection::Notification(TPersistent* sender, TOperation operation) {
  TTarvoCollection::Notification(sender, operation);
  // The borrowed entries stay as they are.
  if (operation == opRemove && sender == fOrigin) fOrigin = nullptr;
}

void TTarvoColorsCollection::Borrow(TTarvoColorsCollection* origin) {
  // The check comes before any change, so a throw leaves the list untouched.
  if (origin == this) throw EConvertError("A colour list cannot borrow from itself");
  LinkOrigin(origin);
  BeginUpdate();
  try {
    // Own entries are discarded; with no origin the list ends up empty.
    Clear();
    if (fOrigin) {
      for (int i = 0; i < fOrigin->Count(); ++i) {
        TTarvoCustomColors* source = fOrigin->Items(i);
        TTarvoCustomColors* entry = Add();
        // Assign copies the source's origin as well; the next line replaces it with the source
        // entry itself.
        entry->Assign(*source);
        entry->SetOrigin(source);
      }
    }
  } catch (...) {
    // The update is closed even on failure, so the collection never stays locked.
    CloseQuietly([this] { EndUpdate(); });
    throw;
  }
  EndUpdate();
}

bool TTarvoColorsCollection::Customized() const {
  // True as soon as one entry is customised; an empty list is not customised.
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->Customized()) return true;
  return false;
}

void TTarvoColorsCollection::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TTarvoColorsCollection*>(&source);
  if (!other) return TTarvoCollection::Assign(source);
  if (other == this) return;
  // A source that borrows from this list leaves this list with no origin, never with itself as
  // origin.
  LinkOrigin(other->fOrigin == this ? nullptr : other->fOrigin);
  BeginUpdate();
  try {
    // k-th source entry of a name goes to the k-th destination entry of that
    // name; with unique names this is plain matching by name.
    std::map<std::string, int> seen;
    // One flag per existing entry, grown as entries are appended, so that entries left unmatched
    // can be deleted afterwards.
    std::vector<bool> matched(static_cast<std::size_t>(Count()), false);
    for (int i = 0; i < other->Count(); ++i) {
      const TTarvoCustomColors* from = other->Items(i);
      // Counts this name's earlier appearances in the source, starting at 0.
      const int occurrence = seen[from->Name()]++;
      TTarvoCustomColors* to = nullptr;
      int k = 0;
      for (int j = 0; j < static_cast<int>(matched.size()); ++j) {
        // Matched entries keep their place: source B, A over destination A, B stays A, B; new
        // entries go to the end.
        if (Items(j)->Name() == from->Name() && k++ == occurrence) {
          to = Items(j);
          matched[static_cast<std::size_t>(j)] = true;
          break;
        }
      }
      if (!to) {
        // With destination A, C and source A, B, A: A goes to index 0, B and the second A are
        // appended, and C is deleted, leaving A, B, A.
        to = Add();
        matched.push_back(true);
      }
      to->Assign(*from);
    }
    // Deleting from the end keeps the lower indices valid.
    for (int j = Count() - 1; j >= 0; --j)
      if (!matched[static_cast<std::size_t>(j)]) Delete(j);
  } catch (...) {
    CloseQuietly([this] { EndUpdate(); });
    throw;
  }
  EndUpdate();
}

// --- styles --------------------------------------------------------------------

// Marks a base value as being copied in from a parent for the guard's life.
class TTarvoCustomStyles::TLockGuard {
 public:
  TLockGuard(TTarvoCustomStyles& styles, TTarvoStyleValue value)
      : fStyles(styles), fValue(value), fWasLocked(styles.fLock.Contains(value)) {
    fStyles.fLock.Include(value);
  }
  ~TLockGuard() {
    if (!fWasLocked) fStyles.fLock.Exclude(fValue);
  }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TTarvoCustomStyles& fStyles;
  TTarvoStyleValue fValue;
  bool fWasLocked;
};

TTarvoCustomStyles::TTarvoCustomStyles(TComponent* owner) : fItems(this), fOwner(owner) {
  // Any font change outside a lock goes through FontChanged.
  fFont.SetOnChange([this](TPersistent&) { FontChanged(); });
  // A change to any entry becomes one change of the styles.
  fItems.SetOnUpdate([this](TCollection&, TCollectionItem*) { Changed(); });
}

TTarvoCustomStyles::~TTarvoCustomStyles() {
  // The list and the font die with the styles; their handlers point here.
  fItems.SetOnUpdate(nullptr);
  fFont.SetOnChange(nullptr);
}

TPersistent* TTarvoCustomStyles::GetOwner() const {
  return fOwner;
}

void TTarvoCustomStyles::SetColor(TColor value) {
  // While locked, the value is stored without changing ownership or raising a notice, so a colour
  // copied from the parent stays unowned.
  if (fLock.Contains(tsvColor)) {
    fColor = value;
    return;
  }
  TTarvoStyleValues owns = fOwns;
  // clDefault gives ownership up; any other colour claims it.
  if (value == clDefault)
    owns.Exclude(tsvColor);
  else
    owns.Include(tsvColor);
  // Only a change of colour or of ownership raises a notice.
  if (value == fColor && owns == fOwns) return;
  fColor = value;
  fOwns = owns;
  Changed();
}

void TTarvoCustomStyles::FontChanged() {
  // A font copied from the parent under the lock is neither owned nor announced.
  if (fLock.Contains(tsvFont)) return;
  fOwns.Include(tsvFont);
  Changed();
}

void TTarvoCustomStyles::SetOwns(TTarvoStyleValues value) {
  if (value == fOwns) return;
  fOwns = value;
  Changed();
}

void TTarvoCustomStyles::Changed() {
  fUIThread.CalledOnValidThread("TTarvoCustomStyles::Changed");
  // Inside a batch, the change is only counted, for LeaveChanges to report.
  if (fChangeLocks > 0) {
    ++fChangeCount;
    return;
  }
  // The lock stays raised while the handler runs, so changes it causes are absorbed into this
  // notice and cleared, not fired again.
  ++fChangeLocks;
  try {
    if (fOnChange) fOnChange(*this);
  } catch (...) {
    --fChangeLocks;
    fChangeCount = 0;
    throw;
  }
  --fChangeLocks;
  fChangeCount = 0;
}

void TTarvoCustomStyles::LeaveChanges() {
  if (fChangeLocks <= 0) return;
  // Pairs with BeginChanges; a batch with no counted change ends without a notice, and an extra
  // call does nothing.
  if (--fChangeLocks == 0 && fChangeCount != 0) Changed();
}

bool TTarvoCustomStyles::Customized() const {
  // Owning any base value, or any customised entry, makes the styles customised.
  return !fOwns.Empty() || fItems.Customized();
}

void TTarvoCustomStyles::Reset() {
  // Rebuilds the list from its origin, discarding local edits; a list with no origin is left as it
  // is.
  if (TTarvoColorsCollection* origin = fItems.Origin()) fItems.Borrow(origin);
}

void TTarvoCustomStyles::Update(const TTarvoCustomStyles* parent) {
  // Only unowned values are taken from the parent; a null parent, or this same object, leaves the
  // base values alone.
  if (parent && parent != this) {
    if (!fOwns.Contains(tsvFont)) {
      TLockGuard lock(*this, tsvFont);
      fFont.Assign(parent->fFont);
    }
    if (!fOwns.Contains(tsvColor)) {
      TLockGuard lock(*this, tsvColor);
      SetColor(parent->fColor);
    }
  }
  // Entries are resolved after the base values, so the fallbacks use the colour and font just
  // copied in.
  for (int i = 0; i < fItems.Count(); ++i) {
    TTarvoCustomColors* entry = fItems.Items(i);
    entry->Update(*this, entry->Origin());
  }
}

void TTarvoCustomStyles::Assign(const TPersistent& source) {
  fUIThread.CalledOnValidThread("TTarvoCustomStyles::Assign");
  const auto* other = dynamic_cast<const TTarvoCustomStyles*>(&source);
  if (!other) return TPersistent::Assign(source);
  if (other == this) return;
  // The whole copy is reported as one change when the batch closes.
  BeginChanges();
  try {
    SetColor(other->fColor);
    // Assigning the font marks it owned, so SetOwns must come after it to copy the source's
    // ownership exactly.
    fFont.Assign(other->fFont);
    SetOwns(other->fOwns);
    fItems.Assign(other->fItems);
  } catch (...) {
    CloseQuietly([this] { LeaveChanges(); });
    throw;
  }
  LeaveChanges();
}

void TTarvoCustomStyles::WriteProperties(TStoredObject& out) const {
  // Only owned values are written, so inherited ones come from the parent again after loading.
  if (HasColor()) out.Set("Color", StoreColor(fColor));
  if (HasFont()) {
    TStoredObject font;
    fFont.WriteProperties(font);
    out.Set("Font", TStoredValue::Object(std::move(font)));
  }
}

bool TTarvoCustomStyles::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (SameTextAscii(name, "Color")) {
    SetColor(LoadColor(value));
    return true;
  }
  if (SameTextAscii(name, "Font")) {
    // Read into a copy first: a bad stored font leaves the styles' font as
    // it was, and a good one arrives as one change.
    TTarvoFont font;
    // Starting from the current font means properties the stored font leaves out keep their
    // present values.
    font.Assign(fFont);
    font.ReadProperties(value.AsObject());
    fFont.Assign(font);
    SetOwns(fOwns + TTarvoStyleValues{tsvFont});  // also when the font was the same
    return true;
  }
  return TPersistent::ReadProperty(name, value);
}

void TTarvoSimpleStyles::WriteProperties(TStoredObject& out) const {
  TTarvoCustomStyles::WriteProperties(out);
  // An empty list writes no Items entry.
  if (Items().Count() > 0) out.Set("Items", Items().StoreItems());
}

bool TTarvoSimpleStyles::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (SameTextAscii(name, "Items")) {
    // Loading goes through the list itself; other names fall to the base styles.
    Items().LoadItems(value);
    return true;
  }
  return TTarvoCustomStyles::ReadProperty(name, value);
}

// --- the styled control ------------------------------------------------------

TTarvoStyleTarget::~TTarvoStyleTarget() {
  (void)StyleTargetDestroying();
}

std::exception_ptr TTarvoStyleTarget::StyleTargetDestroying() noexcept {
  // Set first, so a styler cannot attach to this control while it is being released.
  fDestroying = true;
  std::exception_ptr first;
  while (!fStylers.empty()) {
    // Each styler is popped before SetTarget runs, so the loop ends even if SetTarget throws; its
    // own erase then finds nothing.
    TTarvoCustomStyler* styler = fStylers.back();
    fStylers.pop_back();
    try {
      if (styler->Target() == this) styler->SetTarget(nullptr);
    } catch (...) {
      // Every styler is still released; only the first failure is returned, and the destructor
      // ignores it.
      if (!first) first = std::current_exception();
    }
  }
  return first;
}

// --- schemes -------------------------------------------------------------------

TTarvoCustomScheme::~TTarvoCustomScheme() {
  // The styles may outlive the scheme, so their handler must stop pointing at it.
  if (fStyles) fStyles->SetOnChange(nullptr);
}

void TTarvoCustomScheme::AfterConstruction() {
  TComponent::AfterConstruction();
  // Created after construction, so the virtual CreateStyles runs in its overriding form.
  fStyles = CreateStyles();
  fMemory = CreateStyles();
  if (!fStyles || !fMemory) throw EComponentError(std::string(ClassName()) + " made no styles");
  // Only the live styles are hooked; changes to the memory copy raise no notices.
  fStyles->SetOnChange([this](TPersistent&) { Changed(); });
}

TTarvoCustomStyles& TTarvoCustomScheme::Styles() const {
  // Both getters throw when AfterConstruction has not run.
  if (!fStyles)
    throw EComponentError(std::string(ClassName()) + " was not made by TComponent::Create");
  return *fStyles;
}

TTarvoCustomStyles& TTarvoCustomScheme::Memory() const {
  if (!fMemory)
    throw EComponentError(std::string(ClassName()) + " was not made by TComponent::Create");
  return *fMemory;
}

void TTarvoCustomScheme::AppendStyler(TTarvoCustomStyler* styler) {
  // Null stylers, duplicates and either side being destroyed are ignored.
  if (!styler || IsDestroying() || styler->IsDestroying()) return;
  if (std::find(fNotify.begin(), fNotify.end(), styler) != fNotify.end()) return;
  fNotify.push_back(styler);
  // The link lets Notification drop a styler when it is freed.
  FreeNotification(styler);
}

void TTarvoCustomScheme::RemoveStyler(TTarvoCustomStyler* styler) {
  auto it = std::find(fNotify.begin(), fNotify.end(), styler);
  if (it == fNotify.end()) return;
  fNotify.erase(it);
  // The link also carries the styler's watch on this scheme; keep it while
  // the styler still refers here.
  if (styler->Scheme() != this) RemoveFreeNotification(styler);
}

void TTarvoCustomScheme::Notification(TPersistent* sender, TOperation operation) {
  TComponent::Notification(sender, operation);
  if (operation != opRemove) return;
  auto it = std::find(fNotify.begin(), fNotify.end(), sender);
  // A freed styler leaves the list without RemoveStyler, so its link is not touched again.
  if (it != fNotify.end()) fNotify.erase(it);
}

void TTarvoCustomScheme::Changed() {
  CheckUIThread("TTarvoCustomScheme::Changed");
  // The scheme counts as modified even for a change raised while the styles are resolving.
  fModified = true;
  // Entries may change their captions while the styles resolve; that is part
  // of this change, announced below, not a new one.
  if (fUpdating) return;
  fUpdating = true;
  try {
    // Styles changes raised while resolving come back here and return at once through fUpdating.
    Styles().Update(nullptr);
  } catch (...) {
    fUpdating = false;
    throw;
  }
  fUpdating = false;
  std::exception_ptr first;
  // The loop works on a copy because a styler's handler can change the live list.
  const std::vector<TTarvoCustomStyler*> stylers = fNotify;
  for (TTarvoCustomStyler* styler : stylers) {
    // A handler may have detached or freed a styler further down the list.
    if (std::find(fNotify.begin(), fNotify.end(), styler) == fNotify.end()) continue;
    try {
      styler->Changed();
    } catch (...) {
      // Each styler and the handler still run after a failure; only the first error is rethrown at
      // the end.
      if (!first) first = std::current_exception();
    }
  }
  try {
    if (fOnChange) fOnChange(*this);
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

void TTarvoCustomScheme::Backup() {
  // Stores a copy of the live styles; changing the copy raises no notice.
  Memory().Assign(Styles());
}

void TTarvoCustomScheme::Recall() {
  // Raises the scheme's change notice through the live styles' handler.
  Styles().Assign(Memory());
}

void TTarvoCustomScheme::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TTarvoCustomScheme*>(&source);
  if (!other) return TComponent::Assign(source);
  if (other == this) return;
  // The caption is not copied; only the name, the tag and the styles are.
  SetName(other->Name());
  SetTag(other->Tag());
  Styles().Assign(other->Styles());
}

void TTarvoCustomScheme::WriteCaptionAndStyles(TStoredObject& out) const {
  if (!fCaption.empty() && fCaption != Name()) out.Set("Caption", TStoredValue::String(fCaption));
  TStoredObject styles;
  Styles().WriteProperties(styles);
  // Styles with nothing to write are left out altogether.
  if (!styles.Empty()) out.Set("Styles", TStoredValue::Object(std::move(styles)));
}

bool TTarvoCustomScheme::ReadCaptionOrStyles(std::string_view name, const TStoredValue& value) {
  if (SameTextAscii(name, "Caption")) {
    SetCaption(value.AsString());
    return true;
  }
  if (SameTextAscii(name, "Styles")) {
    // One batch: the stylers hear of the stored styles once.
    TTarvoCustomStyles& styles = Styles();
    styles.BeginChanges();
    try {
      styles.ReadProperties(value.AsObject());
    } catch (...) {
      CloseQuietly([&styles] { styles.LeaveChanges(); });
      throw;
    }
    styles.LeaveChanges();
    return true;
  }
  // False lets the caller try its base class for names not handled here.
  return false;
}

std::unique_ptr<TTarvoCustomStyles> TTarvoSimpleScheme::CreateStyles() {
  auto styles = std::make_unique<TTarvoSimpleStyles>(this);
  // No change handler is set yet, so these defaults raise no notice.
  styles->SetColor(clWindow);
  // Both base values start owned, so the scheme's styles never take them from a parent.
  styles->SetOwns({tsvColor, tsvFont});
  return styles;
}

void TTarvoSimpleScheme::WriteProperties(TStoredObject& out) const {
  TTarvoCustomScheme::WriteProperties(out);
  WriteCaptionAndStyles(out);
}

bool TTarvoSimpleScheme::ReadProperty(std::string_view name, const TStoredValue& value) {
  // The base class is asked only when the name is neither Caption nor Styles.
  return ReadCaptionOrStyles(name, value) || TTarvoCustomScheme::ReadProperty(name, value);
}

// --- stylers -------------------------------------------------------------------

TTarvoCustomStyler::~TTarvoCustomStyler() {
  // Only reached without Free's first phase (a failed creation): drop the
  // back references so that neither side keeps a dangling pointer.
  if (fTarget) {
    // Removes this styler from the control's list, so the control does not call a freed styler.
    auto& list = fTarget->fStylers;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  if (TTarvoCustomScheme* scheme = fScheme) {
    // Cleared before RemoveStyler, so the free-notification link is dropped as well.
    fScheme = nullptr;
    scheme->RemoveStyler(this);
  }
  if (fStyles) fStyles->SetOnChange(nullptr);
}

void TTarvoCustomStyler::AfterConstruction() {
  TComponent::AfterConstruction();
  fStyles = CreateStyles();
  if (!fStyles) throw EComponentError(std::string(ClassName()) + " made no styles");
  // Any change of the styler's own styles runs Changed, which fLocked guards against re-entry.
  fStyles->SetOnChange([this](TPersistent&) { Changed(); });
}

void TTarvoCustomStyler::BeforeDestruction() {
  // Changed does nothing from here on (IsDestroying), so the setters only
  // release the control and leave the scheme.
  std::exception_ptr first;
  // Both setters are tried; the base step runs before the first failure is rethrown.
  try {
    SetTarget(nullptr);
  } catch (...) {
    first = std::current_exception();
  }
  try {
    SetScheme(nullptr);
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  TComponent::BeforeDestruction();
  if (first) std::rethrow_exception(first);
}

std::unique_ptr<TTarvoCustomStyles> TTarvoCustomStyler::CreateStyles() {
  // The base styler uses plain styles with itself as owner.
  return std::make_unique<TTarvoCustomStyles>(this);
}

TTarvoCustomStyles& TTarvoCustomStyler::Styles() const {
  if (!fStyles)
    throw EComponentError(std::string(ClassName()) + " was not made by TComponent::Create");
  return *fStyles;
}

void TTarvoCustomStyler::SetScheme(TTarvoCustomScheme* value) {
  CheckUIThread("TTarvoCustomStyler::SetScheme");
  // A destroying styler or scheme attaches nothing; only the detach half runs.
  if (value && (value->IsDestroying() || IsDestroying())) value = nullptr;
  if (value == fScheme) return;
  if (TTarvoCustomScheme* old = fScheme) {
    fScheme = nullptr;
    old->RemoveStyler(this);  // also drops the link, as Scheme() is no longer old
  }
  fScheme = value;
  if (value) {
    // Registration and this styler's own link make each side hear when the other is freed.
    value->AppendStyler(this);
    FreeNotification(value);
  }
  // Runs even when detaching, so the styles and the control reflect the new state.
  Changed();
}

void TTarvoCustomStyler::SetTarget(TTarvoStyleTarget* value) {
  CheckUIThread("TTarvoCustomStyler::SetTarget");
  if (value && (value->fDestroying || IsDestroying())) value = nullptr;
  if (value == fTarget) return;
  if (TTarvoStyleTarget* old = fTarget) {
    // The old control is released while it is still the target, and only then unlinked.
    ReleaseTarget();
    auto& list = old->fStylers;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    fTarget = nullptr;
  }
  fTarget = value;
  if (value) {
    value->fStylers.push_back(this);
    // Acquired after linking, so the new control is already the target.
    AcquireTarget();
  }
  Changed();
}

void TTarvoCustomStyler::Notification(TPersistent* sender, TOperation operation) {
  TComponent::Notification(sender, operation);
  // A freed scheme is detached as if by SetScheme(nullptr), which runs Changed again.
  if (operation == opRemove && sender == fScheme && fScheme) SetScheme(nullptr);
}

void TTarvoCustomStyler::Changed() {
  CheckUIThread("TTarvoCustomStyler::Changed");
  // fLocked stops the styles' own change notice, raised when the batch closes, from re-entering
  // here.
  if (fLocked || IsDestroying()) return;
  if (fScheme) {
    fLocked = true;
    TTarvoCustomStyles& styles = Styles();
    styles.BeginChanges();
    try {
      // Unowned base values come from the scheme's styles; the batch turns all of their changes
      // into one notice.
      styles.Update(&fScheme->Styles());
    } catch (...) {
      CloseQuietly([&styles] { styles.LeaveChanges(); });
      fLocked = false;
      throw;
    }
    try {
      styles.LeaveChanges();
    } catch (...) {
      fLocked = false;
      throw;
    }
    fLocked = false;
  }
  // Without a scheme, only the handler and the control's invalidation run.
  if (fOnChange) fOnChange(*this);
  if (fTarget) fTarget->Invalidate();
}

void TTarvoCustomStyler::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TTarvoCustomStyler*>(&source);
  if (!other) return TComponent::Assign(source);
  if (other == this) return;
  // The scheme and the target are not copied; only the name, the tag and the styles are.
  SetName(other->Name());
  SetTag(other->Tag());
  Styles().Assign(other->Styles());
}

}  // namespace tarvo
