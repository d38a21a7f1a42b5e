/*
 * Implements a set of self-drawn controls: a label, a multi-line text editor (memo), a paint box,
 * a tool bar of items, a tab strip, a virtual list whose cell texts come from callbacks, and a
 * progress bar, plus a window-backed timer and a save-dialog wrapper. The controls draw through
 * the small canvas helpers defined first. They respond to font, size and content changes by
 * rebuilding cached layout (wrapped rows, item bounds, scroll bar ranges) and then calling
 * Invalidate, which leaves the drawing to Paint. The memo and the virtual list create their scroll
 * bars in AfterConstruction, and their bar-updating methods return early until those bars exist.
 * Each bar's OnChange calls back into a top-row setter, which does nothing when the value is
 * unchanged, so the bar and the control cannot keep updating each other.
 */
#include "host/tvControlsStd.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include "host/tvControlsForms.h"
#include "platform/core/Errors.h"
#include "platform/core/Text.h"
#include "platform/ui/WindowServices.h"

namespace tarvo {

using platform::TBrush;
using platform::TPen;

namespace {

// Replaces the whole brush, so any brush style left by earlier drawing is reset to solid.
void FillSolid(TCanvas& canvas, const TRect& r, TColor color) {
  canvas.Brush() = TBrush{color, platform::bsSolid};
  canvas.FillRect(r);
}

void Line(TCanvas& canvas, int x1, int y1, int x2, int y2, TColor color) {
  // Assigns a complete one-pixel solid pen, so the line's colour and width do not depend on what
  // the canvas was last used for.
  canvas.Pen() = TPen{color, 1, platform::psSolid, platform::pmCopy};
  canvas.MoveTo(x1, y1);
  canvas.LineTo(x2, y2);
}

// A one-pixel 3-D edge: raised (light top-left) or sunken (dark top-left).
void Edge(TCanvas& canvas, const TRect& r, bool sunken) {
  const TColor tl = sunken ? clBtnShadow : clBtnHighlight;
  const TColor br = sunken ? clBtnHighlight : clBtnShadow;
  // Each of the four strokes starts where the previous one ended. The last one ends at r.Left - 1
  // because LineTo leaves out its end point, so this is what draws the bottom-left pixel.
  Line(canvas, r.Left, r.Bottom - 1, r.Left, r.Top, tl);
  Line(canvas, r.Left, r.Top, r.Right - 1, r.Top, tl);
  Line(canvas, r.Right - 1, r.Top, r.Right - 1, r.Bottom - 1, br);
  Line(canvas, r.Right - 1, r.Bottom - 1, r.Left - 1, r.Bottom - 1, br);
}

// The caption without its accelerator marks ("&&" shows one "&").
std::string StripAccel(std::string_view caption) {
  std::string text;
  for (std::size_t i = 0; i < caption.size(); ++i) {
    // A '&' skips to the next character and keeps that one. So "&File" gives "File", "a&&b" gives
    // "a&b", and a '&' in the last position is kept, because no character follows it.
    if (caption[i] == '&' && i + 1 < caption.size()) ++i;
    text += caption[i];
  }
  return text;
}

void CheckIndex(int index, int count, const char* what) {
  // Indices run from 0 to count - 1, so an empty collection (count 0) rejects every index.
  if (index < 0 || index >= count) throw EListError(std::string(what) + " index out of bounds");
}

void DrawCentred(TCanvas& canvas, const TRect& r, std::string_view text, TColor color) {
  canvas.Font().Color = color;
  // A clear brush lets the text draw over whatever fill the caller painted first, such as the
  // checked or selected background.
  canvas.Brush().Style = platform::bsClear;
  TRect box = r;
  canvas.DrawText(text, box,
                  platform::DT_CENTER | platform::DT_VCENTER | platform::DT_SINGLELINE |
                      platform::DT_NOPREFIX | platform::DT_END_ELLIPSIS);
}

}  // namespace

// --- label ------------------------------------------------------------------------------

TLabel::TLabel(TComponent* owner) : TCustomBorderedControl(owner) {
  // Default size; AdjustSize replaces it once AutoSize is on and the caption or font changes.
  SetBounds(0, 0, 65, 17);
}

// Builds the DrawText flags that both painting and measuring use. DT_NOPREFIX makes '&' show
// literally when accelerator display is off.
std::uint32_t TLabel::TextFlags() const noexcept {
  std::uint32_t flags = platform::DT_SINGLELINE | platform::DT_LEFT | platform::DT_TOP;
  if (!fShowAccelChar) flags |= platform::DT_NOPREFIX;
  if (fPathEllipsis) flags |= platform::DT_PATH_ELLIPSIS;
  return flags;
}

void TLabel::SetAutoSize(bool value) {
  fAutoSize = value;
  // Resizing runs only when AutoSize is true, so turning AutoSize off keeps the current size.
  AdjustSize();
}

void TLabel::SetShowAccelChar(bool value) {
  fShowAccelChar = value;
  // The accelerator setting changes the measured width ("&&" counts as one character only with
  // prefixes on), so the size is recomputed before repainting.
  AdjustSize();
  Invalidate();
}

void TLabel::SetPathEllipsis(bool value) {
  fPathEllipsis = value;
  Invalidate();
}

void TLabel::SetLinkStyle(bool value) {
  // Returning on an unchanged value matters: without it, turning link style on twice would store
  // the link colour and style as the plain ones, and turning it off could then never restore them.
  if (value == fLinkStyle) return;
  if (value) {
    // The plain colour, style and cursor are saved before any change so that the off branch can
    // restore them exactly.
    fPlainColor = Font().Color();
    fPlainStyle = Font().Style();
    fPlainCursor = Cursor();
    fLinkStyle = true;
    Font().SetColor(clLinkBlue);
    TFontStyles style = fPlainStyle;
    style.Include(fsUnderline);
    Font().SetStyle(style);
    SetCursor(crHandPoint);
  } else {
    fLinkStyle = false;
    Font().SetColor(fPlainColor);
    Font().SetStyle(fPlainStyle);
    SetCursor(fPlainCursor);
  }
}

void TLabel::AdjustSize() {
  // The width and height are kept when AutoSize is off.
  if (!fAutoSize) return;
  const std::string& caption = Caption();
  if (caption.empty()) {
    // With no caption, only the height follows the font (the height of "Wg"), and the width is
    // kept.
    SetBounds(Left(), Top(), Width(), Canvas().TextHeight("Wg"));
    return;
  }
  TRect r{0, 0, 0, 0};
  std::string text = caption;
  // Path ellipsis is removed for measuring, so DT_CALCRECT reports the full caption size instead
  // of a size already shortened to fit.
  Canvas().DrawText(text, r, (TextFlags() & ~platform::DT_PATH_ELLIPSIS) | platform::DT_CALCRECT);
  SetBounds(Left(), Top(), r.Width(), r.Height());
}

void TLabel::TextChanged() {
  AdjustSize();
  Invalidate();
}

// The base class runs first, so the canvas measures with the new font.
void TLabel::FontChanged() {
  TCustomBorderedControl::FontChanged();
  AdjustSize();
}

void TLabel::Paint() {
  TCustomBorderedControl::Paint();
  TCanvas& canvas = Canvas();
  canvas.Brush().Style = platform::bsClear;
  // Sets the grey only on the canvas font for this paint; the control's Font is untouched.
  if (!Enabled()) canvas.Font().Color = clGrayText;
  TRect r = ClientRect();
  fShown = Caption();
  // DT_MODIFYSTRING writes back the text as actually drawn, for example after path ellipsis
  // shortens it, and that text is kept in fShown.
  canvas.DrawText(fShown, r, TextFlags() | platform::DT_MODIFYSTRING);
  // Removes the accelerator marks so ShownText reports the visible characters, for example "&Open"
  // becomes "Open".
  if (fShowAccelChar) fShown = StripAccel(fShown);
}

std::string TLabel::ShownText() {
  // Without a window handle nothing has been painted, so there is no shown text to report.
  if (!HandleAllocated()) return {};
  // Update forces any pending paint to run, so fShown matches the current caption and size before
  // it is returned.
  Update();
  return fShown;
}

// --- memo -------------------------------------------------------------------------------

TMemo::TMemo(TComponent* owner) : TCustomBorderedControl(owner) {
  // The constructor only sets appearance; the scroll bar is created later, in AfterConstruction.
  SetBounds(0, 0, 185, 89);
  SetColor(clWindow);
  SetBorderStyle(bsSingle);
  SetTabStop(true);
}

void TMemo::AfterConstruction() {
  TCustomBorderedControl::AfterConstruction();
  // The bar is created here and not in the constructor. Until it exists, UpdateBar returns at
  // once, and SetScrollBars and TextRect cannot be used.
  fBar = TComponent::Create<TTarvoScrollBar>(this, sbVertical);
  fBar->SetAlign(alRight);
  fBar->SetVisible(false);
  fBar->SetParent(this);
  fBar->OnChange = [this](TCustomBorderedControl&) {
    // SetTopLine calls UpdateBar, which moves the bar again. Comparing positions first stops that
    // from firing OnChange over and over.
    if (fBar->Position() != fTopLine) SetTopLine(fBar->Position());
  };
}

void TMemo::SetLines(std::vector<std::string> lines) {
  fLines = std::move(lines);
  // The selection and the wrapped-row cache both belong to the old lines, so both are dropped.
  fAllSelected = false;
  fRowsValid = false;
  // Keeps the caret line inside the new lines, for example 9 with 3 new lines becomes 2, or 0 when
  // the list is empty. SetCaret then clamps the column to that line's length.
  fCaretLine = std::min(fCaretLine, std::max(0, static_cast<int>(fLines.size()) - 1));
  SetCaret(fCaretLine, fCaretColumn);
  // Passing the current top line clamps it to the new row count, so a memo that was scrolled past
  // the end of its new content scrolls back.
  SetTopLine(fTopLine);
  UpdateBar();
  Invalidate();
}

void TMemo::Add(std::string_view line) {
  fLines.emplace_back(line);
  // Appending keeps the rows of the lines before.
  if (fRowsValid) WrapLine(static_cast<int>(fLines.size()) - 1, fRowsWidth, fRows);
  UpdateBar();
  Invalidate();
}

std::string TMemo::Text() const {
  std::string out;
  for (std::size_t i = 0; i < fLines.size(); ++i) {
    // Lines are joined with CRLF, and no break follows the last line.
    if (i) out += "\r\n";
    out += fLines[i];
  }
  return out;
}

void TMemo::SetText(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // Each of LF, CR and CRLF ends a line. A CR directly followed by LF is skipped as one break,
    // so "a\r\nb" gives "a" and "b" and not "a", "", "b".
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // A text ending in a line break has no empty line after it; "" has none.
  if (text.empty() || text.back() == '\n' || text.back() == '\r') lines.pop_back();
  SetLines(std::move(lines));
}

void TMemo::SetWordWrap(bool value) {
  fWordWrap = value;
  // Wrapping changes the row count, so the cache is dropped and the top line and bar are
  // re-clamped to the new count.
  fRowsValid = false;
  SetTopLine(fTopLine);
  UpdateBar();
  Invalidate();
}

namespace {

// The code point at byte at of s and its length in bytes (a bad byte is one
// U+FFFD of length 1).
std::size_t NextCodePoint(std::string_view s, std::size_t at, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[at]);
  // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
  // 11110xxx is 4. A continuation byte or an invalid lead byte gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || at + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // 0x7F >> n keeps the payload bits of the lead byte. For "é" (0xC3 0xA9), n is 2, the mask is
  // 0x1F and the value is 3, and the loop below then gives (3 << 6) | 0x29 = 0xE9.
  cp = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[at + i]);
    // When a sequence is cut short by a byte that is not a continuation byte, only the lead byte
    // is consumed. The next call then starts again at the byte that broke the sequence.
    if ((c & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return n;
}

}  // namespace

int TMemo::CharWidth(char32_t ch) {
  // Widths are cached per code point. FontChanged clears the cache, because the widths depend on
  // the font.
  auto it = fCharWidths.find(ch);
  if (it != fCharWidths.end()) return it->second;
  std::string bytes;
  platform::AppendCodePoint(bytes, ch);
  const int w = Canvas().TextWidth(bytes);
  fCharWidths.emplace(ch, w);
  return w;
}

void TMemo::WrapLine(int line, int width, std::vector<TRow>& out) {
  const std::string_view s = fLines[line];
  // Without word wrap, with no usable width, or for an empty line, the whole line is one row. An
  // empty line still gets a row, so it takes up a visual line.
  if (!fWordWrap || width <= 0 || s.empty()) {
    out.push_back({line, 0, s.size()});
    return;
  }
  // Greedy, with the widths of single characters (kerning aside, which only
  // moves a break by a character).
  std::size_t rowStart = 0, lastBreak = std::string_view::npos;
  int x = 0;
  for (std::size_t at = 0; at < s.size();) {
    char32_t cp;
    const std::size_t n = NextCodePoint(s, at, cp);
    const int w = CharWidth(cp);
    // Breaks only when the character would overflow and the row already holds at least one
    // character. A single character wider than the width therefore still gets a row of its own
    // instead of looping.
    if (x + w > width && at > rowStart) {
      const std::size_t cut =
          lastBreak != std::string_view::npos && lastBreak > rowStart ? lastBreak : at;
      out.push_back({line, rowStart, cut});
      rowStart = cut;
      lastBreak = std::string_view::npos;
      x = 0;
      // The characters between the cut and the current character move to the new row, so their
      // widths are added up again to get the new row's x.
      for (std::size_t i = cut; i < at;) {
        char32_t c;
        i += NextCodePoint(s, i, c);
        x += CharWidth(c);
      }
    }
    x += w;
    at += n;
    if (cp == U' ' || cp == U'\t') lastBreak = at;
  }
  out.push_back({line, rowStart, s.size()});
}

const std::vector<TMemo::TRow>& TMemo::Rows() {
  const int width = TextRect().Width();
  // The rows are rebuilt when they were invalidated or when the text width changed, for example
  // after a resize or after the scroll bar was shown.
  if (!fRowsValid || width != fRowsWidth) {
    fRows.clear();
    for (int i = 0; i < static_cast<int>(fLines.size()); ++i) WrapLine(i, width, fRows);
    fRowsWidth = width;
    fRowsValid = true;
  }
  return fRows;
}

int TMemo::RowCount() {
  return static_cast<int>(Rows().size());
}

int TMemo::CaretRow() {
  const std::vector<TRow>& rows = Rows();
  if (rows.empty()) return 0;
  // The caret column counts code points, so it is converted to a byte offset to compare it with
  // row starts.
  const std::size_t at =
      fLines.empty() ? 0 : platform::ByteOffsetOf(fLines[fCaretLine], fCaretColumn);
  // The last row of the caret's line that starts at or before the caret.
  auto it = std::partition_point(rows.begin(), rows.end(), [&](const TRow& r) {
    return r.line < fCaretLine || (r.line == fCaretLine && r.start <= at);
  });
  return std::max(0, static_cast<int>(it - rows.begin()) - 1);
}

void TMemo::SetReadOnly(bool value) {
  fReadOnly = value;
  Invalidate();
}

void TMemo::SetFixedPitch(bool value) {
  // The pitch is set too, so the font request asks for a fixed-pitch font and not only for a face
  // name.
  Font().SetName(value ? "Courier New" : "Sans");
  Font().SetPitch(value ? fpFixed : fpDefault);
}

void TMemo::SetScrollBars(TScrollStyle style) {
  fScrollStyle = style;
  // The bar is shown only for ssVertical. Realign then lets its alRight alignment take width from
  // the client area.
  fBar->SetVisible(style == ssVertical);
  Realign();
  UpdateBar();
  Invalidate();
}

int TMemo::LineHeight() {
  // At least 1 pixel, so the code that divides by the line height (VisibleLines, Paint and
  // MouseDown) never divides by zero.
  return std::max(1, Canvas().TextHeight("Wg"));
}

TRect TMemo::TextRect() const {
  TRect r = ClientRect();
  // The bar's width is removed only while it is shown, so the text uses the full width when the
  // bar is hidden.
  if (fScrollStyle == ssVertical && fBar->Visible()) r.Right -= fBar->Width();
  r.Left += 2;
  return r;
}

int TMemo::VisibleLines() {
  // At least one line is counted as visible, even in a memo shorter than one line, so that paging
  // always moves.
  return std::max(1, TextRect().Height() / LineHeight());
}

void TMemo::SetTopLine(int row) {
  // The largest top row still fills the view. For example, with 50 rows and 10 visible, the top
  // can be at most 40, and it is 0 when everything fits.
  const int maxTop = std::max(0, RowCount() - VisibleLines());
  row = std::clamp(row, 0, maxTop);
  // Returning on an unchanged row avoids calling UpdateBar and Invalidate when nothing moved. The
  // bar's OnChange relies on this to stop.
  if (row == fTopLine) return;
  fTopLine = row;
  UpdateBar();
  Invalidate();
}

void TMemo::UpdateBar() {
  if (!fBar) return;
  const int count = RowCount();
  // The range covers every row, and the page is the number of visible lines. The bar is disabled,
  // but still shown, when all rows fit.
  fBar->SetParams(0, std::max(0, count - 1), VisibleLines(), 1);
  fBar->SetEnabled(count > VisibleLines());
  fBar->SetPosition(fTopLine);
}

void TMemo::SetCaret(int line, int column) {
  const int count = static_cast<int>(fLines.size());
  // With no lines the caret is held at (0, 0). The column is measured in code points and may equal
  // the length, which places the caret after the last character.
  fCaretLine = count == 0 ? 0 : std::clamp(line, 0, count - 1);
  const int length =
      count == 0 ? 0 : static_cast<int>(platform::CodePointCount(fLines[fCaretLine]));
  fCaretColumn = std::clamp(column, 0, length);
  Invalidate();
}

void TMemo::SelectAll() {
  // Selecting in an empty memo selects nothing, so the Delete and typing paths that replace a
  // selection do not start.
  fAllSelected = !fLines.empty();
  Invalidate();
}

void TMemo::ShowCaret() {
  const int row = CaretRow();
  // Scrolls by the least amount that makes the caret row visible: up to it, or down so that it
  // becomes the last visible row.
  if (row < fTopLine) {
    SetTopLine(row);
  } else if (row >= fTopLine + VisibleLines()) {
    SetTopLine(row - VisibleLines() + 1);
  }
}

void TMemo::Changed() {
  // Every edit drops the wrapped-row cache before the bar is updated, because the bar reads
  // RowCount. OnChange is called last, when the memo's state is consistent again.
  fRowsValid = false;
  UpdateBar();
  Invalidate();
  if (OnChange) OnChange(*this);
}

void TMemo::Resize() {
  TCustomBorderedControl::Resize();
  // A resize can change both the visible line count and the wrap width, so the top line is clamped
  // again before the bar is updated.
  SetTopLine(fTopLine);
  UpdateBar();
}

void TMemo::FontChanged() {
  TCustomBorderedControl::FontChanged();
  // Cached character widths and rows were measured with the old font, so both are cleared.
  fCharWidths.clear();
  fRowsValid = false;
  SetTopLine(fTopLine);
  UpdateBar();
}

void TMemo::Paint() {
  TCustomBorderedControl::Paint();
  TCanvas& canvas = Canvas();
  const TRect area = TextRect();
  const int h = LineHeight();
  const std::vector<TRow>& rows = Rows();
  canvas.Brush().Style = platform::bsClear;
  if (!Enabled()) canvas.Font().Color = clGrayText;
  const TRect clip = canvas.ClipBox();
  // Painting starts at the first row that the clip rectangle reaches, so a repaint of a small area
  // does not walk every row above it.
  const int first = fTopLine + std::max(0, (clip.Top - area.Top) / h);
  for (int i = first; i < static_cast<int>(rows.size()); ++i) {
    const int y = area.Top + (i - fTopLine) * h;
    // Stops at the clip or at the text area, whichever is reached first.
    if (y >= clip.Bottom || y >= area.Bottom) break;
    // Glyphs are at least a pixel wide (zero-width marks aside), so nothing
    // past the first Width() characters of a row shows: an unwrapped long
    // line (a document on one line) costs what the memo shows, not its length.
    const std::string_view row =
        std::string_view(fLines[rows[i].line]).substr(rows[i].start, rows[i].end - rows[i].start);
    const std::string_view text =
        row.substr(0, platform::ByteOffsetOf(row, std::max(0, area.Width()) + std::size_t{1}));
    if (fAllSelected) {
      canvas.Brush() = TBrush{clHighlight, platform::bsSolid};
      canvas.Font().Color = clHighlightText;
      // Selected rows are highlighted only as wide as their text, and at least 4 pixels, so an
      // empty line in the selection still shows as selected.
      const int w = std::max(4, canvas.TextWidth(text));
      canvas.FillRect({area.Left, y, std::min(area.Right, area.Left + w), y + h});
      canvas.Brush().Style = platform::bsClear;
    }
    canvas.TextRect({area.Left, y, area.Right, y + h}, area.Left, y, text);
  }
  const int caretRow = CaretRow();
  // The caret is drawn only while the memo is editable and focused, and only when its row is not
  // above the view. The row is checked against the bottom edge just below.
  if (!fReadOnly && Focused() && caretRow >= fTopLine && !rows.empty()) {
    const int y = area.Top + (caretRow - fTopLine) * h;
    const std::string_view line = fLines[fCaretLine];
    const std::size_t start = rows[caretRow].start;
    const std::size_t at = platform::ByteOffsetOf(line, fCaretColumn);
    // The caret's x is the width of the text between the row start and the caret, so on a wrapped
    // row it is measured from that row's start and not from the line's start.
    const int x = area.Left + canvas.TextWidth(line.substr(start, at - start));
    if (y < area.Bottom) Line(canvas, x, y, x, y + h, clWindowText);
  }
}

std::uint32_t TMemo::DialogCode(TVirtualKey) {
  // In read-only mode typed characters are not requested, so the dialog or form can still handle
  // them. Arrow keys are always requested.
  return platform::DLGC_WANTARROWS | (fReadOnly ? 0 : platform::DLGC_WANTCHARS);
}

void TMemo::DoEnter() {
  TCustomBorderedControl::DoEnter();
  Invalidate();
}

void TMemo::DoExit() {
  TCustomBorderedControl::DoExit();
  Invalidate();
}

void TMemo::KeyDown(TVirtualKey& key, TShiftState shift) {
  TCustomBorderedControl::KeyDown(key, shift);
  // This is true only when Ctrl is held without Alt or Shift, so for example Ctrl+Shift+A is not
  // treated as select-all.
  const bool ctrlOnly =
      (shift & (platform::ssCtrl | platform::ssAlt | platform::ssShift)) == platform::ssCtrl;
  if (ctrlOnly && key == 'A') {
    SelectAll();
    key = 0;
    return;
  }
  if (ctrlOnly && key == 'C') {
    // A busy clipboard leaves it as it was; the key is still the memo's.
    if (fAllSelected) (void)platform::Clipboard().SetText(Text());
    key = 0;
    return;
  }
  // Delete removes a selected text (characters replace it, see KeyPress);
  // moving ends the selection.
  if (fAllSelected && !fReadOnly && key == platform::VK_DELETE) {
    fAllSelected = false;
    // Deleting the selection clears all lines, so the memo is empty afterwards. The caret and top
    // are reset before Changed updates the bar.
    fLines.clear();
    fRowsValid = false;
    SetCaret(0, 0);
    SetTopLine(0);
    Changed();
    key = 0;
    return;
  }
  // The range from VK_PRIOR to VK_DOWN covers page up/down, end, home and the four arrows. Any of
  // these ends the selection before moving.
  if (fAllSelected && key >= platform::VK_PRIOR && key <= platform::VK_DOWN) {
    fAllSelected = false;
    Invalidate();
  }
  const int page = VisibleLines();
  const int count = static_cast<int>(fLines.size());
  // Read-only mode has no caret, so the navigation keys scroll the view instead.
  if (fReadOnly) {
    switch (key) {
      case platform::VK_UP:
        SetTopLine(fTopLine - 1);
        break;
      case platform::VK_DOWN:
        SetTopLine(fTopLine + 1);
        break;
      case platform::VK_PRIOR:
        SetTopLine(fTopLine - page);
        break;
      case platform::VK_NEXT:
        SetTopLine(fTopLine + page);
        break;
      case platform::VK_HOME:
        SetTopLine(0);
        break;
      case platform::VK_END:
        // RowCount() is larger than any valid top row, and SetTopLine clamps it to the last full
        // page.
        SetTopLine(RowCount());
        break;
      default:
        // Keys not handled here are left unchanged, so they pass on to the form.
        return;
    }
    key = 0;
    return;
  }
  const bool ctrl = (shift & platform::ssCtrl) != 0;
  switch (key) {
    case platform::VK_UP:
      SetCaret(fCaretLine - 1, fCaretColumn);
      break;
    case platform::VK_DOWN:
      SetCaret(fCaretLine + 1, fCaretColumn);
      break;
    case platform::VK_PRIOR:
      SetCaret(fCaretLine - page, fCaretColumn);
      break;
    case platform::VK_NEXT:
      SetCaret(fCaretLine + page, fCaretColumn);
      break;
    case platform::VK_HOME:
      SetCaret(ctrl ? 0 : fCaretLine, 0);
      break;
    case platform::VK_END:
      // Ctrl+End passes count and INT_MAX, and SetCaret clamps these to the end of the last line.
      SetCaret(ctrl ? count : fCaretLine, INT_MAX);
      break;
    case platform::VK_LEFT:
      if (fCaretColumn > 0) {
        SetCaret(fCaretLine, fCaretColumn - 1);
      } else if (fCaretLine > 0) {
        SetCaret(fCaretLine - 1, INT_MAX);
      }
      break;
    case platform::VK_RIGHT:
      // At the end of a line, Right moves to column 0 of the next line. The count check guards the
      // line index when there are no lines.
      if (count && fCaretColumn < static_cast<int>(platform::CodePointCount(fLines[fCaretLine]))) {
        SetCaret(fCaretLine, fCaretColumn + 1);
      } else if (fCaretLine + 1 < count) {
        SetCaret(fCaretLine + 1, 0);
      }
      break;
    case platform::VK_DELETE: {
      if (!count) break;
      std::string& line = fLines[fCaretLine];
      const std::size_t at = platform::ByteOffsetOf(line, fCaretColumn);
      if (at < line.size()) {
        // Erases the byte length of one code point, found from the offsets of the caret column and
        // the column after it, so a multi-byte character is removed whole.
        line.erase(at, platform::ByteOffsetOf(line, fCaretColumn + 1) - at);
      } else if (fCaretLine + 1 < count) {
        // At the end of a line, Delete joins the next line onto this one. At the end of the last
        // line it does nothing, and Changed is not called.
        line += fLines[fCaretLine + 1];
        fLines.erase(fLines.begin() + fCaretLine + 1);
      } else {
        break;
      }
      Changed();
      break;
    }
    default:
      return;
  }
  key = 0;
  // Every handled key scrolls so the caret stays visible, and keys that only moved the caret reach
  // this point too.
  ShowCaret();
}

void TMemo::KeyPress(char32_t& ch) {
  TCustomBorderedControl::KeyPress(ch);
  // A ch of 0 means an earlier handler, for example OnKeyPress in the base class, has already
  // consumed the key.
  if (fReadOnly || ch == 0) return;
  // Printable characters, tab, line breaks and backspace replace a full selection. Other control
  // characters leave it in place.
  if (fAllSelected && (ch >= 0x20 || ch == U'\t' || ch == U'\r' || ch == U'\n' || ch == U'\b')) {
    fAllSelected = false;
    fLines.clear();
    fRowsValid = false;
    SetCaret(0, 0);
    SetTopLine(0);
    // Backspace over a selection only deletes it. Returning here keeps it from also deleting a
    // character from the now empty text.
    if (ch == U'\b') {
      ch = 0;
      Changed();
      return;
    }
  }
  if (fLines.empty()) fLines.emplace_back();
  std::string& line = fLines[fCaretLine];
  const std::size_t at = platform::ByteOffsetOf(line, fCaretColumn);
  if (ch == U'\r' || ch == U'\n') {
    // Enter splits the line at the caret and moves the rest to a new following line. The caret
    // goes to the start of that line.
    std::string rest = line.substr(at);
    line.erase(at);
    fLines.insert(fLines.begin() + fCaretLine + 1, std::move(rest));
    fCaretLine += 1;
    fCaretColumn = 0;
  } else if (ch == U'\b') {
    if (fCaretColumn > 0) {
      const std::size_t from = platform::ByteOffsetOf(line, fCaretColumn - 1);
      line.erase(from, at - from);
      fCaretColumn -= 1;
    } else if (fCaretLine > 0) {
      // At column 0, Backspace joins the line onto the previous one. The caret goes to the
      // previous line's old length, which is the join point.
      const int column = static_cast<int>(platform::CodePointCount(fLines[fCaretLine - 1]));
      fLines[fCaretLine - 1] += line;
      fLines.erase(fLines.begin() + fCaretLine);
      fCaretLine -= 1;
      fCaretColumn = column;
    } else {
      // Backspace at the very start of the text changes nothing, but the key is still consumed.
      ch = 0;
      return;
    }
  } else if (ch >= 0x20 || ch == U'\t') {
    std::string bytes;
    platform::AppendCodePoint(bytes, ch);
    line.insert(at, bytes);
    fCaretColumn += 1;
  } else {
    // Other control characters are left in ch for the caller to handle.
    return;
  }
  ch = 0;
  Changed();
  ShowCaret();
}

void TMemo::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  // Focus is taken before the base handler runs, so any OnMouseDown handler already sees the memo
  // focused.
  if (button == platform::mbLeft && CanFocus() && !Focused()) SetFocus();
  if (button == platform::mbLeft && fAllSelected) {
    fAllSelected = false;
    Invalidate();
  }
  TCustomBorderedControl::MouseDown(button, shift, x, y);
  if (button != platform::mbLeft || fReadOnly || fLines.empty()) return;
  const std::vector<TRow>& rows = Rows();
  const TRect area = TextRect();
  // Turns y into a row index and clamps it to the last row, so a click below the text puts the
  // caret on the last row.
  const int index = std::min(fTopLine + std::max(0, y - area.Top) / LineHeight(),
                             static_cast<int>(rows.size()) - 1);
  const TRow row = rows[index];
  const std::string_view line = fLines[row.line];
  // The characters before the row, then those of the row left of x.
  int column = static_cast<int>(platform::CodePointCount(line.substr(0, row.start)));
  const std::string_view text = line.substr(row.start, row.end - row.start);
  const int length = static_cast<int>(platform::CodePointCount(text));
  int k = 0;
  // Moves k forward while the text up to and including character k still ends at or left of x. For
  // example, with 10-pixel characters, area.Left 2 and x 25, the widths to check are 12, 22 and
  // 32, so k becomes 2.
  while (k < length &&
         area.Left + Canvas().TextWidth(text.substr(0, platform::ByteOffsetOf(text, k + 1))) <= x)
    ++k;
  SetCaret(row.line, column + k);
}

bool TMemo::DoMouseWheel(TShiftState, int delta, TPoint) {
  // Scrolls 3 rows for every full 120 units of delta, upward for a positive delta. Integer
  // division makes a delta of 60 move nothing.
  SetTopLine(fTopLine - delta / 120 * 3);
  return true;
}

// --- paint box --------------------------------------------------------------------------

TPaintBox::TPaintBox(TComponent* owner) : TCustomBorderedControl(owner) {
  SetBounds(0, 0, 105, 105);
}

void TPaintBox::Paint() {
  TCustomBorderedControl::Paint();
  // All drawing is left to OnPaint. Without a handler, only what the base Paint draws is shown.
  if (OnPaint) OnPaint(*this);
}

// --- tool bar ---------------------------------------------------------------------------

void TToolItem::SetCaption(std::string_view caption) {
  fCaption = caption;
  // A caption changes the item's width, so the whole bar is laid out again and the items after it
  // move.
  fBar.Relayout();
}

void TToolItem::SetEnabled(bool value) {
  fEnabled = value;
  // An edit or control item passes the enabled state on to its hosted control as well.
  if (fControl) fControl->SetEnabled(value);
  fBar.Invalidate();
}

void TToolItem::SetChecked(bool value) {
  fChecked = value;
  fBar.Invalidate();
}

void TToolItem::SetWidth(int width) {
  // Negative widths become 0. For button, check and label items, 0 means the width follows the
  // caption (see Relayout).
  fWidth = std::max(0, width);
  fBar.Relayout();
}

TToolBar::TToolBar(TComponent* owner) : TCustomBorderedControl(owner) {
  SetBounds(0, 0, 150, 26);
}

TToolItem& TToolBar::Append(TToolItemKind kind, std::string_view caption,
                            TCustomBorderedControl* control) {
  // Edit and control items need a control that is not the bar itself and is not already held by
  // another item. A violation throws before anything is added, so the bar stays unchanged.
  if (kind == tikEdit || kind == tikControl) {
    if (!control || control == this) throw std::invalid_argument("a tool item needs a control");
    for (const auto& item : fItems)
      if (item->fControl == control)
        throw std::invalid_argument("the control is held by another tool item");
  }
  // Items are held by unique_ptr, so references returned earlier stay valid while other items are
  // added, until their own item is deleted.
  fItems.push_back(std::unique_ptr<TToolItem>(new TToolItem(*this, kind)));
  TToolItem& item = *fItems.back();
  item.fCaption = caption;
  if (control) {
    item.fControl = control;
    // Asks to be notified when the control is freed, so Notification can clear fControl and the
    // bar never lays out a freed control.
    FreeNotification(control);
    // alNone keeps the control where Relayout places it instead of docking it.
    control->SetAlign(alNone);
    control->SetParent(this);
  }
  Relayout();
  return item;
}

TToolItem& TToolBar::AddButton(std::string_view caption) {
  return Append(tikButton, caption, nullptr);
}

TToolItem& TToolBar::AddCheck(std::string_view caption, bool checked) {
  TToolItem& item = Append(tikCheck, caption, nullptr);
  // The checked state is set directly, with no repaint, because Append has just invalidated the
  // bar through Relayout.
  item.fChecked = checked;
  return item;
}

TToolItem& TToolBar::AddLabel(std::string_view caption) {
  return Append(tikLabel, caption, nullptr);
}

TToolItem& TToolBar::AddSeparator() {
  return Append(tikSeparator, {}, nullptr);
}

TToolItem& TToolBar::AddEdit(TCustomBorderedControl* control, int width) {
  TToolItem& item = Append(tikEdit, {}, control);
  // SetWidth runs after Append, so the edit's width is only set on this second layout pass.
  item.SetWidth(width);
  return item;
}

TToolItem& TToolBar::AddControl(TCustomBorderedControl* control) {
  return Append(tikControl, {}, control);
}

void TToolBar::DeleteItem(int index) {
  CheckIndex(index, ItemCount(), "Tool item");
  TToolItem& item = *fItems[index];
  // A hosted control is unhooked and hidden. The bar does not free it.
  if (item.fControl) {
    RemoveFreeNotification(item.fControl);
    item.fControl->SetParent(nullptr);
    item.fControl->SetVisible(false);
  }
  fItems.erase(fItems.begin() + index);
  // Any press is cancelled, because the pressed index may now point to a different item.
  fPressed = -1;
  Relayout();
}

TToolItem& TToolBar::Items(int index) const {
  CheckIndex(index, ItemCount(), "Tool item");
  return *fItems[index];
}

int TToolBar::ItemAt(int x, int y) const {
  // Items lie side by side and do not overlap, so the first match is the only one. Gaps and the
  // free end give -1.
  for (int i = 0; i < ItemCount(); ++i)
    if (fItems[i]->fBounds.Contains({x, y})) return i;
  return -1;
}

void TToolBar::Relayout() {
  const TRect client = ClientRect();
  int x = client.Left;
  for (const auto& item : fItems) {
    int w = 0;
    switch (item->fKind) {
      case tikButton:
      case tikCheck:
        // A button sizes itself to its caption without accelerator marks plus 14 pixels of
        // padding, and is at least 23 wide. For example, text 30 pixels wide gives 44.
        w = item->fWidth > 0 ? item->fWidth
                             : std::max(23, Canvas().TextWidth(StripAccel(item->fCaption)) + 14);
        break;
      case tikLabel:
        w = item->fWidth > 0 ? item->fWidth : Canvas().TextWidth(StripAccel(item->fCaption)) + 8;
        break;
      case tikSeparator:
        w = 8;
        break;
      case tikEdit:
        // An edit or control item whose control has been freed takes no width, so no gap is left
        // where it was.
        w = item->fControl ? item->fWidth : 0;
        break;
      case tikControl:
        w = item->fControl ? item->fControl->Width() : 0;
        break;
    }
    item->fBounds = {x, client.Top, x + w, client.Bottom};
    if (item->fControl) {
      const int h = std::min(item->fControl->Height(), client.Height());
      // A control is centred vertically and is never taller than the bar.
      item->fControl->SetBounds(x, client.Top + (client.Height() - h) / 2, w, h);
    }
    x += w;
  }
  Invalidate();
}

void TToolBar::Resize() {
  TCustomBorderedControl::Resize();
  Relayout();
}

void TToolBar::FontChanged() {
  TCustomBorderedControl::FontChanged();
  Relayout();
}

void TToolBar::Notification(TPersistent* sender, TOperation operation) {
  TCustomBorderedControl::Notification(sender, operation);
  if (operation != opRemove) return;
  for (const auto& item : fItems)
    if (item->fControl == sender) item->fControl = nullptr;
  // A control can be freed while the bar is itself being destroyed. Layout is skipped then.
  if (!IsDestroying()) Relayout();
}

bool TToolBar::GetHintInfo(platform::THintInfo& info, TPoint p) {
  const int i = ItemAt(p.X, p.Y);
  const TPoint origin = ClientToScreen({0, 0});
  // The bar's own hint is used when hints are off for items, when the pointer is over no item, or
  // when the item has no hint.
  if (!ShowHint() || i < 0 || fItems[i]->Hint.empty()) {
    if (!TCustomBorderedControl::GetHintInfo(info, p)) return false;
    // The bar's hint holds only over this item (or the free end), so that
    // moving onto an item with a hint of its own shows that one.
    const TRect client = ClientRect();
    const TRect where = i >= 0 ? fItems[i]->fBounds
                               : TRect{fItems.empty() ? client.Left : fItems.back()->fBounds.Right,
                                       client.Top, client.Right, client.Bottom};
    // The cursor rectangle, in screen coordinates, limits the area where the current hint stays
    // shown.
    info.CursorRect = where.Offset(origin.X, origin.Y);
    return true;
  }
  const TPoint screen = ClientToScreen(p);
  info.Text = fItems[i]->Hint;
  // The item's hint is shown 20 pixels below the pointer.
  info.Position = {screen.X, screen.Y + 20};
  info.CursorRect = fItems[i]->fBounds.Offset(origin.X, origin.Y);
  info.HideTimeoutMs = kHintHidePause;
  return true;
}

void TToolBar::Paint() {
  TCustomBorderedControl::Paint();
  TCanvas& canvas = Canvas();
  for (int i = 0; i < ItemCount(); ++i) {
    const TToolItem& item = *fItems[i];
    const TRect r = item.fBounds;
    const TColor text = item.fEnabled && Enabled() ? clBtnText : clGrayText;
    switch (item.fKind) {
      case tikButton:
      case tikCheck: {
        // A button is drawn pressed while it is held down (only if enabled) or while it is
        // checked.
        const bool down = (i == fPressed && item.fEnabled) || item.fChecked;
        if (item.fChecked)
          FillSolid(canvas, {r.Left + 1, r.Top + 1, r.Right - 1, r.Bottom - 1}, clBtnHighlight);
        if (down) Edge(canvas, r, true);
        TRect box = r;
        // Pressed captions shift one pixel right and down, to match the sunken edge.
        if (down) box = {r.Left + 1, r.Top + 1, r.Right + 1, r.Bottom + 1};
        DrawCentred(canvas, box, StripAccel(item.fCaption), text);
        break;
      }
      case tikLabel: {
        canvas.Font().Color = text;
        canvas.Brush().Style = platform::bsClear;
        TRect box{r.Left + 4, r.Top, r.Right, r.Bottom};
        // Label captions have no DT_NOPREFIX, so a '&' shows as an accelerator underline, unlike
        // button captions, which are stripped before drawing.
        canvas.DrawText(item.fCaption, box, platform::DT_SINGLELINE | platform::DT_VCENTER);
        break;
      }
      case tikSeparator: {
        // The separator is drawn as a shadow line and a highlight line side by side in the middle
        // of its 8-pixel slot.
        const int x = (r.Left + r.Right) / 2 - 1;
        Line(canvas, x, r.Top + 2, x, r.Bottom - 2, clBtnShadow);
        Line(canvas, x + 1, r.Top + 2, x + 1, r.Bottom - 2, clBtnHighlight);
        break;
      }
      case tikEdit:
      case tikControl:
        // Hosted controls draw themselves as child windows.
        break;
    }
  }
}

void TToolBar::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  TCustomBorderedControl::MouseDown(button, shift, x, y);
  if (button != platform::mbLeft) return;
  const int i = ItemAt(x, y);
  // Only enabled buttons and check items can be pressed. Labels, separators and hosted controls
  // are ignored.
  if (i >= 0 && fItems[i]->fEnabled &&
      (fItems[i]->fKind == tikButton || fItems[i]->fKind == tikCheck)) {
    fPressed = i;
    Invalidate();
  }
}

void TToolBar::MouseUp(TMouseButton button, TShiftState shift, int x, int y) {
  const int pressed = fPressed;
  if (button == platform::mbLeft && pressed >= 0) {
    fPressed = -1;
    Invalidate();
    // A click counts only when the button is released over the same item it was pressed on.
    // Releasing elsewhere cancels it.
    if (ItemAt(x, y) == pressed) {
      TToolItem& item = *fItems[pressed];
      // The check is toggled before OnClick runs, so the handler sees the new state.
      if (item.fKind == tikCheck) item.SetChecked(!item.fChecked);
      TCustomBorderedControl::MouseUp(button, shift, x, y);
      // A copy, and nothing of the bar touched after it: the handler may
      // delete the item or free the bar.
      if (const auto handler = item.OnClick) handler(item);
      return;
    }
  }
  TCustomBorderedControl::MouseUp(button, shift, x, y);
}

void TToolBar::CancelMode(WindowHandle sender) {
  TCustomBorderedControl::CancelMode(sender);
  if (fPressed >= 0) {
    // When the mouse is captured elsewhere, a held button is released without a click.
    fPressed = -1;
    Invalidate();
  }
}

// --- tab control ------------------------------------------------------------------------

TTabControl::TTabControl(TComponent* owner) : TCustomBorderedControl(owner) {
  SetBounds(0, 0, 289, 193);
  SetTabStop(true);
}

const std::string& TTabControl::TabName(int index) const {
  CheckIndex(index, TabCount(), "Tab");
  return fTabs[index];
}

int TTabControl::AddTab(std::string_view name) {
  fTabs.emplace_back(name);
  // The first tab added becomes selected.
  if (fTabIndex < 0) fTabIndex = 0;
  Invalidate();
  return TabCount() - 1;
}

void TTabControl::RenameTab(int index, std::string_view name) {
  CheckIndex(index, TabCount(), "Tab");
  fTabs[index] = name;
  Invalidate();
}

void TTabControl::DeleteTab(int index) {
  CheckIndex(index, TabCount(), "Tab");
  fTabs.erase(fTabs.begin() + index);
  // Removing a tab before the selected one shifts the selection back by one. Removing the last tab
  // while it is selected moves the selection to the new last tab. For example, with 3 tabs and tab
  // 2 selected, deleting tab 2 selects tab 1.
  if (fTabIndex > index || fTabIndex >= TabCount()) fTabIndex -= 1;
  // Applies when the selection was -1 and tabs remain. When the only tab is removed, the selection
  // becomes -1.
  if (fTabIndex < 0 && TabCount() > 0) fTabIndex = 0;
  Invalidate();
}

void TTabControl::SetTabIndex(int index) {
  // -1 (no tab) is allowed. Any other value must name an existing tab, or EListError is thrown.
  if (index != -1) CheckIndex(index, TabCount(), "Tab");
  fTabIndex = index;
  Invalidate();
}

void TTabControl::UserSelect(int index) {
  // Out-of-range indices and the tab already selected are ignored. Left arrow on tab 0, or a click
  // outside the tabs, therefore does nothing, and OnChange is called only when the tab really
  // changes.
  if (index < 0 || index >= TabCount() || index == fTabIndex) return;
  SetTabIndex(index);
  if (OnChange) OnChange(*this);
}

int TTabControl::TabHeight() {
  return Canvas().TextHeight("Wg") + 6;
}

TRect TTabControl::TabRect(int index) {
  CheckIndex(index, TabCount(), "Tab");
  const TRect client = ClientRect();
  const int top = client.Bottom - TabHeight();
  int x = client.Left + 2;
  // Each tab is its text width plus 16 pixels of padding, followed by a 3-pixel gap. For example,
  // with tab texts 40 and 50 wide, tab 1 starts at Left + 2 + 56 + 3 = Left + 61.
  for (int i = 0; i < index; ++i) x += Canvas().TextWidth(fTabs[i]) + 16 + 3;
  return {x, top + 1, x + Canvas().TextWidth(fTabs[index]) + 16, client.Bottom - 1};
}

int TTabControl::TabAt(int x, int y) {
  for (int i = 0; i < TabCount(); ++i)
    if (TabRect(i).Contains({x, y})) return i;
  return -1;
}

void TTabControl::AdjustClientRect(TRect& rect) {
  // The tab strip takes space at the bottom of the client area, and the height left is never
  // negative.
  rect.Bottom = std::max(rect.Top, rect.Bottom - TabHeight());
}

void TTabControl::FontChanged() {
  TCustomBorderedControl::FontChanged();
  // The tab height follows the font, so realigning resizes the client area given to children.
  Realign();
}

void TTabControl::Paint() {
  TCustomBorderedControl::Paint();
  TCanvas& canvas = Canvas();
  for (int i = 0; i < TabCount(); ++i) {
    const TRect r = TabRect(i);
    if (i == fTabIndex) {
      FillSolid(canvas, {r.Left + 1, r.Top + 1, r.Right - 1, r.Bottom - 1}, clBtnHighlight);
      Edge(canvas, r, true);
    }
    DrawCentred(canvas, r, fTabs[i], Enabled() ? clBtnText : clGrayText);
  }
  // The focus rectangle sits inside the selected tab.
  if (Focused() && fTabIndex >= 0) {
    const TRect r = TabRect(fTabIndex);
    canvas.DrawFocusRect({r.Left + 2, r.Top + 2, r.Right - 2, r.Bottom - 2});
  }
}

void TTabControl::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  if (button == platform::mbLeft && CanFocus() && !Focused()) SetFocus();
  TCustomBorderedControl::MouseDown(button, shift, x, y);
  if (button == platform::mbLeft) UserSelect(TabAt(x, y));
}

std::uint32_t TTabControl::DialogCode(TVirtualKey) {
  return platform::DLGC_WANTARROWS;
}

void TTabControl::KeyDown(TVirtualKey& key, TShiftState shift) {
  TCustomBorderedControl::KeyDown(key, shift);
  if (key == platform::VK_LEFT) {
    UserSelect(fTabIndex - 1);
    key = 0;
  } else if (key == platform::VK_RIGHT) {
    UserSelect(fTabIndex + 1);
    key = 0;
  }
}

// --- virtual list -----------------------------------------------------------------------

TVirtualList::TVirtualList(TComponent* owner) : TCustomBorderedControl(owner) {
  SetBounds(0, 0, 200, 100);
  SetColor(clWindow);
  SetBorderStyle(bsSingle);
  SetTabStop(true);
}

void TVirtualList::AfterConstruction() {
  TCustomBorderedControl::AfterConstruction();
  fBar = TComponent::Create<TTarvoScrollBar>(this, sbVertical);
  fBar->SetAlign(alRight);
  fBar->SetVisible(false);
  fBar->SetParent(this);
  fBar->OnChange = [this](TCustomBorderedControl&) {
    // Like the memo, the position is checked first, so the bar's own position updates do not make
    // it call back into itself.
    if (fBar->Position() != fTopRow) SetTopRow(fBar->Position());
  };
  fHBar = TComponent::Create<TTarvoScrollBar>(this, sbHorizontal);
  fHBar->SetAlign(alBottom);
  fHBar->SetVisible(false);
  fHBar->SetParent(this);
  fHBar->OnChange = [this](TCustomBorderedControl&) {
    if (fHBar->Position() != fLeft) SetLeftOffset(fHBar->Position());
  };
}

int TVirtualList::TotalColumnWidth() const noexcept {
  long long total = 0;
  for (const TListColumn& c : fColumns) total += c.Width;
  // The total is summed in long long and capped at INT_MAX / 2, so many wide columns cannot
  // overflow, and pixel offsets added later stay inside int.
  return static_cast<int>(std::min<long long>(total, INT_MAX / 2));
}

void TVirtualList::SetLeftOffset(int pixels) {
  // The horizontal offset runs from 0 to the width that does not fit, and it is 0 when every
  // column fits.
  pixels = std::clamp(pixels, 0, std::max(0, TotalColumnWidth() - DataRect().Width()));
  if (pixels == fLeft) return;
  fLeft = pixels;
  if (fHBar) fHBar->SetPosition(pixels);
  Invalidate();
}

const TListColumn& TVirtualList::Column(int index) const {
  CheckIndex(index, ColumnCount(), "Column");
  return fColumns[index];
}

int TVirtualList::AddColumn(std::string_view caption, int width) {
  fColumns.push_back({std::string(caption), std::max(0, width)});
  UpdateBar();
  Invalidate();
  return ColumnCount() - 1;
}

void TVirtualList::SetColumnWidth(int index, int width) {
  CheckIndex(index, ColumnCount(), "Column");
  fColumns[index].Width = std::max(0, width);
  UpdateBar();
  Invalidate();
}

void TVirtualList::SetFullRowSelect(bool value) {
  fFullRowSelect = value;
  Invalidate();
}

void TVirtualList::SetGridLines(bool value) {
  fGridLines = value;
  Invalidate();
}

int TVirtualList::RowHeight() {
  // The row height is the text height plus 4 pixels, which gives room for the DT_VCENTER cell
  // text.
  return Canvas().TextHeight("Wg") + 4;
}

TRect TVirtualList::DataRect() const {
  TRect r = ClientRect();
  // Both bars are checked for null because DataRect can be called before AfterConstruction creates
  // them.
  if (fBar && fBar->Visible()) r.Right -= fBar->Width();
  if (fHBar && fHBar->Visible()) r.Bottom -= fHBar->Height();
  return r;
}

int TVirtualList::VisibleRowCount() {
  // At least one row counts as visible, so paging and scrolling always move.
  return std::max(1, (DataRect().Height() - HeaderHeight()) / RowHeight());
}

int TVirtualList::MaxTopRow() {
  return std::max(0, fRowCount - VisibleRowCount());
}

void TVirtualList::SetRowCount(int count) {
  count = std::max(0, count);
  if (count == fRowCount) return;
  fRowCount = count;
  // The bar is updated before the top row is clamped, because MaxTopRow depends on which bars are
  // shown.
  UpdateBar();
  if (fTopRow > MaxTopRow()) SetTopRow(MaxTopRow());
  Invalidate();
  // Clears the focused row when it falls beyond the new count. OnChange then reports -1.
  if (fFocusedRow >= fRowCount) SetFocusedRow(-1);
}

void TVirtualList::SetFocusedRow(int row) {
  // Any row outside the list, including negative values, means no focused row.
  if (row < 0 || row >= fRowCount) row = -1;
  if (row == fFocusedRow) return;
  fFocusedRow = row;
  Invalidate();
  if (OnChange) OnChange(*this, row);
}

void TVirtualList::SetTopRow(int row) {
  row = std::clamp(row, 0, MaxTopRow());
  if (row == fTopRow) return;
  fTopRow = row;
  if (fBar) fBar->SetPosition(row);
  Invalidate();
}

void TVirtualList::ScrollIntoView(int row) {
  if (row < 0 || row >= fRowCount) return;
  if (row < fTopRow) {
    SetTopRow(row);
  } else if (row >= fTopRow + VisibleRowCount()) {
    SetTopRow(row - VisibleRowCount() + 1);
  }
}

// Returns early until both bars exist, which happens only after AfterConstruction.
void TVirtualList::UpdateBar() {
  if (!fBar || !fHBar) return;
  // Each bar takes room from the other's direction: settle both.
  const TRect client = ClientRect();
  const int rowH = RowHeight();
  const int total = TotalColumnWidth();
  bool needV = false, needH = false;
  // A vertical bar can narrow the list enough to need a horizontal bar, and a horizontal bar can
  // shorten it enough to need a vertical bar. A second pass lets the first result feed into the
  // second.
  for (int pass = 0; pass < 2; ++pass) {
    const int w = client.Width() - (needV ? fBar->Width() : 0);
    needH = total > w;
    const int h = client.Height() - (needH ? fHBar->Height() : 0);
    // One row's height is held back before the rows that fit are counted (h - rowH), and at least
    // one row is assumed to fit.
    needV = fRowCount > std::max(1, (h - rowH) / rowH);
  }
  // The visibility and alignment are changed only when they differ, which avoids a needless
  // Realign.
  if (needV != fBar->Visible() || needH != fHBar->Visible()) {
    fBar->SetVisible(needV);
    fHBar->SetVisible(needH);
    Realign();
  }
  fBar->SetParams(0, std::max(0, fRowCount - 1), VisibleRowCount(), 1);
  fBar->SetPosition(fTopRow);
  // Horizontal scrolling works in pixels: the page is the visible data width, and each arrow step
  // is 16 pixels.
  fHBar->SetParams(0, std::max(0, total - 1), std::max(1, DataRect().Width()), 16);
  // Re-clamps the horizontal offset, because the data width or total column width may have
  // changed.
  SetLeftOffset(fLeft);
  fHBar->SetPosition(fLeft);
}

void TVirtualList::Resize() {
  TCustomBorderedControl::Resize();
  UpdateBar();
  // The top row is clamped after the bars are settled, since a larger list can show more rows.
  SetTopRow(fTopRow);
}

void TVirtualList::FontChanged() {
  TCustomBorderedControl::FontChanged();
  UpdateBar();
}

int TVirtualList::RowAt(int x, int y) {
  const TRect data = DataRect();
  // Clicks on the header, on a bar or outside the data area give -1, and so do clicks below the
  // last row.
  if (!data.Contains({x, y}) || y < data.Top + HeaderHeight()) return -1;
  const int row = fTopRow + (y - data.Top - HeaderHeight()) / RowHeight();
  return row < fRowCount ? row : -1;
}

TRect TVirtualList::CellRect(int row, int column) {
  CheckIndex(column, ColumnCount(), "Column");
  const TRect data = DataRect();
  // Column positions are shifted left by the horizontal scroll offset, so cells scrolled off to
  // the left get negative x values.
  int x = data.Left - fLeft;
  for (int i = 0; i < column; ++i) x += fColumns[i].Width;
  const int y = data.Top + HeaderHeight() + (row - fTopRow) * RowHeight();
  return {x, y, x + fColumns[column].Width, y + RowHeight()};
}

void TVirtualList::Paint() {
  TCustomBorderedControl::Paint();
  TCanvas& canvas = Canvas();
  const TRect data = DataRect();
  const TRect clip = canvas.ClipBox();
  const int rowH = RowHeight();
  const int headerH = HeaderHeight();
  // Stored before any cell drawing, so each unselected cell gets the normal text colour back.
  const TColor textColor = canvas.Font().Color;
  constexpr std::uint32_t kCellFlags = platform::DT_SINGLELINE | platform::DT_VCENTER |
                                       platform::DT_NOPREFIX | platform::DT_END_ELLIPSIS;
  // Everything drawn after this is clipped to the data area, so cells cannot paint over the scroll
  // bars.
  canvas.IntersectClipRect(data);
  // Header.
  int x = data.Left - fLeft;
  for (const TListColumn& column : fColumns) {
    const TRect r{x, data.Top, x + column.Width, data.Top + headerH};
    FillSolid(canvas, r, clBtnFace);
    Edge(canvas, r, false);
    canvas.Font().Color = clBtnText;
    canvas.Brush().Style = platform::bsClear;
    TRect box{r.Left + 4, r.Top, r.Right - 2, r.Bottom};
    canvas.DrawText(column.Caption, box, kCellFlags);
    x += column.Width;
  }
  // The header band is filled out to the right edge past the last column.
  if (x < data.Right) FillSolid(canvas, {x, data.Top, data.Right, data.Top + headerH}, clBtnFace);
  // The rows the clip reaches, and no others.
  const int bodyTop = data.Top + headerH;
  // Painting starts at the first row reached by the clip, as in the memo.
  const int first = fTopRow + std::max(0, (clip.Top - bodyTop) / rowH);
  for (int row = first; row < fRowCount; ++row) {
    const int y = bodyTop + (row - fTopRow) * rowH;
    if (y >= clip.Bottom || y >= data.Bottom) break;
    int cx = data.Left - fLeft;
    for (int c = 0; c < ColumnCount(); ++c) {
      const TRect cell{cx, y, cx + fColumns[c].Width, y + rowH};
      cx = cell.Right;
      // Columns fully outside the clip, and zero-width columns, are skipped. cx has already moved
      // on, so later columns keep their positions.
      if (cell.Right <= clip.Left || cell.Left >= clip.Right || cell.Width() == 0) continue;
      // The clip region is saved so it can be restored after each cell has been clipped to its own
      // rectangle. A null optional means no region was set, and passing nullptr puts that back.
      const std::optional<platform::TRegion> savedClip = canvas.ClipRegion();
      canvas.IntersectClipRect(cell);
      FillSolid(canvas, cell, Color());
      if (OnBeforeCellPaint) {
        OnBeforeCellPaint(*this, canvas, row, c, cell);
        // Restores the control's font after OnBeforeCellPaint, so font changes made by the handler
        // do not carry over into other cells.
        ApplyFont(canvas, Font());  // whatever the handler did to the font
      }
      // Without full-row select, only the first column of the focused row is highlighted.
      const bool selected = row == fFocusedRow && (fFullRowSelect || c == 0);
      if (selected) FillSolid(canvas, cell, clHighlight);
      std::string text;
      if (OnGetText) OnGetText(*this, row, c, text);
      canvas.Font().Color = selected ? clHighlightText : textColor;
      canvas.Brush().Style = platform::bsClear;
      TRect box{cell.Left + 4, cell.Top, cell.Right - 2, cell.Bottom};
      canvas.DrawText(text, box, kCellFlags);
      if (fGridLines) {
        Line(canvas, cell.Right - 1, cell.Top, cell.Right - 1, cell.Bottom, clBtnFace);
        Line(canvas, cell.Left, cell.Bottom - 1, cell.Right, cell.Bottom - 1, clBtnFace);
      }
      canvas.SelectClipRgn(savedClip ? &*savedClip : nullptr);
    }
    if (row == fFocusedRow && Focused()) {
      const int left = data.Left - fLeft;
      const TRect r{left, y,
                    fFullRowSelect ? cx : left + (fColumns.empty() ? 0 : fColumns[0].Width),
                    y + rowH};
      canvas.DrawFocusRect(r);
    }
  }
}

void TVirtualList::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  if (button == platform::mbLeft && CanFocus() && !Focused()) SetFocus();
  TCustomBorderedControl::MouseDown(button, shift, x, y);
  // Right clicks also focus a row, so a context menu acts on the row under the pointer.
  if (button != platform::mbLeft && button != platform::mbRight) return;
  const int row = RowAt(x, y);
  if (row >= 0) SetFocusedRow(row);
}

std::uint32_t TVirtualList::DialogCode(TVirtualKey) {
  return platform::DLGC_WANTARROWS;
}

void TVirtualList::KeyDown(TVirtualKey& key, TShiftState shift) {
  TCustomBorderedControl::KeyDown(key, shift);
  if (key == platform::VK_LEFT || key == platform::VK_RIGHT) {
    // Left and Right scroll 16 pixels sideways, the same step as the horizontal bar, and work even
    // when the list is empty.
    SetLeftOffset(fLeft + (key == platform::VK_LEFT ? -16 : 16));
    key = 0;
    return;
  }
  if (fRowCount == 0) return;
  const int page = VisibleRowCount();
  const int at = fFocusedRow;
  int target;
  switch (key) {
    case platform::VK_UP:
      // With no focused row, Up and Next start from the top of the list. Next goes to the last row
      // of the first page, and Down goes to row 0, since -1 + 1 = 0.
      target = at < 0 ? 0 : at - 1;
      break;
    case platform::VK_DOWN:
      target = at + 1;
      break;
    case platform::VK_PRIOR:
      target = at - page;
      break;
    case platform::VK_NEXT:
      target = at < 0 ? page - 1 : at + page;
      break;
    case platform::VK_HOME:
      target = 0;
      break;
    case platform::VK_END:
      target = fRowCount - 1;
      break;
    default:
      return;
  }
  key = 0;
  // Clamping keeps page moves inside the list, so PageDown near the end lands on the last row.
  target = std::clamp(target, 0, fRowCount - 1);
  SetFocusedRow(target);
  ScrollIntoView(target);
}

bool TVirtualList::DoMouseWheel(TShiftState, int delta, TPoint) {
  SetTopRow(fTopRow - delta / 120 * 3);
  return true;
}

// --- progress bar -----------------------------------------------------------------------

TProgressBar::TProgressBar(TComponent* owner) : TCustomBorderedControl(owner) {
  SetBounds(0, 0, 150, 17);
}

void TProgressBar::SetRange(int min, int max) {
  fMin = min;
  // A maximum below the minimum is raised to the minimum, so the range is never inverted, and the
  // position is pulled back into it.
  fMax = std::max(min, max);
  fPosition = std::clamp(fPosition, fMin, fMax);
  Invalidate();
}

void TProgressBar::SetPosition(int position) {
  position = std::clamp(position, fMin, fMax);
  if (position == fPosition) return;
  fPosition = position;
  Invalidate();
}

int TProgressBar::FilledWidth() const {
  const int inner = std::max(0, ClientWidth() - 2);
  // An empty range (max equal to min) shows no fill, which also avoids dividing by zero.
  if (fMax <= fMin) return 0;
  // The product is computed in long long so wide bars with large ranges cannot overflow. For
  // example, with inner width 100, range 0 to 200 and position 50, the fill is 100 × 50 / 200 = 25
  // pixels.
  return static_cast<int>(static_cast<long long>(inner) * (fPosition - fMin) / (fMax - fMin));
}

void TProgressBar::Paint() {
  TCustomBorderedControl::Paint();
  TCanvas& canvas = Canvas();
  const TRect r = ClientRect();
  Edge(canvas, r, true);
  const int filled = FilledWidth();
  if (filled > 0)
    FillSolid(canvas, {r.Left + 1, r.Top + 1, r.Left + 1 + filled, r.Bottom - 1}, clHighlight);
}

// --- timer ------------------------------------------------------------------------------

TTimer::TTimer(TComponent* owner) : TComponent(owner), fDesktop(&platform::TDesktop::Current()) {
  platform::TCreateParams params;
  params.Style = 0;  // hidden
  // The timer has a hidden window of its own to receive timer messages. Update then starts the
  // timer if it is enabled.
  fHandle = fDesktop->CreateWindow(params, this);
  Update();
}

void TTimer::BeforeDestruction() {
  if (fHandle) {
    // fHandle is cleared before DestroyWindow, so WindowDestroyed and Update find no handle while
    // and after the window goes away.
    const WindowHandle handle = std::exchange(fHandle, 0);
    fDesktop->DestroyWindow(handle);
  }
  TComponent::BeforeDestruction();
}

void TTimer::SetInterval(std::uint32_t ms) {
  fInterval = ms;
  Update();
}

void TTimer::SetEnabled(bool value) {
  fEnabled = value;
  Update();
}

void TTimer::Update() {
  if (!fHandle) return;
  // Timer id 1 is always stopped first, so a changed interval takes effect at once and disabling
  // the timer stops it.
  fDesktop->KillTimer(fHandle, 1);
  // An interval of 0 leaves the timer stopped even when it is enabled.
  if (fEnabled && fInterval > 0) fDesktop->SetTimer(fHandle, 1, fInterval);
}

void TTimer::WindowTimer(WindowHandle, std::uintptr_t id) {
  if (id != 1 || !OnTimer) return;
  // A copy: the handler may free the timer (and with it OnTimer).
  const auto handler = OnTimer;
  handler(*this);
}

void TTimer::WindowDestroyed(WindowHandle window) {
  // Only this timer's own window clears the handle. Update and BeforeDestruction then have nothing
  // to do.
  if (window == fHandle) fHandle = 0;
}

// --- save dialog ------------------------------------------------------------------------

bool TSaveDialog::Execute() {
  platform::SaveDialogRequest request;
  request.owner = platform::TDesktop::Current().GetActiveWindow();
  request.title = Title;
  std::string_view ext = DefaultExt;
  while (!ext.empty() && (ext.front() == '*' || ext.front() == '.')) ext.remove_prefix(1);
  request.defaultExt = ext;
  request.filter = Filter;
  request.filterIndex = FilterIndex;
  request.fileName = FileName;
  request.initialDir = InitialDir;
  // The error code is cleared first, so a failure can be told apart from a cancel, which leaves
  // the code at 0 or ERROR_CANCELLED.
  platform::SetLastError(0);
  std::optional<platform::SaveDialogAnswer> answer;
  TApplication* app = Application();
  // The in-window dialog service is used when no platform save-dialog service has been set and the
  // main form is visible. Otherwise the platform dialog is shown.
  if (!platform::SaveDialogServiceIsSet() && app != nullptr && app->MainForm() != nullptr &&
      app->MainForm()->Visible())
    answer = WindowSaveDialogs().Execute(request);
  else
    answer = platform::ShowSaveDialog(request);
  if (!answer) {
    const std::uint32_t code = platform::GetLastError();
    // A cancel, or a failure with no code, returns false. Any other code throws with the system
    // message.
    if (code == platform::ERROR_CANCELLED || code == 0) return false;
    throw ESaveDialogError("The save dialog could not be shown: " + platform::SysErrorMessage(code),
                           code);
  }
  std::string name = answer->fileName;
  if (name.empty()) return false;
  // A name without an extension gets the default one.
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  // A dot counts as an extension only after the last '/' and with at least one character after it.
  // For example, "dir.v/file" has no extension, and neither does "name.".
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
                      dot + 1 < name.size();
  if (!hasExt && !ext.empty()) {
    // A name that already ends in '.' is not given a second dot, so "name." becomes "name.txt".
    if (name.back() != '.') name += '.';
    name += ext;
  }
  FileName = std::move(name);
  // FileName and FilterIndex change only when the dialog is confirmed with a name.
  FilterIndex = answer->filterIndex;
  return true;
}

}  // namespace tarvo
