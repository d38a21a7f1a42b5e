/*
 * Implements query parameters, their value lists and parameter lists. Change notices travel from a
 * value to its list, then to the parameter and then to the owning list. A TMdsValue change calls
 * its TMdsValues' Changed, which reaches the parameter through OnUpdate. The parameter counts
 * changes while frozen and otherwise passes them to TMdsParams::Changed and then to its own
 * OnChange. The list batches notices with BeginUpdate/EndUpdate and recomputes its Enabled flag on
 * each unbatched notice. SaveToText writes item...end blocks of literals, and LoadFromText parses
 * them into a scratch list before assigning it in one batch.
 */
#include "actions/MdsParams.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "platform/core/CodePage.h"
#include "platform/core/Format.h"
#include "platform/core/Text.h"

namespace tarvo {

namespace {

// Indexed by TMdsRelation ordinal, so the order must stay in step with the enum; LoadFromText
// turns an identifier back into a relation by its index here.
constexpr std::array<std::string_view, kRelationCount> kRelationIdents = {
    "prEQ", "prNE", "prGT", "prGE", "prLT", "prLE", "prCS", "prNS", "prEN", "prNN", "prEE", "prBW"};

// Indexed by TMdsParamOption ordinal, one entry per option; SaveToText writes entry i for option i
// and LoadFromText maps a name back to its index.
constexpr std::array<std::string_view, 9> kOptionIdents = {
    "poStorable", "poNoLookup",  "poFirmId",   "poCriteria", "poStoreNull",
    "poPartial",  "poNoCompare", "poSkipNull", "poAuxiliary"};

// Used for messages; an ordinal at or past kRelationCount yields "?" instead of reading past
// RelationNames.
std::string_view RelationText(TMdsRelation r) {
  return static_cast<int>(r) < kRelationCount ? RelationNames[r] : std::string_view("?");
}

// Freeze/Unlock that also unlocks when the work fails.
struct FreezeScope {
  explicit FreezeScope(TMdsParam& p) : param(p) { param.Freeze(); }
  ~FreezeScope() {
    try {
      param.Unlock();
    } catch (...) {
      // A listener that fails must not turn into a second exception here.
    }
  }
  TMdsParam& param;
};

// Batches a list's notices for a scope: BeginUpdate now, EndUpdate on exit even when the work
// throws, so the list gets one OnChange(list, nullptr) at the end; a throwing listener is
// swallowed as in FreezeScope.
struct UpdateScope {
  explicit UpdateScope(TMdsParams& p) : params(p) { params.BeginUpdate(); }
  ~UpdateScope() {
    try {
      params.EndUpdate();
    } catch (...) {
    }
  }
  TMdsParams& params;
};

// Passes the double of a date, date-time or time through DateTimeZeroMilliseconds and rebuilds the
// same kind, so a Date stays a Date; every other kind comes back unchanged.
Variant ZeroMilliseconds(const Variant& v) {
  switch (v.Kind()) {
    case TVarKind::DateTime:
      return Variant::DateTime(DateTimeZeroMilliseconds(v.DoubleValue()));
    case TVarKind::Date:
      return Variant::Date(DateTimeZeroMilliseconds(v.DoubleValue()));
    case TVarKind::Time:
      return Variant::Time(DateTimeZeroMilliseconds(v.DoubleValue()));
    default:
      return v;
  }
}

}  // namespace

// An out-of-range ordinal is written as "prEQ", the default relation, so saved text stays
// loadable.
std::string_view RelationIdent(TMdsRelation relation) noexcept {
  return static_cast<int>(relation) < kRelationCount ? kRelationIdents[relation] : "prEQ";
}

// --- TMdsValue / TMdsValues ------------------------------------------------------------

void TMdsValue::SetValue(const Variant& value) {
  // Setting an equal value raises no notice.
  if (VarEqual(value, fValue)) return;
  fValue = value;
  // A value without an owner notifies nobody; otherwise the list's Changed runs, which reaches the
  // parameter through OnUpdate.
  if (fOwner) fOwner->Changed();
}

std::string TMdsValue::GetDisplayName() const {
  std::string text = VarToStr(fValue);
  return text.empty() ? std::string("TMdsValue") : text;
}

TMdsValue& TMdsValues::operator[](int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("TMdsValues index out of range");
  return *fItems[static_cast<std::size_t>(index)];
}

const TMdsValue& TMdsValues::operator[](int index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("TMdsValues index out of range");
  return *fItems[static_cast<std::size_t>(index)];
}

TMdsValue& TMdsValues::Add() {
  // The TMdsValue constructor is private, hence new rather than make_unique; the list keeps
  // ownership and the returned reference stays valid until the item is deleted or the list
  // cleared.
  fItems.push_back(std::unique_ptr<TMdsValue>(new TMdsValue(this)));
  Changed();
  return *fItems.back();
}

TMdsValue& TMdsValues::Add(const Variant& value) {
  // The batch suppresses the inner Add's notice, so the single notice from EndUpdate comes after
  // the value is in place; the value is set directly, not through SetValue, to avoid a second
  // notice.
  BeginUpdate();
  try {
    TMdsValue& v = Add();
    v.fValue = value;
    EndUpdate();
    return v;
  } catch (...) {
    // When the inner Add throws, this takes back the BeginUpdate count without sending a notice
    // and rethrows.
    --fUpdateCount;
    throw;
  }
}

void TMdsValues::Delete(int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("TMdsValues index out of range");
  fItems.erase(fItems.begin() + index);
  Changed();
}

void TMdsValues::Clear() {
  // Clearing an empty list raises no notice.
  if (fItems.empty()) return;
  fItems.clear();
  Changed();
}

void TMdsValues::EndUpdate() {
  // An unmatched EndUpdate is ignored instead of driving the count below zero.
  if (fUpdateCount <= 0) return;
  // Only the outermost EndUpdate notifies: two nested BeginUpdate calls need two EndUpdate calls
  // and produce one notice.
  if (--fUpdateCount == 0) Changed();
}

void TMdsValues::Changed() {
  // Inside a batch the change is dropped, not counted; the batch's end sends one notice whether or
  // not anything changed.
  if (fUpdateCount > 0) return;
  if (OnUpdate) OnUpdate();
}

// --- TMdsParam -------------------------------------------------------------------------

TMdsParam::TMdsParam(TMdsParams* owner) : fCollection(owner) {
  // Item changes reach the parameter through this callback, which captures this, so a change of
  // any value in the list counts as a change of the parameter.
  fItems.OnUpdate = [this] { ItemsChanged(); };
}

TMdsParam::~TMdsParam() {
  // Detaches the callback that captures this before the member list is destroyed.
  fItems.OnUpdate = nullptr;
}

void TMdsParam::Changed() {
  // While frozen, changes are only counted in fChangeNo; the outermost Unlock sends them as one
  // notice.
  if (fIsLocked > 0) {
    ++fChangeNo;
    return;
  }
  // The owning list hears first, then the parameter's own listener; a free-standing parameter has
  // no collection and only fires OnChange.
  if (fCollection) fCollection->Changed(this);
  if (OnChange) OnChange(*this);
}

void TMdsParam::Unlock() {
  // Unlock without a matching Freeze does nothing.
  if (fIsLocked <= 0) return;
  --fIsLocked;
  // Only the outermost Unlock can notify, and only if something changed meanwhile. Example: Put
  // freezes and SetValue freezes again; the inner Unlock drops the level from 2 to 1 silently, and
  // the outer one sends the single notice.
  if (fIsLocked == 0 && fChangeNo > 0) {
    // The counter is reset before Changed, so the notice is sent with the parameter unlocked and
    // fChangeNo at zero.
    fChangeNo = 0;
    Changed();
  }
}

void TMdsParam::SetAddon(const Variant& value) {
  if (VarEqual(value, fAddon)) return;
  fAddon = value;
  Changed();
}

// No notice is sent. An alias equal to the name is kept empty so GetAlias falls back to the name:
// with name "Qty", SetAlias("Qty") leaves fAlias empty.
void TMdsParam::SetAlias(std::string alias) {
  if (alias == fAlias) return;
  fAlias = alias == fName ? std::string() : std::move(alias);
}

void TMdsParam::SetEnabled(bool value) {
  if (value == fEnabled) return;
  fEnabled = value;
  Changed();
}

void TMdsParam::SetName(std::string name) {
  // Keeps the alias rule without a notice: when the new name equals the current alias, the alias
  // is cleared.
  if (name == fName) return;
  fName = std::move(name);
  if (fAlias == fName) fAlias.clear();
}

void TMdsParam::SetRelation(TMdsRelation relation) {
  if (relation == fRelation) return;
  fRelation = relation;
  Changed();
}

void TMdsParam::SetValue(const Variant& value) {
  // Freezing collects the item clearing, the item additions and the value change into at most one
  // notice when the scope ends.
  FreezeScope scope(*this);
  // Items are cleared for every value, so a scalar value replaces a list.
  fItems.Clear();
  if (value.IsArray()) {
    // The items' batch keeps the additions from calling Changed one by one; what reaches the
    // frozen parameter is only counted.
    fItems.BeginUpdate();
    for (const Variant& item : value.ArrayItems()) fItems.Add(item);
    fItems.EndUpdate();
    fAddon = Variant();
    fValue = Variant();
    // Counts a change unconditionally, so an array always yields a notice at Unlock, even one
    // matching the old items.
    Changed();
    return;
  }
  // Round first, then compare: a value that rounds to the stored one is no
  // change.
  Variant stored = ZeroMilliseconds(value);
  if (!VarEqual(stored, fValue)) {
    fValue = std::move(stored);
    Changed();
  }
}

void TMdsParam::Clear() {
  // One notice comes at scope end even when the parameter was already empty, since Changed is
  // called unconditionally.
  FreezeScope scope(*this);
  fAddon = Variant();
  fValue = Variant();
  fItems.Clear();
  Changed();
}

void TMdsParam::Assign(const TMdsParam& source) {
  if (&source == this) return;
  FreezeScope scope(*this);
  // Alias, name and options are copied directly, without the SetAlias/SetName rules or notices.
  fAlias = source.fAlias;
  fName = source.fName;
  fOptions = source.fOptions;
  SetRelation(source.fRelation);
  // The kind check means a value that VarEqual calls equal but that has another kind is still
  // copied and counted as a change.
  if (!VarEqual(source.fValue, fValue) || source.fValue.Kind() != fValue.Kind()) {
    fValue = source.fValue;
    Changed();
  }
  SetAddon(source.fAddon);
  // The items' batch turns the clearing and the copies into one item notice, which counts once on
  // the frozen parameter.
  fItems.BeginUpdate();
  fItems.Clear();
  for (int i = 0; i < source.fItems.Count(); ++i) {
    TMdsValue& v = fItems.Add(source.fItems[i].GetValue());
    // SetVisible sends no notice, so visibility comes along silently.
    v.SetVisible(source.fItems[i].GetVisible());
  }
  fItems.EndUpdate();
  SetEnabled(source.fEnabled);
  // Visible is copied directly, without notice; Data and OnChange keep their current values.
  fVisible = source.fVisible;
}

bool TMdsParam::Valid() const noexcept {
  switch (fRelation) {
    case prEN:
    case prNN:
      return true;
    case prBW:
      // Between needs both bounds and no list; with items set, a between parameter is never valid.
      return fItems.Empty() && !fValue.IsEmpty() && !fAddon.IsEmpty();
    default:
      // A null value counts as a value: "= null" is a valid condition.
      return !fItems.Empty() || !fValue.IsEmpty();
  }
}

bool TMdsParam::Comparable(TMdsParamsCompareMode mode) const noexcept {
  switch (mode) {
    case TMdsParamsCompareMode::cmAll:
      return true;
    case TMdsParamsCompareMode::cmVisible:
      return fVisible;
    case TMdsParamsCompareMode::cmComparable:
      return fVisible && !fOptions.Contains(poNoCompare);
  }
  // Reached only for a mode outside the three enumerators.
  return true;
}

bool TMdsParam::Equal(const TMdsParam& other) const noexcept {
  // Names compare through SameText; relation and item count must agree before any values are
  // looked at.
  if (!platform::SameText(fName, other.fName) || fRelation != other.fRelation ||
      fItems.Count() != other.fItems.Count())
    return false;
  // "is null" and "not null" have no operand, so values are not compared.
  if (fRelation == prEN || fRelation == prNN) return true;
  if (fItems.Empty()) {
    if (!VarEqual(fValue, other.fValue)) return false;
    // The addon takes part only for "between".
    return fRelation != prBW || VarEqual(fAddon, other.fAddon);
  }
  // Items compare in order, so lists with the same values in another order are not equal.
  for (int i = 0; i < fItems.Count(); ++i)
    if (!VarEqual(fItems[i].GetValue(), other.fItems[i].GetValue())) return false;
  return true;
}

bool TMdsParam::Match(const Variant& value) {
  // Empty and null are one case for matching.
  const bool noValue = value.IsEmptyOrNull();
  if (!fItems.Empty()) {
    // A list supports only "=", "<>" and "equal or null"; any other relation with items throws.
    if (fRelation != prEQ && fRelation != prNE && fRelation != prEE)
      throw EMdsParamError(platform::Format("List matching not implemented for \"%s\"",
                                            {std::string(RelationText(fRelation))}));
    bool found = false;
    if (noValue) {
      // A missing value is found only by "equal or null"; for "<>" it then matches because nothing
      // was found, and for "=" it fails.
      found = fRelation == prEE;
    } else {
      const int count = fItems.Count();
      // Records usually come in the order of the list, so the search goes on
      // where the last one ended. The list may have shrunk since: a start
      // past its end starts over.
      int start = fSearchStartIndex;
      if (start < 0 || start >= count) start = 0;
      int last = -1;
      for (int i = start; i < count && !found; ++i) {
        last = i;
        found = VarEqual(fItems[i].GetValue(), value);
      }
      for (int i = 0; i < start && !found; ++i) {
        last = i;
        found = VarEqual(fItems[i].GetValue(), value);
      }
      // The next search starts after the hit. Example with 5 items and start 3, scanned as
      // 3,4,0,1,2: a hit at 4 gives start 0, a hit at 1 gives start 2, and a miss ends at 2 and
      // keeps start 3.
      fSearchStartIndex = (last >= 0 && last + 1 < count) ? last + 1 : 0;
    }
    // Found is returned for "=" and "equal or null" and inverted for "<>".
    return fRelation == prNE ? !found : found;
  }
  switch (fRelation) {
    case prEQ:
      return VarEqual(value, fValue);
    case prNE:
      return !VarEqual(value, fValue);
    case prEN:
      return noValue;
    case prNN:
      return !noValue;
    case prEE:
      return noValue || VarEqual(value, fValue);
    default:
      break;
  }
  // Every relation below needs both sides: a missing value or a parameter without a value matches
  // nothing, even "not contain".
  if (noValue || fValue.IsEmptyOrNull()) return false;
  switch (fRelation) {
    case prGT:
      return VarCompare(value, fValue) > 0;
    case prGE:
      return VarCompare(value, fValue) >= 0;
    case prLT:
      return VarCompare(value, fValue) < 0;
    case prLE:
      return VarCompare(value, fValue) <= 0;
    case prCS:
      // The parameter's text is searched for within the value's text; FindText returns npos when
      // it is absent.
      return platform::FindText(VarToStr(value), VarToStr(fValue)) != std::string::npos;
    case prNS:
      return platform::FindText(VarToStr(value), VarToStr(fValue)) == std::string::npos;
    case prBW:
      // Between without an upper bound matches nothing.
      if (fAddon.IsEmptyOrNull()) return false;
      // Both bounds are included: with Value 10 and Addon 20, the values 10, 15 and 20 match and
      // 21 does not.
      return VarCompare(fValue, value) <= 0 && VarCompare(value, fAddon) <= 0;
    default:
      // Reached for relation ordinals outside the enumerators.
      throw EMdsParamError(platform::Format("Matching not implemented for \"%s\"",
                                            {std::string(RelationText(fRelation))}));
  }
}

// --- TMdsParams ------------------------------------------------------------------------

TMdsParams::~TMdsParams() {
  // Clears the listener first, then destroys the parameters while the list is still whole.
  OnChange = nullptr;
  fItems.clear();
}

TMdsParam* TMdsParams::GetItem(int index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("TMdsParams index out of range");
  return fItems[static_cast<std::size_t>(index)].get();
}

void TMdsParams::Changed(TMdsParam* item) {
  // Each list notice is checked against the thread that built the list.
  fUIThread.CalledOnValidThread("TMdsParams::Changed");
  // Inside a batch the item notice is dropped; EndUpdate later sends one OnChange(list, nullptr)
  // for the whole batch.
  if (fUpdateCount == 0) Update(item);
}

void TMdsParams::Update(TMdsParam* item) {
  // fIsLocked guards reentry: the nested Changed(nullptr) below lands here again and skips the
  // recount.
  if (fIsLocked == 0) {
    ++fIsLocked;
    bool enabled = false;
    // Enabled is true while any parameter is enabled, and it is recomputed from scratch on every
    // unbatched notice.
    for (const auto& p : fItems) enabled = enabled || p->fEnabled;
    if (enabled != fEnabled) {
      fEnabled = enabled;
      try {
        // A flip is announced first as a list change. Example: re-enabling the only parameter
        // fires OnChange(list, nullptr) from this nested call, then OnChange(list, param) below.
        Changed(nullptr);
      } catch (...) {
        // The guard is restored before rethrowing so later notices can recount.
        --fIsLocked;
        throw;
      }
    }
    --fIsLocked;
  }
  // Every unbatched notice reaches the listener, whether or not Enabled changed.
  if (OnChange) OnChange(*this, item);
}

void TMdsParams::EndUpdate() {
  fUIThread.CalledOnValidThread("TMdsParams::EndUpdate");
  if (fUpdateCount <= 0) return;
  // Only the outermost EndUpdate notifies.
  if (--fUpdateCount == 0) Changed(nullptr);
}

TMdsParam* TMdsParams::Add() {
  // New parameters are owned by the list and point back to it, so their changes reach Changed.
  fItems.push_back(std::make_unique<TMdsParam>(this));
  TMdsParam* p = fItems.back().get();
  // A new parameter is enabled, so Enabled can flip with this notice.
  Changed(nullptr);
  return p;
}

TMdsParam* TMdsParams::Add(std::string_view name, const Variant& value) {
  // The batch makes adding, naming and setting the value a single notice at scope end.
  UpdateScope scope(*this);
  fItems.push_back(std::make_unique<TMdsParam>(this));
  TMdsParam* p = fItems.back().get();
  try {
    p->SetName(std::string(name));
    p->SetValue(value);
  } catch (...) {
    // Removes the half-made parameter so a failed set leaves no new entry; the UpdateScope still
    // ends the batch with a notice.
    fItems.pop_back();
    throw;
  }
  return p;
}

int TMdsParams::IndexOf(std::string_view name) const {
  // The search is linear and ignores case; with duplicate names the first one wins.
  for (std::size_t i = 0; i < fItems.size(); ++i)
    if (platform::SameText(fItems[i]->fName, name)) return static_cast<int>(i);
  return -1;
}

TMdsParam* TMdsParams::Find(std::string_view name) const {
  int i = IndexOf(name);
  return i < 0 ? nullptr : fItems[static_cast<std::size_t>(i)].get();
}

TMdsParam* TMdsParams::Need(std::string_view name) {
  // An existing parameter is re-enabled, and its value is left as it is.
  if (TMdsParam* p = Find(name)) {
    p->SetEnabled(true);
    return p;
  }
  return Add(name, Variant::Null());
}

Variant TMdsParams::Get(std::string_view name) const {
  // Items are not consulted: a parameter holding a list yields its Value, which SetValue empties
  // for arrays.
  TMdsParam* p = Find(name);
  return p ? p->fValue : Variant::Null();
}

TMdsParam* TMdsParams::Put(std::string_view name, const Variant& value) {
  TMdsParam* p = Find(name);
  if (!p) return Add(name, value);
  // Freezing merges enabling and the value change into one notice.
  FreezeScope scope(*p);
  p->SetEnabled(true);
  p->SetValue(value);
  return p;
}

void TMdsParams::Delete(std::string_view name) {
  fUIThread.CalledOnValidThread("TMdsParams::Delete");
  int i = IndexOf(name);
  // An unknown name is ignored.
  if (i >= 0) Delete(i);
}

void TMdsParams::Delete(int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("TMdsParams index out of range");
  fItems.erase(fItems.begin() + index);
  Changed(nullptr);
}

bool TMdsParams::Equal(const TMdsParams* other, TMdsParamsCompareMode mode) const {
  // A null other is never equal. Counts of comparable parameters must agree first, then each
  // comparable parameter here needs a comparable, Equal partner of the same name.
  if (!other || ComparableCount(mode) != other->ComparableCount(mode)) return false;
  for (const auto& p : fItems) {
    if (!p->Comparable(mode)) continue;
    const TMdsParam* q = other->Find(p->fName);
    if (!q || !q->Comparable(mode) || !p->Equal(*q)) return false;
  }
  return true;
}

int TMdsParams::VisibleCount() const noexcept {
  int n = 0;
  for (const auto& p : fItems) n += p->fVisible ? 1 : 0;
  return n;
}

int TMdsParams::ComparableCount(TMdsParamsCompareMode mode) const noexcept {
  int n = 0;
  for (const auto& p : fItems) n += p->Comparable(mode) ? 1 : 0;
  return n;
}

void TMdsParams::Clear() {
  fUIThread.CalledOnValidThread("TMdsParams::Clear");
  // Enabled goes false even for an empty list, where no notice is sent.
  fEnabled = false;
  if (fItems.empty()) return;
  // The batch turns the removal of all parameters into one notice.
  UpdateScope scope(*this);
  fItems.clear();
}

void TMdsParams::Assign(const TMdsParams& source) {
  fUIThread.CalledOnValidThread("TMdsParams::Assign");
  if (&source == this) return;
  UpdateScope scope(*this);
  // The copied Enabled flag is recomputed from the copied parameters when the batch ends.
  fEnabled = source.fEnabled;
  fItems.clear();
  for (const auto& p : source.fItems) {
    // Copies are owned by this list; their Assign notices are dropped inside the batch.
    fItems.push_back(std::make_unique<TMdsParam>(this));
    fItems.back()->Assign(*p);
  }
}

// --- literals ----------------------------------------------------------------------------

namespace {

// std::to_chars without a format gives the shortest text that parses back to the same double,
// which is how literals keep every bit.
std::string DoubleLiteral(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// Control characters are written as #code outside the quotes. Example: a, quote, b, line feed
// gives 'a''b'#10, and an empty string gives ''.
std::string TextLiteral(std::string_view s) {
  std::string out;
  bool open = false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // The control range is below 0x20 plus DEL; bytes at or above 0x80 stay inside the quotes.
    if (u < 0x20 || u == 0x7F) {
      if (open) {
        out += '\'';
        open = false;
      }
      out += '#';
      out += std::to_string(u);
      continue;
    }
    if (!open) {
      out += '\'';
      open = true;
    }
    // A quote inside the literal is doubled.
    if (c == '\'') out += '\'';
    out += c;
  }
  if (open) out += '\'';
  if (out.empty()) out = "''";
  return out;
}

// Being noreturn lets callers use it as the end of a branch.
[[noreturn]] void BadText(std::string_view what) {
  throw EMdsParamError("Not a parameter list: " + std::string(what));
}

// Skips spaces and tabs only.
void SkipBlanks(std::string_view t, std::size_t& pos) {
  while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
}

// Reads a run of letters, digits and underscores after blanks; it returns empty when there is
// none, leaving pos at the first other character.
std::string_view Word(std::string_view t, std::size_t& pos) {
  SkipBlanks(t, pos);
  std::size_t start = pos;
  while (pos < t.size() && (std::isalnum(static_cast<unsigned char>(t[pos])) || t[pos] == '_'))
    ++pos;
  return t.substr(start, pos - start);
}

}  // namespace

std::string VariantToLiteral(const Variant& v) {
  switch (v.Kind()) {
    // Empty and null both write as Null, so an empty value loads back as null.
    case TVarKind::Empty:
    case TVarKind::Null:
      return "Null";
    case TVarKind::Boolean:
      return v.BooleanValue() ? "True" : "False";
    case TVarKind::Int:
      return "Int(" + std::to_string(v.IntValue()) + ")";
    case TVarKind::UInt:
      return "UInt(" + std::to_string(v.UIntValue()) + ")";
    case TVarKind::Double:
      return "Double(" + DoubleLiteral(v.DoubleValue()) + ")";
    case TVarKind::Currency:
      // The currency is read through IntValue and formatted by CurrencyToString; the loader parses
      // it back through TFixed.
      return "Currency(" + CurrencyToString(v.IntValue()) + ")";
    case TVarKind::DateTime:
      return "DateTime(" + DoubleLiteral(v.DoubleValue()) + ")";
    case TVarKind::Date:
      return "Date(" + DoubleLiteral(v.DoubleValue()) + ")";
    case TVarKind::Time:
      return "Time(" + DoubleLiteral(v.DoubleValue()) + ")";
    case TVarKind::Fixed:
      return "Fixed(" + v.FixedValue().ToString() + ")";
    case TVarKind::Text:
      return TextLiteral(v.TextValue());
    case TVarKind::Custom:
      // Custom values lose their kind and load back as text.
      return TextLiteral(v.CustomValue()->Text());
    case TVarKind::Array: {
      std::string out = "Array(";
      bool first = true;
      for (const Variant& item : v.ArrayItems()) {
        // Elements are separated by a space, which the reader skips.
        if (!first) out += ' ';
        first = false;
        out += VariantToLiteral(item);
      }
      return out + ")";
    }
  }
  // Reached only for a kind outside the cases above.
  return "Null";
}

Variant LiteralToVariant(std::string_view t, std::size_t& pos) {
  SkipBlanks(t, pos);
  if (pos >= t.size()) BadText("a value is missing");
  if (t[pos] == '\'' || t[pos] == '#') {
    std::string text;
    // Adjacent quoted parts and #codes join into one text: 'ab'#13'c' gives ab, a carriage return,
    // then c.
    while (pos < t.size() && (t[pos] == '\'' || t[pos] == '#')) {
      if (t[pos] == '#') {
        ++pos;
        std::size_t start = pos;
        unsigned code = 0;
        // The loop stops once the code reaches 256, so long digit runs cannot overflow: #300 stops
        // at 300 and is rejected, while #65 gives A.
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9' && code < 256)
          code = code * 10 + static_cast<unsigned>(t[pos++] - '0');
        // A # with no digits, or a code above 255, is rejected.
        if (pos == start || code > 255) BadText("a bad character code");
        text += static_cast<char>(code);
        continue;
      }
      ++pos;
      for (;;) {
        if (pos >= t.size()) BadText("an unterminated text");
        if (t[pos] == '\'') {
          // A doubled quote is a literal quote, and a single quote ends this part.
          if (pos + 1 < t.size() && t[pos + 1] == '\'') {
            text += '\'';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        text += t[pos++];
      }
    }
    return Variant(std::move(text));
  }
  std::string_view word = Word(t, pos);
  // Null, True and False are bare words; every other kind needs a parenthesized argument.
  if (word == "Null") return Variant::Null();
  if (word == "True") return Variant(true);
  if (word == "False") return Variant(false);
  if (word.empty()) BadText("a bad value");
  SkipBlanks(t, pos);
  if (pos >= t.size() || t[pos] != '(') BadText("a bad value");
  ++pos;
  // Array elements are parsed recursively until the closing parenthesis; reaching the end first
  // fails with "a value is missing".
  if (word == "Array") {
    std::vector<Variant> items;
    for (;;) {
      SkipBlanks(t, pos);
      if (pos < t.size() && t[pos] == ')') {
        ++pos;
        return Variant::Array(std::move(items));
      }
      items.push_back(LiteralToVariant(t, pos));
    }
  }
  // For scalar kinds the argument runs to the next ')', since it cannot contain another literal.
  std::size_t close = t.find(')', pos);
  if (close == std::string_view::npos) BadText("an unterminated value");
  std::string_view arg = t.substr(pos, close - pos);
  pos = close + 1;
  // The whole argument must be a number, and from_chars skips no blanks, so "Double( 1.5)" is
  // rejected.
  auto parseDouble = [&](double& d) {
    auto res = std::from_chars(arg.data(), arg.data() + arg.size(), d);
    if (res.ec != std::errc() || res.ptr != arg.data() + arg.size()) BadText("a bad number");
  };
  if (word == "Int") {
    long long v;
    auto res = std::from_chars(arg.data(), arg.data() + arg.size(), v);
    // Out-of-range numbers and trailing characters both fail as a bad number.
    if (res.ec != std::errc() || res.ptr != arg.data() + arg.size()) BadText("a bad number");
    return Variant(v);
  }
  if (word == "UInt") {
    unsigned long long v;
    auto res = std::from_chars(arg.data(), arg.data() + arg.size(), v);
    if (res.ec != std::errc() || res.ptr != arg.data() + arg.size()) BadText("a bad number");
    return Variant(v);
  }
  double d;
  if (word == "Double") {
    parseDouble(d);
    return Variant(d);
  }
  if (word == "DateTime" || word == "Date" || word == "Time") {
    parseDouble(d);
    return word == "DateTime" ? Variant::DateTime(d)
                              : (word == "Date" ? Variant::Date(d) : Variant::Time(d));
  }
  TFixed f;
  if (word == "Currency" || word == "Fixed") {
    // Currency and Fixed both go through TFixed parsing; an EMdsError from the Currency conversion
    // is reported as a bad number.
    if (!TFixed::TryParse(arg, f)) BadText("a bad number");
    if (word == "Fixed") return Variant(f);
    try {
      return Variant::Currency(Variant(f).AsCurrency());
    } catch (const EMdsError&) {
      BadText("a bad number");
    }
  }
  // Any other word, such as Foo(1), ends here.
  BadText("an unknown kind of value");
}

// --- persistence -------------------------------------------------------------------------

std::string TMdsParams::SaveToText() const {
  // Each parameter becomes an item...end block with two-space indented properties, and properties
  // holding their defaults are left out.
  std::string out;
  for (const auto& p : fItems) {
    out += "item\n";
    if (!p->fName.empty()) out += "  Name = " + TextLiteral(p->fName) + "\n";
    if (!p->fAlias.empty() && p->fAlias != p->fName)
      out += "  Alias = " + TextLiteral(p->fAlias) + "\n";
    if (p->fRelation != prEQ)
      out += "  Relation = " + std::string(RelationIdent(p->fRelation)) + "\n";
    // Options are written as a bracketed, comma-separated list in ordinal order, for example
    // [poStorable, poPartial].
    if (!(p->fOptions == TMdsParamOptions{poStorable})) {
      out += "  Options = [";
      bool first = true;
      for (std::size_t i = 0; i < kOptionIdents.size(); ++i) {
        if (!p->fOptions.Contains(static_cast<TMdsParamOption>(i))) continue;
        if (!first) out += ", ";
        first = false;
        out += kOptionIdents[i];
      }
      out += "]\n";
    }
    if (!p->fEnabled) out += "  Enabled = False\n";
    if (!p->fVisible) out += "  Visible = False\n";
    // With items present, neither Value nor Addon is written.
    if (p->fItems.Empty()) {
      if (!p->fValue.IsEmpty()) out += "  Value = " + VariantToLiteral(p->fValue) + "\n";
      if (p->fRelation == prBW && !p->fAddon.IsEmpty())
        out += "  Addon = " + VariantToLiteral(p->fAddon) + "\n";
    } else {
      out += "  Items = (\n";
      for (int i = 0; i < p->fItems.Count(); ++i) {
        out += "    " + VariantToLiteral(p->fItems[i].GetValue());
        // A hidden item carries a trailing Hidden word, which the loader reads back as not
        // visible.
        if (!p->fItems[i].GetVisible()) out += " Hidden";
        out += "\n";
      }
      out += "  )\n";
    }
    out += "end\n";
  }
  return out;
}

void TMdsParams::LoadFromText(std::string_view text) {
  fUIThread.CalledOnValidThread("TMdsParams::LoadFromText");
  // Parse everything into a scratch list first: bad text changes nothing.
  TMdsParams scratch;
  std::vector<std::string> lines = platform::SplitLines(text);
  std::size_t i = 0;
  // Skips blank lines and returns the next line, or an empty view at the end; it leaves i on that
  // line, and callers step past it.
  auto next = [&]() -> std::string_view {
    while (i < lines.size() && platform::Trim(lines[i]).empty()) ++i;
    return i < lines.size() ? std::string_view(lines[i]) : std::string_view();
  };
  // Blocks repeat until only blank lines remain, so an empty text loads an empty list.
  while (!next().empty()) {
    if (platform::Trim(lines[i]) != "item") BadText("\"item\" expected");
    ++i;
    // The parameter is added to scratch, so its changes notify only scratch.
    TMdsParam* p = scratch.Add();
    for (;;) {
      std::string_view line = next();
      if (line.empty()) BadText("\"end\" expected");
      ++i;
      std::string trimmed = platform::Trim(line);
      if (trimmed == "end") break;
      std::size_t pos = 0;
      std::string_view key = Word(trimmed, pos);
      SkipBlanks(trimmed, pos);
      if (pos >= trimmed.size() || trimmed[pos] != '=') BadText("\"=\" expected");
      ++pos;
      // Name and Alias must be quoted texts; Alias is stored directly, bypassing SetAlias.
      if (key == "Name" || key == "Alias") {
        Variant v = LiteralToVariant(trimmed, pos);
        if (v.Kind() != TVarKind::Text) BadText("a name must be a text");
        if (key == "Name") {
          p->SetName(v.TextValue());
        } else {
          p->fAlias = v.TextValue();
        }
      } else if (key == "Relation") {
        std::string_view ident = Word(trimmed, pos);
        int r = 0;
        while (r < kRelationCount && kRelationIdents[static_cast<std::size_t>(r)] != ident) ++r;
        if (r == kRelationCount) BadText("an unknown relation");
        p->fRelation = static_cast<TMdsRelation>(r);
      } else if (key == "Options") {
        SkipBlanks(trimmed, pos);
        if (pos >= trimmed.size() || trimmed[pos] != '[') BadText("\"[\" expected");
        ++pos;
        TMdsParamOptions options;
        // Commas and blanks between names are skipped freely, so [] parses; an unterminated list
        // reaches Word with no name and fails as an unknown option.
        for (;;) {
          SkipBlanks(trimmed, pos);
          if (pos < trimmed.size() && trimmed[pos] == ']') {
            ++pos;
            break;
          }
          if (pos < trimmed.size() && trimmed[pos] == ',') {
            ++pos;
            continue;
          }
          std::string_view ident = Word(trimmed, pos);
          std::size_t o = 0;
          while (o < kOptionIdents.size() && kOptionIdents[o] != ident) ++o;
          if (o == kOptionIdents.size()) BadText("an unknown option");
          options.Include(static_cast<TMdsParamOption>(o));
        }
        // The parsed options replace the defaults entirely, so Options = [] leaves none.
        p->fOptions = options;
      } else if (key == "Enabled" || key == "Visible") {
        Variant v = LiteralToVariant(trimmed, pos);
        if (v.Kind() != TVarKind::Boolean) BadText("True or False expected");
        (key == "Enabled" ? p->fEnabled : p->fVisible) = v.BooleanValue();
      } else if (key == "Value" || key == "Addon") {
        Variant v = LiteralToVariant(trimmed, pos);
        (key == "Value" ? p->fValue : p->fAddon) = std::move(v);
      } else if (key == "Items") {
        SkipBlanks(trimmed, pos);
        if (pos >= trimmed.size() || trimmed[pos] != '(') BadText("\"(\" expected");
        for (;;) {
          std::string_view itemLine = next();
          if (itemLine.empty()) BadText("\")\" expected");
          ++i;
          std::string item = platform::Trim(itemLine);
          if (item == ")") break;
          std::size_t ip = 0;
          Variant v = LiteralToVariant(item, ip);
          SkipBlanks(item, ip);
          bool hidden = false;
          // Anything after the literal must be the word Hidden.
          if (ip < item.size()) {
            if (Word(item, ip) != "Hidden") BadText("\"Hidden\" expected");
            hidden = true;
          }
          // Adding with a value batches, so each item sends one notice within scratch.
          TMdsValue& value = p->fItems.Add(v);
          value.SetVisible(!hidden);
        }
        // Skips the trailing-text check, since the item lines have already been consumed.
        continue;
      } else {
        BadText("an unknown property");
      }
      SkipBlanks(trimmed, pos);
      // A property line must end after its value.
      if (pos != trimmed.size()) BadText("unexpected text after a value");
    }
  }
  // Only a fully parsed text reaches this point; Assign then replaces the list in one batch, so
  // listeners get a single OnChange(list, nullptr).
  Assign(scratch);
}

}  // namespace tarvo
