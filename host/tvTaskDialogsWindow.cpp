// The task-dialog service that shows dialogs as forms on the desktop.
#include <algorithm>

#include "host/tvControlsForms.h"
#include "host/tvControlsStd.h"
#include "host/tvTaskDialogs.h"
#include "platform/system/Dialogs.h"

namespace tarvo {

namespace {

// Form width in pixels; each control's width is derived from it by taking off the content's left
// edge and the right margin.
constexpr int kWidth = 420;
constexpr int kMargin = 10;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;

// Maps an icon kind to a one-character mark drawn in bold; tdiNone, or a value not listed, yields
// an empty string, which Show treats as no icon.
const char* IconText(TTaskDialogIcon Icon) {
  switch (Icon) {
    case TTaskDialogIcon::tdiWarning:
      return "!";
    case TTaskDialogIcon::tdiError:
      return "X";
    case TTaskDialogIcon::tdiInformation:
      return "i";
    case TTaskDialogIcon::tdiShield:
      return "#";
    case TTaskDialogIcon::tdiQuestion:
      return "?";
    case TTaskDialogIcon::tdiNone:
      break;
  }
  return "";
}

}  // namespace

TTaskDialogResult WindowTaskDialogs::Show(const TTaskDialog& Dialog) {
  auto form = TComponent::CreateUnowned<TForm>();
  form->SetCaption(Dialog.Caption.empty() ? std::string(DefaultTaskDialogCaption) : Dialog.Caption);
  form->SetPosition(poMainFormCenter);
  int y = kMargin;
  int left = kMargin;
  // An icon takes the top-left corner and moves every later control 24 pixels to the right, so
  // left becomes 34 instead of 10.
  if (const char* icon = IconText(Dialog.Icon); *icon) {
    TLabel* mark = TComponent::Create<TLabel>(form.get());
    mark->SetParent(form.get());
    mark->SetShowAccelChar(false);
    mark->Font().SetStyle(TFontStyles().Include(fsBold));
    mark->SetCaption(icon);
    mark->SetBounds(kMargin, y, 16, 16);
    left += 24;
  }
  // Each memo is 16 pixels per line plus 6, and y then moves past it with a further 6-pixel gap: 3
  // lines give a 54-pixel memo and advance y by 60.
  auto addMemo = [&](const std::string& text, int lines) {
    TMemo* memo = TComponent::Create<TMemo>(form.get());
    memo->SetParent(form.get());
    memo->SetReadOnly(true);
    memo->SetText(text);
    memo->SetBounds(left, y, kWidth - left - kMargin, lines * 16 + 6);
    y += lines * 16 + 6 + 6;
    return memo;
  };
  if (!Dialog.MainInstruction.empty()) {
    TLabel* main = TComponent::Create<TLabel>(form.get());
    main->SetParent(form.get());
    main->SetShowAccelChar(false);
    main->Font().SetStyle(TFontStyles().Include(fsBold));
    main->SetCaption(Dialog.MainInstruction);
    main->SetBounds(left, y, kWidth - left - kMargin, 18);
    y += 24;
  }
  if (!Dialog.Content.empty()) {
    // The line count is the number of newlines plus one, clamped to 1..8: text with two line
    // breaks gets a 3-line memo, and anything over 8 lines is shown in an 8-line memo.
    const int lines =
        1 + static_cast<int>(std::count(Dialog.Content.begin(), Dialog.Content.end(), '\n'));
    addMemo(Dialog.Content, std::clamp(lines, 1, 8));
  }
  for (const auto& widget : Dialog.Widgets)
    if (widget) addMemo(widget->Describe(), 3);
  TToolItem* check = nullptr;
  if (!Dialog.CheckBoxText.empty()) {
    TToolBar* bar = TComponent::Create<TToolBar>(form.get());
    bar->SetParent(form.get());
    bar->SetBounds(left, y, kWidth - left - kMargin, 24);
    check = &bar->AddCheck(Dialog.CheckBoxText, Dialog.CheckBoxChecked);
    y += 30;
  }
  const std::vector<TTaskDialogButton> buttons = Dialog.Buttons();
  const int defaultId = Dialog.EffectiveDefault();
  // Buttons are right-aligned in 81-pixel steps: two buttons start at 420-10-162+6 = 254, then
  // 335, so the last one ends at 410, the right margin.
  int x = kWidth - kMargin - static_cast<int>(buttons.size()) * (kButtonWidth + 6) + 6;
  bool hasCancel = false;
  for (const auto& b : buttons) hasCancel = hasCancel || b.Id == platform::IDCANCEL;
  for (const auto& b : buttons) {
    TButton* button = TComponent::Create<TButton>(form.get());
    button->SetParent(form.get());
    button->SetCaption(b.Caption);
    button->SetModalResult(b.Id);
    button->SetDefault(b.Id == defaultId);
    // Escape goes to the IDCANCEL button, or to IDCLOSE when the dialog has no IDCANCEL button at
    // all.
    button->SetCancel(b.Id == platform::IDCANCEL || (!hasCancel && b.Id == platform::IDCLOSE));
    button->SetBounds(std::max(x, kMargin), y, kButtonWidth, kButtonHeight);
    x += kButtonWidth + 6;
  }
  form->SetBounds(0, 0, kWidth, y + kButtonHeight + kMargin);
  TTaskDialogResult result;
  result.ModalResult = form->ShowModal();
  // Closing the form without pressing a button yields mrNone, which is reported as IDCANCEL.
  if (result.ModalResult == mrNone) result.ModalResult = platform::IDCANCEL;
  // Without a checkbox, the caller's initial checked state is returned unchanged.
  result.Checked = check != nullptr ? check->Checked() : Dialog.CheckBoxChecked;
  return result;
}

}  // namespace tarvo
