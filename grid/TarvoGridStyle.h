// Colour schemes for the grid: the grid's styles (base colour and font and
// four fixed colour entries), a scheme of them, and a styler that applies
// the resolved styles to one grid.
//
// The styler maps the styles onto the grid's own settings whenever the
// scheme or its own styles change: the grid's font and colour from the
// styles' font and colour; the header's colour and font colour from Title;
// FixedCellBack from Fixed; FocusCellBack/FocusCellText from Focus;
// SelectionBack/SelectionText from Current. The header gives up a font of its
// own and follows the grid font again.
//
// Ownership: the styles own their four entries; a scheme owns its styles, a
// styler its own. Styler and grid watch each other: a grid that goes away
// clears the styler's Target, a styler that goes away releases its grid.
//
// Threads: the user-interface thread, as every scheme and styler.
#pragma once

#include <memory>
#include <string_view>

#include "grid/TarvoGrid.h"
#include "style/TarvoStyle.h"

namespace tarvo {

// The stand-alone colour entries of the grid styles, kept apart from the
// grid's colour settings of the same name (tarvo::TTarvoGridColors).
namespace gridstyle {

// One colour entry outside any list (see TTarvoEntryColors for what it
// stores).
class TTarvoGridColors : public TTarvoEntryColors {
 public:
  const char* ClassName() const override { return "TTarvoGridColors"; }
};

}  // namespace gridstyle

class TTarvoGridStyler;

// Grid styles: the base colour, font and list, plus Fixed, Focus, Title and
// Current (made in that order). A change of an entry is a change of the
// styles (batched like any other).
//
//   entry    available    without a scheme (back / text)
//   Fixed    back         button face / grey text
//   Focus    back, text   highlight / highlight text
//   Title    text         button face / window text
//   Current  back, text   gradient inactive caption / highlight text
class TTarvoGridStyles : public TTarvoCustomStyles {
 public:
  explicit TTarvoGridStyles(TComponent* owner);
  ~TTarvoGridStyles() override;
  const char* ClassName() const override { return "TTarvoGridStyles"; }

  gridstyle::TTarvoGridColors& Fixed() noexcept { return *fFixed; }
  const gridstyle::TTarvoGridColors& Fixed() const noexcept { return *fFixed; }
  gridstyle::TTarvoGridColors& Focus() noexcept { return *fFocus; }
  const gridstyle::TTarvoGridColors& Focus() const noexcept { return *fFocus; }
  gridstyle::TTarvoGridColors& Title() noexcept { return *fTitle; }
  const gridstyle::TTarvoGridColors& Title() const noexcept { return *fTitle; }
  gridstyle::TTarvoGridColors& Current() noexcept { return *fCurrent; }
  const gridstyle::TTarvoGridColors& Current() const noexcept { return *fCurrent; }

  // The base reset; then each entry gets its available colours, specifies
  // nothing, and takes its colours from the owning styler's scheme, or the
  // table above without one.
  void Reset() override;
  bool Customized() const override;
  // The base update, then each entry against the parent's entry of the same
  // role when the parent is grid styles.
  void Update(const TTarvoCustomStyles* parent) override;
  // From other grid styles: in one batch, the base copy, then Current, Fixed,
  // Focus and Title.
  void Assign(const TPersistent& source) override;
  void WriteProperties(TStoredObject& out) const override;

 protected:
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  std::unique_ptr<gridstyle::TTarvoGridColors> fFixed, fFocus, fTitle, fCurrent;
};

// A scheme of grid styles: Color the window colour, owning colour and font;
// Fixed specifies its back colour, the others both colours.
class TTarvoGridScheme : public TTarvoCustomScheme {
 public:
  const char* ClassName() const override { return "TTarvoGridScheme"; }
  TTarvoGridStyles& GridStyles() const { return static_cast<TTarvoGridStyles&>(Styles()); }
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TTarvoGridScheme(TComponent* owner) : TTarvoCustomScheme(owner) {}
  std::unique_ptr<TTarvoCustomStyles> CreateStyles() override;
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;
};

// Applies grid styles to one grid (Target: any grid that is a style target).
class TTarvoGridStyler : public TTarvoCustomStyler {
 public:
  const char* ClassName() const override { return "TTarvoGridStyler"; }
  TTarvoGridScheme* GridScheme() const noexcept {
    return dynamic_cast<TTarvoGridScheme*>(Scheme());
  }
  TTarvoGridStyles& GridStyles() const { return static_cast<TTarvoGridStyles&>(Styles()); }
  // The grid styled, or nullptr.
  TCustomTarvoGrid* Grid() const noexcept { return dynamic_cast<TCustomTarvoGrid*>(Target()); }

 protected:
  friend class TComponent;
  explicit TTarvoGridStyler(TComponent* owner) : TTarvoCustomStyler(owner) {}
  std::unique_ptr<TTarvoCustomStyles> CreateStyles() override;
  // The base handling, then the grid's font, colours and header.
  void Changed() override;
};

}  // namespace tarvo
