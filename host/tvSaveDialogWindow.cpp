// The save dialog shown as a modal form on the desktop.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/tvControlsEdit.h"
#include "host/tvControlsForms.h"
#include "host/tvControlsStd.h"
#include "platform/core/Errors.h"

namespace tarvo {

namespace {

// The form's fixed width; the edit and the type label fill what the margins and label column
// leave: 420 - 2*10 - 80 = 320.
constexpr int kWidth = 420;
constexpr int kMargin = 10;
constexpr int kLabelWidth = 80;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;

// One filter entry: what "Save as type" shows, and the extensions that select it.
struct TFilterPair {
  std::string Description;
  std::vector<std::string> Extensions;  // lower case, without "*."
};

// ASCII lowercasing; the cast to unsigned char keeps bytes above 127 valid arguments for
// std::tolower.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "description|pattern|..." into pairs; a pattern's "*.ext" parts give the
// extensions it matches ("*.*" and "*" match no particular one).
std::vector<TFilterPair> ParseFilter(std::string_view filter) {
  // Splits at every '|'; a trailing '|' adds no empty part, because the loop stops once the rest
  // is empty.
  std::vector<std::string_view> parts;
  while (!filter.empty()) {
    const std::size_t bar = filter.find('|');
    parts.push_back(filter.substr(0, bar));
    if (bar == std::string_view::npos) break;
    filter.remove_prefix(bar + 1);
  }
  std::vector<TFilterPair> pairs;
  // Parts are taken two at a time, so an unpaired last description is dropped:
  // "Text|*.txt;*.log|All|*.*|Extra" gives Text {txt, log} and All {}.
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    TFilterPair pair;
    pair.Description = parts[i];
    std::string_view patterns = parts[i + 1];
    while (!patterns.empty()) {
      const std::size_t semi = patterns.find(';');
      std::string_view p = patterns.substr(0, semi);
      while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
      while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
      // Only a plain "*.ext" counts: "*." is too short, and "*.*" or "*.tx?" hold a wildcard after
      // the dot, so they add no extension.
      if (p.starts_with("*.") && p.size() > 2 && p.find_first_of("*?", 2) == std::string_view::npos)
        pair.Extensions.push_back(Lower(p.substr(2)));
      if (semi == std::string_view::npos) break;
      patterns.remove_prefix(semi + 1);
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

// The pair (from 1) the name's extension picks, or fallback.
int PairFor(const std::vector<TFilterPair>& pairs, std::string_view name, int fallback) {
  // The dot must come after the last '/', so "dir.v2/report" has no extension; "report.TXT" gives
  // "txt" and the first pair listing it, numbered from 1.
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return fallback;
  const std::string ext = Lower(name.substr(dot + 1));
  for (std::size_t i = 0; i < pairs.size(); ++i)
    for (const auto& e : pairs[i].Extensions)
      if (e == ext) return static_cast<int>(i) + 1;
  return fallback;
}

}  // namespace

std::optional<platform::SaveDialogAnswer> WindowSaveDialogs::Execute(
    const platform::SaveDialogRequest& request) {
  const std::vector<TFilterPair> pairs = ParseFilter(request.filter);
  // An index outside 1..count falls back to 1, which is also used when there are no pairs.
  const int startIndex =
      request.filterIndex >= 1 && request.filterIndex <= static_cast<int>(pairs.size())
          ? request.filterIndex
          : 1;

  auto form = TComponent::CreateUnowned<TForm>();
  form->SetCaption(request.title.empty() ? std::string("Save As") : request.title);
  form->SetPosition(poMainFormCenter);
  int y = kMargin;

  TLabel* nameLabel = TComponent::Create<TLabel>(form.get());
  nameLabel->SetParent(form.get());
  nameLabel->SetCaption("File name:");
  nameLabel->SetBounds(kMargin, y + 3, kLabelWidth, 18);
  TEdit* name = TComponent::Create<TEdit>(form.get());
  name->SetParent(form.get());
  name->SetBounds(kMargin + kLabelWidth, y, kWidth - 2 * kMargin - kLabelWidth, 22);
  name->SetText(request.fileName);
  y += 30;

  TLabel* typeLabel = TComponent::Create<TLabel>(form.get());
  typeLabel->SetParent(form.get());
  typeLabel->SetCaption("Save as type:");
  typeLabel->SetBounds(kMargin, y, kLabelWidth, 18);
  TLabel* type = TComponent::Create<TLabel>(form.get());
  type->SetParent(form.get());
  // An '&' in a filter description is shown as written rather than as an accelerator marker.
  type->SetShowAccelChar(false);
  type->SetBounds(kMargin + kLabelWidth, y, kWidth - 2 * kMargin - kLabelWidth, 18);
  y += 28;

  // The two buttons are right-aligned: OK starts at 420 - 10 - 150 - 6 = 254, and Cancel starts at
  // 335 and ends at 410, one margin from the edge.
  const int buttonsX = kWidth - kMargin - 2 * kButtonWidth - 6;
  TButton* ok = TComponent::Create<TButton>(form.get());
  ok->SetParent(form.get());
  ok->SetCaption("OK");
  ok->SetModalResult(mrOk);
  ok->SetDefault(true);
  ok->SetBounds(buttonsX, y, kButtonWidth, kButtonHeight);
  TButton* cancel = TComponent::Create<TButton>(form.get());
  cancel->SetParent(form.get());
  cancel->SetCaption("Cancel");
  cancel->SetModalResult(mrCancel);
  cancel->SetCancel(true);
  cancel->SetBounds(buttonsX + kButtonWidth + 6, y, kButtonWidth, kButtonHeight);
  // The height follows the rows laid out above: y = 10 + 30 + 28 = 68, plus 25 + 10 gives 103.
  form->SetBounds(0, 0, kWidth, y + kButtonHeight + kMargin);

  // Kept current by update and returned as the chosen filter index after the modal loop.
  int index = startIndex;
  auto update = [&] {
    const std::string text = name->Text();
    // A name without a known extension keeps the requested type instead of jumping to another one.
    index = PairFor(pairs, text, startIndex);
    type->SetCaption(pairs.empty() ? std::string() : pairs[index - 1].Description);
    // No name, nothing to save to: Enter does nothing until one is typed.
    ok->SetEnabled(!text.empty());
  };
  update();
  // The handler captures locals by reference, so it has to be cleared before Execute returns.
  name->OnChange = [&](TCustomBorderedControl&) { update(); };
  form->OnShow = [name](TCustomForm&) {
    if (name->CanFocus()) name->SetFocus();
  };

  const TModalResult result = form->ShowModal();
  name->OnChange = nullptr;  // update ends with this call; the form a little later
  const std::string chosen = name->Text();
  // Cancelling, or an empty name, reports ERROR_CANCELLED and no answer.
  if (result != mrOk || chosen.empty()) {
    platform::SetLastError(platform::ERROR_CANCELLED);
    return std::nullopt;
  }
  platform::SaveDialogAnswer answer;
  answer.fileName = chosen;
  // A bare name is joined to initialDir with one '/': "/home/u" and "a.txt" give "/home/u/a.txt".
  // A name containing '/' is used as typed.
  if (!request.initialDir.empty() && chosen.find('/') == std::string::npos)
    answer.fileName = request.initialDir + (request.initialDir.back() == '/' ? "" : "/") + chosen;
  answer.filterIndex = index;
  return answer;
}

}  // namespace tarvo
