// Layout, geometry, scrolling and the painting pass of the grid.
#include <algorithm>
#include <cmath>

#include "draw/BufferCanvas.h"
#include "grid/TarvoGrid.h"
#include "platform/ui/Themes.h"

namespace tarvo {

namespace {

// Clamps a 64-bit sum into the int range so pixel coordinates past about two billion pin at the
// limit instead of wrapping; for example 3,000,000,000 becomes INT32_MAX and -3,000,000,000
// becomes INT32_MIN.
int Saturate(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// One buffer for every grid of the module.
TBufferKeeper& Keeper() {
  // A function-local static is built on the first call, so every grid that paints shares one
  // off-screen buffer, which grows or is reused through Acquire.
  static TBufferKeeper keeper;
  return keeper;
}

// Set by the first layout that has a window, so the checkbox and combobox sizes are read from the
// system metrics once for all grids in the module.
bool gSizesKnown = false;

}  // namespace

// --- layout ----------------------------------------------------------------------------------

int TCustomTarvoGrid::ColWidth(int cell) const {
  // A cell with no column behind it gives width 0 rather than failing.
  const TTarvoGridColumn* c = ColumnByCell(cell);
  return c ? c->ActualWidth() : 0;
}

void TCustomTarvoGrid::RefreshLineExtents() {
  // A line option that is off gives a zero extent, so each later sum of width plus line simply
  // drops the gap.
  AxisX.LineExtent = fOptions.Contains(tgoColLines) ? fLineWidth : 0;
  AxisY.LineExtent = fOptions.Contains(tgoRowLines) ? fLineWidth : 0;
}

// Rebuilds the visible column list in collection order and counts the sorted columns, then sets
// both axes: header height, row extent, column extents and the fixed bands. Measuring needs a
// canvas, so without a window only the horizontal extents are computed.
void TCustomTarvoGrid::HandleLayout() {
  fVisibles.clear();
  fSortedCount = 0;
  for (int i = 0; i < fColumns->Count(); ++i) {
    TTarvoGridColumn* c = fColumns->Items(i);
    if (!c->Options().Contains(tcoVisible)) continue;
    fVisibles.push_back(c);
    if (c->GetSortMode() != 0) ++fSortedCount;
  }
  RefreshLineExtents();
  // The indicator strip is reserved only when at least one column is visible, so an empty grid has
  // no left band.
  AxisX.BodyOffset = fOptions.Contains(tgoIndicator) && !fVisibles.empty() ? kIndicatorWidth : 0;
  AxisX.FixedCount = 0;
  AxisX.TotalCount = ColCount();
  AxisY.FixedCount = 0;
  AxisY.TotalCount = LayoutRowCount;
  AxisY.BodyOffset = AxisY.FullExtent = AxisY.FixedBound = 0;
  // The vertical axis stays at zero extent here; CreateWnd runs the layout again once the window
  // exists.
  if (!HandleAllocated() || IsLoading() || IsDestroying()) {
    ComputeExtentsX();
    return;
  }
  if (!gSizesKnown) {
    gSizesKnown = true;
    // Menu check and scroll bar metrics give the checkbox and combo button sizes used for hit
    // tests and painting.
    CheckboxSize = {Desktop().GetSystemMetric(platform::SM_CXMENUCHECK),
                    Desktop().GetSystemMetric(platform::SM_CYMENUCHECK)};
    ComboboxSize = {Desktop().GetSystemMetric(platform::SM_CXVSCROLL),
                    Desktop().GetSystemMetric(platform::SM_CYHSCROLL)};
  }
  TCanvas& canvas = Canvas();
  ApplyFont(canvas, Font());
  // "Wg" covers both the ascender and the descender; 2 pixels of padding are added, and the
  // handler may replace the result.
  int height = canvas.TextHeight("Wg") + 2;
  if (OnDefaultRowHeight) OnDefaultRowHeight(*this, canvas, height);
  // Point-to-row arithmetic divides by it.
  DefaultRowHeight = std::max(1, height);

  // The header band is hidden (0), tiny (a fixed height) or measured from the captions, and the
  // fixed vertical band ends where it ends.
  if (!fHeader->Options().Contains(thoVisible))
    AxisY.BodyOffset = 0;
  else if (fHeader->Options().Contains(thoTinySize))
    AxisY.BodyOffset = kTinyHeaderHeight;
  else
    AxisY.BodyOffset = MeasureHeader();
  AxisY.FixedBound = AxisY.BodyOffset;

  // Summed in 64 bits so large row counts cannot overflow: 1,000,000 rows of 20 plus a 1-pixel
  // line give 21,000,000 plus the header before Saturate clamps.
  std::int64_t extent = AxisY.BodyOffset;
  if (fOptions.Contains(tgoVarHeight)) {
    // Rows never measured (the option just switched on, or more rows to lay
    // out) are measured as well as those whose default height changed.
    MeasureAllRows(DefaultRowHeight != fMeasuredHeight);
    extent += fRowHeights.Total() + std::int64_t{LayoutRowCount} * AxisY.LineExtent;
  } else {
    // With uniform heights the per-row table is dropped; row lookups then divide by the default
    // height, and fAllMeasured stays true for the next switch to variable heights.
    fRowHeights.Clear();
    fAllMeasured = true;
    extent += std::int64_t{LayoutRowCount} * (DefaultRowHeight + AxisY.LineExtent);
  }
  // Remembers the height used for this pass, so the next layout remeasures all rows only if the
  // default height has changed since.
  fMeasuredHeight = DefaultRowHeight;
  AxisY.FullExtent = Saturate(extent);

  // Column widths are refreshed first because ComputeExtentsX sums ActualWidth.
  for (TTarvoGridColumn* c : fVisibles) c->UpdateWidth();
  ComputeExtentsX();
  Realign();
  // A focused cell whose column went away moves to the row's last cell
  // rather than leaving the row drawn as current without a focus.
  if (FocusedCell.Y >= 0 && FocusedCell.Y < fRowCount && FocusedCell.X >= ColCount() &&
      ColCount() > 0)
    UpdateFocus();
}

// Returns the header height: one text line plus 6 pixels, or with word wrap the tallest caption
// wrapped into its column width. The grid font is put back at the end, because callers keep
// measuring rows on the same canvas.
int TCustomTarvoGrid::MeasureHeader() {
  TCanvas& canvas = Canvas();
  ApplyFont(canvas, fHeader->Font());
  const int single = canvas.TextHeight("Wg") + 6;
  int height = single;
  if (fHeader->Options().Contains(thoWordWrap)) {
    int tallest = 0;
    for (std::size_t i = 0; i < fVisibles.size(); ++i) {
      TTarvoGridColumn* c = fVisibles[i];
      // The text width is the column plus its line minus 6 pixels of margin; a column of 100 with
      // a 1-pixel line wraps into 95, and a very narrow column is floored at 0.
      TRect r{0, 0, std::max(0, c->ActualWidth() + AxisX.LineExtent - 6), 0};
      // A sorted column wider than 12 pixels gives up its first 10 pixels to the sort mark, so the
      // wrap is measured on the narrower width.
      if (c->GetSortMode() != 0 && !fOptions.Contains(tgoHideSort) && r.Right > 12) r.Left = 10;
      std::uint32_t flags = platform::DT_CALCRECT | platform::DT_NOPREFIX | platform::DT_WORDBREAK;
      if (!fHeader->Options().Contains(thoAlwaysLeft)) {
        if (c->ActualAlignment() == taRightJustify) flags |= platform::DT_RIGHT;
        if (c->ActualAlignment() == taCenter) flags |= platform::DT_CENTER;
      }
      // With DT_CALCRECT the text is not painted: DrawText only grows r to the height the wrapped
      // caption needs.
      canvas.DrawText(c->ActualCaption(), r, flags);
      tallest = std::max(tallest, r.Height());
    }
    height = std::max(single, tallest + 6);
  }
  ApplyFont(canvas, Font());
  return height;
}

// Builds fColLefts, the left edge of each visible column measured from the body start, plus one
// trailing entry for the total width, which the point lookups binary-search. The fixed columns are
// only the leading run marked tcoFixed. For example, body offset 12, widths 50 and 60 and 1-pixel
// lines give lefts 0, 51 and 112, and FullExtent 124.
void TCustomTarvoGrid::ComputeExtentsX() {
  std::int64_t full = AxisX.BodyOffset;
  AxisX.FixedBound = AxisX.BodyOffset;
  AxisX.FixedCount = 0;
  fColLefts.assign(fVisibles.size() + 1, 0);
  bool frozen = true;
  for (std::size_t i = 0; i < fVisibles.size(); ++i) {
    fColLefts[i] = full - AxisX.BodyOffset;
    full += fVisibles[i]->ActualWidth() + AxisX.LineExtent;
    // Once a column that is not fixed is met, later fixed columns scroll like the others.
    if (frozen && fVisibles[i]->Options().Contains(tcoFixed)) {
      ++AxisX.FixedCount;
      AxisX.FixedBound = Saturate(full);
    } else {
      frozen = false;
    }
  }
  fColLefts.back() = full - AxisX.BodyOffset;
  AxisX.FullExtent = Saturate(full);
}

// Scales the columns so they fill the client width, minus the vertical bar when reserved.
// Fractional widths kept in fPrecise stop repeated fits from drifting by rounding. During a column
// drag, the dragged column and all columns left of it keep their width and only the columns to its
// right scale. Rounding leftovers are then handed out one pixel at a time from the right.
void TCustomTarvoGrid::FitColumnWidths(bool reserveVBar) {
  const int n = ColCount();
  if (n == 0) return;
  const int line = AxisX.LineExtent;
  std::vector<double> precise(static_cast<std::size_t>(n));
  std::vector<int> width(static_cast<std::size_t>(n)), minimum(static_cast<std::size_t>(n));
  std::vector<bool> free(static_cast<std::size_t>(n), true);
  std::int64_t total = 0;
  for (int i = 0; i < n; ++i) {
    const TTarvoGridColumn* c = fVisibles[static_cast<std::size_t>(i)];
    const auto k = static_cast<std::size_t>(i);
    minimum[k] = c->MinWidth() + line;
    width[k] = c->ActualWidth() + line;
    // A column never fitted before has no fraction yet and starts from its actual width.
    precise[k] = (c->fPrecise > 0 ? c->fPrecise : c->ActualWidth()) + line;
    total += width[k];
  }
  std::int64_t avail = std::int64_t{ClientWidth()} - AxisX.BodyOffset;
  if (reserveVBar) avail -= BarWidth();
  int start = 0;
  // ClickedCell.X is clamped, so a drag index past the last column still holds every column fixed.
  const int sized = fGridMode == tgmColSize ? std::clamp(ClickedCell.X, -1, n - 1) : -1;
  if (sized >= 0) {
    for (int i = 0; i <= sized; ++i) {
      avail -= width[static_cast<std::size_t>(i)];
      total -= width[static_cast<std::size_t>(i)];
    }
    start = sized + 1;
  }
  // Example: 300 pixels available for 200 pixels of columns gives a ratio of 1.5, so a column of
  // 100 becomes 150; a result below the minimum is raised to it.
  if (avail != total && total > 0) {
    const double ratio = static_cast<double>(avail) / static_cast<double>(total);
    for (int i = start; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      precise[k] *= ratio;
      width[k] = static_cast<int>(std::nearbyint(precise[k]));
      if (width[k] < minimum[k]) {
        width[k] = minimum[k];
        // A column held at its minimum is marked not free, so the shrink pass below leaves it
        // alone.
        free[k] = false;
      }
    }
  }
  std::int64_t rest = avail;
  for (int i = start; i < n; ++i) rest -= width[static_cast<std::size_t>(i)];
  // If the columns right of the dragged one are all too narrow to absorb an overflow, the dragged
  // column itself joins the pass and may shrink.
  if (rest < 0 && sized >= 0) start = sized;
  bool changed = true;
  // Each pass moves one pixel per column from the right end; it stops when the leftover is used up
  // or a whole pass changes nothing. Example: 3 leftover pixels over 5 columns widen the last
  // three by one each.
  while (rest != 0 && changed) {
    changed = false;
    for (int i = n - 1; i >= start && rest != 0; --i) {
      const auto k = static_cast<std::size_t>(i);
      if (rest > 0) {
        ++width[k];
        --rest;
        changed = true;
      } else if (free[k] && width[k] > minimum[k]) {
        --width[k];
        ++rest;
        changed = true;
      } else {
        free[k] = false;
      }
    }
  }
  // Set the widths as a layout would, so that no relayout and no sized
  // notice follows.
  const bool pending = fLayoutPending;
  // The layout counter is held raised while SetWidth runs; the catch block drops it again and
  // restores the pending flag before rethrowing, so an exception leaves neither out of balance.
  ++fLayoutCount;
  try {
    for (int i = start; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      TTarvoGridColumn* c = fVisibles[k];
      // Records any real width change so UpdateColumnFit knows to repaint the content.
      if (c->ActualWidth() != width[k] - line) fFitChanged = true;
      c->SetWidth(width[k] - line);
      // The stored fraction excludes the line, matching how precise was built from ActualWidth
      // plus line.
      c->fPrecise = precise[k] - line;
    }
  } catch (...) {
    --fLayoutCount;
    fLayoutPending = pending;
    throw;
  }
  --fLayoutCount;
  fLayoutPending = pending;
  // The lefts and extents are rebuilt from the new widths, since SetWidth ran under the raised
  // layout counter.
  ComputeExtentsX();
}

// Fits the columns when tgoFitWidth is set. A wrapped header changes height with the widths, and
// the height decides whether a vertical bar takes width, so that case fits, remeasures, and fits
// and remeasures once more.
void TCustomTarvoGrid::UpdateColumnFit() {
  if (!fOptions.Contains(tgoFitWidth)) return;
  const TTarvoHeaderOptions h = fHeader->Options();
  // Moves the header bottom to the new height and shifts the total and fixed extents by the
  // difference; a header going from 20 to 36 adds 16 to both.
  auto remeasure = [this] {
    const int now = MeasureHeader();
    const int d = now - AxisY.BodyOffset;
    AxisY.BodyOffset = now;
    AxisY.FullExtent = Saturate(std::int64_t{AxisY.FullExtent} + d);
    AxisY.FixedBound += d;
  };
  if (h.Contains(thoVisible) && h.Contains(thoWordWrap) && !h.Contains(thoTinySize)) {
    // The first pass decides the vertical bar from the rows alone, because the header height is
    // not yet known for the new widths.
    FitColumnWidths(ClientHeight() < AxisY.FullExtent - AxisY.BodyOffset);
    remeasure();
    FitColumnWidths(ClientHeight() < AxisY.FullExtent);
    remeasure();
  } else {
    FitColumnWidths(ClientHeight() < AxisY.FullExtent);
  }
  // Widths that changed move every column right of them, data included, not
  // only the header.
  if (fFitChanged && HandleAllocated()) InvalidateRect(ContentArea);
  // Cleared even without a window, so a later fit reports only its own changes.
  fFitChanged = false;
}

// A negative configured size means the system scroll bar width.
int TCustomTarvoGrid::BarWidth() const {
  const int y = fScrollSize->Y();
  return y < 0 ? Desktop().GetSystemMetric(platform::SM_CXVSCROLL) : y;
}

int TCustomTarvoGrid::BarHeight() const {
  const int x = fScrollSize->X();
  return x < 0 ? Desktop().GetSystemMetric(platform::SM_CYHSCROLL) : x;
}

void TCustomTarvoGrid::ResizeBars() {
  if (fHScrollBar) fHScrollBar->SetHeight(BarHeight());
  if (fVScrollBar) fVScrollBar->SetWidth(BarWidth());
}

// Decides which bars are needed and sets their ranges. One bar's thickness can make the other
// needed: when the columns overflow, the horizontal bar takes height, which can then make the rows
// overflow too. The column fit runs first because it changes FullExtent.
void TCustomTarvoGrid::UpdateScrollRange() {
  if (!HandleAllocated() || !fHScrollBar) return;
  UpdateColumnFit();
  const TRect client = ClientRect();
  int w = client.Width(), h = client.Height();
  bool needH = w < AxisX.FullExtent;
  bool needV = h < AxisY.FullExtent;
  if (needH && needV) {
    w -= BarWidth();
    h -= BarHeight();
  } else if (needH) {
    h -= BarHeight();
    needV = h < AxisY.FullExtent;
    if (needV) w -= BarWidth();
  } else if (needV) {
    w -= BarWidth();
    needH = w < AxisX.FullExtent;
    if (needH) h -= BarHeight();
  }
  // The client sizes exclude the bars and never go below 0 on a tiny window.
  AxisX.ClientSize = std::max(0, w);
  AxisY.ClientSize = std::max(0, h);
  const bool barsChanged = fHScrollBar->Visible() != needH || fVScrollBar->Visible() != needV;
  fHScrollBar->SetVisible(needH);
  // The range covers only what lies past the fixed band, since fixed columns and the header never
  // scroll; the step is one default column for X and one row plus its line for Y.
  fHScrollBar->SetParams(0, AxisX.FullExtent - AxisX.FixedBound - 1, w - AxisX.FixedBound,
                         DefaultColWidth);
  fVScrollBar->SetVisible(needV);
  fVScrollBar->SetParams(0, AxisY.FullExtent - AxisY.FixedBound - 1, h - AxisY.FixedBound,
                         DefaultRowHeight + AxisY.LineExtent);
  // A bar that was clamped by its new range has already moved the view.
  SetViewOffsets(fHScrollBar->Position(), fVScrollBar->Position());
  // The visible first and final indexes are recomputed for the new offsets and client size.
  UpdateAxisActuals();
  // A bar that appears or disappears changes the content area, so the controls are aligned again;
  // with unchanged bars no further align is requested.
  if (barsChanged) Realign();
}

// Sets the first scrolling and the last visible index on each axis, probing at the fixed bound and
// at the last pixel inside both the content and the client. A probe that finds nothing (-1 or -2)
// falls back to 0 or to the last index.
void TCustomTarvoGrid::UpdateAxisActuals() {
  const int right = std::min(AxisX.FullExtent, AxisX.ClientSize);
  const int bottom = std::min(AxisY.FullExtent, AxisY.ClientSize);
  const int firstCol = GetColAtPoint(AxisX.FixedBound);
  const int lastCol = GetColAtPoint(right - 1);
  const int firstRow = GetRowAtPoint(AxisY.FixedBound);
  const int lastRow = GetRowAtPoint(bottom - 1);
  AxisX.FirstIndex = firstCol >= 0 ? firstCol : 0;
  AxisX.FinalIndex = lastCol >= 0 ? lastCol : AxisX.TotalCount - 1;
  AxisY.FirstIndex = firstRow >= 0 ? firstRow : 0;
  AxisY.FinalIndex = lastRow >= 0 ? lastRow : AxisY.TotalCount - 1;
  CacheViewTops();
  if (OnScroll) OnScroll(*this);
}

// The cached tops are used only while the height table version and line extent still match the
// ones they were built with, and variable heights are on with every row measured.
bool TCustomTarvoGrid::ViewTopsValid() const noexcept {
  return !fViewTops.empty() && fViewTopsVersion == fRowHeights.Version() &&
         fViewTopsExtra == AxisY.LineExtent && fOptions.Contains(tgoVarHeight) && fAllMeasured;
}

// Caches the top of each visible row from FirstIndex to FinalIndex, plus one end entry, so
// GetRowAtPoint can binary-search the view without the height table. Example: first row 10 at top
// 200, heights 20 and 30, 1-pixel line give 200, 221, 252. An all-ones version marks the cache
// invalid until rebuilt.
void TCustomTarvoGrid::CacheViewTops() {
  fViewTops.clear();
  fViewTopsVersion = ~std::uint64_t{0};
  if (!fOptions.Contains(tgoVarHeight) || !fAllMeasured || fRowCount == 0) return;
  const int first = std::clamp(AxisY.FirstIndex, 0, fRowCount - 1);
  const int last = std::clamp(AxisY.FinalIndex, first, fRowCount - 1);
  std::int64_t top = fRowHeights.Top(first, AxisY.LineExtent);
  fViewTops.reserve(static_cast<std::size_t>(last - first + 2));
  for (int r = first; r <= last; ++r) {
    fViewTops.push_back(top);
    top += fRowHeights.Get(r) + AxisY.LineExtent;
  }
  fViewTops.push_back(top);
  fViewTopsFirst = first;
  fViewTopsVersion = fRowHeights.Version();
  fViewTopsExtra = AxisY.LineExtent;
}

// Both bar areas start as zero-thickness strips on the right and bottom edges and grow only for
// visible bars; with both visible each stops at the other, leaving the corner grip square. The
// content area is what remains, and it is handed on to the base class.
void TCustomTarvoGrid::AlignControls(TRect& rect) {
  VScrollArea = {rect.Right, rect.Top, rect.Right, rect.Bottom};
  HScrollArea = {rect.Left, rect.Bottom, rect.Right, rect.Bottom};
  UpdateScrollRange();
  const bool v = fVScrollBar && fVScrollBar->Visible();
  const bool h = fHScrollBar && fHScrollBar->Visible();
  if (v) VScrollArea.Left -= BarWidth();
  if (h) HScrollArea.Top -= BarHeight();
  if (v && h) {
    VScrollArea.Bottom = HScrollArea.Top;
    HScrollArea.Right = VScrollArea.Left;
  }
  const TRect oldContent = ContentArea;
  ContentArea = {rect.Left, rect.Top, VScrollArea.Left, HScrollArea.Top};
  // Where a bar went away the window still holds the bar's pixels.
  if (HandleAllocated() && !(ContentArea == oldContent)) Invalidate();
  if (v)
    fVScrollBar->SetBounds(VScrollArea.Left, VScrollArea.Top, VScrollArea.Width(),
                           VScrollArea.Height());
  if (h)
    fHScrollBar->SetBounds(HScrollArea.Left, HScrollArea.Top, HScrollArea.Width(),
                           HScrollArea.Height());
  rect = ContentArea;
  TCustomBorderedControl::AlignControls(rect);
}

// --- geometry -----------------------------------------------------------------------------------

TRect TCustomTarvoGrid::GetVirtualColBounds(int index) const {
  // Virtual bounds are relative to the body origin, past the indicator and header, and ignore
  // scrolling. Index -1 is the indicator strip to the left of the origin; any other out-of-range
  // index gives an empty rect.
  const int top = -AxisY.BodyOffset, bottom = AxisY.FullExtent - AxisY.BodyOffset;
  if (index == -1) return {-AxisX.BodyOffset, top, 0, bottom};
  if (index < 0 || index >= ColCount()) return {};
  const auto k = static_cast<std::size_t>(index);
  const int left = Saturate(fColLefts[k]);
  return {left, top, Saturate(std::int64_t{left} + fVisibles[k]->ActualWidth()), bottom};
}

// Row counterpart: -1 is the header band above the origin, and each row's top comes from RowTop64.
TRect TCustomTarvoGrid::GetVirtualRowBounds(int index) const {
  const int left = -AxisX.BodyOffset, right = AxisX.FullExtent - AxisX.BodyOffset;
  if (index == -1) return {left, -AxisY.BodyOffset, right, 0};
  if (index < 0 || index >= fRowCount) return {};
  const std::int64_t top = RowTop64(index);
  return {left, Saturate(top), right, Saturate(top + RowHeight(index))};
}

TRect TCustomTarvoGrid::GetVirtualCellBounds(TPoint cell) const {
  const TRect c = GetVirtualColBounds(cell.X), r = GetVirtualRowBounds(cell.Y);
  // Either part empty makes the whole cell empty, which callers use to skip it.
  if (c.IsEmpty() || r.IsEmpty()) return {};
  return {c.Left, r.Top, c.Right, r.Bottom};
}

TRect TCustomTarvoGrid::GetActualColBounds(int index) const {
  const TRect v = GetVirtualColBounds(index);
  if (v.IsEmpty()) return {};
  // Only scrolling columns move with the view; fixed columns and the indicator stay. Example: body
  // offset 12, view offset 40, column left 100 lands at 100 + 12 - 40 = 72.
  const int shift = index >= AxisX.FixedCount ? AxisX.ViewOffset : 0;
  return v.Offset(std::int64_t{AxisX.BodyOffset} - shift, AxisY.BodyOffset);
}

TRect TCustomTarvoGrid::GetActualRowBounds(int index) const {
  const TRect v = GetVirtualRowBounds(index);
  if (v.IsEmpty()) return {};
  // The header row keeps its place while data rows move up by the view offset.
  const int shift = index >= 0 ? AxisY.ViewOffset : 0;
  return v.Offset(AxisX.BodyOffset, std::int64_t{AxisY.BodyOffset} - shift);
}

TRect TCustomTarvoGrid::GetActualCellBounds(TPoint cell) const {
  const TRect c = GetActualColBounds(cell.X), r = GetActualRowBounds(cell.Y);
  if (c.IsEmpty() || r.IsEmpty()) return {};
  return {c.Left, r.Top, c.Right, r.Bottom};
}

// A row has a group header when the handler reports a band height above 0; the header row and a
// grid without the handler have none.
bool TCustomTarvoGrid::RowHasGroupHeader(int index, int& groupHeaderHeight) {
  groupHeaderHeight = 0;
  if (index < 0 || !OnMeasureGroupHeader) return false;
  OnMeasureGroupHeader(*this, Canvas(), index, groupHeaderHeight);
  return groupHeaderHeight > 0;
}

TRect TCustomTarvoGrid::GetDataRowBounds(int index) {
  TRect r = GetActualRowBounds(index);
  int band = 0;
  // The data part starts below the band, capped at the row bottom so a band taller than the row
  // leaves an empty rect.
  if (!r.IsEmpty() && RowHasGroupHeader(index, band)) r.Top = std::min(r.Bottom, r.Top + band);
  return r;
}

TRect TCustomTarvoGrid::GetDataCellBounds(TPoint cell) {
  TRect r = GetActualCellBounds(cell);
  int band = 0;
  if (!r.IsEmpty() && RowHasGroupHeader(cell.Y, band)) r.Top = std::min(r.Bottom, r.Top + band);
  return r;
}

// Maps a client X to a column: -2 left of the window or past the last column, -1 in the indicator
// strip. Points inside the fixed band are searched unscrolled from column 0, the rest with the
// view offset from the first scrolling column. Example: lefts 0, 51, 112, 124 and v = 60 give
// upper_bound at 112, so column 1.
int TCustomTarvoGrid::GetColAtPoint(int x) const {
  if (x < 0) return -2;
  if (x < AxisX.BodyOffset) return -1;
  std::int64_t v;
  int first;
  if (x < AxisX.FixedBound) {
    v = std::int64_t{x} - AxisX.BodyOffset;
    first = 0;
  } else {
    v = std::int64_t{x} + AxisX.ViewOffset - AxisX.BodyOffset;
    first = AxisX.FixedCount;
  }
  // Fewer than two entries means no visible columns.
  if (fColLefts.size() < 2 || v >= fColLefts.back()) return -2;
  const auto it = std::upper_bound(fColLefts.begin() + first, fColLefts.end() - 1, v);
  // A scrolled point that falls left of the first scrolling column still maps to it rather than to
  // a fixed column.
  return std::max(first, static_cast<int>(it - fColLefts.begin()) - 1);
}

// Maps a client Y to a row through the cached view tops, then the height table, then plain
// division. Example: v = 105 with height 20 and a 1-pixel line gives 105 / 21 = row 5. A result at
// or past the row count gives -2.
int TCustomTarvoGrid::GetRowAtPoint(int y) const {
  if (y < 0) return -2;
  if (y < AxisY.BodyOffset) return -1;
  const std::int64_t v = std::int64_t{y} + AxisY.ViewOffset - AxisY.BodyOffset;
  int row;
  if (ViewTopsValid() && v >= fViewTops.front() && v < fViewTops.back()) {
    const auto it = std::upper_bound(fViewTops.begin(), fViewTops.end(), v);
    row = fViewTopsFirst + static_cast<int>(it - fViewTops.begin()) - 1;
  } else if (fOptions.Contains(tgoVarHeight) && fAllMeasured)
    row = fRowHeights.RowAt(v, AxisY.LineExtent);
  else
    row = static_cast<int>(
        std::min<std::int64_t>(v / (DefaultRowHeight + AxisY.LineExtent), fRowCount));
  return row >= fRowCount ? -2 : row;
}

void TCustomTarvoGrid::GetColRange(const TRect& r, int& first, int& last) const {
  first = GetColAtPoint(r.Left);
  last = GetColAtPoint(r.Right - 1);
}

void TCustomTarvoGrid::GetRowRange(const TRect& r, int& first, int& last) const {
  first = GetRowAtPoint(r.Top);
  last = GetRowAtPoint(r.Bottom - 1);
}

void TCustomTarvoGrid::GetCellRange(const TRect& r, TPoint& topLeft, TPoint& bottomRight) const {
  topLeft = GetCellAtPoint({r.Left, r.Top});
  bottomRight = GetCellAtPoint({r.Right - 1, r.Bottom - 1});
}

// The combo button sits at the right of r with the system width, never wider than r itself.
TRect TCustomTarvoGrid::GetHeaderComboBounds(const TRect& r) const {
  return {std::max(r.Left, r.Right - ComboboxSize.X), r.Top, r.Right, r.Bottom};
}

// Classifies a client point: indicator, header cell, combo button, column sizing edge, group
// header band or data cell. Near a header edge, within 3 pixels on the right the column itself is
// sized, and on the left its left neighbour. Under tgoFitWidth the last column is never sizable,
// since the fit gives it the rest.
TTarvoHitPoint TCustomTarvoGrid::GetHitPoint(TPoint p, TPoint& cell) {
  cell = INVALID_POINT;
  if (p.X < 0 || p.Y < 0 || p.X >= AxisX.FullExtent || p.Y >= AxisY.FullExtent) return thpNowhere;
  const TPoint at = GetCellAtPoint(p);
  cell = at;
  if (at.X == -1 && at.Y >= 0) return thpRowOver;
  if (at.Y == -1 && at.X >= 0) {
    TRect r = GetActualCellBounds(at);
    // The column line counts as part of the header cell, so grabbing the line sizes the column.
    r.Right += AxisX.LineExtent;
    const TTarvoHeaderOptions combo{thoVisible, thoCombobox};
    if ((fHeader->Options() * combo) == combo && !fHeader->Options().Contains(thoTinySize)) {
      const TRect button =
          GetHeaderComboBounds({r.Left + 2, r.Top + 1, r.Right - 2, r.Bottom - 1 - 2});
      if (button.Contains(p) && IsColumnCombo(at.X)) return thpOnCombo;
    }
    const bool lastFitted = fOptions.Contains(tgoFitWidth);
    const auto sizable = [&](int c) {
      return ColumnByCell(c)->Options().Contains(tcoResizable) &&
             !(lastFitted && c == ColCount() - 1);
    };
    if (p.X >= r.Right - 3 && sizable(at.X)) return thpColSize;
    if (p.X < r.Left + 3 && at.X > 0 && sizable(at.X - 1)) {
      cell.X = at.X - 1;
      return thpColSize;
    }
    return thpColOver;
  }
  if (at.X >= 0 && at.Y >= 0) {
    int band = 0;
    // A point in the group header band returns no cell, so clicks there select nothing.
    if (RowHasGroupHeader(at.Y, band) && p.Y < GetActualRowBounds(at.Y).Top + band) {
      cell = INVALID_POINT;
      return thpOnGroupHeader;
    }
    return thpOnCells;
  }
  cell = INVALID_POINT;
  return thpNowhere;
}

// --- scrolling ---------------------------------------------------------------------------------

void TCustomTarvoGrid::SetViewOffsets(int x, int y) {
  // Only stores the offsets; nothing repaints, and callers update the indexes and pixels
  // afterwards.
  AxisX.ViewOffset = x;
  AxisY.ViewOffset = y;
}

void TCustomTarvoGrid::SetScrollPos(TPoint pos) {
  fHScrollBar->SetPosition(pos.X);
  fVScrollBar->SetPosition(pos.Y);
}

// Moves the view to the bar positions. Outside an update, the existing pixels of the scrolling
// bands are shifted with ScrollWindow and only the uncovered strips are repainted. Moving the view
// right by dx shifts the pixels left by dx.
void TCustomTarvoGrid::ScrollBarScrolled() {
  const int dx = fHScrollBar->Position() - AxisX.ViewOffset;
  const int dy = fVScrollBar->Position() - AxisY.ViewOffset;
  if (!dx && !dy) return;
  SetViewOffsets(fHScrollBar->Position(), fVScrollBar->Position());
  UpdateAxisActuals();
  if (fUpdateCount) {
    // The pixels stay; unless the caller compensates for the move itself,
    // the moved bands are repainted when the update closes.
    if (!fCompensating) fMovedInUpdate = true;
    return;
  }
  if (!HandleAllocated()) return;
  // Clipped to the drawn extent, so the blank space past the last column or row is never scrolled.
  const TRect all = Intersection(ContentArea, {0, 0, AxisX.FullExtent, AxisY.FullExtent});
  auto scroll = [this, &all](int sx, int sy, const TRect& band) {
    const TRect r = Intersection(band, all);
    if (!r.IsEmpty()) ScrollWindow(sx, sy, &r, &r);
  };
  const TRect& c = ContentArea;
  if (dx && !dy) {
    scroll(-dx, 0, {AxisX.FixedBound, c.Top, c.Right, c.Bottom});
  } else if (dy && !dx) {
    scroll(0, -dy, {c.Left, AxisY.FixedBound, c.Right, c.Bottom});
  } else {
    scroll(-dx, -dy, {AxisX.FixedBound, AxisY.FixedBound, c.Right, c.Bottom});
    scroll(-dx, 0, {AxisX.FixedBound, c.Top, c.Right, AxisY.FixedBound});
    scroll(0, -dy, {c.Left, AxisY.FixedBound, AxisX.FixedBound, c.Bottom});
  }
}

// Aligns the cell's far edge with the content edge first, then, if its near edge lands under the
// fixed band, shifts back, so the near edge wins for a cell wider than the view. Example: a right
// edge at 520 with content ending at 500 adds 20 to the X offset.
void TCustomTarvoGrid::ScrollIntoView(TPoint cell) {
  int x = AxisX.ViewOffset, y = AxisY.ViewOffset;
  if (cell.X >= 0 && cell.X < ColCount()) {
    TRect r = GetActualColBounds(cell.X);
    r.Right += AxisX.LineExtent;
    if (r.Right > ContentArea.Right) {
      const int d = r.Right - ContentArea.Right;
      x += d;
      r = r.Offset(-d, 0);
    }
    // Fixed columns only need to clear the indicator; scrolling ones must clear the fixed band.
    const int bound = cell.X < AxisX.FixedCount ? AxisX.BodyOffset : AxisX.FixedBound;
    if (r.Left < bound) x -= bound - r.Left;
  }
  if (cell.Y >= 0 && cell.Y < fRowCount) {
    TRect r = GetActualRowBounds(cell.Y);
    r.Bottom += AxisY.LineExtent;
    if (r.Bottom > ContentArea.Bottom) {
      const int d = r.Bottom - ContentArea.Bottom;
      y += d;
      r = r.Offset(0, -d);
    }
    if (r.Top < AxisY.FixedBound) y -= AxisY.FixedBound - r.Top;
  }
  // Positions go through the bars, which keep them within their ranges.
  fHScrollBar->SetPosition(x);
  fVScrollBar->SetPosition(y);
}

// Puts the item roughly in the middle of the scrolling view. The lambda walks back from the item,
// adding the extents of earlier items until the running edge reaches the middle minus the item's
// own extent. Example: view 30 to 430 with 21-pixel rows gives a target of 209; nine earlier rows
// bring the edge to 219, so the row top moves to 219. With fewer earlier rows the item sits
// higher.
void TCustomTarvoGrid::CenterIntoView(TPoint cell) {
  auto center = [](TTarvoGridAxis& axis, int index, int first, int near, int offset) -> int {
    const int viewStart = axis.FixedBound;
    const int viewEnd = std::min(axis.FullExtent, axis.ClientSize);
    const int extent = axis.ItemExtent(index) + axis.LineExtent;
    const int target = (viewStart + viewEnd) / 2 - extent;
    std::int64_t edge = viewStart;
    for (int i = index - 1; i >= first && edge < target; --i)
      edge += axis.ItemExtent(i) + axis.LineExtent;
    return Saturate(std::int64_t{offset} + near - edge);
  };
  int x = AxisX.ViewOffset, y = AxisY.ViewOffset;
  // Fixed columns are never scrolled, so only scrolling columns are centered.
  if (cell.X >= AxisX.FixedCount && cell.X < ColCount())
    x = center(AxisX, cell.X, AxisX.FixedCount, GetActualColBounds(cell.X).Left, x);
  if (cell.Y >= 0 && cell.Y < fRowCount)
    y = center(AxisY, cell.Y, 0, GetActualRowBounds(cell.Y).Top, y);
  fHScrollBar->SetPosition(x);
  fVScrollBar->SetPosition(y);
}

// --- repainting ---------------------------------------------------------------------------------

void TCustomTarvoGrid::InvalidateCell(TPoint cell) {
  if (!HandleAllocated()) return;
  TRect r = GetActualCellBounds(cell);
  // Header cells also repaint their right line, which the header paints itself.
  if (cell.Y == -1) r.Right += AxisX.LineExtent;
  InvalidateRect(Intersection(r, ContentArea));
}

void TCustomTarvoGrid::InvalidateCol(int index) {
  if (!HandleAllocated()) return;
  TRect r = GetActualColBounds(index);
  if (index >= 0) r.Right += AxisX.LineExtent;
  InvalidateRect(Intersection(r, ContentArea));
}

// Repaints one row across the full content width, or with propagate everything from it to the
// bottom, as when rows below have moved. A row past the data still gets a top from RowTop64, so a
// row just appended repaints from where it will be drawn.
void TCustomTarvoGrid::InvalidateRow(int index, bool propagate) {
  if (!HandleAllocated()) return;
  TRect r = GetActualRowBounds(index);
  if (r.IsEmpty() && propagate && index >= 0) {  // a row not there yet: from the content end
    const int top = Saturate(RowTop64(index) + AxisY.BodyOffset - AxisY.ViewOffset);
    r = {ContentArea.Left, top, ContentArea.Right, ContentArea.Bottom};
  }
  r.Bottom += AxisY.LineExtent;
  r.Left = ContentArea.Left;
  r.Right = ContentArea.Right;
  if (propagate) r.Bottom = ContentArea.Bottom;
  InvalidateRect(Intersection(r, ContentArea));
}

void TCustomTarvoGrid::InvalidateFocus(TPoint cell) {
  if (!IsCellValid(cell)) return;
  // Row highlight and multi-select paint the whole row as current, so the whole row repaints;
  // otherwise the cell and its indicator cell do.
  if (fOptions.Contains(tgoRowHilight) || fOptions.Contains(tgoMultiSelect)) {
    InvalidateRow(cell.Y, false);
    return;
  }
  InvalidateCell(cell);
  if (fOptions.Contains(tgoIndicator)) InvalidateCell({-1, cell.Y});
}

// Repaints the data area below the header, up to the last column or the content edge, whichever is
// nearer.
void TCustomTarvoGrid::InvalidateData() {
  if (!HandleAllocated()) return;
  InvalidateRect(
      Intersection({ContentArea.Left, AxisY.FixedBound,
                    std::min(ContentArea.Right, std::max(AxisX.FullExtent, 0)), ContentArea.Bottom},
                   ContentArea));
}

// If the themed or button-face line color matches the grid background, gray is used so the lines
// stay visible.
TColor TCustomTarvoGrid::GetLineColor() const {
  const TColor line =
      platform::VisualStylesEnabled() ? platform::ThemedGridLineColor() : ColorToRGB(clBtnFace);
  return ColorToRGB(line) == ColorToRGB(Color()) ? TColor{0x808080} : ColorToRGB(line);
}

// --- window -------------------------------------------------------------------------------------

void TCustomTarvoGrid::CreateParams(platform::TCreateParams& params) {
  TCustomBorderedControl::CreateParams(params);
  params.Style |= platform::wsDblClicks;  // a double click on a border sizes the column
}

void TCustomTarvoGrid::CreateWnd() {
  TCustomBorderedControl::CreateWnd();
  // The first layout with a window can measure fonts and rows, which HandleLayout skips without
  // one.
  UpdateLayout();
}

bool TCustomTarvoGrid::WindowEraseBackground(WindowHandle, TCanvas&, const platform::TRegion&) {
  return true;  // the paint covers every pixel
}

void TCustomTarvoGrid::EnabledChanged() {
  TCustomBorderedControl::EnabledChanged();
  // The whole grid repaints so every cell is drawn again in the new enabled state.
  Invalidate();
}

void TCustomTarvoGrid::VisibleChanged() {
  TCustomBorderedControl::VisibleChanged();
  // Showing the grid brings a valid focused cell into view.
  if (Showing() && IsCellValid(FocusedCell)) ScrollIntoView(FocusedCell);
}

// --- painting -----------------------------------------------------------------------------------

void TCustomTarvoGrid::Paint() {
  if (fUpdateCount || fLayoutCount) {
    // Kept, and invalidated when the batch closes: invalidating it now would
    // repaint in a loop while a nested pump runs inside the batch.
    fDeferredPaint.Union(PaintClip());
    return;
  }
  // Each clip rect is painted into the shared buffer with the viewport moved, so PaintTo works in
  // client coordinates, and is then copied to the window in one blit.
  TCanvas& window = Canvas();
  // The sizing lines invert what is under them: drawn once before the copy
  // and once after, the painted part shows them over the new pixels.
  const bool ribbon = fGridMode == tgmColSize && fOptions.Contains(tgoColRibbon);
  if (ribbon) {
    DrawSizeRibbon(BorderPos);
    DrawSizeRibbon(RibbonPos);
  }
  for (const TRect& r : PaintClip().Rects()) {
    TCanvas& buffer = Keeper().Acquire(r.Width(), r.Height());
    buffer.SetViewportOrg({-r.Left, -r.Top});
    PaintTo(buffer);
    buffer.SetViewportOrg({0, 0});
    window.BitBlt(r.Left, r.Top, r.Width(), r.Height(), buffer, 0, 0);
  }
  if (ribbon) {
    DrawSizeRibbon(BorderPos);
    DrawSizeRibbon(RibbonPos);
  }
}

// Draws the dotted column-sizing line with a NOT pen, so drawing it twice at the same place
// restores the pixels; a negative position draws nothing. Inside a paint it uses the paint canvas,
// otherwise a canvas on the window.
void TCustomTarvoGrid::DrawSizeRibbon(int x) {
  if (x < 0) return;
  const auto draw = [&](TCanvas& canvas) {
    const platform::TPen saved = canvas.Pen();
    canvas.Pen() = platform::TPen{0x000000, 1, platform::psDot, platform::pmNot};
    canvas.MoveTo(x, 0);
    canvas.LineTo(x, AxisY.ClientSize);
    canvas.Pen() = saved;
  };
  if (InPaint())
    draw(Canvas());
  else
    DrawOnWindow(draw);
}

// Hints come only from data cells, header cells and combo buttons. The hint appears 20 pixels
// below the pointer, and the cursor rect is the cell's data part clipped to the content and moved
// to screen coordinates. The handler may change it all; empty text means no hint.
bool TCustomTarvoGrid::GetHintInfo(platform::THintInfo& info, TPoint p) {
  if (!ShowHint()) return false;
  TPoint cell;
  const TTarvoHitPoint hit = GetHitPoint(p, cell);
  if (hit != thpOnCells && hit != thpColOver && hit != thpOnCombo) return false;
  info.Text = hit == thpOnCells ? GetCellHint(cell) : ColumnByCell(cell.X)->ActualHint();
  const TPoint screen = ClientToScreen(p);
  const TPoint origin = ClientToScreen({0, 0});
  info.Position = {screen.X, screen.Y + 20};
  info.CursorRect = Intersection(GetDataCellBounds(cell), ContentArea).Offset(origin.X, origin.Y);
  info.HideTimeoutMs = kHintHidePause;
  if (OnShowHint) OnShowHint(*this, cell, info);
  return !info.Text.empty();
}

// With tgoHideFocus the current row is drawn as current only while the grid has focus.
bool TCustomTarvoGrid::DataFocusVisible() const {
  return Focused() || !fOptions.Contains(tgoHideFocus);
}

// Builds the painter states for one cell: the indicator shows current and selected rows, header
// cells show push, combo and hover, and data cells add current row, focus, hover, selection and
// frozen. RowSelected is not const, hence the cast.
TTarvoDrawStates TCustomTarvoGrid::CellStates(TPoint cell, bool frozen) const {
  TTarvoDrawStates s;
  auto* self = const_cast<TCustomTarvoGrid*>(this);
  if (cell.X == -1) {
    if (cell.Y == FocusedCell.Y && DataFocusVisible()) s.Include(tdsCurrent);
    if (self->RowSelected(cell.Y)) s.Include(tdsPressed);
    return s;
  }
  if (cell.Y == -1) {
    const bool clicked = ClickedCell.X == cell.X && ClickedCell.Y == cell.Y;
    if (fGridMode == tgmColPush && clicked) s.Include(tdsPressed);
    if (fGridMode == tgmOnCombo && clicked) s.Include(tdsHotOver);
    if (fGridMode == tgmRegular && IsHoveredCell(cell)) s.Include(tdsHotOver);
    return s;
  }
  if (cell.Y == FocusedCell.Y && DataFocusVisible()) {
    s.Include(tdsCurrent);
    if (fOptions.Contains(tgoRowHilight)) s.Include(tdsPressed);
  }
  if (cell.X == FocusedCell.X && cell.Y == FocusedCell.Y) {
    // Without focus the focused cell is drawn pressed, unless the grid cannot take focus at all.
    if (Focused() || !CanFocus())
      s.Include(tdsFocused);
    else
      s.Include(tdsPressed);
  }
  if (IsHoveredRow(cell.Y)) s.Include(tdsRowOver);
  if (IsHoveredCell(cell)) s.Include(tdsHotOver);
  if (self->RowSelected(cell.Y)) s.Include(tdsPressed);
  if (frozen) s.Include(tdsDisable);
  return s;
}

// Fills column lines at each column's right edge and row lines under each row, clipped to the
// region. Under tgoFitWidth the last column's line is filled with the background color.
void TCustomTarvoGrid::PaintLines(TCanvas& canvas, const TRect& region, int firstCol, int lastCol,
                                  int firstRow, int lastRow, bool) {
  if (region.IsEmpty()) return;
  const TColor line = GetLineColor();
  canvas.Pen() = platform::TPen{line, fLineWidth, platform::psSolid};
  if (fOptions.Contains(tgoColLines) && AxisX.LineExtent > 0) {
    // The c >= 0 test means a range that starts at the indicator draws no column lines.
    for (int c = firstCol; c <= lastCol && c >= 0; ++c) {
      const TRect col = GetActualColBounds(c);
      const bool last = c == ColCount() - 1 && fOptions.Contains(tgoFitWidth);
      canvas.Brush() = platform::TBrush{last ? ColorToRGB(Color()) : line, platform::bsSolid};
      canvas.FillRect(Intersection(
          {col.Right, region.Top, col.Right + AxisX.LineExtent, region.Bottom}, region));
    }
  }
  if (fOptions.Contains(tgoRowLines) && AxisY.LineExtent > 0 && firstRow >= 0) {
    canvas.Brush() = platform::TBrush{line, platform::bsSolid};
    // The first top comes from RowTop64; the rest are stepped by height plus line, which avoids a
    // lookup per row.
    std::int64_t top = RowTop64(firstRow) + AxisY.BodyOffset - AxisY.ViewOffset;
    for (int r = firstRow; r <= lastRow; ++r) {
      const std::int64_t bottom = top + RowHeight(r);
      canvas.FillRect(Intersection(
          {region.Left, Saturate(bottom), region.Right, Saturate(bottom + AxisY.LineExtent)},
          region));
      top = bottom + AxisY.LineExtent;
    }
  }
}

// Paints one row: first the group header band, if any, across the part of the region this call
// covers (indicator, fixed columns or scrolling columns), then each cell below the band. The
// handler may draw the band itself and clear defaultDraw to skip the painter.
void TCustomTarvoGrid::PaintRow(TCanvas& canvas, const TRect& region, int row, int firstCol,
                                int lastCol, bool frozen) {
  ITarvoPainter& painter = Painter();
  TTarvoDrawInfo info{this, &canvas, tdpIndex, {-1, row}, {}};
  const TRect rowRect = GetActualRowBounds(row);
  int band = 0;
  const bool indicator = firstCol == -1;
  if (row >= 0 && RowHasGroupHeader(row, band)) {
    TRect r{region.Left, rowRect.Top, region.Right, rowRect.Top + band};
    TTarvoGroupHeaderPart part = tgpGridCells;
    if (indicator) {
      part = tgpIndicator;
      r = {0, r.Top, AxisX.BodyOffset, r.Bottom};
    } else if (frozen) {
      part = tgpFixedCells;
      r.Left = AxisX.BodyOffset;
      r.Right = AxisX.FixedBound - AxisX.LineExtent;
    } else {
      r.Left = AxisX.FixedBound - AxisX.ViewOffset;
      r.Right = AxisX.FullExtent - AxisX.ViewOffset - AxisX.LineExtent;
    }
    bool defaultDraw = true;
    if (OnRenderGroupHeader) {
      defaultDraw = false;
      OnRenderGroupHeader(*this, canvas, r, region, row, part, defaultDraw);
    }
    if (defaultDraw) {
      // The band is drawn through the painter as if it belonged to the first cell of its part,
      // with tdsSkipRendering set.
      info.Index = {indicator ? -1 : (frozen ? 0 : AxisX.FixedCount), row};
      info.States = {tdsSkipRendering};
      if (part == tgpFixedCells) info.States.Include(tdsDisable);
      painter.Draw(info, r);
    }
  }
  for (int c = firstCol; c <= lastCol; ++c) {
    const TRect col = GetActualColBounds(c);
    if (col.IsEmpty() || rowRect.IsEmpty()) continue;
    TRect r{col.Left, rowRect.Top, col.Right, rowRect.Bottom};
    // An indicator cell also covers the row line below it, and a header cell the column line on
    // its right, since no lines are painted in those regions.
    if (c == -1 && row >= 0) r.Bottom += AxisY.LineExtent;
    if (row == -1 && c >= 0) r.Right += AxisX.LineExtent;
    r.Top = std::min(r.Bottom, r.Top + band);
    info.Index = {c, row};
    info.States = CellStates({c, row}, frozen && c >= 0);
    painter.Draw(info, r);
  }
}

// Paints one band of the grid clipped to where it meets the visible area. Left of the body the
// column range stays -1 (indicator), above it the row range stays -1 (header). The caller's clip
// is restored on every return.
void TCustomTarvoGrid::PaintRegion(TCanvas& canvas, const TRect& area, const TRect& visible,
                                   bool lines, bool frozen) {
  const TRect region = Intersection(area, visible);
  if (region.IsEmpty()) return;
  const std::optional<platform::TRegion> saved = canvas.ClipRegion();
  canvas.IntersectClipRect(region);
  int firstCol = -1, lastCol = -1, firstRow = -1, lastRow = -1;
  if (region.Left >= AxisX.BodyOffset) GetColRange(region, firstCol, lastCol);
  if (region.Top >= AxisY.BodyOffset) GetRowRange(region, firstRow, lastRow);
  if (firstCol == -2 || lastCol == -2 || firstRow == -2 || lastRow == -2) {
    // The region never reaches past the content; a -2 means no content.
    canvas.SelectClipRgn(saved ? &*saved : nullptr);
    return;
  }
  if (lines) PaintLines(canvas, region, firstCol, lastCol, firstRow, lastRow, frozen);
  for (int row = firstRow; row <= lastRow; ++row)
    PaintRow(canvas, region, row, firstCol, lastCol, frozen);
  canvas.SelectClipRgn(saved ? &*saved : nullptr);
}

// Paints in five regions: scrolling body, fixed body, scrolling header, fixed header and
// indicator, each with its own scrolling and line rules. Then come the top-left corner, the empty
// space right of and below the content, and the grip between two visible bars.
void TCustomTarvoGrid::PaintTo(TCanvas& canvas) {
  const TRect clip = canvas.ClipBox();
  const TRect visible = Intersection(ContentArea, clip);
  if (!visible.IsEmpty()) {
    // The end never falls left of or above the fixed bound, so scrolling past the last column
    // leaves an empty scrolling region rather than a negative one.
    const int endX = std::max(AxisX.FixedBound, AxisX.FullExtent - AxisX.ViewOffset);
    const int endY = std::max(AxisY.FixedBound, AxisY.FullExtent - AxisY.ViewOffset);
    const int bx = AxisX.BodyOffset, by = AxisY.BodyOffset, fx = AxisX.FixedBound;
    PaintRegion(canvas, {fx, by, endX, endY}, visible, true, false);
    PaintRegion(canvas, {bx, by, fx, endY}, visible, true, true);
    PaintRegion(canvas, {fx, 0, endX, by}, visible, false, false);
    PaintRegion(canvas, {bx, 0, fx, by}, visible, false, true);
    PaintRegion(canvas, {0, by, bx, endY}, visible, false, false);
    const TRect corner = Intersection({0, 0, bx, by}, visible);
    TTarvoDrawInfo info{this, &canvas, tdpIndex, {-1, -1}, {}};
    if (!corner.IsEmpty()) Painter().Draw(info, {0, 0, bx, by});
    info.Place = tdpSpace;
    const TRect& c = ContentArea;
    const TRect right = Intersection({endX, c.Top, c.Right, c.Bottom}, visible);
    if (!right.IsEmpty()) Painter().Draw(info, right);
    const TRect below = Intersection({c.Left, endY, std::min(endX, c.Right), c.Bottom}, visible);
    if (!below.IsEmpty()) Painter().Draw(info, below);
  }
  if (fHScrollBar && fVScrollBar && fHScrollBar->Visible() && fVScrollBar->Visible()) {
    const TRect grip = Intersection(
        {VScrollArea.Left, HScrollArea.Top, VScrollArea.Right, HScrollArea.Bottom}, clip);
    if (!grip.IsEmpty()) {
      TTarvoDrawInfo info{this, &canvas, tdpGripper, {-1, -1}, {}};
      Painter().Draw(info, grip);
    }
  }
  // Runs last, so the handler draws over the finished grid within the same clip box.
  if (OnAfterPaint) OnAfterPaint(*this, canvas, clip);
}

}  // namespace tarvo
