// The chart's mouse, wheel and keys: dragging the view (on the chart or its
// ruler), resizing bands at the splitter, the screen cursor, scrolling and
// zooming from the wheel and the keyboard.
#include <algorithm>
#include <cmath>

#include "charts/BandedChart.h"
#include "platform/ui/WindowServices.h"

namespace tarvo::charts {

namespace {

using platform::crHSplit;
using platform::crSizeWE;
using platform::crVSplit;

// Gives 0 for NaN, the only value unequal to itself. Otherwise it rounds under the current
// rounding mode and clamps to the int range, so the cast never overflows; 1e12 gives 2147483647.
int RoundInt(double v) noexcept {
  if (!(v == v)) return 0;
  return static_cast<int>(std::clamp(std::nearbyint(v), -2147483648.0, 2147483647.0));
}

// These are the three cursors this chart sets itself. SaveScreenCursor skips them, so
// RestoreScreenCursor never brings back one of the chart's own cursors.
bool OwnCursor(int id) noexcept {
  return id == crHSplit || id == crVSplit || id == crSizeWE;
}

}  // namespace

// --- cursor --------------------------------------------------------------------------------------

void TCustomTimeBandChart::SaveScreenCursor() {
  const int current = platform::ScreenCursors().ScreenCursor();
  // When the chart's cursor is already showing, the cursor saved before it is kept.
  if (!OwnCursor(current)) fSaveCursor = current;
}

// Puts back whatever SaveScreenCursor last kept; nothing checks whether a save happened since.
void TCustomTimeBandChart::RestoreScreenCursor() {
  platform::ScreenCursors().SetScreenCursor(fSaveCursor);
}

// Chooses the cursor from the state. The splitter or a resize gives crVSplit, and a highlighted
// ruler handle gives crHSplit. Otherwise a split cursor still on screen is replaced by the saved
// one. A save happens only on a switch, so repeated calls keep the original cursor.
void TCustomTimeBandChart::CheckCursor() {
  auto& cursors = platform::ScreenCursors();
  const int current = cursors.ScreenCursor();
  if (fSplitterShown || fResizing) {
    if (current != crVSplit) {
      SaveScreenCursor();
      cursors.SetScreenCursor(crVSplit);
    }
  } else if (fRLDraggerHL) {
    if (current != crHSplit) {
      SaveScreenCursor();
      cursors.SetScreenCursor(crHSplit);
    }
  } else if (current == crVSplit || current == crHSplit) {
    RestoreScreenCursor();
  }
}

// --- dragging the view ---------------------------------------------------------------------------

void TCustomTimeBandChart::DragInit() {
  // Cleared first, so every early return below leaves no drag in progress.
  fIsDragging = dNone;
  // With a scroll bar, dragging needs that bar enabled; without one, it needs at least one item.
  if (ScrollBarVisible() ? !fScrollBar->Enabled() : ItemCount() == 0) return;
  TDragKind kind = dNone;
  // A press on the grid drags the bands. On the ruler strip the ruler decides the kind, which may
  // be dNone.
  if (fGridBounds.Contains(fMousePos))
    kind = dBand;
  else if (!fScrlBounds.IsEmpty() && fScrlBounds.Contains(fMousePos))
    kind = fRuller->DragInit(fMousePos);
  if (kind == dNone) return;
  fIsDragging = kind;
  SaveScreenCursor();
  platform::ScreenCursors().SetScreenCursor(
      kind == dRullerLeftBound || kind == dRullerRightBound ? crHSplit : crSizeWE);
  fClickPos = fMousePos;
  // DragMove measures from this position and from fClickPos, not from the last move, so rounding
  // never accumulates over a long drag.
  fDragFrom = ScrollPos();
  // With fIsDragging set, the cross-hair and splitter are taken off and not shown again.
  UpdateDynamicElements(fMousePos, false);
  // Without a scroll bar, the picture is invalidated, so the next paint hands the new fIsDragging
  // to the ruler's handles.
  if (!ScrollBarVisible()) InvalidateChart();
}

void TCustomTimeBandChart::DragMove() {
  switch (fIsDragging) {
    case dBand:
      // Two slots for every slot width the mouse moves.
      SetScrollPos(fDragFrom + RoundInt((fMousePos.X - fClickPos.X) / fItemHalf));
      break;
    case dRullerLeftBound:
    case dRullerBody:
    case dRullerRightBound:
      // The ruler gets the total offset since the click, not the step since the last move.
      fRuller->DragMove(fIsDragging, fMousePos.X - fClickPos.X);
      break;
    default:
      break;
  }
}

void TCustomTimeBandChart::DragStop() {
  // A release without a drag leaves the cursor and the overlays alone.
  if (fIsDragging == dNone) return;
  fIsDragging = dNone;
  RestoreScreenCursor();
  // The drag is over, so the cross-hair can come back under the mouse.
  UpdateDynamicElements(fMousePos, false);
  if (!ScrollBarVisible()) InvalidateChart();
}

// --- resizing bands ------------------------------------------------------------------------------

void TCustomTimeBandChart::ResizeInit() {
  // Entered only while the splitter shows, so fResizingBand is the band that UpdateDynamicElements
  // found above it.
  fResizing = true;
  fClickPos = fMousePos;
  fDragFrom = ScrollPos();
  // fResizing is now true, so this sets crVSplit.
  CheckCursor();
  UpdateDynamicElements(fMousePos, false);
}

void TCustomTimeBandChart::ResizeStop() {
  // The guard keeps a stray release from restoring a cursor that was never saved.
  if (!fResizing) return;
  fResizing = false;
  RestoreScreenCursor();
  UpdateDynamicElements(fMousePos, false);
}

// Moves weight between A and B so that the boundary between them moves by
// Delta pixels. Every step either places its whole share or changes nothing,
// so that the sum of the weights stays S.
void TCustomTimeBandChart::Redistribute(std::vector<TChartBand*>& A, std::vector<TChartBand*>& B,
                                        double S, double X, int Delta) {
  auto sum = [](const std::vector<TChartBand*>& list) {
    double s = 0;
    for (TChartBand* b : list) s += b->fWeightK;
    return s;
  };
  // The sums are taken before the shrinking side is pruned below, so they cover every band passed
  // in.
  const double sA = sum(A), sB = sum(B);
  // The side that shrinks gives at most what its bands have above 5 pixels;
  // bands already under 7 pixels give nothing and take nothing.
  std::vector<TChartBand*>& shrinking = Delta < 0 ? A : B;
  double room = 0;
  for (auto it = shrinking.begin(); it != shrinking.end();) {
    const int height = RoundInt((*it)->fWeightK * X);
    // Example: shrinking bands of 20 and 6 pixels. The 6-pixel band is dropped and room is 15, so
    // a Delta of -30 is cut to -15.
    if (height < 7) {
      it = shrinking.erase(it);
    } else {
      room += height - 5;
      ++it;
    }
  }
  double delta = Delta < 0 ? std::max<double>(Delta, -room) : std::min<double>(Delta, room);
  // Nothing moves when there is no room, or when pruning left a side with no bands.
  if (delta == 0 || A.empty() || B.empty()) return;
  // a is B's new total weight. With X 2, sB 50 and delta 10, a is 45, so B gives 5 weight. A then
  // gets S - a - sA, which is the opposite of B's change when sA + sB equals S.
  const double a = sB - delta / X;
  // Spreads total over list: a band that would fall under 6 pixels keeps its
  // weight and its share goes to the others. False when some of it found no
  // band.
  auto spread = [X](std::vector<TChartBand*> list, double total,
                    std::vector<std::pair<TChartBand*, double>>& out) {
    // Works on copies in out; the bands themselves are written only by the caller.
    for (TChartBand* b : list) out.emplace_back(b, b->fWeightK);
    auto weightOf = [&](TChartBand* b) -> double& {
      for (auto& p : out)
        if (p.first == b) return p.second;
      return out.front().second;  // not reached
    };
    // Each round spreads what is carried evenly over the bands still in the list. Example: -9 over
    // three bands is -3 each. A band that would drop under 6 pixels leaves the list, and its -3 is
    // carried into the next round over the other two.
    double carried = total;
    while (carried != 0 && !list.empty()) {
      const double x = carried / static_cast<double>(list.size());
      carried = 0;
      for (auto it = list.begin(); it != list.end();) {
        double& w = weightOf(*it);
        if (RoundInt((w + x) * X) < 6) {
          carried += x;
          it = list.erase(it);
        } else {
          w += x;
          ++it;
        }
      }
    }
    return carried == 0;
  };
  std::vector<std::pair<TChartBand*, double>> newA, newB;
  // Both sides are computed before any weight is written, so a failure on either side leaves all
  // weights as they were.
  if (!spread(A, S - a - sA, newA) || !spread(B, a - sB, newB)) return;
  for (auto& p : newA) p.first->fWeightK = p.second;
  for (auto& p : newB) p.first->fWeightK = p.second;
}

void TCustomTimeBandChart::ResizeMove() {
  CheckCursor();
  // The delta is incremental: fClickPos.Y moves with every call, even when the checks below refuse
  // the resize.
  const int Delta = fMousePos.Y - fClickPos.Y;
  if (Delta == 0) return;
  fClickPos.Y = fMousePos.Y;
  TChartBand* band = fResizingBand;
  if (!band || fGridBounds.IsEmpty()) return;
  // The visible bands as the layout places them.
  std::vector<TChartBand*> A, B;
  TChartBand* main = nullptr;
  double S = 0;
  int fixed = 0, visible = 0;
  // This walks the bands the way the layout does. S sums the weights of the main and automatic
  // bands, and fixed sums the heights of the fixed bands.
  for (int i = 0; i < fBands->Count(); ++i) {
    TChartBand* b = fBands->Items(i);
    if (!b->fVisible) continue;
    ++visible;
    switch (b->fAlign) {
      case baMain:
        main = b;
        S += b->fWeightK;
        break;
      case baAutoAbove:
        S += b->fWeightK;
        A.push_back(b);
        break;
      case baAutoBelow:
        S += b->fWeightK;
        B.push_back(b);
        break;
      case baFixedAbove:
        fixed += b->fHeight;
        A.push_back(b);
        break;
      case baFixedBelow:
        fixed += b->fHeight;
        B.push_back(b);
        break;
    }
  }
  // X is pixels per unit of weight: the grid height, less the fixed heights and 2 pixels between
  // each pair of visible neighbours, divided by S. Example: 400 high, 60 fixed, 3 visible and S 4
  // give (400 - 60 - 4) / 4 = 84.
  const double X =
      S > 0
          ? std::max(0.0,
                     (static_cast<double>(fGridBounds.Height()) - fixed - 2.0 * (visible - 1)) / S)
          : 0.0;
  // The resized band may not drop below 5 pixels.
  if (X == 0 || band->fHeight + Delta < 5) return;
  // Decided before the fixed bands are removed, so a fixed band below the main band fails the
  // search at 231 and nothing changes.
  const bool inB = std::find(B.begin(), B.end(), band) != B.end();
  // Only automatic bands trade weight; fixed bands keep their heights.
  std::erase_if(A, [](TChartBand* b) { return b->fAlign != baAutoAbove; });
  std::erase_if(B, [](TChartBand* b) { return b->fAlign != baAutoBelow; });
  if (inB) {
    const auto it = std::find(B.begin(), B.end(), band);
    if (it != B.end()) {
      // The main band and every band down to the resized one grow or shrink together against the
      // bands below it.
      if (main) A.push_back(main);
      // The resizing band and every band before it in B, going backwards.
      for (auto j = it + 1; j != B.begin();) {
        --j;
        A.push_back(*j);
      }
      // B keeps only the bands below the resized one; when there are none, no boundary can move.
      B.erase(B.begin(), it + 1);
      if (B.empty()) return;
      Redistribute(A, B, S, X, Delta);
    }
  } else if (band == main) {
    if (B.empty()) return;
    A.push_back(main);
    Redistribute(A, B, S, X, Delta);
  }
  // A band of A (or any other) changes no weight: only the layout follows.
  ComputeView(false);
}

// --- mouse ---------------------------------------------------------------------------------------

void TCustomTimeBandChart::TakeFocus() {
  if (!Focused() && CanFocus()) SetFocus();
}

void TCustomTimeBandChart::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  TCustomBorderedControl::MouseDown(button, shift, x, y);
  if (InputIgnored()) return;
  TakeFocus();
  // While editing, a press only takes the focus.
  if (fEditing) return;
  fMousePos = {x, y};
  // Double clicks start neither a drag nor a resize.
  if (shift & platform::ssDouble) return;
  if (button == platform::mbLeft) {
    if (fSplitterShown)
      ResizeInit();
    else
      DragInit();
  } else if (button == platform::mbRight) {
    // A right click ends any drag or resize.
    CancelMode(0);
  }
}

void TCustomTimeBandChart::MouseUp(TMouseButton button, TShiftState shift, int x, int y) {
  TCustomBorderedControl::MouseUp(button, shift, x, y);
  if (InputIgnored() || fEditing || button != platform::mbLeft) return;
  if (fResizing)
    ResizeStop();
  else
    DragStop();
}

void TCustomTimeBandChart::MouseMove(TShiftState shift, int x, int y) {
  TCustomBorderedControl::MouseMove(shift, x, y);
  if (InputIgnored()) return;
  // This stays true while a drag or resize runs outside the client area, so the overlays keep
  // following the mouse.
  fMouseInside = ClientRect().Contains({x, y}) || fIsDragging != dNone || fResizing;
  const TPoint p{x, y};
  // The overlays are redrawn only when the point really changes.
  if (!(p == fMousePos)) {
    fMousePos = p;
    UpdateDynamicElements(fMousePos, false);
  }
  if (fEditing) return;
  if (fResizing)
    ResizeMove();
  else if (fIsDragging != dNone)
    DragMove();
  else
    CheckCursor();
}

void TCustomTimeBandChart::MouseEnter() {
  TCustomBorderedControl::MouseEnter();
  if (InputIgnored()) return;
  fMouseInside = true;
  // Uses the cursor's actual position, because fMousePos may be stale after the mouse was away.
  UpdateDynamicElements(ScreenToClient(Desktop().CursorPos()), false);
}

void TCustomTimeBandChart::MouseLeave() {
  TCustomBorderedControl::MouseLeave();
  if (InputIgnored()) return;
  fMouseInside = false;
  // HideOnly takes the cross-hair and splitter off at an off-window point.
  UpdateDynamicElements({-1, -1}, true);
  // A running drag or resize keeps its cursor until it ends.
  if (fIsDragging == dNone && !fResizing) CheckCursor();
}

bool TCustomTimeBandChart::DoMouseWheel(TShiftState shift, int delta, TPoint screen) {
  // When input is ignored, the wheel goes to the base class.
  if (InputIgnored()) return TCustomBorderedControl::DoMouseWheel(shift, delta, screen);
  if (fEditing) return true;
  // Any notch, whatever its size, zooms one step or scrolls 5 positions; a negative or zero delta
  // scrolls back.
  if (shift & platform::ssCtrl)
    Zoom(delta <= 0 ? zdSmaller : zdLarger);
  else
    SetScrollPos(ScrollPos() + (delta <= 0 ? -5 : 5));
  // Always reports the wheel as consumed, even while editing.
  return true;
}

// --- keys ----------------------------------------------------------------------------------------

void TCustomTimeBandChart::KeyDown(TVirtualKey& key, TShiftState shift) {
  TCustomBorderedControl::KeyDown(key, shift);
  if (InputIgnored() || fEditing) return;
  const bool ctrl = (shift & platform::ssCtrl) != 0;
  // A missing scroll bar counts as disabled, so the keys that navigate do nothing.
  const bool enabled = fScrollBar && fScrollBar->Enabled();
  TTarvoScrollBar* bar = fScrollBar;
  switch (key) {
    case platform::VK_ESCAPE:
      // Escape first clears a touched scale, but only when no drag or resize is running.
      if (fIsDragging == dNone && !fResizing && fScaleTouched) SetScaleTouched(false);
      CancelMode(0);
      break;
    case platform::VK_HOME:
      if (enabled) {
        bar->SetPosition(bar->Min());
        // Zeroing the key marks it as handled.
        key = 0;
      }
      break;
    case platform::VK_END:
      if (enabled) {
        bar->SetPosition(bar->GetLimit());
        key = 0;
      }
      break;
    case platform::VK_LEFT:
      if (enabled) {
        bar->SetPosition(bar->Position() - (ctrl ? bar->LargeChange() : bar->SmallChange()));
        key = 0;
      }
      break;
    case platform::VK_RIGHT:
      if (enabled) {
        bar->SetPosition(bar->Position() + (ctrl ? bar->LargeChange() : bar->SmallChange()));
        key = 0;
      }
      break;
    case 'C':
    case platform::VK_INSERT:
      // Both Ctrl+C and Ctrl+Insert copy the chart.
      if (ctrl) CopyToClipboard();
      break;
    default:
      break;
  }
}

// --- modes ---------------------------------------------------------------------------------------

void TCustomTimeBandChart::CancelMode(WindowHandle sender) {
  TCustomBorderedControl::CancelMode(sender);
  // After the base class, the chart's own parameterless CancelMode runs.
  CancelMode();
}

void TCustomTimeBandChart::WindowCaptureLost(WindowHandle window, WindowHandle newCapture) {
  TCustomBorderedControl::WindowCaptureLost(window, newCapture);
  // Whoever takes the mouse ends what it drove.
  if (HandleAllocated() && newCapture != Handle()) CancelMode();
}

void TCustomTimeBandChart::EnabledChanged() {
  TCustomBorderedControl::EnabledChanged();
  // Disabling or hiding the chart ends any drag or resize in progress.
  if (!Enabled()) CancelMode(0);
}

void TCustomTimeBandChart::VisibleChanged() {
  TCustomBorderedControl::VisibleChanged();
  if (!Visible()) CancelMode(0);
}

}  // namespace tarvo::charts
