// Chart styles, scheme and styler.
#include "charts/ChartStyles.h"

#include "platform/core/Text.h"

namespace tarvo::charts {

using platform::SameTextAscii;

namespace {
// The chart's own grid and frame text colours, used when the styles have no chart scheme to
// follow.
constexpr TColor kDefaultGrid = 0x606060, kDefaultFrame = 0xD8D8D8;

// Each entry is stored as a nested object under its name; ReadProperty reads these names back.
void StoreEntry(TStoredObject& out, const char* name, const TTarvoCustomColors& entry) {
  TStoredObject o;
  entry.WriteProperties(o);
  out.Set(name, TStoredValue::Object(std::move(o)));
}
}  // namespace

// --- styles --------------------------------------------------------------------------------------

TBandChartStyles::TBandChartStyles(TComponent* owner)
    : TTarvoCustomStyles(owner),
      fGrid(std::make_unique<styles::TChartColors>()),
      fFrame(std::make_unique<styles::TChartColors>()) {
  fGrid->SetName("Grid");
  fFrame->SetName("Frame");
  // Reset runs before the change handlers are attached, so filling in the defaults triggers no
  // ForceChanged.
  Reset();
  // A change in either entry marks the whole styles as changed.
  fGrid->SetOnChange([this](TPersistent&) { ForceChanged(); });
  fFrame->SetOnChange([this](TPersistent&) { ForceChanged(); });
}

TBandChartStyles::~TBandChartStyles() {
  // The handlers capture this, so they are cleared before the members, fGrid and fFrame, are
  // destroyed after this body.
  fGrid->SetOnChange(nullptr);
  fFrame->SetOnChange(nullptr);
}

void TBandChartStyles::Reset() {
  TTarvoCustomStyles::Reset();
  const TBandChartStyles* scheme = nullptr;
  // Only an owner that is a styler with a chart scheme supplies the default text colours; any
  // other owner leaves scheme null.
  if (auto* styler = dynamic_cast<TBandChartStyler*>(Owner()))
    if (TBandChartScheme* s = styler->ChartScheme()) scheme = &s->ChartStyles();
  auto reset = [](styles::TChartColors& entry, TColor fore) {
    // Each entry is limited to a text colour, with nothing specified locally, and then takes its
    // default colour.
    entry.SetAvailable({tcvForeColor});
    entry.SetSpecified({});
    entry.SetForeColor(fore);
  };
  reset(*fGrid, scheme ? scheme->Grid().ForeColor() : kDefaultGrid);
  reset(*fFrame, scheme ? scheme->Frame().ForeColor() : kDefaultFrame);
}

bool TBandChartStyles::Customized() const {
  return TTarvoCustomStyles::Customized() || fGrid->Customized() || fFrame->Customized();
}

void TBandChartStyles::Update(const TTarvoCustomStyles* parent) {
  TTarvoCustomStyles::Update(parent);
  const auto* chartParent = dynamic_cast<const TBandChartStyles*>(parent);
  // A parent that is not chart styles gives both entries a null parent.
  fGrid->Update(*this, chartParent ? &chartParent->Grid() : nullptr);
  fFrame->Update(*this, chartParent ? &chartParent->Frame() : nullptr);
}

void TBandChartStyles::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TBandChartStyles*>(&source);
  // A source that is not chart styles, or this object itself, goes only to the base copy.
  if (!other || other == this) return TTarvoCustomStyles::Assign(source);
  InChanges([&] {
    TTarvoCustomStyles::Assign(source);
    fGrid->Assign(other->Grid());
    fFrame->Assign(other->Frame());
  });
}

void TBandChartStyles::WriteProperties(TStoredObject& out) const {
  TTarvoCustomStyles::WriteProperties(out);
  StoreEntry(out, "Grid", *fGrid);
  StoreEntry(out, "Frame", *fFrame);
}

bool TBandChartStyles::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (SameTextAscii(name, "Grid") || SameTextAscii(name, "Frame")) {
    // Read into a copy: a bad stored entry leaves the styles' one alone.
    styles::TChartColors copy;
    styles::TChartColors& target = SameTextAscii(name, "Grid") ? *fGrid : *fFrame;
    // The copy starts from the current entry, so names missing from the stored object keep their
    // present values; the entry changes only after ReadProperties returns.
    copy.Assign(target);
    copy.ReadProperties(value.AsObject());
    target.Assign(copy);
    return true;
  }
  return TTarvoCustomStyles::ReadProperty(name, value);
}

// --- scheme
// ---------------------------------------------------------------------------------------

std::unique_ptr<TTarvoCustomStyles> TBandChartScheme::CreateStyles() {
  auto styles = std::make_unique<TBandChartStyles>(this);
  // Scheme styles own their colour and font: the window colour is the base, and both entries get
  // the window back colour and a specified text colour.
  styles->SetColor(clWindow);
  styles->SetOwns({tsvColor, tsvFont});
  for (styles::TChartColors* entry : {&styles->Frame(), &styles->Grid()}) {
    entry->SetBackColor(clWindow);
    entry->SetSpecified({tcvForeColor});
  }
  return styles;
}

void TBandChartScheme::WriteProperties(TStoredObject& out) const {
  TTarvoCustomScheme::WriteProperties(out);
  WriteCaptionAndStyles(out);
}

bool TBandChartScheme::ReadProperty(std::string_view name, const TStoredValue& value) {
  // Caption and styles are tried first; the base sees only names they did not take.
  return ReadCaptionOrStyles(name, value) || TTarvoCustomScheme::ReadProperty(name, value);
}

// --- styler
// ---------------------------------------------------------------------------------------

std::unique_ptr<TTarvoCustomStyles> TBandChartStyler::CreateStyles() {
  return std::make_unique<TBandChartStyles>(this);
}

void TBandChartStyler::Changed() {
  TTarvoCustomStyler::Changed();
  // Nothing is applied while the styler is being destroyed or when it has no chart target.
  if (IsDestroying()) return;
  TCustomTimeBandChart* chart = Chart();
  if (!chart) return;
  const TBandChartStyles& styles = ChartStyles();
  chart->Font().Assign(styles.Font());
  TChartColors& colors = chart->Colors();
  // One change of the colour set for the three colours.
  colors.BeginUpdate();
  try {
    colors.Set(TChartColors::BackColor, styles.Color());
    colors.Set(TChartColors::GridColor, styles.Grid().ActualFore());
    colors.Set(TChartColors::FrameColor, styles.Frame().ActualFore());
  } catch (...) {
    try {
      colors.EndUpdate();
    } catch (...) {
      // The first error is the one that passes on.
    }
    throw;
  }
  colors.EndUpdate();
}

}  // namespace tarvo::charts
