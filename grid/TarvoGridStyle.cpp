// Grid styles, scheme and styler.
#include "grid/TarvoGridStyle.h"

#include "platform/core/Text.h"

namespace tarvo {

using platform::SameTextAscii;

namespace {

// Writes the entry as a nested object stored under name.
void StoreEntry(TStoredObject& out, const char* name, const TTarvoCustomColors& entry) {
  TStoredObject o;
  entry.WriteProperties(o);
  out.Set(name, TStoredValue::Object(std::move(o)));
}

// What each entry supports and shows without a scheme.
struct TEntryDefaults {
  TTarvoColorValues available;
  TColor back, fore;
};
// Fixed offers only a back colour and Title only a text colour; Focus and Current offer both.
constexpr TEntryDefaults kFixed{{tcvBackColor}, clBtnFace, clGrayText};
constexpr TEntryDefaults kFocus{{tcvBackColor, tcvForeColor}, clHighlight, clHighlightText};
constexpr TEntryDefaults kTitle{{tcvForeColor}, clBtnFace, clWindowText};
constexpr TEntryDefaults kCurrent{
    {tcvBackColor, tcvForeColor}, clGradientInactiveCaption, clHighlightText};

}  // namespace

// --- styles --------------------------------------------------------------------------------------

TTarvoGridStyles::TTarvoGridStyles(TComponent* owner)
    : TTarvoCustomStyles(owner),
      fFixed(std::make_unique<gridstyle::TTarvoGridColors>()),
      fFocus(std::make_unique<gridstyle::TTarvoGridColors>()),
      fTitle(std::make_unique<gridstyle::TTarvoGridColors>()),
      fCurrent(std::make_unique<gridstyle::TTarvoGridColors>()) {
  // The names are set before Reset, and the handlers are attached after it, so building the
  // defaults raises no ForceChanged.
  fFixed->SetName("Fixed");
  fFocus->SetName("Focus");
  fTitle->SetName("Title");
  fCurrent->SetName("Current");
  Reset();
  // Every entry edit becomes a change of the whole styles through ForceChanged.
  for (auto* entry : {fFixed.get(), fFocus.get(), fTitle.get(), fCurrent.get()})
    entry->SetOnChange([this](TPersistent&) { ForceChanged(); });
}

TTarvoGridStyles::~TTarvoGridStyles() {
  // Detaches the handlers before the members free the entries, so no callback can reach styles
  // that are being destroyed.
  for (auto* entry : {fFixed.get(), fFocus.get(), fTitle.get(), fCurrent.get()})
    entry->SetOnChange(nullptr);
}

void TTarvoGridStyles::Reset() {
  TTarvoCustomStyles::Reset();
  const TTarvoGridStyles* scheme = nullptr;
  // A scheme's colours are used only when the owner is a grid styler whose scheme is a grid
  // scheme; any other owner falls back to the table defaults.
  if (auto* styler = dynamic_cast<TTarvoGridStyler*>(Owner()))
    if (TTarvoGridScheme* s = styler->GridScheme()) scheme = &s->GridStyles();
  auto reset = [](gridstyle::TTarvoGridColors& entry, const TEntryDefaults& d,
                  const gridstyle::TTarvoGridColors* source) {
    entry.SetAvailable(d.available);
    // The entry specifies nothing after a reset, so it is no longer customised.
    entry.SetSpecified({});
    entry.SetBackColor(source ? source->BackColor() : d.back);
    entry.SetForeColor(source ? source->ForeColor() : d.fore);
  };
  reset(*fFixed, kFixed, scheme ? &scheme->Fixed() : nullptr);
  reset(*fFocus, kFocus, scheme ? &scheme->Focus() : nullptr);
  reset(*fTitle, kTitle, scheme ? &scheme->Title() : nullptr);
  reset(*fCurrent, kCurrent, scheme ? &scheme->Current() : nullptr);
}

bool TTarvoGridStyles::Customized() const {
  return TTarvoCustomStyles::Customized() || fFixed->Customized() || fFocus->Customized() ||
         fTitle->Customized() || fCurrent->Customized();
}

void TTarvoGridStyles::Update(const TTarvoCustomStyles* parent) {
  TTarvoCustomStyles::Update(parent);
  const auto* p = dynamic_cast<const TTarvoGridStyles*>(parent);
  // A parent that is not grid styles gives each entry nullptr as its parent entry.
  fFixed->Update(*this, p ? &p->Fixed() : nullptr);
  fFocus->Update(*this, p ? &p->Focus() : nullptr);
  fTitle->Update(*this, p ? &p->Title() : nullptr);
  fCurrent->Update(*this, p ? &p->Current() : nullptr);
}

void TTarvoGridStyles::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TTarvoGridStyles*>(&source);
  // A source that is not grid styles, or the styles themselves, gets only the base copy.
  if (!other || other == this) return TTarvoCustomStyles::Assign(source);
  // The base copy and the four entry copies run in one batch, so they raise one change instead of
  // five.
  InChanges([&] {
    TTarvoCustomStyles::Assign(source);
    fCurrent->Assign(other->Current());
    fFixed->Assign(other->Fixed());
    fFocus->Assign(other->Focus());
    fTitle->Assign(other->Title());
  });
}

void TTarvoGridStyles::WriteProperties(TStoredObject& out) const {
  TTarvoCustomStyles::WriteProperties(out);
  StoreEntry(out, "Title", *fTitle);
  StoreEntry(out, "Fixed", *fFixed);
  StoreEntry(out, "Focus", *fFocus);
  StoreEntry(out, "Current", *fCurrent);
}

bool TTarvoGridStyles::ReadProperty(std::string_view name, const TStoredValue& value) {
  gridstyle::TTarvoGridColors* target = nullptr;
  // Entry names match in ASCII without regard to case; any other name goes to the base.
  if (SameTextAscii(name, "Fixed"))
    target = fFixed.get();
  else if (SameTextAscii(name, "Focus"))
    target = fFocus.get();
  else if (SameTextAscii(name, "Title"))
    target = fTitle.get();
  else if (SameTextAscii(name, "Current"))
    target = fCurrent.get();
  if (!target) return TTarvoCustomStyles::ReadProperty(name, value);
  // Read into a copy: a bad stored entry leaves the styles' one alone.
  gridstyle::TTarvoGridColors copy;
  copy.Assign(*target);
  copy.ReadProperties(value.AsObject());
  // Only a fully read copy replaces the entry, so a failed read leaves the old entry as it was.
  target->Assign(copy);
  return true;
}

// --- scheme ----------------------------------------------------------------------------------

std::unique_ptr<TTarvoCustomStyles> TTarvoGridScheme::CreateStyles() {
  auto styles = std::make_unique<TTarvoGridStyles>(this);
  styles->SetColor(clWindow);
  // Color and Font are marked as owned by the scheme's styles.
  styles->SetOwns({tsvColor, tsvFont});
  // A scheme's entries always carry their own colours.
  styles->Fixed().SetSpecified({tcvBackColor});
  for (gridstyle::TTarvoGridColors* entry :
       {&styles->Focus(), &styles->Title(), &styles->Current()})
    entry->SetSpecified({tcvBackColor, tcvForeColor});
  return styles;
}

void TTarvoGridScheme::WriteProperties(TStoredObject& out) const {
  TTarvoCustomScheme::WriteProperties(out);
  WriteCaptionAndStyles(out);
}

bool TTarvoGridScheme::ReadProperty(std::string_view name, const TStoredValue& value) {
  // Caption and styles are tried first; only names they do not take reach the base.
  return ReadCaptionOrStyles(name, value) || TTarvoCustomScheme::ReadProperty(name, value);
}

// --- styler ----------------------------------------------------------------------------------

std::unique_ptr<TTarvoCustomStyles> TTarvoGridStyler::CreateStyles() {
  return std::make_unique<TTarvoGridStyles>(this);
}

void TTarvoGridStyler::Changed() {
  TTarvoCustomStyler::Changed();
  // Stops here while the styler is being destroyed, so the grid is not restyled at teardown.
  if (IsDestroying()) return;
  TCustomTarvoGrid* grid = Grid();
  if (!grid) return;
  const TTarvoGridStyles& styles = GridStyles();
  // The header drops its own font first; the grid font assigned next then reaches the header as
  // well.
  grid->Header().FollowGridFont();
  grid->Font().Assign(styles.Font());
  grid->SetColor(styles.Color());
  // The header's colours come from the entry's Actual values, not its stored ones.
  grid->Header().SetColor(styles.Title().ActualBack());
  grid->Header().Font().SetColor(styles.Title().ActualFore());
  TTarvoGridColors& colors = grid->Colors();
  colors.Set(TTarvoGridColors::FixedCellBack, styles.Fixed().ActualBack());
  colors.Set(TTarvoGridColors::FocusCellBack, styles.Focus().ActualBack());
  colors.Set(TTarvoGridColors::FocusCellText, styles.Focus().ActualFore());
  colors.Set(TTarvoGridColors::SelectionBack, styles.Current().ActualBack());
  colors.Set(TTarvoGridColors::SelectionText, styles.Current().ActualFore());
}

}  // namespace tarvo
