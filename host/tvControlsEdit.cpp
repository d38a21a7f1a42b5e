/*
 * Implements a single-line text editor in two layers: TEditModel keeps the text as code points
 * with an anchor, a caret and one undo snapshot, and does all editing; TCustomEdit wraps a model,
 * measures, scrolls and paints it, and maps mouse and focus events onto it; TEdit stores and reads
 * its settings. Every text change made in the model raises its OnChange, which the control's
 * constructor hooks to drop the width cache, scroll to the caret, repaint and raise the control's
 * own OnChange. Selection moves raise nothing in the model, so each control method that moves the
 * selection calls SelectionMoved itself.
 */
#include "host/tvControlsEdit.h"

#include <algorithm>

#include "platform/core/Text.h"
#include "platform/ui/WindowServices.h"

namespace tarvo {

namespace {

using namespace tarvo::platform;

// Space, tab and no-break space are the only word separators for word motion and Ctrl+Delete.
bool IsSpace(char32_t c) {
  return c == U' ' || c == U'\t' || c == 0xA0;
}

}  // namespace

std::string TEditModel::Text() const {
  return FromCodePoints(fText);
}

// Positions count code points, not UTF-8 bytes, so the slice is taken from the code-point string
// and converted back.
std::string TEditModel::SelText() const {
  return FromCodePoints(std::u32string_view(fText).substr(static_cast<std::size_t>(SelStart()),
                                                          static_cast<std::size_t>(SelLength())));
}

// Both ends are clamped into 0..Length, so (-3, 99) on five code points gives anchor 0, caret 5.
// Any selection change ends a typing run, so the next keystroke takes a fresh undo snapshot.
void TEditModel::SetSelection(int anchor, int caret) {
  fAnchor = std::clamp(anchor, 0, Length());
  fCaret = std::clamp(caret, 0, Length());
  fTypingRun = false;
}

// With extend the anchor stays and the selection grows; otherwise the anchor follows the caret and
// the selection collapses.
void TEditModel::MoveCaret(int position, bool extend) {
  const int anchor = extend ? fAnchor : position;
  SetSelection(anchor, position);
}

// Case mapping goes through UTF-8 and back; ecNormal returns an unchanged copy.
std::u32string TEditModel::ApplyCase(std::u32string_view text) const {
  switch (fCharCase) {
    case ecUpperCase:
      return ToCodePoints(UpperCase(FromCodePoints(text)));
    case ecLowerCase:
      return ToCodePoints(LowerCase(FromCodePoints(text)));
    case ecNormal:
      break;
  }
  return std::u32string(text);
}

// Existing text is converted at once, but neither the modified flag nor the undo snapshot is
// touched, and OnChange is raised only when the mapping changed something.
void TEditModel::SetCharCase(TEditCharCase value) {
  if (value == fCharCase) return;
  fCharCase = value;
  std::u32string converted = ApplyCase(fText);
  if (converted != fText) {
    fText = std::move(converted);
    SetSelection(fAnchor, fCaret);  // a case mapping may change the length
    Change();
  }
}

void TEditModel::Change() {
  if (OnChange) OnChange(*this);
}

// Even when the sanitized, case-mapped text equals the current one, the modified flag, undo and
// typing run are reset and the caret goes to 0; only OnChange is skipped then.
void TEditModel::DoSetText(std::string_view text) {
  std::u32string next = ApplyCase(ToCodePoints(SanitizeUtf8(text)));
  fModified = false;
  fCanUndo = false;
  fTypingRun = false;
  fAnchor = fCaret = 0;
  if (next == fText) return;
  fText = std::move(next);
  Change();
}

// Every edit goes through here. It refuses read-only models and a pure no-op (nothing to insert,
// nothing selected). MaxLength 0 means no limit, and deletions are never refused by it. The limit
// counts the case-mapped insert: with MaxLength 5, four code points and one selected, inserting
// two gives 5 and passes, inserting three gives 6 and is refused.
bool TEditModel::ReplaceSelection(std::u32string_view text, bool typing) {
  if (fReadOnly) return false;
  const std::u32string insert = ApplyCase(text);
  const int start = SelStart(), length = SelLength();
  if (insert.empty() && length == 0) return false;
  if (fMaxLength > 0 && !insert.empty() &&
      Length() - length + static_cast<int>(insert.size()) > fMaxLength)
    return false;
  // A typed character that continues a typing run keeps the older snapshot, so a run of typing and
  // backspaces undoes in one step.
  if (!(typing && fTypingRun)) {
    fUndoText = fText;
    fUndoAnchor = fAnchor;
    fUndoCaret = fCaret;
    fCanUndo = true;
  }
  fText.replace(static_cast<std::size_t>(start), static_cast<std::size_t>(length), insert);
  // The caret lands after the inserted text with nothing selected.
  fAnchor = fCaret = start + static_cast<int>(insert.size());
  fTypingRun = typing;
  fModified = true;
  Change();
  return true;
}

// Skips spaces to the left, then the word before them: in "ab  cd", from 6 it stops at 4, from 4
// at 0.
int TEditModel::WordLeft(int from) const {
  int p = from;
  while (p > 0 && IsSpace(fText[static_cast<std::size_t>(p - 1)])) --p;
  while (p > 0 && !IsSpace(fText[static_cast<std::size_t>(p - 1)])) --p;
  return p;
}

// Skips the rest of the word, then the spaces after it, landing on the next word: in "ab  cd",
// from 0 it stops at 4.
int TEditModel::WordRight(int from) const {
  int p = from;
  while (p < Length() && !IsSpace(fText[static_cast<std::size_t>(p)])) ++p;
  while (p < Length() && IsSpace(fText[static_cast<std::size_t>(p)])) ++p;
  return p;
}

bool TEditModel::DoKeyDown(TVirtualKey key, TShiftState shift) {
  const bool ctrl = (shift & ssCtrl) != 0;
  const bool sh = (shift & ssShift) != 0;
  // Alt combinations are never handled, so they stay free for menus.
  if (shift & ssAlt) return false;
  switch (key) {
    case VK_LEFT:
      if (ctrl) {
        MoveCaret(WordLeft(fCaret), sh);
      } else if (!sh && SelLength() > 0) {
        MoveCaret(SelStart(), false);  // a selection collapses to its start
      } else {
        // At position 0 or Length the clamp in SetSelection keeps the caret in place; the key
        // still counts as handled.
        MoveCaret(fCaret - 1, sh);
      }
      return true;
    case VK_RIGHT:
      if (ctrl) {
        MoveCaret(WordRight(fCaret), sh);
      } else if (!sh && SelLength() > 0) {
        MoveCaret(SelStart() + SelLength(), false);
      } else {
        MoveCaret(fCaret + 1, sh);
      }
      return true;
    case VK_HOME:
      MoveCaret(0, sh);
      return true;
    case VK_END:
      MoveCaret(Length(), sh);
      return true;
    case VK_DELETE:
      if (sh) return DoCut();
      if (SelLength() == 0) {
        // Read-only is checked before the selection is changed, so a refused press leaves the
        // selection as it was.
        if (fCaret >= Length() || fReadOnly) return false;
        const int caret = fCaret;
        // One code point, or up to the next word with Ctrl, is selected and then deleted as a
        // non-typing edit, so each Delete takes its own undo snapshot.
        SetSelection(caret, ctrl ? WordRight(caret) : caret + 1);
      }
      return ReplaceSelection({}, false);
    case VK_INSERT:
      if (ctrl) return DoCopy();
      if (sh) return DoPaste();
      return false;
    default:
      break;
  }
  // Letter shortcuts match only Ctrl without Shift, compared against the uppercase letter key
  // codes.
  if (ctrl && !sh) {
    switch (key) {
      case 'A':
        SelectAll();
        return true;
      case 'C':
        return DoCopy();
      case 'X':
        return DoCut();
      case 'V':
        return DoPaste();
      case 'Z':
        return DoUndo();
      default:
        break;
    }
  }
  return false;
}

bool TEditModel::DoChar(char32_t ch) {
  // With no selection the code point left of the caret is selected; SetSelection clears the typing
  // run, so it is restored to let backspaces join the run of typing.
  if (ch == 8) {  // backspace
    if (fReadOnly) return false;
    if (SelLength() == 0) {
      if (fCaret == 0) return false;
      const bool run = fTypingRun;
      const int caret = fCaret;
      SetSelection(caret, caret - 1);
      fTypingRun = run;
    }
    return ReplaceSelection({}, true);
  }
  // Control characters (tab included), DEL, values past the Unicode range and surrogates are not
  // typed.
  if (ch < 32 || ch == 127 || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return false;
  const char32_t text[1] = {ch};
  return ReplaceSelection(std::u32string_view(text, 1), true);
}

bool TEditModel::DoCopy() {
  // A copy attempt ends the typing run even when nothing is selected; the answer is the
  // clipboard's.
  fTypingRun = false;
  if (SelLength() == 0) return false;
  return Clipboard().SetText(SelText());
}

bool TEditModel::DoCut() {
  if (fReadOnly || SelLength() == 0) return false;
  // The selection is deleted only after the clipboard took it, so a failed copy leaves the text
  // alone.
  if (!DoCopy()) return false;
  return ReplaceSelection({}, false);
}

// Pasted text is flattened to one line: CR, LF and CRLF each become one space, so "a\r\nb\nc"
// inserts "a b c"; other control characters are dropped and tabs kept. Nothing left after
// filtering means no paste.
bool TEditModel::DoPaste() {
  if (fReadOnly) return false;
  const std::optional<std::string> text = Clipboard().GetText();
  if (!text) return false;
  std::u32string insert;
  const std::u32string raw = ToCodePoints(SanitizeUtf8(*text));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char32_t c = raw[i];
    if (c == U'\r' || c == U'\n') {
      if (c == U'\r' && i + 1 < raw.size() && raw[i + 1] == U'\n') ++i;
      insert.push_back(U' ');
    } else if (c == U'\t' || c >= 32) {
      insert.push_back(c);
    }
  }
  if (insert.empty()) return false;
  return ReplaceSelection(insert, false);
}

// Read-only is enforced by ReplaceSelection.
bool TEditModel::DoClear() {
  if (SelLength() == 0) return false;
  return ReplaceSelection({}, false);
}

// Text, anchor and caret are swapped with the snapshot, so a second undo redoes the edit.
bool TEditModel::DoUndo() {
  if (fReadOnly || !fCanUndo) return false;
  std::swap(fText, fUndoText);
  std::swap(fAnchor, fUndoAnchor);
  std::swap(fCaret, fUndoCaret);
  fAnchor = std::clamp(fAnchor, 0, Length());
  fCaret = std::clamp(fCaret, 0, Length());
  fTypingRun = false;
  fModified = true;
  Change();
  return true;
}

}  // namespace tarvo

// --- edit control ----------------------------------------------------------------

namespace tarvo {

namespace {

// Indexed by enum value in storing and loading, so the order must follow the enum values.
const char* const kEditAlignmentNames[] = {"eaLeft", "eaRight", "eaCenter"};
const char* const kCharCaseNames[] = {"ecNormal", "ecUpperCase", "ecLowerCase"};

bool IsWordSpace(char32_t c) {
  return c == U' ' || c == U'\t' || c == 0xA0;
}

}  // namespace

// The model callback drops the width cache before ScrollCaret, which measures through Offsets;
// reversing them would scroll with stale widths.
TCustomEdit::TCustomEdit(TComponent* owner) : TCustomBorderedControl(owner) {
  SetBorderStyle(bsSingle);
  SetColor(clWindow);
  SetTabStop(true);
  SetCursor(platform::crIBeam);
  SetBounds(0, 0, 121, 21);
  fModel.OnChange = [this](TEditModel&) {
    fOffsetsValid = false;
    ScrollCaret();
    Invalidate();
    Change();
  };
}

void TCustomEdit::Change() {
  if (OnChange) OnChange(*this);
}

// The model raises no change for selection moves, so each of these setters scrolls and repaints
// through SelectionMoved.
void TCustomEdit::SetSelStart(int start) {
  fModel.SetSelStart(start);
  SelectionMoved();
}

void TCustomEdit::SetSelLength(int length) {
  fModel.SetSelLength(length);
  SelectionMoved();
}

void TCustomEdit::SetSelection(int anchor, int caret) {
  fModel.SetSelection(anchor, caret);
  SelectionMoved();
}

void TCustomEdit::SelectAll() {
  fModel.SelectAll();
  SelectionMoved();
}

void TCustomEdit::SelectionMoved() {
  ScrollCaret();
  Invalidate();
}

void TCustomEdit::SetReadOnly(bool value) {
  fModel.SetReadOnly(value);
}

void TCustomEdit::SetTextHint(std::string_view hint) {
  if (hint == fModel.TextHint()) return;
  fModel.SetTextHint(hint);
  Invalidate();
}

void TCustomEdit::SetAlignment(TEditAlignment value) {
  if (value == fAlignment) return;
  fAlignment = value;
  ScrollCaret();
  Invalidate();
}

// An empty custom rectangle means the default: the client area inset by one pixel on the left and
// right.
TRect TCustomEdit::FormattingRect() const noexcept {
  if (!fFormatRect.IsEmpty()) return fFormatRect;
  const TRect c = ClientRect();
  return {c.Left + 1, c.Top, c.Right - 1, c.Bottom};
}

// Passing an empty rectangle restores the default formatting rectangle.
void TCustomEdit::SetFormattingRect(const TRect& rect, bool repaint) {
  fFormatRect = rect;
  ScrollCaret();
  if (repaint) Invalidate();
}

// --- layout ------------------------------------------------------------------------------

const std::vector<int>& TCustomEdit::Offsets() {
  // fOffsets[i] is the width of the first i code points; it has Length + 1 entries and fOffsets[0]
  // is 0.
  if (fOffsetsValid) return fOffsets;
  // One measure per boundary of the prefix: an edit's text is short, and
  // measuring prefixes keeps kerning and combining marks where the text
  // drawing puts them.
  TCanvas& canvas = Canvas();
  ApplyFont(canvas, Font());
  const std::u32string text = platform::ToCodePoints(fModel.Text());
  fOffsets.assign(text.size() + 1, 0);
  for (std::size_t i = 1; i <= text.size(); ++i)
    fOffsets[i] =
        canvas.TextWidth(platform::FromCodePoints(std::u32string_view(text).substr(0, i)));
  fOffsetsValid = true;
  return fOffsets;
}

// Text that fits is aligned inside the rectangle and the scroll is ignored: with Left 1, width 100
// and text 40 wide, eaCenter starts at 31. Wider text starts at Left shifted by fScroll.
int TCustomEdit::TextLeft() {
  const TRect r = FormattingRect();
  const int width = Offsets().back();
  if (width <= r.Width()) {
    switch (fAlignment) {
      case eaRight:
        return r.Right - width - 1;  // room for the caret after the last character
      case eaCenter:
        return r.Left + (r.Width() - width) / 2;
      case eaLeft:
        break;
    }
    return r.Left;
  }
  return r.Left - fScroll;
}

// With text 300 wide, a rectangle 100 wide, the caret at offset 250 and scroll 0, the scroll
// becomes 151; the upper clamp 300 - 100 + 1 = 201 leaves one column for the caret after the last
// character. Text that fits, or a rectangle with no width, resets the scroll.
void TCustomEdit::ScrollCaret() {
  const TRect r = FormattingRect();
  const std::vector<int>& offsets = Offsets();
  const int width = offsets.back();
  if (width <= r.Width() || r.Width() <= 0) {
    fScroll = 0;
    return;
  }
  const int caret =
      offsets[static_cast<std::size_t>(std::clamp(fModel.Caret(), 0, fModel.Length()))];
  // Keep the caret inside, and never scroll past the end of the text.
  if (caret - fScroll > r.Width() - 1) fScroll = caret - r.Width() + 1;
  if (caret - fScroll < 0) fScroll = caret;
  fScroll = std::clamp(fScroll, 0, width - r.Width() + 1);
}

// Positions outside the text are clamped to its first or last boundary.
int TCustomEdit::PositionToX(int pos) {
  const std::vector<int>& offsets = Offsets();
  pos = std::clamp(pos, 0, static_cast<int>(offsets.size()) - 1);
  return TextLeft() + offsets[static_cast<std::size_t>(pos)];
}

int TCustomEdit::XToPosition(int x) {
  const std::vector<int>& offsets = Offsets();
  const int rel = x - TextLeft();
  // The boundary nearest to x: the first whose midpoint to the next lies past x.
  const auto it = std::lower_bound(offsets.begin(), offsets.end(), rel);
  if (it == offsets.begin()) return 0;
  if (it == offsets.end()) return static_cast<int>(offsets.size()) - 1;
  const int right = static_cast<int>(it - offsets.begin());
  // Ties go to the right boundary: with offsets 0, 10, 20 and rel 14, lower_bound finds 20 and 14
  // - 10 = 4 < 6 picks position 1.
  return rel - *(it - 1) < *it - rel ? right - 1 : right;
}

// --- painting ----------------------------------------------------------------------------------

void TCustomEdit::Paint() {
  TCanvas& canvas = Canvas();
  canvas.Brush() = platform::TBrush{Color(), platform::bsSolid};
  // The whole client area is filled first, then drawing is clipped to the formatting rectangle.
  canvas.FillRect(ClientRect());
  const TRect r = FormattingRect();
  canvas.IntersectClipRect(r);
  const bool focused = Focused();
  if (fModel.Length() == 0) {
    // The hint shows only in an empty, unfocused, enabled edit.
    if (!focused && !fModel.TextHint().empty() && Enabled()) {
      canvas.Brush().Style = platform::bsClear;
      canvas.Font().Color = clGrayText;
      canvas.TextOut(r.Left, r.Top, fModel.TextHint());
    }
  } else {
    const std::u32string text = platform::ToCodePoints(fModel.Text());
    const int left = TextLeft();
    canvas.Brush().Style = platform::bsClear;
    canvas.Font().Color = Enabled() ? Font().Color() : clGrayText;
    // The whole text is drawn in normal colours; a selection is drawn only while focused, over
    // this.
    canvas.TextOut(left, r.Top, fModel.Text());
    if (focused && fModel.SelLength() > 0) {
      // The selected run drawn again over a highlight box.
      const int s = fModel.SelStart(), n = fModel.SelLength();
      const int x0 = PositionToX(s), x1 = PositionToX(s + n);
      // Box and caret height come from the height of a sample string with an ascender and a
      // descender.
      const TRect box{x0, r.Top, x1, r.Top + canvas.TextHeight("Wg")};
      canvas.Brush() = platform::TBrush{clHighlight, platform::bsSolid};
      canvas.FillRect(box);
      canvas.Brush().Style = platform::bsClear;
      canvas.Font().Color = clHighlightText;
      canvas.TextOut(x0, r.Top,
                     platform::FromCodePoints(std::u32string_view(text).substr(
                         static_cast<std::size_t>(s), static_cast<std::size_t>(n))));
    }
  }
  // The caret is a line drawn by Paint, so it shows only while the control has focus.
  if (focused) {
    const int x = PositionToX(fModel.Caret());
    canvas.Pen() = platform::TPen{Enabled() ? Font().Color() : clGrayText};
    canvas.MoveTo(x, r.Top);
    canvas.LineTo(x, r.Top + canvas.TextHeight("Wg"));
  }
}

// --- input ---------------------------------------------------------------------------------

void TCustomEdit::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  TCustomBorderedControl::MouseDown(button, shift, x, y);
  // The base handler's events may start destroying the control; selection work is skipped then.
  if (!IsDestroying()) WMButtonDown(button, shift, x, y);
}

void TCustomEdit::MouseMove(TShiftState shift, int x, int y) {
  TCustomBorderedControl::MouseMove(shift, x, y);
  if (!IsDestroying()) WMMouseMove(shift, x, y);
}

void TCustomEdit::WMButtonDown(TMouseButton button, TShiftState shift, int x, int) {
  if (button != platform::mbLeft) return;
  if (!Focused() && CanFocus()) {
    // fMouseFocus is set around SetFocus so DoEnter skips AutoSelect and the click's caret stays.
    fMouseFocus = true;
    SetFocus();
    fMouseFocus = false;
  }
  if (shift & platform::ssDouble) {
    // The word under the caret the first press placed.
    fSelecting = false;
    const std::u32string text = platform::ToCodePoints(fModel.Text());
    int start = std::clamp(fModel.Caret(), 0, static_cast<int>(text.size()));
    int end = start;
    while (start > 0 && !IsWordSpace(text[static_cast<std::size_t>(start - 1)])) --start;
    while (end < static_cast<int>(text.size()) && !IsWordSpace(text[static_cast<std::size_t>(end)]))
      ++end;
    fModel.SetSelection(start, end);
  } else {
    const int pos = XToPosition(x);
    // Shift-click keeps the existing anchor; every single click starts a drag selection.
    fModel.SetSelection(shift & platform::ssShift ? fModel.Anchor() : pos, pos);
    fSelecting = true;
  }
  SelectionMoved();
}

void TCustomEdit::WMMouseMove(TShiftState shift, int x, int) {
  if (!fSelecting) return;
  // A move without the left button means the drag ended outside the control.
  if (!(shift & platform::ssLeft)) {
    fSelecting = false;
    return;
  }
  fModel.SetSelection(fModel.Anchor(), XToPosition(x));
  SelectionMoved();
}

std::uint32_t TCustomEdit::DialogCode(TVirtualKey) {
  // Arrow keys and characters are claimed so the dialog does not take them for navigation.
  return platform::DLGC_WANTARROWS | platform::DLGC_WANTCHARS;
}

void TCustomEdit::DoEnter() {
  if (fAutoSelect && !fMouseFocus) fModel.SelectAll();
  SelectionMoved();
  TCustomBorderedControl::DoEnter();
}

void TCustomEdit::DoExit() {
  // The repaint hides selection and caret, which Paint draws only while focused.
  fSelecting = false;
  Invalidate();
  TCustomBorderedControl::DoExit();
}

void TCustomEdit::FontChanged() {
  TCustomBorderedControl::FontChanged();
  // A new font changes every width, so the cache is dropped before scrolling.
  fOffsetsValid = false;
  ScrollCaret();
  Invalidate();
}

void TCustomEdit::Resize() {
  TCustomBorderedControl::Resize();
  ScrollCaret();
}

bool TCustomEdit::DefaultKeyDown(TVirtualKey key, TShiftState shift) {
  return WMKeyDown(key, shift);
}

bool TCustomEdit::DefaultChar(char32_t ch) {
  return WMChar(ch);
}

// --- message handlers -------------------------------------------------------------------

void TCustomEdit::WMSetText(std::string_view text) {
  fModel.SetText(text);
  // The caret moved to 0 even when the text was the same and no change was raised, so the view is
  // scrolled and repainted here.
  SelectionMoved();
}

bool TCustomEdit::WMKeyDown(TVirtualKey key, TShiftState shift) {
  const bool handled = fModel.BaseKeyDown(key, shift);
  // Only handled keys scroll and repaint; unhandled ones leave the view alone.
  if (handled) SelectionMoved();
  return handled;
}

bool TCustomEdit::WMChar(char32_t ch) {
  return fModel.BaseChar(ch);
}

bool TCustomEdit::WMCut() {
  return fModel.BaseCut();
}

bool TCustomEdit::WMCopy() {
  return fModel.BaseCopy();
}

bool TCustomEdit::WMPaste() {
  return fModel.BasePaste();
}

bool TCustomEdit::WMClear() {
  return fModel.BaseClear();
}

bool TCustomEdit::WMUndo() {
  return fModel.BaseUndo();
}

// --- persisted edit ------------------------------------------------------------------------

void TEdit::WriteProperties(TStoredObject& out) const {
  // Only settings that differ from the defaults are written: eaLeft, AutoSelect on, ecNormal,
  // MaxLength 0, not read-only, empty text and hint.
  TCustomEdit::WriteProperties(out);
  if (Alignment() != eaLeft)
    out.Set("Alignment", TStoredValue::Ident(kEditAlignmentNames[Alignment()]));
  if (!AutoSelect()) out.Set("AutoSelect", TStoredValue::Integer(0));
  if (CharCase() != ecNormal) out.Set("CharCase", TStoredValue::Ident(kCharCaseNames[CharCase()]));
  if (MaxLength() != 0) out.Set("MaxLength", TStoredValue::Integer(MaxLength()));
  if (ReadOnly()) out.Set("ReadOnly", TStoredValue::Integer(1));
  if (!Text().empty()) out.Set("Text", TStoredValue::String(Text()));
  if (!TextHint().empty()) out.Set("TextHint", TStoredValue::String(TextHint()));
}

// True for the names handled here; others go to the base class. CharCase converts the text already
// loaded and the model applies it to text loaded later, so the two settings may come in either
// order.
bool TEdit::ReadProperty(std::string_view name, const TStoredValue& value) {
  if (name == "Alignment") {
    SetAlignment(static_cast<TEditAlignment>(LoadIdent(value, kEditAlignmentNames)));
  } else if (name == "AutoSelect") {
    SetAutoSelect(LoadInteger(value, 0, 1) != 0);
  } else if (name == "CharCase") {
    SetCharCase(static_cast<TEditCharCase>(LoadIdent(value, kCharCaseNames)));
  } else if (name == "MaxLength") {
    SetMaxLength(static_cast<int>(LoadInteger(value, 0, 0x7FFFFFFF)));
  } else if (name == "ReadOnly") {
    SetReadOnly(LoadInteger(value, 0, 1) != 0);
  } else if (name == "Text") {
    SetText(value.AsString());
  } else if (name == "TextHint") {
    SetTextHint(value.AsString());
  } else {
    return TCustomEdit::ReadProperty(name, value);
  }
  return true;
}

}  // namespace tarvo
