// The edit-control model of tvControls: the text, selection and editing rules
// of a single-line edit box, without a window (the lookup combo draws it and
// feeds it keys).
//
// Positions count code points (0 .. Length()). The selection runs between the
// anchor (where it started) and the caret (where it grows); SelStart is the
// smaller of the two. Editing entry points (SetText, KeyDown, Char, Cut, Copy,
// Paste, Clear, Undo) call a protected virtual Do* method that holds the
// default handling, so that a subclass can take over a key or an operation
// and still call the default for the rest.
//
// Rules:
//   - ReadOnly refuses every change made by the user (typing, cut, paste,
//     clear, undo); moving the caret, selecting and copying still work.
//     SetText is the program's change and is always allowed.
//   - MaxLength (0: no limit) limits what the user adds. An addition that
//     does not fit as a whole is refused (nothing is cut off silently);
//     SetText is not limited.
//   - CharCase converts typed and pasted text; setting it converts the text.
//   - One level of undo: Undo restores the text and selection before the
//     last change by the user (typing in one run counts as one change), and a
//     second Undo redoes it. SetText forgets the undo state.
//   - Modified becomes true with every change by the user and false with
//     SetText.
//   - Pasted line breaks become spaces (a single line keeps all the text).
//   - Refused operations answer false; clipboard failures (a busy clipboard)
//     answer false with the platform's LastError and change nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/ui/WindowSystem.h"

namespace tarvo {

enum TEditCharCase : std::uint8_t { ecNormal, ecUpperCase, ecLowerCase };

class TEditModel {
 public:
  TEditModel() = default;
  virtual ~TEditModel() = default;

  // --- state -------------------------------------------------------------------
  std::string Text() const;
  int Length() const noexcept { return static_cast<int>(fText.size()); }
  int Anchor() const noexcept { return fAnchor; }
  int Caret() const noexcept { return fCaret; }
  int SelStart() const noexcept { return fAnchor < fCaret ? fAnchor : fCaret; }
  int SelLength() const noexcept { return fAnchor < fCaret ? fCaret - fAnchor : fAnchor - fCaret; }
  std::string SelText() const;
  // Both clamped to 0..Length().
  void SetSelection(int anchor, int caret);
  void SetSelStart(int start) { SetSelection(start, start); }
  void SetSelLength(int length) { SetSelection(SelStart(), SelStart() + length); }
  void SelectAll() { SetSelection(0, Length()); }

  bool Modified() const noexcept { return fModified; }
  void SetModified(bool value) noexcept { fModified = value; }
  bool ReadOnly() const noexcept { return fReadOnly; }
  void SetReadOnly(bool value) noexcept { fReadOnly = value; }
  int MaxLength() const noexcept { return fMaxLength; }
  // Negative values count as 0 (no limit). The current text is kept.
  void SetMaxLength(int value) noexcept { fMaxLength = value < 0 ? 0 : value; }
  TEditCharCase CharCase() const noexcept { return fCharCase; }
  void SetCharCase(TEditCharCase value);
  bool CanUndo() const noexcept { return fCanUndo; }
  const std::string& TextHint() const noexcept { return fTextHint; }
  void SetTextHint(std::string_view hint) { fTextHint = hint; }
  // The hint shows while the text is empty.
  bool ShowsTextHint() const noexcept { return fText.empty() && !fTextHint.empty(); }

  // --- operations ----------------------------------------------------------------
  void SetText(std::string_view text) { DoSetText(text); }
  // True when the key was handled (navigation, Delete, the clipboard and undo
  // shortcuts: Ctrl+C/X/V/Z/A, Ctrl+Insert, Shift+Insert, Shift+Delete).
  bool KeyDown(platform::TVirtualKey key, platform::TShiftState shift) {
    return DoKeyDown(key, shift);
  }
  // A character: printable ones are typed, 8 is backspace; other control
  // characters are refused.
  bool Char(char32_t ch) { return DoChar(ch); }
  bool CutToClipboard() { return DoCut(); }
  bool CopyToClipboard() { return DoCopy(); }
  bool PasteFromClipboard() { return DoPaste(); }
  bool ClearSelection() { return DoClear(); }
  bool Undo() { return DoUndo(); }

  // Raised after every change of the text.
  std::function<void(TEditModel&)> OnChange;

 protected:
  virtual void DoSetText(std::string_view text);
  virtual bool DoKeyDown(platform::TVirtualKey key, platform::TShiftState shift);
  virtual bool DoChar(char32_t ch);
  virtual bool DoCut();
  virtual bool DoCopy();
  virtual bool DoPaste();
  virtual bool DoClear();
  virtual bool DoUndo();
  virtual void Change();

  // Replaces the selection by text as the user's change (undo, Modified,
  // MaxLength, ReadOnly and CharCase apply). typing: part of a typing run.
  bool ReplaceSelection(std::u32string_view text, bool typing);
  // Moves the caret; with extend the anchor stays (the selection grows).
  void MoveCaret(int position, bool extend);
  int WordLeft(int from) const;
  int WordRight(int from) const;

 private:
  std::u32string ApplyCase(std::u32string_view text) const;

  std::u32string fText;
  int fAnchor = 0;
  int fCaret = 0;
  bool fModified = false;
  bool fReadOnly = false;
  int fMaxLength = 0;
  TEditCharCase fCharCase = ecNormal;
  std::string fTextHint;
  bool fCanUndo = false;
  std::u32string fUndoText;
  int fUndoAnchor = 0;
  int fUndoCaret = 0;
  bool fTypingRun = false;
};

}  // namespace tarvo

#include "host/tvControls.h"

namespace tarvo {

// Horizontal placement of the text in an edit box.
enum TEditAlignment : std::uint8_t { eaLeft, eaRight, eaCenter };

// A single-line edit box: a window control that hosts a TEditModel, paints
// its text, selection and caret in the control's font, and feeds it the keys,
// characters and mouse input it receives.
//
// The text is laid out in the formatting rectangle (client coordinates; by
// default the client area less a one-pixel margin left and right) on one
// line from its top, aligned by Alignment while it fits; a longer text
// scrolls so that the caret stays in view. The selection shows in the
// highlight colours while the control has the focus; the caret is a
// one-pixel line in the text colour.
//
// Mouse: a left press puts the caret at the nearest character boundary
// (with Shift it extends the selection), moving with the button held
// extends it, a double click selects the word.
//
// Message handlers. Every way the text can change arrives at one protected
// virtual handler, as the messages of an edit window do: WMSetText (the
// program's SetText), WMKeyDown (a key that KeyDown left), WMChar (a
// character that KeyPress left), WMCut, WMCopy, WMPaste, WMClear and WMUndo
// (the public calls and their keyboard shortcuts, Ctrl+X, Shift+Delete and
// so on). The bases hand each to the model; a subclass overrides a handler
// and calls the base for what it keeps. Every change of the text raises
// Change (OnChange).
//
// Threads: the user-interface thread.
class TCustomEdit : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "TCustomEdit"; }

  // --- text and selection ----------------------------------------------------
  std::string Text() const { return fModel.Text(); }
  // Through WMSetText; the caret goes to the start, nothing is selected.
  void SetText(std::string_view text) { WMSetText(text); }
  int SelStart() const noexcept { return fModel.SelStart(); }
  int SelLength() const noexcept { return fModel.SelLength(); }
  std::string SelText() const { return fModel.SelText(); }
  // The caret at start, nothing selected.
  void SetSelStart(int start);
  // Selects length characters from SelStart.
  void SetSelLength(int length);
  // Selects from anchor to caret (code points, clamped to the text).
  void SetSelection(int anchor, int caret);
  int CaretPos() const noexcept { return fModel.Caret(); }
  virtual void SelectAll();

  // --- editing ---------------------------------------------------------------------
  // Each answers whether it changed or copied something.
  bool CutToClipboard() { return WMCut(); }
  bool CopyToClipboard() { return WMCopy(); }
  bool PasteFromClipboard() { return WMPaste(); }
  bool ClearSelection() { return WMClear(); }
  bool Undo() { return WMUndo(); }
  bool CanUndo() const noexcept { return fModel.CanUndo(); }

  // --- settings ----------------------------------------------------------------------
  bool Modified() const noexcept { return fModel.Modified(); }
  void SetModified(bool value) noexcept { fModel.SetModified(value); }
  bool ReadOnly() const noexcept { return fModel.ReadOnly(); }
  void SetReadOnly(bool value);
  int MaxLength() const noexcept { return fModel.MaxLength(); }
  void SetMaxLength(int value) { fModel.SetMaxLength(value); }
  TEditCharCase CharCase() const noexcept { return fModel.CharCase(); }
  void SetCharCase(TEditCharCase value) { fModel.SetCharCase(value); }
  // Shown in the grey-text colour while the text is empty and the control
  // is not focused.
  const std::string& TextHint() const noexcept { return fModel.TextHint(); }
  void SetTextHint(std::string_view hint);
  // Entering the control with the keyboard or by code selects the whole text.
  bool AutoSelect() const noexcept { return fAutoSelect; }
  void SetAutoSelect(bool value) noexcept { fAutoSelect = value; }
  TEditAlignment Alignment() const noexcept { return fAlignment; }
  void SetAlignment(TEditAlignment value);
  // Client coordinates. An empty rectangle returns to the default.
  TRect FormattingRect() const noexcept;
  void SetFormattingRect(const TRect& rect, bool repaint = true);

  // Where text position pos is drawn (client x of its left edge), and the
  // text position nearest to client x.
  int PositionToX(int pos);
  int XToPosition(int x);

  TControlNotify OnChange;

 protected:
  friend class TComponent;
  explicit TCustomEdit(TComponent* owner);

  // The message handlers (see the class comment).
  virtual void WMSetText(std::string_view text);
  virtual bool WMKeyDown(TVirtualKey key, TShiftState shift);
  virtual bool WMChar(char32_t ch);
  virtual bool WMCut();
  virtual bool WMCopy();
  virtual bool WMPaste();
  virtual bool WMClear();
  virtual bool WMUndo();
  // The text changed; the base raises OnChange.
  virtual void Change();

  // Scrolls the text so that the caret is in view.
  void ScrollCaret();
  // The text with its selection and caret, and the hint, in the formatting
  // rectangle; the base fills the client area with Color first.
  void Paint() override;
  // The edit's own handling of a press (shift holds ssDouble for a double
  // click) and of a move: focus, caret, selection. Called after the mouse
  // events were raised.
  virtual void WMButtonDown(TMouseButton button, TShiftState shift, int x, int y);
  virtual void WMMouseMove(TShiftState shift, int x, int y);
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  void MouseMove(TShiftState shift, int x, int y) override;
  std::uint32_t DialogCode(TVirtualKey key) override;
  void DoEnter() override;
  void DoExit() override;
  void FontChanged() override;
  void Resize() override;
  bool DefaultKeyDown(TVirtualKey key, TShiftState shift) override;
  bool DefaultChar(char32_t ch) override;

  TEditModel& Model() noexcept { return fModel; }

 private:
  // The model with its clipboard and undo operations sent through the
  // control's handlers, so that the shortcuts reach overrides too.
  class THostedModel final : public TEditModel {
   public:
    explicit THostedModel(TCustomEdit& edit) : fEdit(edit) {}
    bool BaseKeyDown(TVirtualKey key, TShiftState shift) {
      return TEditModel::DoKeyDown(key, shift);
    }
    bool BaseChar(char32_t ch) { return TEditModel::DoChar(ch); }
    bool BaseCut() { return TEditModel::DoCut(); }
    bool BaseCopy() { return TEditModel::DoCopy(); }
    bool BasePaste() { return TEditModel::DoPaste(); }
    bool BaseClear() { return TEditModel::DoClear(); }
    bool BaseUndo() { return TEditModel::DoUndo(); }

   protected:
    bool DoCut() override { return fEdit.WMCut(); }
    bool DoCopy() override { return fEdit.WMCopy(); }
    bool DoPaste() override { return fEdit.WMPaste(); }
    bool DoClear() override { return fEdit.WMClear(); }
    bool DoUndo() override { return fEdit.WMUndo(); }

   private:
    TCustomEdit& fEdit;
  };

  // Code-point boundaries of the text as x offsets from its start.
  const std::vector<int>& Offsets();
  int TextLeft();  // client x where the text starts
  void SelectionMoved();

  THostedModel fModel{*this};
  bool fAutoSelect = true;
  TEditAlignment fAlignment = eaLeft;
  TRect fFormatRect;  // empty: the default
  int fScroll = 0;    // pixels of text scrolled out at the left
  std::vector<int> fOffsets;
  bool fOffsetsValid = false;
  bool fSelecting = false;   // a left-button selection is being dragged
  bool fMouseFocus = false;  // the focus came with a press: no AutoSelect
};

// The edit box with its settings made persistent.
class TEdit : public TCustomEdit {
 public:
  const char* ClassName() const override { return "TEdit"; }
  void WriteProperties(TStoredObject& out) const override;

 protected:
  friend class TComponent;
  explicit TEdit(TComponent* owner) : TCustomEdit(owner) {}
  bool ReadProperty(std::string_view name, const TStoredValue& value) override;
};

}  // namespace tarvo
