// Colour schemes for the banded chart: a scheme class for charts, styles with
// two extra colour entries (the grid's and the frames' text colours), and a
// styler that applies the resolved styles to one chart.
//
// A host that keeps its colour schemes centrally attaches a TBandChartStyler
// to each chart (Target); whenever the scheme or the styler's own settings
// change, the chart's font follows the styles' font and three of its colours
// follow in one colour-set change: BackColor from the styles' Color,
// GridColor from Grid's resolved text colour, FrameColor from Frame's. The
// chart's other colours are left alone.
//
// Ownership: the styles own Grid and Frame; a scheme owns its styles, a styler
// its own. Styler and chart watch each other: a chart that goes away clears
// the styler's Target, a styler that goes away releases its chart.
//
// Threads: the user-interface thread, as every scheme and styler.
#pragma once

#include <memory>
#include <string_view>

#include "charts/BandedChart.h"
#include "style/TarvoStyle.h"

namespace tarvo::charts {

// The stand-alone colour entries of the chart styles. Kept apart from the
// chart's colour set of the same name (tarvo::charts::TChartColors).
namespace styles {

// One colour entry outside any list (see TTarvoEntryColors for what it
// stores).
class TChartColors : public TTarvoEntryColors {
 public:
  const char* ClassName() const override { return "TChartColors"; }
};

}  // namespace styles

class TBandChartStyler;

// Chart styles: the base colour, font and list, plus Grid and Frame. A change
// of either entry is a change of the styles (batched like any other).
class TBandChartStyles : public TTarvoCustomStyles {
 public:
  // Grid text colour 0x606060 and frame text colour 0xD8D8D8 (the chart's
  // defaults) unless the owner is a styler with a scheme (see Reset).
  explicit TBandChartStyles(TComponent* owner);
  ~TBandChartStyles() override;
  const char* ClassName() const override { return "TBandChartStyles"; }

  styles::TChartColors& Grid() noexcept { return *fGrid; }
  const styles::TChartColors& Grid() const noexcept { return *fGrid; }
  styles::TChartColors& Frame() noexcept { return *fFrame; }
  const styles::TChartColors& Frame() const noexcept { return *fFrame; }
  // Copy value into the owned entry.
  void SetGrid(const TTarvoCustomColors& value) { fGrid->Assign(value); }
  void SetFrame(const TTarvoCustomColors& value) { fFrame->Assign(value); }

  // The base reset; then Grid and Frame support only a text colour, set
  // nothing locally and take their text colours from the owning styler's
  // scheme, or the chart's defaults without one.
  void Reset() override;
  bool Customized() const override;
  // The base update, then Grid and Frame against the parent's entries when
  // the parent is chart styles.
  void Update(const TTarvoCustomStyles* parent) override;
  // From other chart styles: in one batch, the base copy, then Grid and
  // Frame.
  void Assign(const TPersistent& source) override;

  void WriteProperties(TStoredObject& out) const override;

 protected:
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;

 private:
  std::unique_ptr<styles::TChartColors> fGrid;
  std::unique_ptr<styles::TChartColors> fFrame;
};

// A scheme of chart styles: Color the window colour, owning colour and font,
// Grid and Frame specifying their text colours.
class TBandChartScheme : public TTarvoCustomScheme {
 public:
  const char* ClassName() const override { return "TBandChartScheme"; }
  TBandChartStyles& ChartStyles() const { return static_cast<TBandChartStyles&>(Styles()); }
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TBandChartScheme(TComponent* owner) : TTarvoCustomScheme(owner) {}
  std::unique_ptr<TTarvoCustomStyles> CreateStyles() override;
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;
};

// Applies chart styles to one chart.
class TBandChartStyler : public TTarvoCustomStyler {
 public:
  const char* ClassName() const override { return "TBandChartStyler"; }
  // The scheme when it is a chart scheme, else null.
  TBandChartScheme* ChartScheme() const noexcept {
    return dynamic_cast<TBandChartScheme*>(Scheme());
  }
  TBandChartStyles& ChartStyles() const { return static_cast<TBandChartStyles&>(Styles()); }
  // The chart styled, or null.
  TCustomTimeBandChart* Chart() const noexcept {
    return dynamic_cast<TCustomTimeBandChart*>(Target());
  }
  void SetChart(TCustomTimeBandChart* chart) { SetTarget(chart); }

 protected:
  friend class TComponent;
  explicit TBandChartStyler(TComponent* owner) : TTarvoCustomStyler(owner) {}
  std::unique_ptr<TTarvoCustomStyles> CreateStyles() override;
  // The base handling, then the chart's font and its three colours.
  void Changed() override;
};

}  // namespace tarvo::charts
