/*
 * Keeps tables in memory: columns, records, a primary key with its lookups, and the global list of
 * stores that own the tables. Each record is one block from a shared pool, with its posted row
 * right behind it. A reference-counted TRowLayout, built from the columns, says where each cell
 * lies: a null bitmap, then fixed cells aligned by size, then text and custom cells. Values enter
 * through ConvertToRaw, which checks them against the column, and leave through RawToVariant.
 * Edits go into a separate row and are posted through the table, which checks the key, updates the
 * key hash and key index, and tells the registered views. Adding a column builds a new layout and
 * migrates every record to it.
 */
#include "host/tvDataTable.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>

#include "host/tvDataInternal.h"
#include "host/tvDataUtils.h"
#include "host/tvDataView.h"
#include "platform/core/Text.h"

namespace tarvo {

using detail::TCellSlot;
using detail::TCellStorage;
using detail::TRawCell;
using detail::TRowData;
using detail::TRowLayout;

// --- raw cells ----------------------------------------------------------------------

namespace detail {

namespace {

// The static_assert keeps every fixed type within the cell buffer; size records how many bytes are
// valid.
template <class T>
void PutFixed(TRawCell& out, T value) {
  static_assert(sizeof(T) <= sizeof(out.fixed));
  std::memcpy(out.fixed, &value, sizeof(T));
  out.size = sizeof(T);
}

// Reads through memcpy, so p needs no particular alignment.
template <class T>
T GetFixed(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

[[noreturn]] void CannotConvert() {
  MdsError("CannotConvertValue");
}

}  // namespace

// Turns a Variant into the raw form that column stores. out is reset first, so an empty or null
// value leaves it null with nothing in it. A value the column cannot hold raises before isNull
// turns false.
void ConvertToRaw(const TMdsColumn& column, const Variant& value, TRawCell& out) {
  const int type = column.GetTypeCode();
  out.type = type;
  out.text.clear();
  out.custom.reset();
  out.size = 0;
  out.isNull = true;
  if (value.IsEmptyOrNull()) return;
  // Only a custom type can build a value from a list; any other column refuses arrays.
  if (value.IsArray() && type != mtcCustom) CannotConvert();
  switch (type) {
    case mtcBoolean:
      PutFixed<std::uint8_t>(out, value.AsBoolean() ? 1 : 0);
      break;
    case mtcInt8:
    case mtcInt16:
    case mtcInt32:
    case mtcInt64: {
      // Converted once as int64, then range checked for the narrower types: 300 into an Int8
      // column raises CannotConvertValue rather than wrapping.
      std::int64_t v = value.AsInt64();
      // A value the column cannot hold is refused, never wrapped.
      if (type == mtcInt8) {
        if (v < INT8_MIN || v > INT8_MAX) CannotConvert();
        PutFixed<std::int8_t>(out, static_cast<std::int8_t>(v));
      } else if (type == mtcInt16) {
        if (v < INT16_MIN || v > INT16_MAX) CannotConvert();
        PutFixed<std::int16_t>(out, static_cast<std::int16_t>(v));
      } else if (type == mtcInt32) {
        if (v < INT32_MIN || v > INT32_MAX) CannotConvert();
        PutFixed<std::int32_t>(out, static_cast<std::int32_t>(v));
      } else {
        PutFixed<std::int64_t>(out, v);
      }
      break;
    }
    case mtcUInt8:
    case mtcUInt16:
    case mtcUInt32:
    case mtcUInt64: {
      // The same for unsigned types: 256 into a UInt8 column raises.
      std::uint64_t v = value.AsUInt64();
      if (type == mtcUInt8) {
        if (v > UINT8_MAX) CannotConvert();
        PutFixed<std::uint8_t>(out, static_cast<std::uint8_t>(v));
      } else if (type == mtcUInt16) {
        if (v > UINT16_MAX) CannotConvert();
        PutFixed<std::uint16_t>(out, static_cast<std::uint16_t>(v));
      } else if (type == mtcUInt32) {
        if (v > UINT32_MAX) CannotConvert();
        PutFixed<std::uint32_t>(out, static_cast<std::uint32_t>(v));
      } else {
        PutFixed<std::uint64_t>(out, v);
      }
      break;
    }
    case mtcDouble:
      PutFixed<double>(out, value.AsDouble());
      break;
    case mtcCurrency:
      PutFixed<std::int64_t>(out, value.AsCurrency());
      break;
    case mtcDateTime:
      PutFixed<double>(out, value.AsDateTime());
      break;
    case mtcDate:
    case mtcTime: {
      TTimeStamp ts;
      // A Date cell keeps only the date part of the timestamp and a Time cell only the time part,
      // each as int32.
      if (!TryDateTimeToTimeStamp(value.AsDateTime(), ts)) CannotConvert();
      PutFixed<std::int32_t>(out, type == mtcDate ? ts.Date : ts.Time);
      break;
    }
    case mtcFixed: {
      TFixed f = value.AsFixed();
      // TFixed writes its own raw form, kRawSize bytes.
      f.ToRaw(out.fixed);
      out.size = static_cast<std::uint32_t>(TFixed::kRawSize);
      break;
    }
    case mtcChars:
    case mtcString:
    case mtcWideString:
    case mtcMemo: {
      out.text = value.AsText();
      // The size counts code points, not bytes, and a size of 0 means no limit.
      if (type == mtcChars && column.GetSize() > 0 &&
          platform::CodePointCount(out.text) > static_cast<std::size_t>(column.GetSize()))
        MdsError("ValueTooLong", {column.GetName(), column.GetSize()});
      break;
    }
    case mtcCustom: {
      // A custom value passes unchanged; anything else needs the column's custom type to build
      // one.
      if (value.Kind() == TVarKind::Custom) {
        out.custom = value.CustomValue();
      } else {
        const auto& ct = column.GetCustomType();
        if (!ct) MdsError("NoCustomType", {column.GetName()});
        out.custom = value.IsArray() ? ct->FromList(value.ArrayItems()) : ct->FromVariant(value);
      }
      if (!out.custom) return;  // the type answered "no value"
      break;
    }
    default:
      CannotConvert();
  }
  // Reached only when a value was stored.
  out.isNull = false;
}

// A null equals another null and sorts before any value. Two values compare by CompareData.
int CompareCells(int type, bool hasA, const void* a, std::size_t lenA, bool hasB, const void* b,
                 std::size_t lenB) noexcept {
  if (!hasA || !hasB) return hasA == hasB ? 0 : (hasA ? 1 : -1);
  return CompareData(type, a, b, lenA, lenB);
}

// The reverse of ConvertToRaw. A buffer shorter than the type's fixed size reads as null instead
// of being read past its end.
Variant RawToVariant(int type, const void* p, std::size_t len) {
  if (len < FixedCellSize(type)) return Variant::Null();
  switch (type) {
    case mtcBoolean:
      return Variant(GetFixed<std::uint8_t>(p) != 0);
    case mtcInt8:
      return Variant(static_cast<long long>(GetFixed<std::int8_t>(p)));
    case mtcInt16:
      return Variant(static_cast<long long>(GetFixed<std::int16_t>(p)));
    case mtcInt32:
      return Variant(static_cast<long long>(GetFixed<std::int32_t>(p)));
    case mtcInt64:
      return Variant(static_cast<long long>(GetFixed<std::int64_t>(p)));
    case mtcUInt8:
      return Variant(static_cast<unsigned long long>(GetFixed<std::uint8_t>(p)));
    case mtcUInt16:
      return Variant(static_cast<unsigned long long>(GetFixed<std::uint16_t>(p)));
    case mtcUInt32:
      return Variant(static_cast<unsigned long long>(GetFixed<std::uint32_t>(p)));
    case mtcUInt64:
      return Variant(static_cast<unsigned long long>(GetFixed<std::uint64_t>(p)));
    case mtcDouble:
      return Variant(GetFixed<double>(p));
    case mtcCurrency:
      return Variant::Currency(GetFixed<std::int64_t>(p));
    case mtcDateTime:
      return Variant::DateTime(GetFixed<double>(p));
    case mtcDate: {
      // The cell fills the date half of the timestamp; the time half is 0.
      TTimeStamp ts{0, GetFixed<std::int32_t>(p)};
      return Variant::Date(TimeStampToDateTime(ts));
    }
    case mtcTime: {
      // The cell fills the time half; the date half is kDateDelta.
      TTimeStamp ts{GetFixed<std::int32_t>(p), kDateDelta};
      return Variant::Time(TimeStampToDateTime(ts));
    }
    case mtcFixed:
      return Variant(TFixed::FromRaw(p));
    case mtcChars:
    case mtcString:
    case mtcWideString:
    case mtcMemo:
      return Variant(std::string(static_cast<const char*>(p), len));
    case mtcCustom: {
      // A custom cell is the shared pointer itself, so any other length cannot be one.
      if (len != sizeof(std::shared_ptr<const IMdsCustomValue>)) return Variant::Null();
      return Variant::Custom(*static_cast<const std::shared_ptr<const IMdsCustomValue>*>(p));
    }
    default:
      return Variant::Null();
  }
}

// Serves mcaZeroIsNull: a text counts as zero when it is empty, a fixed cell when all its bytes
// are 0, and a custom value never.
bool RawIsZero(int type, const void* ptr, std::size_t len) noexcept {
  if (IsTextType(type)) return len == 0;
  if (type == mtcCustom) return false;
  const auto* p = static_cast<const unsigned char*>(ptr);
  for (std::size_t i = 0; i < len; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Up to kInline bytes are kept in fBuf itself. Longer texts go to a new heap block whose address
// sits at fBuf + 4, filled before Release, so data may point into the value being replaced.
void TCellText::Assign(const char* data, std::size_t size) {
  // fSize is a uint32, so sizes from 0xFFFFFFFF up are refused.
  if (size >= 0xFFFFFFFFu) MdsError("ValueTooLong", {"(text)", 0xFFFFFFFEu});
  if (size <= kInline) {
    // The source may live in this cell's own heap block: copy before freeing.
    char tmp[kInline];
    if (size) std::memcpy(tmp, data, size);
    Release();
    if (size) std::memcpy(fBuf, tmp, size);
  } else {
    char* p = new char[size];
    std::memcpy(p, data, size);
    Release();
    std::memcpy(fBuf + 4, &p, sizeof p);
  }
  fSize = static_cast<std::uint32_t>(size);
}

// Builds a row in mem, or in a new block the row owns when mem is null. Only the bytes before
// textOffset are zeroed, which clears the null bitmap so every cell starts null. Text and custom
// slots are constructed by placement new.
void TRowData::Construct(const TRowLayout& layout, std::byte* mem) {
  owned = mem == nullptr;
  block = mem ? mem : static_cast<std::byte*>(::operator new(layout.blockSize));
  std::memset(block, 0, layout.textOffset);
  for (std::uint32_t i = 0; i < layout.textCount; ++i) new (&Text(layout, i)) TCellText();
  for (std::uint32_t i = 0; i < layout.customCount; ++i)
    new (&Custom(layout, i)) std::shared_ptr<const IMdsCustomValue>();
}

// Runs the text and custom destructors by hand to match Construct's placement new. A second call
// does nothing, since block is cleared.
void TRowData::Destroy(const TRowLayout& layout) noexcept {
  if (!block) return;
  using Ptr = std::shared_ptr<const IMdsCustomValue>;
  for (std::uint32_t i = 0; i < layout.textCount; ++i) Text(layout, i).~TCellText();
  for (std::uint32_t i = 0; i < layout.customCount; ++i) Custom(layout, i).~Ptr();
  if (owned) ::operator delete(block);
  block = nullptr;
  owned = false;
}

// Copies into a row already constructed with the same layout. The fixed part, null bitmap
// included, goes byte for byte.
void TRowData::CopyValues(const TRowData& from, const TRowLayout& layout) {
  std::memcpy(block, from.block, layout.fixedSize);
  for (std::uint32_t i = 0; i < layout.textCount; ++i) Text(layout, i) = from.Text(layout, i);
  for (std::uint32_t i = 0; i < layout.customCount; ++i) Custom(layout, i) = from.Custom(layout, i);
}

// Like CopyValues, but texts and custom pointers are moved, leaving from's cells empty.
void TRowData::MoveValues(TRowData& from, const TRowLayout& layout) noexcept {
  std::memcpy(block, from.block, layout.fixedSize);
  for (std::uint32_t i = 0; i < layout.textCount; ++i)
    Text(layout, i) = std::move(from.Text(layout, i));
  for (std::uint32_t i = 0; i < layout.customCount; ++i)
    Custom(layout, i) = std::move(from.Custom(layout, i));
}

}  // namespace detail

namespace {

// Lays a row out: the null bitmap first, one bit per column, then fixed cells each aligned to its
// size up to 8, then text cells and custom pointers from textOffset. Boolean, Int32, Double give a
// 1-byte bitmap, the boolean at 1, the int at 4 and the double at 8, fixedSize 16 and textOffset
// 16.
const TRowLayout* BuildLayout(const std::vector<std::unique_ptr<TMdsColumn>>& cols) {
  auto layout = std::make_unique<TRowLayout>();
  const std::size_t n = cols.size();
  std::uint32_t offset = static_cast<std::uint32_t>((n + 7) / 8);
  layout->slots.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    TCellSlot& s = layout->slots[i];
    s.type = cols[i]->GetTypeCode();
    s.nullByte = static_cast<std::uint16_t>(i / 8);
    s.nullMask = static_cast<std::uint8_t>(1u << (i % 8));
    if (IsTextType(s.type)) {
      s.storage = TCellStorage::Text;
      s.var = layout->textCount++;
    } else if (s.type == mtcCustom) {
      s.storage = TCellStorage::Custom;
      s.var = layout->customCount++;
    } else {
      s.storage = TCellStorage::Fixed;
      s.size = FixedCellSize(s.type);
      std::uint32_t align = s.size >= 8 ? 8 : s.size;
      if (align > 1) offset = (offset + align - 1) / align * align;
      s.offset = offset;
      offset += s.size;
    }
  }
  layout->fixedSize = offset;
  auto align8 = [](std::uint32_t v) { return (v + 7) / 8 * 8; };
  static_assert(alignof(detail::TCellText) <= 8 &&
                alignof(std::shared_ptr<const IMdsCustomValue>) <= 8);
  // Rounded up to 8 so the text and custom objects are aligned. It is at least 8 even with no
  // columns.
  layout->textOffset = align8(offset > 0 ? offset : 1);
  layout->customOffset = layout->textOffset +
                         layout->textCount * static_cast<std::uint32_t>(sizeof(detail::TCellText));
  layout->blockSize = layout->customOffset +
                      layout->customCount * static_cast<std::uint32_t>(
                                                sizeof(std::shared_ptr<const IMdsCustomValue>));
  // The caller receives the layout with one reference already taken.
  detail::AddRef(layout.get());  // the table's reference
  return layout.release();
}

// Column names compare trimmed and case-folded, so " Name" and "name" are the same column.
std::string FoldName(std::string_view name) {
  return platform::FoldCase(platform::Trim(name));
}

// General form with 15 significant digits, so 0.1 shows as "0.1".
std::string DoubleDisplay(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  return std::string(buf, res.ptr);
}

// Types whose cells are equal exactly when CompareData finds them equal
// after the normalisation CellHash applies; fixed-point and custom values
// have equalities of their own and stay with the key index.
bool HashableKeyType(int type) noexcept {
  if (IsTextType(type)) return true;
  switch (type) {
    case mtcBoolean:
    case mtcInt8:
    case mtcInt16:
    case mtcInt32:
    case mtcInt64:
    case mtcUInt8:
    case mtcUInt16:
    case mtcUInt32:
    case mtcUInt64:
    case mtcDouble:
    case mtcCurrency:
    case mtcDateTime:
    case mtcDate:
    case mtcTime:
      return true;
    default:
      return false;
  }
}

// Mixes every bit of x into the result with shifts, xors and multiplies, so that keys differing in
// a few bits spread over the hash slots.
inline std::uint64_t Avalanche(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// A cell's hash: equal cells (as CompareData sees them) hash equally.
std::uint64_t CellHash(int type, bool has, const void* p, std::size_t len) noexcept {
  // Every null cell gets one fixed hash.
  if (!has) return 0x6E756C6C6E756C6Cull;
  if (IsTextType(type))
    return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(p), len));
  switch (type) {
    case mtcBoolean:
      // Hashes any non-zero byte as 1 and zero as 2.
      return len >= 1 && *static_cast<const std::uint8_t*>(p) != 0 ? 1 : 2;
    case mtcDouble:
    case mtcDateTime: {
      if (len < sizeof(double)) break;
      double v;
      std::memcpy(&v, p, sizeof v);
      if (v != v) return 0x7FF8000000000000ull;  // every NaN equals every NaN
      if (v == 0) v = 0;                         // -0 equals 0
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      return bits;
    }
    default:
      break;
  }
  // Other fixed cells hash by their first bytes, at most 8, with the length placed in the top
  // byte.
  std::uint64_t v = 0;
  std::memcpy(&v, p, std::min<std::size_t>(len, sizeof v));
  return v ^ (static_cast<std::uint64_t>(len) << 56);
}

}  // namespace

// The default for custom types: building a value from a list always raises.
std::shared_ptr<const IMdsCustomValue> IMdsCustomType::FromList(
    const std::vector<Variant>& values) const {
  (void)values;
  MdsError("CannotConvertValue");
}

// --- TMdsColumn ---------------------------------------------------------------------

TMdsColumn::TMdsColumn(TMdsTable* table, std::string name, int type, int size, int index)
    : fTable(table), fName(std::move(name)), fType(type), fSize(size), fIndex(index) {}

// Every change a column makes goes to its table, which tells the views.
void TMdsColumn::Changed() {
  if (fTable) fTable->ColumnChanged();
}

// A negative size becomes 0, which for chars means no limit.
void TMdsColumn::SetSize(int size) {
  if (size < 0) size = 0;
  if (size == fSize) return;
  fSize = size;
  Changed();
}

// An ordinal outside 0..255 simply reads as unset.
bool TMdsColumn::HasAttribute(int ordinal) const noexcept {
  return ordinal >= 0 && ordinal < 256 && fAttributes.test(static_cast<std::size_t>(ordinal));
}

// Unlike HasAttribute, an ordinal outside 0..255 raises.
void TMdsColumn::SetAttribute(int ordinal, bool on) {
  if (ordinal < 0 || ordinal >= 256) MdsError("IndexOutOfRange", {ordinal, 255});
  if (fAttributes.test(static_cast<std::size_t>(ordinal)) == on) return;
  fAttributes.set(static_cast<std::size_t>(ordinal), on);
  Changed();
}

// An empty label falls back to the column name.
const std::string& TMdsColumn::GetDisplayLabel() const noexcept {
  return fLabel.empty() ? fName : fLabel;
}

void TMdsColumn::SetDisplayLabel(std::string label) {
  if (label == fLabel) return;
  fLabel = std::move(label);
  Changed();
}

// A width of 0 means one derived from the type: a text column of size 60 gets 40, one of size 0
// gets 20, and an Int8 column gets 4.
int TMdsColumn::GetDisplayWidth() const noexcept {
  if (fWidth > 0) return fWidth;
  switch (TypeGroup(fType)) {
    case TMdsTypeGroup::Text:
      return fSize > 0 ? std::min(fSize, 40) : 20;
    case TMdsTypeGroup::Boolean:
      return 5;
    case TMdsTypeGroup::DateTime:
      return fType == mtcDateTime ? 19 : 10;
    case TMdsTypeGroup::Numeric:
      return fType == mtcInt8 || fType == mtcUInt8 ? 4 : 12;
    default:
      return 10;
  }
}

void TMdsColumn::SetDisplayWidth(int width) {
  if (width < 0) width = 0;
  if (width == fWidth) return;
  fWidth = width;
  Changed();
}

void TMdsColumn::SetDescription(std::string text) {
  if (text == fDescription) return;
  fDescription = std::move(text);
  Changed();
}

// Anything below -1 becomes -1, no precision; above TFixed::kMaxScale it raises.
void TMdsColumn::SetPrecision(int digits) {
  if (digits < -1) digits = -1;
  if (digits > TFixed::kMaxScale) MdsError("BadPrecision", {fName, std::to_string(digits)});
  if (digits == fPrecision) return;
  fPrecision = digits;
  Changed();
}

void TMdsColumn::SetVisible(bool visible) {
  if (visible == fVisible) return;
  fVisible = visible;
  Changed();
}

void TMdsColumn::SetIsReference(bool value) {
  if (value == fIsReference) return;
  fIsReference = value;
  Changed();
}

void TMdsColumn::SetIsLookupKey(bool value) {
  if (value == fIsLookupKey) return;
  fIsLookupKey = value;
  Changed();
}

// Only a column of the same table is accepted, and pointing a column at itself clears the link.
void TMdsColumn::SetLookupDisplay(TMdsColumn* column) {
  if (column && column->fTable != fTable) MdsError("ColumnNotInTable");
  if (column == this) column = nullptr;
  if (column == fLookupDisplay) return;
  fLookupDisplay = column;
  Changed();
}

void TMdsColumn::SetCellRenderer(std::shared_ptr<IMdsCellRenderer> renderer) {
  fRenderer = std::move(renderer);
  Changed();
}

// Unlike the other setters, this one does not notify the table's views.
void TMdsColumn::SetCustomType(std::shared_ptr<const IMdsCustomType> type) {
  fCustomType = std::move(type);
}

// --- TMdsColumns --------------------------------------------------------------------

TMdsColumn* TMdsColumns::Find(std::string_view name) const {
  // Looked up by folded name, so spacing and case do not matter.
  auto it = fByName.find(FoldName(name));
  return it == fByName.end() ? nullptr : it->second;
}

TMdsColumn* TMdsColumns::GetName(std::string_view name) const {
  TMdsColumn* c = Find(name);
  if (!c) MdsError("ColumnNotFound", {std::string(name)});
  return c;
}

TMdsColumn* TMdsColumns::GetItem(int index) const {
  if (index < 0 || index >= Count()) MdsError("IndexOutOfRange", {index, Count() - 1});
  return fItems[static_cast<std::size_t>(index)].get();
}

// Trims the name, checks it and the type code, and refuses a name equal to an existing one once
// folded. The new column's index is its position. ColumnAdded then builds a new layout and
// migrates every record, so each Add costs one pass over the table's records.
TMdsColumn* TMdsColumns::Add(std::string_view name, int typeCode, int size) {
  std::string trimmed = platform::Trim(name);
  if (trimmed.empty()) MdsError("BadColumnName");
  if (!IsValidTypeCode(typeCode)) MdsError("BadColumnType", {trimmed, typeCode});
  std::string key = FoldName(trimmed);
  if (fByName.count(key)) MdsError("ColumnExists", {trimmed});
  auto column = std::unique_ptr<TMdsColumn>(
      new TMdsColumn(fTable, trimmed, typeCode, size < 0 ? 0 : size, Count()));
  TMdsColumn* raw = column.get();
  fItems.push_back(std::move(column));
  fByName.emplace(std::move(key), raw);
  fTable->ColumnAdded();
  return raw;
}

// --- TMdsRecord ---------------------------------------------------------------------

namespace {

// Records of every table come from one pool of size classes (multiples of 8
// bytes up to 1 KiB) carved from large slabs: no per-record bookkeeping, so
// rows lie densely and a scan reads little memory. Freed records go back to
// their class. Locked, since rows may be prepared on worker threads. Under
// AddressSanitizer the pool steps aside so that every record is checked.
class TRecordPool {
 public:
  // Requests above 1 KiB go straight to operator new and get class 0.
  static constexpr std::size_t kMaxSize = 1024;
  static constexpr std::size_t kSlab = 256 * 1024;

  static TRecordPool& Instance() {
    // Never destroyed: records may be freed during static destruction.
    static TRecordPool* pool = new TRecordPool;
    return *pool;
  }
  void* Allocate(std::size_t size, std::uint8_t& sizeClass) {
#if defined(__SANITIZE_ADDRESS__)
    sizeClass = 0;
    return ::operator new(size);
#else
    if (size > kMaxSize) {
      sizeClass = 0;
      return ::operator new(size);
    }
    // Classes count 8-byte steps: a 100-byte request is class 13 and gets 104 bytes.
    const std::size_t cls = (size + 7) / 8;
    static_assert(kMaxSize / 8 <= 0xFF, "a size class fits the record's one byte");
    sizeClass = static_cast<std::uint8_t>(cls);
    std::lock_guard<std::mutex> lock(fLock);
    // A freed block holds the address of the next free block of its class in its first bytes;
    // popping reads that address into the head of the list.
    if (void* p = fFree[cls]) {
      std::memcpy(&fFree[cls], p, sizeof(void*));
      return p;
    }
    const std::size_t bytes = cls * 8;
    // When a block no longer fits, the rest of the current slab is left unused. Slabs are kept for
    // the pool's whole life.
    if (fLeft < bytes) {
      fSlabs.push_back(std::make_unique<std::byte[]>(kSlab));
      fNext = fSlabs.back().get();
      fLeft = kSlab;
    }
    void* p = fNext;
    fNext += bytes;
    fLeft -= bytes;
    return p;
#endif
  }
  // Class 0 marks a block that came from operator new.
  void Free(void* p, std::uint8_t sizeClass) noexcept {
    if (sizeClass == 0) {
      ::operator delete(p);
      return;
    }
    std::lock_guard<std::mutex> lock(fLock);
    std::memcpy(p, &fFree[sizeClass], sizeof(void*));
    fFree[sizeClass] = p;
  }

 private:
  std::mutex fLock;
  void* fFree[kMaxSize / 8 + 1] = {};
  std::vector<std::unique_ptr<std::byte[]>> fSlabs;
  std::byte* fNext = nullptr;
  std::size_t fLeft = 0;
};

}  // namespace

// A record and its posted row share one block, the row starting right after the TMdsRecord. The
// size covers at least 8 bytes of row, since SetPostedBlock may later write a pointer there.
TMdsRecord* TMdsRecord::Create(TMdsTable* table, const TRowLayout* layout) {
  static_assert(sizeof(TMdsRecord) % 8 == 0, "the row block behind a record must stay aligned");
  // The tail holds at least a pointer: the address of the row once it moves.
  const std::size_t size = sizeof(TMdsRecord) + std::max<std::size_t>(layout->blockSize, 8);
  std::uint8_t sizeClass = 0;
  void* mem = TRecordPool::Instance().Allocate(size, sizeClass);
  TMdsRecord* r =
      new (mem) TMdsRecord(table, layout, static_cast<std::byte*>(mem) + sizeof(TMdsRecord));
  r->fSizeClass = sizeClass;
  return r;
}

// A destroying delete: the size class is read before the destructor runs, then the memory goes
// back to the pool class it came from.
void TMdsRecord::operator delete(TMdsRecord* record, std::destroying_delete_t) noexcept {
  const std::uint8_t sizeClass = record->fSizeClass;
  record->~TMdsRecord();
  TRecordPool::Instance().Free(record, sizeClass);
}

// The posted row is built in the block's tail. While detached, the record holds one reference to
// its layout.
TMdsRecord::TMdsRecord(TMdsTable* table, const TRowLayout* layout, std::byte* tail)
    : fTable(table) {
  fPlace.layout = layout;
  TRowData posted;
  posted.Construct(*layout, tail);
  detail::AddRef(layout);  // a detached record keeps its layout
}

// Drops any open edit and destroys the posted row's cells. A record in the table gave its layout
// reference up in Insert, so only a detached record releases one here.
TMdsRecord::~TMdsRecord() {
  const TRowLayout* layout = Layout();
  Cancel();
  Posted().Destroy(*layout);
  if (fState == State::Detached) detail::Release(layout);
}

// Once the row has moved to a block of its own, the tail holds that block's address, and
// fOwnsBlock says to look there.
void TMdsRecord::SetPostedBlock(std::byte* block) noexcept {
  std::memcpy(reinterpret_cast<std::byte*>(this + 1), &block, sizeof block);
  fOwnsBlock = true;
}

// Raises ColumnNotFound for a null column and ColumnNotInTable for any other.
void TMdsRecord::ForeignColumn(const TMdsColumn* column) {
  if (!column) MdsError("ColumnNotFound", {"(none)"});
  MdsError("ColumnNotInTable");
}

// Rebuilds the posted row, and any edit row, in layout to. Cells match by column index, so columns
// added at the end start null.
void TMdsRecord::Migrate(const TRowLayout* to) {
  // The new row cannot grow in place behind the record: it gets a block of
  // its own.
  const TRowLayout* from = Layout();
  auto move = [&](TRowData& data) {
    TRowData fresh;
    fresh.Construct(*to, nullptr);
    const std::size_t n = std::min(from->slots.size(), to->slots.size());
    for (std::size_t i = 0; i < n; ++i) {
      const TCellSlot& a = from->slots[i];
      const TCellSlot& b = to->slots[i];
      if (!(data.Fixed()[a.nullByte] & a.nullMask)) continue;
      fresh.Fixed()[b.nullByte] |= b.nullMask;
      switch (a.storage) {
        case TCellStorage::Fixed:
          std::memcpy(fresh.Fixed() + b.offset, data.Fixed() + a.offset, a.size);
          break;
        case TCellStorage::Text:
          fresh.Text(*to, b.var) = std::move(data.Text(*from, a.var));
          break;
        case TCellStorage::Custom:
          fresh.Custom(*to, b.var) = std::move(data.Custom(*from, a.var));
          break;
      }
    }
    data.Destroy(*from);
    // data now refers to the new block; its old cells were moved out before Destroy.
    data = fresh;
  };
  // After the move, the new block's address goes into the tail.
  TRowData posted = Posted();
  move(posted);
  SetPostedBlock(posted.block);
  if (fEdit) move(*fEdit);
  // Only a detached record holds a layout reference of its own; a record in the table follows
  // fLayout.
  if (fState == State::Detached) {
    detail::AddRef(to);
    detail::Release(from);
    fPlace.layout = to;
  }
  // A record of the table follows the table's layout, which the table
  // switches once every record has moved.
}

// Converts before touching d, so a refused value leaves the cell as it was. A null result clears
// the cell's bit and frees any text or custom value.
void TMdsRecord::StoreValue(TRowData& d, const TMdsColumn* column, const Variant& value) const {
  if (!column || column->GetTable() != fTable) ForeignColumn(column);
  const auto idx = static_cast<std::size_t>(column->GetIndex());
  if (idx >= Layout()->slots.size()) MdsError("ColumnNotInTable");  // SetDataC migrates first
  const TCellSlot& s = Layout()->slots[idx];
  TRawCell cell;
  detail::ConvertToRaw(*column, value, cell);  // may raise: the cell stays as it was
  if (cell.isNull) {
    d.Fixed()[s.nullByte] &= static_cast<std::uint8_t>(~s.nullMask);
    if (s.storage == TCellStorage::Text) d.Text(*Layout(), s.var).Clear();
    if (s.storage == TCellStorage::Custom) d.Custom(*Layout(), s.var).reset();
    return;
  }
  switch (s.storage) {
    case TCellStorage::Fixed:
      std::memcpy(d.Fixed() + s.offset, cell.fixed, s.size);
      break;
    case TCellStorage::Text:
      d.Text(*Layout(), s.var).Assign(cell.text.data(), cell.text.size());
      break;
    case TCellStorage::Custom:
      d.Custom(*Layout(), s.var) = std::move(cell.custom);
      break;
  }
  d.Fixed()[s.nullByte] |= s.nullMask;
}

// An unset cell reads as null, and so does a zero cell in a column with mcaZeroIsNull: 0 in such
// an Int32 column reads as null.
Variant TMdsRecord::ValueOf(const TRowData& d, const TMdsColumn* column) const {
  const void* p = nullptr;
  std::size_t len = 0;
  if (!ReadRaw(d, column, p, len)) return Variant::Null();
  if (column->HasAttribute(mcaZeroIsNull) && detail::RawIsZero(column->GetTypeCode(), p, len))
    return Variant::Null();
  return detail::RawToVariant(column->GetTypeCode(), p, len);
}

// Callers read the open edit when there is one.
Variant TMdsRecord::GetDataC(const TMdsColumn* column) const {
  return ValueOf(fEdit ? *fEdit : Posted(), column);
}

Variant TMdsRecord::GetDataN(std::string_view name) const {
  return GetDataC(fTable->GetColumns().GetName(name));
}

bool TMdsRecord::GetIsNullC(const TMdsColumn* column) const {
  const void* p = nullptr;
  std::size_t len = 0;
  if (!GetDataP(column, p, len)) return true;
  return column->HasAttribute(mcaZeroIsNull) && detail::RawIsZero(column->GetTypeCode(), p, len);
}

// With an edit open, the value goes into the edit row, and a detached record writes straight into
// its posted row. A record in the table gets a whole Edit and Post round, so the key check and
// view notices run; a refused value cancels the edit.
void TMdsRecord::SetDataC(const TMdsColumn* column, const Variant& value) {
  if (fState == State::Deleted) MdsError("RecordDeleted");
  if (!column || column->GetTable() != fTable) ForeignColumn(column);
  if (static_cast<std::size_t>(column->GetIndex()) >= Layout()->slots.size()) {
    // The column was added after this detached record was made: bring the
    // record up to the table's layout first.
    Migrate(fTable->fLayout);
  }
  if (fEdit) {
    StoreValue(*fEdit, column, value);
    return;
  }
  if (fState == State::Detached) {
    TRowData posted = Posted();
    StoreValue(posted, column, value);
    return;
  }
  Edit();
  try {
    StoreValue(*fEdit, column, value);
    Post();
  } catch (...) {
    Cancel();
    throw;
  }
}

void TMdsRecord::SetDataN(std::string_view name, const Variant& value) {
  SetDataC(fTable->GetColumns().GetName(name), value);
}

// Copies the posted row into a new edit row. If the copy fails, no edit remains.
void TMdsRecord::Edit() {
  if (fState == State::Deleted) MdsError("RecordDeleted");
  if (fEdit) return;
  auto pending = std::make_unique<TRowData>();
  pending->Construct(*Layout(), nullptr);
  try {
    pending->CopyValues(Posted(), *Layout());
  } catch (...) {
    pending->Destroy(*Layout());
    throw;
  }
  fEdit = pending.release();
}

// Moves the edit row's values into the posted row, then frees the edit row.
void TMdsRecord::EndEdit() noexcept {
  Posted().MoveValues(*fEdit, *Layout());
  Cancel();
}

// Without an open edit this does nothing. A record in the table posts through PostRecord for the
// key check and notices.
void TMdsRecord::Post() {
  if (fState == State::Deleted) MdsError("RecordDeleted");
  if (!fEdit) return;
  if (fState == State::Detached) {
    EndEdit();
    return;
  }
  fTable->PostRecord(this);
}

void TMdsRecord::Cancel() noexcept {
  if (!fEdit) return;
  fEdit->Destroy(*Layout());
  delete fEdit;
  fEdit = nullptr;
}

// -1 clears to kNoDecimals; otherwise the range is 0..kNoDecimals-1.
void TMdsRecord::SetPriceDecimals(int digits) {
  if (digits < -1 || digits >= kNoDecimals)
    MdsError("BadPrecision", {fTable ? fTable->GetName() : std::string(), std::to_string(digits)});
  fPriceDecimals = digits < 0 ? kNoDecimals : static_cast<std::uint8_t>(digits);
}

// Formats for display. Digits come from the column's precision or, when it has none and
// mcaFloatingDecimals is set, from the record's price decimals. A double 2.5 with 2 digits gives
// "2.50". Digits are capped at 18, and non-finite doubles ignore them.
std::string TMdsRecord::Format(const TMdsColumn* column) const {
  Variant v = GetDataC(column);
  if (v.IsEmptyOrNull()) return std::string();
  int digits = column->GetPrecision();
  if (digits < 0 && column->HasAttribute(mcaFloatingDecimals)) digits = GetPriceDecimals();
  switch (column->GetTypeCode()) {
    case mtcDouble:
      if (digits >= 0 && std::isfinite(v.DoubleValue())) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", std::min(digits, 18), v.DoubleValue());
        return buf;
      }
      return DoubleDisplay(v.DoubleValue());
    case mtcDateTime:
    case mtcDate:
    case mtcTime:
      return detail::FormatDisplayDate(column->GetTypeCode(), v.DoubleValue());
    default:
      return VarToStr(v);
  }
}

// --- TMdsTable ----------------------------------------------------------------------

TMdsTable::TMdsTable(std::string name) : fName(std::move(name)), fColumns(this) {
  // Even without columns the table has a layout, so NewRow always has one to use.
  fLayouts.push_back(BuildLayout({}));
  fLayout = fLayouts.back();
}

// fDying is set before anyone is told. Sextons hear first, then deacons for each record, then
// views. Records are deleted before the layouts they use are released.
TMdsTable::~TMdsTable() {
  fDying = true;
  TMdsSubject* self = this;
  fSextons.ForEach([&](IMdsSexton* s) { s->SubjectDestroyed(self); });
  if (!fDeacons.Empty()) {
    for (TMdsRecord* r : fRecords) NotifyRecordDeath(r);
  }
  ForEachView([](TMdsView* v) { v->TableDying(); });
  fViews.clear();
  fDefaultView.reset();
  fKeyIndex.reset();
  for (TMdsRecord* r : fRecords) delete r;
  fRecords.clear();
  // Every layout the table built stays listed until here, where the table's reference to each is
  // released.
  for (const TRowLayout* layout : fLayouts) detail::Release(layout);
}

// Walks the views while letting a callback unregister any of them: removal during a walk leaves a
// null in place, and the nulls are swept when the outermost walk ends. Views added during a walk
// are not visited, since n is taken first.
template <class F>
void TMdsTable::ForEachView(F&& f) {
  ++fViewWalk;
  struct Done {
    TMdsTable* t;
    ~Done() {
      if (--t->fViewWalk == 0 && t->fViewsDirty) {
        t->fViews.erase(std::remove(t->fViews.begin(), t->fViews.end(), nullptr), t->fViews.end());
        t->fViewsDirty = false;
      }
    }
  } done{this};
  const std::size_t n = fViews.size();
  for (std::size_t i = 0; i < n && i < fViews.size(); ++i)
    if (TMdsView* v = fViews[i]) f(v);
}

void TMdsTable::RegisterView(TMdsView* view) {
  if (std::find(fViews.begin(), fViews.end(), view) == fViews.end()) fViews.push_back(view);
}

void TMdsTable::UnregisterView(TMdsView* view) {
  auto it = std::find(fViews.begin(), fViews.end(), view);
  if (it == fViews.end()) return;
  // During a walk the vector must not shift under the loop.
  if (fViewWalk > 0) {
    *it = nullptr;
    fViewsDirty = true;
  } else {
    fViews.erase(it);
  }
}

TMdsRecord* TMdsTable::GetRecord(int index) const {
  if (index < 0 || index >= GetRecordCount())
    MdsError("IndexOutOfRange", {index, GetRecordCount() - 1});
  return fRecords[static_cast<std::size_t>(index)];
}

// Gives a detached record in the current layout; it joins the table through Append.
std::unique_ptr<TMdsRecord> TMdsTable::NewRow() const {
  return std::unique_ptr<TMdsRecord>(TMdsRecord::Create(const_cast<TMdsTable*>(this), fLayout));
}

// Records migrate before fLayout switches, so each Migrate still sees the record's old layout.
void TMdsTable::ColumnAdded() {
  const TRowLayout* layout = BuildLayout(fColumns.fItems);
  fLayouts.push_back(layout);
  for (TMdsRecord* r : fRecords) r->Migrate(layout);
  fLayout = layout;
  ForEachView([](TMdsView* v) { v->TableColumnsChanged(); });
}

void TMdsTable::ColumnChanged() {
  ForEachView([](TMdsView* v) { v->TableColumnsChanged(); });
}

// --- the key hash ---------------------------------------------------------------------

std::uint64_t TMdsTable::KeyHashOf(const TMdsRecord* record, const TRowData& data) const {
  // Folds each key cell's hash into h in key order. FindKey uses the same seed and steps, so a key
  // built from values and one read from a record hash alike.
  std::uint64_t h = 0x243F6A8885A308D3ull;
  for (const TMdsColumn* c : fKey) {
    const void* p = nullptr;
    std::size_t len = 0;
    const bool has = record->ReadRaw(data, c, p, len);
    h = Avalanche(h + CellHash(c->GetTypeCode(), has, p, len));
  }
  return h;
}

// The hash is used only when every key column's type is hashable. It is sized to a power of two at
// least twice the record count plus one: 10 records get 32 slots.
void TMdsTable::KeyHashRebuild() {
  fKeyHash.clear();
  fKeyHashCount = 0;
  fKeyHashed = !fKey.empty();
  for (const TMdsColumn* c : fKey) fKeyHashed = fKeyHashed && HashableKeyType(c->GetTypeCode());
  if (!fKeyHashed) return;
  try {
    std::size_t size = 16;
    while (size < 2 * (fRecords.size() + 1)) size *= 2;
    fKeyHash.assign(size, TKeyHashSlot{});
  } catch (const std::bad_alloc&) {
    fKeyHashed = false;  // the key index still answers, only slower
    return;
  }
  for (TMdsRecord* r : fRecords) KeyHashInsert(r, KeyHashOf(r, r->Posted()));
}

// Linear probing over a power-of-two table kept at most half full. Growing doubles it and
// reinserts every entry.
void TMdsTable::KeyHashInsert(TMdsRecord* record, std::uint64_t hash) {
  if (!fKeyHashed) return;
  if (2 * (fKeyHashCount + 1) > fKeyHash.size()) {
    // Grow first; without memory the hash steps aside and the key index
    // answers alone, so that inserting never fails here.
    std::vector<TKeyHashSlot> old;
    try {
      std::vector<TKeyHashSlot> bigger(fKeyHash.size() * 2);
      old.swap(fKeyHash);
      fKeyHash.swap(bigger);
    } catch (const std::bad_alloc&) {
      fKeyHash.clear();
      fKeyHashCount = 0;
      fKeyHashed = false;
      return;
    }
    fKeyHashCount = 0;
    for (const TKeyHashSlot& s : old)
      if (s.record) KeyHashInsert(s.record, s.hash);
  }
  const std::size_t mask = fKeyHash.size() - 1;
  std::size_t i = static_cast<std::size_t>(hash) & mask;
  while (fKeyHash[i].record) i = (i + 1) & mask;
  fKeyHash[i] = {hash, record};
  ++fKeyHashCount;
}

// Removes one entry; an entry that is not found leaves the table as it is.
void TMdsTable::KeyHashErase(const TMdsRecord* record, std::uint64_t hash) noexcept {
  if (!fKeyHashed || fKeyHash.empty()) return;
  const std::size_t mask = fKeyHash.size() - 1;
  std::size_t i = static_cast<std::size_t>(hash) & mask;
  while (fKeyHash[i].record != record) {
    if (!fKeyHash[i].record) return;
    i = (i + 1) & mask;
  }
  // Shift the following entries of the run back, so that no search stops
  // early at the hole.
  for (std::size_t j = (i + 1) & mask; fKeyHash[j].record; j = (j + 1) & mask) {
    const std::size_t home = static_cast<std::size_t>(fKeyHash[j].hash) & mask;
    // An entry stays when its home lies in the cyclic range (i, j]; otherwise it moves into the
    // hole. Hole at 2, entry at 3 with home 2: home is not in (2, 3], so the entry moves to slot
    // 2.
    const bool stays = i < j ? (home > i && home <= j) : (home > i || home <= j);
    if (stays) continue;
    fKeyHash[i] = fKeyHash[j];
    i = j;
  }
  fKeyHash[i] = TKeyHashSlot{};
  --fKeyHashCount;
}

// Probes from the hash's home slot up to the first empty one. A match needs the same hash, a
// record other than skip, and equal to agree.
template <class Equal>
TMdsRecord* TMdsTable::KeyHashFind(std::uint64_t hash, const TMdsRecord* skip,
                                   Equal&& equal) const {
  const std::size_t mask = fKeyHash.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const TKeyHashSlot& s = fKeyHash[i];
    if (!s.record) return nullptr;
    if (s.hash == hash && s.record != skip && equal(s.record)) return s.record;
  }
}

// Finds a record other than record whose posted key equals the key in data, or null. The hash
// answers when the key is hashable; otherwise a binary search of the key index does.
TMdsRecord* TMdsTable::FindEqualKey(const TMdsRecord* record, const TRowData& data) const {
  if (fKey.empty() || !fKeyIndex) return nullptr;
  auto cmp = [&](const TMdsRecord* other) {
    for (const TMdsColumn* c : fKey) {
      const void *pa = nullptr, *pb = nullptr;
      std::size_t la = 0, lb = 0;
      bool ha = other->PostedRaw(c, pa, la);
      bool hb = record->ReadRaw(data, c, pb, lb);
      int r = detail::CompareCells(c->GetTypeCode(), ha, pa, la, hb, pb, lb);
      if (r != 0) return r;
    }
    return 0;
  };
  if (fKeyHashed)
    return KeyHashFind(KeyHashOf(record, data), record,
                       [&](const TMdsRecord* other) { return cmp(other) == 0; });
  // Keys are unique, so at most the record itself and one other are equal.
  const int count = fKeyIndex->GetRecordCount();
  for (int i = static_cast<int>(fKeyIndex->LowerBound(cmp)); i < count; ++i) {
    TMdsRecord* other = fKeyIndex->GetRecords().Item(i);
    if (cmp(other) != 0) break;
    if (other != record) return other;
  }
  return nullptr;
}

void TMdsTable::CheckKeyFree(const TMdsRecord* record, const TRowData& data) const {
  if (FindEqualKey(record, data)) MdsError("KeyViolation", {fName});
}

// Takes only a detached record of this table. It brings the record to the current layout, posts
// any open edit into its row, and checks the key before the table changes.
TMdsRecord* TMdsTable::Append(std::unique_ptr<TMdsRecord>&& record) {
  fUIThread.CalledOnValidThread("TMdsTable::Append");
  if (!record || record->fTable != this || record->fState != TMdsRecord::State::Detached)
    MdsError("RecordNotInTable");
  if (record->Layout() != fLayout) record->Migrate(fLayout);
  if (record->fEdit) record->EndEdit();
  CheckKeyFree(record.get(), record->Posted());
  // Make room first, so that nothing can fail once the record is the table's
  // (growing geometrically: reserving one more each time would copy all).
  if (fRecords.size() == fRecords.capacity()) fRecords.reserve(fRecords.capacity() * 2 + 16);
  if (fFreeSlots.empty() && fBySlot.size() == fBySlot.capacity())
    fBySlot.reserve(fBySlot.capacity() * 2 + 16);
  TMdsRecord* r = record.release();
  Insert(r);
  return r;
}

// Freed slots are reused before the slot list grows; fSeq gives the insertion order.
void TMdsTable::Insert(TMdsRecord* r) {
  fUIThread.CalledOnValidThread("TMdsTable::Insert");
  std::uint32_t slot;
  if (!fFreeSlots.empty()) {
    slot = fFreeSlots.back();
    fFreeSlots.pop_back();
    fBySlot[slot] = r;
  } else {
    slot = static_cast<std::uint32_t>(fBySlot.size());
    fBySlot.push_back(r);
  }
  // Renumbering before fNextSeq is taken keeps every sequence number unique.
  if (fNextSeq == UINT32_MAX) RenumberSequence();
  if (fKeyHashed) KeyHashInsert(r, KeyHashOf(r, r->Posted()));
  detail::Release(r->fPlace.layout);  // the table's own reference keeps it now
  r->fPlace.at.slot = slot;
  r->fPlace.at.index = static_cast<std::uint32_t>(fRecords.size());
  r->fSeq = fNextSeq++;
  r->fState = TMdsRecord::State::InTable;
  fRecords.push_back(r);
  if (fKeyIndex) fKeyIndex->RecordInserted(r);
  ForEachView([r](TMdsView* v) { v->RecordInserted(r); });
}

// The key is checked against the edit row before anything changes. The hash entry moves only when
// the key's hash changed.
void TMdsTable::PostRecord(TMdsRecord* r) {
  fUIThread.CalledOnValidThread("TMdsTable::Post");
  CheckKeyFree(r, *r->fEdit);
  const std::uint64_t before = fKeyHashed ? KeyHashOf(r, r->Posted()) : 0;
  r->EndEdit();
  if (fKeyHashed) {
    const std::uint64_t after = KeyHashOf(r, r->Posted());
    if (after != before) {
      KeyHashErase(r, before);
      KeyHashInsert(r, after);
    }
  }
  if (fKeyIndex) fKeyIndex->RecordChanged(r);
  ForEachView([r](TMdsView* v) { v->RecordChanged(r); });
}

void TMdsTable::NotifyRecordDeath(TMdsRecord* record) {
  TMdsSubject* subject = record;
  fDeacons.ForEach([&](IMdsSexton* d) { d->SubjectDestroyed(subject); });
}

// Views and the key index are told first, while the record is still whole. Then the last record
// fills its position in fRecords, and its slot is freed for reuse.
void TMdsTable::Delete(TMdsRecord* record) {
  fUIThread.CalledOnValidThread("TMdsTable::Delete");
  if (!record || record->fTable != this || record->fState != TMdsRecord::State::InTable)
    MdsError("RecordNotInTable");
  ForEachView([record](TMdsView* v) { v->RecordDeleting(record); });
  if (fKeyIndex) fKeyIndex->RecordDeleting(record);
  if (fKeyHashed) KeyHashErase(record, KeyHashOf(record, record->Posted()));
  NotifyRecordDeath(record);
  const std::uint32_t index = record->fPlace.at.index;
  TMdsRecord* last = fRecords.back();
  fRecords[index] = last;
  last->fPlace.at.index = index;
  fRecords.pop_back();
  fBySlot[record->fPlace.at.slot] = nullptr;
  fFreeSlots.push_back(record->fPlace.at.slot);
  record->fState = TMdsRecord::State::Deleted;
  delete record;
}

// Deacons hear of every record before anything is removed. The hash keeps its size and is only
// emptied.
void TMdsTable::Clear() {
  fUIThread.CalledOnValidThread("TMdsTable::Clear");
  if (fRecords.empty()) return;
  if (!fDeacons.Empty()) {
    for (TMdsRecord* r : fRecords) NotifyRecordDeath(r);
  }
  if (fKeyIndex) fKeyIndex->TableCleared();
  if (fKeyHashed) {
    std::fill(fKeyHash.begin(), fKeyHash.end(), TKeyHashSlot{});
    fKeyHashCount = 0;
  }
  ForEachView([](TMdsView* v) { v->TableCleared(); });
  std::vector<TMdsRecord*> records;
  records.swap(fRecords);
  fBySlot.clear();
  fFreeSlots.clear();
  for (TMdsRecord* r : records) delete r;
}

std::string TMdsTable::GetPrimaryKey() const {
  std::vector<std::string> names;
  for (const TMdsColumn* c : fKey) names.push_back(c->GetName());
  return Unite(names, ",");
}

// Names resolve through GetName, so an unknown one raises ColumnNotFound, and a repeated name
// counts once. The new index is built and checked before anything is replaced, so DuplicateKeys
// leaves the old key in place.
void TMdsTable::SetPrimaryKey(std::string_view columns) {
  std::vector<const TMdsColumn*> key;
  for (const std::string& name : Split(columns, ',')) {
    const TMdsColumn* c = fColumns.GetName(name);
    if (std::find(key.begin(), key.end(), c) == key.end()) key.push_back(c);
  }
  if (key == fKey) return;
  std::unique_ptr<TMdsView> index;
  if (!key.empty()) {
    index = std::make_unique<TMdsView>(this);
    UnregisterView(index.get());  // the key index is the table's own, not a view
    index->fInternal = true;
    for (const TMdsColumn* c : key) index->fOrderBy.push_back({c, false});
    index->fOrder = index->fOrderBy;
    index->fOpen = true;
    index->Rebuild();
    // Equal keys are neighbours in key order.
    TMdsRecord* previous = nullptr;
    for (TMdsRecord* r : index->GetRecords()) {
      if (previous) {
        bool same = true;
        for (const TMdsColumn* c : key) {
          const void *pa = nullptr, *pb = nullptr;
          std::size_t la = 0, lb = 0;
          bool ha = previous->PostedRaw(c, pa, la), hb = r->PostedRaw(c, pb, lb);
          if (detail::CompareCells(c->GetTypeCode(), ha, pa, la, hb, pb, lb) != 0) {
            same = false;
            break;
          }
        }
        if (same) MdsError("DuplicateKeys", {fName});
      }
      previous = r;
    }
  }
  fKey = std::move(key);
  fKeyIndex = std::move(index);
  KeyHashRebuild();
  ForEachView([](TMdsView* v) { v->TableKeyChanged(); });
}

// Finds the record whose key equals values, or null when the key is unset, the count differs or
// nothing matches.
TMdsRecord* TMdsTable::FindKey(std::span<const Variant> values) const {
  if (fKey.empty() || !fKeyIndex || values.size() != fKey.size()) return nullptr;
  // Short keys convert on the stack: looking a key up allocates nothing.
  constexpr std::size_t kShortKey = 4;
  TRawCell local[kShortKey];
  std::vector<TRawCell> many;
  TRawCell* cells = local;
  if (values.size() > kShortKey) {
    many.resize(values.size());
    cells = many.data();
  }
  try {
    for (std::size_t i = 0; i < values.size(); ++i)
      detail::ConvertToRaw(*fKey[i], values[i], cells[i]);
  } catch (const EMdsError&) {
    return nullptr;  // a value the key column cannot hold matches no record
  }
  if (fKeyHashed) {
    std::uint64_t h = 0x243F6A8885A308D3ull;
    for (std::size_t i = 0; i < fKey.size(); ++i)
      h = Avalanche(
          h + CellHash(fKey[i]->GetTypeCode(), !cells[i].isNull, cells[i].Ptr(), cells[i].Len()));
    return KeyHashFind(h, nullptr, [&](const TMdsRecord* r) {
      for (std::size_t i = 0; i < fKey.size(); ++i) {
        const void* p = nullptr;
        std::size_t len = 0;
        const bool has = r->PostedRaw(fKey[i], p, len);
        if (detail::CompareCells(fKey[i]->GetTypeCode(), has, p, len, !cells[i].isNull,
                                 cells[i].Ptr(), cells[i].Len()) != 0)
          return false;
      }
      return true;
    });
  }
  auto cmp = [&](const TMdsRecord* r) {
    for (std::size_t i = 0; i < fKey.size(); ++i) {
      const void* p = nullptr;
      std::size_t len = 0;
      bool has = r->PostedRaw(fKey[i], p, len);
      int c = detail::CompareCells(fKey[i]->GetTypeCode(), has, p, len, !cells[i].isNull,
                                   cells[i].Ptr(), cells[i].Len());
      if (c != 0) return c;
    }
    return 0;
  };
  // LowerBound gives the first record whose key is not less than values; it counts only if equal.
  std::uint32_t idx = fKeyIndex->LowerBound(cmp);
  if (static_cast<int>(idx) >= fKeyIndex->GetRecordCount()) return nullptr;
  TMdsRecord* r = fKeyIndex->GetRecords().Item(static_cast<int>(idx));
  return cmp(r) == 0 ? r : nullptr;
}

// Compares the open edit, when there is one, so a changed key can be checked before posting.
TMdsRecord* TMdsTable::FindKeyOf(const TMdsRecord* row) const {
  if (!row || row->fTable != this || row->fState == TMdsRecord::State::Deleted) return nullptr;
  return FindEqualKey(row, row->fEdit ? *row->fEdit : row->Posted());
}

// Freezes nest, and views hear BatchEnded only when the last one ends.
void TMdsTable::UnlockControls() {
  if (fFreeze <= 0) return;
  if (--fFreeze > 0) return;
  ForEachView([](TMdsView* v) { v->BatchEnded(); });
}

// Made and opened on first request, then kept.
TMdsView* TMdsTable::GetDefaultView() {
  if (!fDefaultView) {
    fDefaultView = std::make_unique<TMdsView>(this);
    fDefaultView->Open();
  }
  return fDefaultView.get();
}

void TMdsTable::RenumberSequence() {
  // Four billion appends in one table's life: number the records afresh in
  // the same order, so that views keep their order and ties their sense.
  std::vector<TMdsRecord*> records = InsertionOrder();
  std::uint32_t seq = 1;
  for (TMdsRecord* r : records) r->fSeq = seq++;
  fNextSeq = seq;
}

// Sorted by fSeq, since Delete changes the order of fRecords.
std::vector<TMdsRecord*> TMdsTable::InsertionOrder() const {
  std::vector<TMdsRecord*> records = fRecords;
  std::sort(records.begin(), records.end(),
            [](const TMdsRecord* a, const TMdsRecord* b) { return a->fSeq < b->fSeq; });
  return records;
}

// Returns the records whose named columns equal values. When the columns are the leading key
// columns, a range of the key index answers in key order; otherwise every record is tested.
std::vector<TMdsRecord*> TMdsTable::SelectA(std::string_view columns,
                                            std::span<const Variant> values) {
  std::vector<const TMdsColumn*> cols;
  for (const std::string& name : Split(columns, ',')) cols.push_back(fColumns.GetName(name));
  // A count mismatch raises IndexOutOfRange with both counts.
  if (cols.size() != values.size())
    MdsError("IndexOutOfRange", {static_cast<int>(values.size()), static_cast<int>(cols.size())});
  std::vector<TRawCell> cells(values.size());
  try {
    for (std::size_t i = 0; i < values.size(); ++i)
      detail::ConvertToRaw(*cols[i], values[i], cells[i]);
  } catch (const EMdsError&) {
    return {};  // a value a column cannot hold matches no record
  }
  auto cmpCol = [&](const TMdsRecord* r, std::size_t i) {
    const void* p = nullptr;
    std::size_t len = 0;
    bool has = r->PostedRaw(cols[i], p, len);
    return detail::CompareCells(cols[i]->GetTypeCode(), has, p, len, !cells[i].isNull,
                                cells[i].Ptr(), cells[i].Len());
  };
  auto matches = [&](const TMdsRecord* r) {
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (cmpCol(r, i) != 0) return false;
    return true;
  };
  std::vector<TMdsRecord*> result;
  // Indexed: the columns are the leading key columns in key order.
  bool leading = fKeyIndex && !cols.empty() && cols.size() <= fKey.size();
  for (std::size_t i = 0; leading && i < cols.size(); ++i) leading = cols[i] == fKey[i];
  if (leading) {
    auto cmp = [&](const TMdsRecord* r) {
      for (std::size_t i = 0; i < cols.size(); ++i)
        if (int c = cmpCol(r, i)) return c;
      return 0;
    };
    const int count = fKeyIndex->GetRecordCount();
    for (int i = static_cast<int>(fKeyIndex->LowerBound(cmp)); i < count; ++i) {
      TMdsRecord* r = fKeyIndex->GetRecords().Item(i);
      if (cmp(r) != 0) break;
      result.push_back(r);
    }
    return result;
  }
  return SelectA([&](const TMdsRecord& r) { return matches(&r); });
}

// With a key, results come in key order; without one, in insertion order.
std::vector<TMdsRecord*> TMdsTable::SelectA(
    const std::function<bool(const TMdsRecord&)>& predicate) {
  std::vector<TMdsRecord*> result;
  if (fKeyIndex) {
    for (TMdsRecord* r : fKeyIndex->GetRecords())
      if (predicate(*r)) result.push_back(r);
    return result;
  }
  for (TMdsRecord* r : fRecords)
    if (predicate(*r)) result.push_back(r);
  std::sort(result.begin(), result.end(),
            [](const TMdsRecord* a, const TMdsRecord* b) { return a->fSeq < b->fSeq; });
  return result;
}

// --- stores -------------------------------------------------------------------------

TMdsStore* TMdsStore::Create(std::string name) {
  // Store names are unique across the global list, ignoring case.
  TMdsStores& stores = Stores();
  if (stores.Find(name)) MdsError("StoreExists", {name});
  stores.fStores.push_back(std::unique_ptr<TMdsStore>(new TMdsStore(std::move(name))));
  return stores.fStores.back().get();
}

TMdsStore::~TMdsStore() {
  // Later tables may refer to earlier ones: destroy in reverse order.
  while (!fTables.empty()) fTables.pop_back();
}

TMdsTable* TMdsStore::GetItem(int index) const {
  if (index < 0 || index >= Count()) MdsError("IndexOutOfRange", {index, Count() - 1});
  return fTables[static_cast<std::size_t>(index)].get();
}

TMdsTable* TMdsStore::Find(std::string_view name) const {
  for (const auto& t : fTables)
    if (platform::SameText(t->GetName(), name)) return t.get();
  return nullptr;
}

TMdsTable* TMdsStore::GetTable(std::string_view name) const {
  TMdsTable* t = Find(name);
  if (!t) MdsError("TableNotFound", {std::string(name)});
  return t;
}

// Table names are unique within a store, ignoring case, and each table learns its store.
TMdsTable* TMdsStore::Add(std::string name) {
  if (Find(name)) MdsError("TableExists", {name});
  auto table = std::make_unique<TMdsTable>(std::move(name));
  table->fStore = this;
  fTables.push_back(std::move(table));
  return fTables.back().get();
}

// A table not in this store is ignored.
void TMdsStore::Remove(TMdsTable* table) {
  auto it = std::find_if(fTables.begin(), fTables.end(),
                         [table](const auto& t) { return t.get() == table; });
  if (it == fTables.end()) return;
  // Take it out of the list first so that sextons see a store without it.
  std::unique_ptr<TMdsTable> dying = std::move(*it);
  fTables.erase(it);
}

TMdsStore* TMdsStores::GetItem(int index) const {
  if (index < 0 || index >= Count()) MdsError("IndexOutOfRange", {index, Count() - 1});
  return fStores[static_cast<std::size_t>(index)].get();
}

TMdsStore* TMdsStores::Find(std::string_view name) const {
  for (const auto& s : fStores)
    if (platform::SameText(s->GetName(), name)) return s.get();
  return nullptr;
}

TMdsStore* TMdsStores::GetStore(std::string_view name) const {
  TMdsStore* s = Find(name);
  if (!s) MdsError("StoreNotFound", {std::string(name)});
  return s;
}

void TMdsStores::Remove(TMdsStore* store) {
  auto it = std::find_if(fStores.begin(), fStores.end(),
                         [store](const auto& s) { return s.get() == store; });
  if (it == fStores.end()) return;
  // The store is destroyed when dying leaves scope, after it left the list.
  std::unique_ptr<TMdsStore> dying = std::move(*it);
  fStores.erase(it);
}

TMdsStores& Stores() {
  // One list for the whole program, built on first use.
  static TMdsStores stores;
  return stores;
}

}  // namespace tarvo
