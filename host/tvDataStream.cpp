// Saving tables to streams and loading them back.
//
// Layout (little-endian):
//   "TVMD"  uint16 version (2; 1 is read too)  uint8 flags (bit 0: full definitions)
//   uint32 column count, then per column:
//     string name, int32 type code, int32 size
//     full only: int32 display width, string label, string description,
//                uint8 bits (1 visible, 2 reference, 4 lookup key),
//                string lookup display column name, 32 bytes of attributes,
//                version 2: int32 precision (-1 none)
//   full only: string primary key
//   uint32 record count, then per record: full and version 2 only: uint8
//   price decimals (255 none); the null bitmap (a set bit: has a value), then each non-null cell:
//   fixed cells as their raw bytes, texts as strings, custom values as the string of their text. A
//   string is a uint32 byte count followed by the bytes.
#include <cstring>
#include <istream>
#include <ostream>

#include "host/tvDataInternal.h"
#include "host/tvDataTable.h"
#include "host/tvDataUtils.h"
#include "host/tvDataView.h"
#include "platform/core/Text.h"

namespace tarvo {

namespace {

// The four bytes that every saved table starts with. LoadFromStream refuses any stream whose first
// four bytes differ.
constexpr char kMagic[4] = {'T', 'V', 'M', 'D'};
// SaveToStream writes this version. LoadFromStream accepts it and version 1, and reads the
// per-column precision and per-record decimals only when the stored version is at least 2.
constexpr std::uint16_t kVersion = 2;
// Checked before the vector of stored columns is sized, so a damaged count cannot ask for a huge
// allocation.
constexpr std::uint32_t kMaxColumns = 65536;
// The longest string either side handles, 1 GiB. Beyond it Writer raises StreamWrite and Reader
// raises BadStream.
constexpr std::uint32_t kMaxString = 1u << 30;

// Writes each value as the bytes it holds in memory. Any stream failure becomes the MdsError
// "StreamWrite" at the write that failed.
class Writer {
 public:
  explicit Writer(std::ostream& out) : fOut(out) {}
  // The stream is checked after every write, so a failure stops the save at once rather than only
  // at the final flush.
  void Bytes(const void* p, std::size_t n) {
    fOut.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    if (!fOut) MdsError("StreamWrite");
  }
  // Meant for plain fixed-width values such as the sized integers, whose sizeof is what goes out.
  template <class T>
  void Put(T v) {
    Bytes(&v, sizeof v);
  }
  // A string goes out as its uint32 byte count and then its bytes, with no terminator: "abc"
  // becomes a count of 3 followed by 'a', 'b', 'c'.
  void Str(std::string_view s) {
    if (s.size() > kMaxString) MdsError("StreamWrite");
    Put<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
    Bytes(s.data(), s.size());
  }

 private:
  std::ostream& fOut;
};

// Reads back what Writer wrote. A short read becomes BadStream, so callers never work with a
// partly filled value.
class Reader {
 public:
  explicit Reader(std::istream& in) : fIn(in) {}
  // gcount tells how many bytes the last read delivered. Fewer than n means the stream ended
  // inside a value.
  void Bytes(void* p, std::size_t n) {
    fIn.read(static_cast<char*>(p), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(fIn.gcount()) != n) Bad("unexpected end of data");
  }
  template <class T>
  T Get() {
    T v;
    Bytes(&v, sizeof v);
    return v;
  }
  std::string Str() {
    const auto n = Get<std::uint32_t>();
    if (n > kMaxString) Bad("a text is too long");
    // Read in pieces: a damaged length must not allocate gigabytes up front.
    std::string s;
    // The buffer holds 64 KiB. A length of 200000 reads as three full pieces and a last one of
    // 3392 bytes.
    char buf[65536];
    std::uint32_t left = n;
    while (left > 0) {
      const std::uint32_t piece = left < sizeof buf ? left : static_cast<std::uint32_t>(sizeof buf);
      Bytes(buf, piece);
      s.append(buf, piece);
      left -= piece;
    }
    return s;
  }
  // Every damage report goes through the catalogue text "BadStream", with a short English reason
  // put in its place holder.
  [[noreturn]] static void Bad(const char* what) { MdsError("BadStream", {what}); }

 private:
  std::istream& fIn;
};

// One column as the stream describes it, kept apart from any table until the whole stream has been
// read and checked. The defaults are what a short save implies: visible, neither reference nor
// lookup key, and no precision.
struct StoredColumn {
  std::string name;
  int type = 0;
  int size = 0;
  bool full = false;
  int width = 0;
  std::string label, description, lookupDisplay;
  bool visible = true, reference = false, lookupKey = false;
  std::bitset<256> attributes;
  // -1 means no precision, in the stream as in the column.
  int precision = -1;
};

}  // namespace

// Writes the column definitions, then with full the display settings, attributes and primary key,
// then every record. A failed write raises StreamWrite, and whatever already reached the stream
// stays there.
void TMdsTable::SaveToStream(std::ostream& stream, bool full) const {
  Writer w(stream);
  w.Bytes(kMagic, 4);
  w.Put<std::uint16_t>(kVersion);
  // Only bit 0 of the flags byte is used; it tells the loader whether the display fields follow
  // each column.
  w.Put<std::uint8_t>(full ? 1 : 0);
  const int n = fColumns.Count();
  w.Put<std::uint32_t>(static_cast<std::uint32_t>(n));
  for (int i = 0; i < n; ++i) {
    const TMdsColumn* c = fColumns.GetItem(i);
    w.Str(c->GetName());
    w.Put<std::int32_t>(c->GetTypeCode());
    w.Put<std::int32_t>(c->GetSize());
    if (!full) continue;
    w.Put<std::int32_t>(c->fWidth);
    w.Str(c->fLabel);
    w.Str(c->GetDescription());
    // Packed as 1 visible, 2 reference, 4 lookup key, the same bits LoadFromStream unpacks.
    w.Put<std::uint8_t>(static_cast<std::uint8_t>(
        (c->GetVisible() ? 1 : 0) | (c->GetIsReference() ? 2 : 0) | (c->GetIsLookupKey() ? 4 : 0)));
    // The lookup display column is stored by name, empty for none, and found again by name on
    // load.
    w.Str(c->GetLookupDisplay() ? c->GetLookupDisplay()->GetName() : std::string());
    // The 256 attribute bits, eight to a byte, lowest ordinal in bit 0: ordinal 10 lands in byte
    // 1, bit 2.
    unsigned char bits[32] = {};
    for (int b = 0; b < 256; ++b)
      if (c->GetAttributes().test(static_cast<std::size_t>(b))) bits[b / 8] |= 1u << (b % 8);
    w.Bytes(bits, sizeof bits);
    w.Put<std::int32_t>(c->GetPrecision());
  }
  // The key as the comma-joined column names that GetPrimaryKey returns, empty for a table without
  // key.
  if (full) w.Str(GetPrimaryKey());
  // Records are saved by sequence rather than in fRecords order, since Delete moves the last
  // record into the freed position; a save and reload keeps the order in which the records were
  // appended.
  const std::vector<TMdsRecord*> records = InsertionOrder();
  w.Put<std::uint32_t>(static_cast<std::uint32_t>(records.size()));
  // One bit per column, rounded up to whole bytes: 9 columns need 2 bytes, 0 columns need none.
  const std::size_t nullBytes = (static_cast<std::size_t>(n) + 7) / 8;
  std::vector<unsigned char> bitmap(nullBytes);
  for (const TMdsRecord* r : records) {
    // Only full saves carry each record's price decimals; kNoDecimals is written as it stands.
    if (full) w.Put<std::uint8_t>(r->fPriceDecimals);
    std::fill(bitmap.begin(), bitmap.end(), 0);
    for (int i = 0; i < n; ++i) {
      const void* p = nullptr;
      std::size_t len = 0;
      // PostedRaw reads the posted row, so an edit that is still open is not saved.
      if (r->PostedRaw(fColumns.GetItem(i), p, len)) bitmap[i / 8] |= 1u << (i % 8);
    }
    if (nullBytes) w.Bytes(bitmap.data(), nullBytes);
    for (int i = 0; i < n; ++i) {
      const TMdsColumn* c = fColumns.GetItem(i);
      const void* p = nullptr;
      std::size_t len = 0;
      if (!r->PostedRaw(c, p, len)) continue;
      // Texts carry their length because it varies. Fixed cells go out as exactly the bytes their
      // type takes, and the loader knows that count from the type alone.
      if (IsTextType(c->GetTypeCode())) {
        w.Str(std::string_view(static_cast<const char*>(p), len));
      } else if (c->GetTypeCode() == mtcCustom) {
        // A custom value is saved as its text, and an absent value as an empty string.
        const IMdsCustomValue* v = BufferToIntf(p, len);
        w.Str(v ? v->Text() : std::string());
      } else {
        w.Bytes(p, len);
      }
    }
  }
  // Flushing makes a failure still held in the stream's buffer surface here as StreamWrite.
  stream.flush();
  if (!stream) MdsError("StreamWrite");
}

// Reads the whole stream into a scratch table first, then maps its columns onto this table and
// converts every row; only then does this table change. So damaged data, or a value that does not
// fit, leaves the table as it was. accept, when set, drops converted records it returns false for.
// A stored record whose key equals an existing record's key updates that record instead of being
// appended.
void TMdsTable::LoadFromStream(std::istream& stream,
                               const std::function<bool(const TMdsRecord&)>& accept) {
  Reader rd(stream);
  char magic[4];
  rd.Bytes(magic, 4);
  if (std::memcmp(magic, kMagic, 4) != 0) Reader::Bad("not table data");
  const auto version = rd.Get<std::uint16_t>();
  if (version != 1 && version != kVersion) Reader::Bad("unknown version");
  const bool full = (rd.Get<std::uint8_t>() & 1) != 0;
  const auto n = rd.Get<std::uint32_t>();
  if (n > kMaxColumns) Reader::Bad("too many columns");
  std::vector<StoredColumn> stored(n);
  for (StoredColumn& sc : stored) {
    sc.name = rd.Str();
    sc.type = rd.Get<std::int32_t>();
    sc.size = rd.Get<std::int32_t>();
    if (!IsValidTypeCode(sc.type)) Reader::Bad("unknown column type");
    // Checked here as well as in TMdsColumns::Add, so that a nameless column reports as damaged
    // data rather than as BadColumnName.
    if (platform::Trim(sc.name).empty()) Reader::Bad("a column without name");
    if (!full) continue;
    sc.full = true;
    sc.width = rd.Get<std::int32_t>();
    sc.label = rd.Str();
    sc.description = rd.Str();
    const auto bits = rd.Get<std::uint8_t>();
    sc.visible = bits & 1;
    sc.reference = bits & 2;
    sc.lookupKey = bits & 4;
    sc.lookupDisplay = rd.Str();
    unsigned char attr[32];
    rd.Bytes(attr, sizeof attr);
    for (int b = 0; b < 256; ++b)
      if (attr[b / 8] & (1u << (b % 8))) sc.attributes.set(static_cast<std::size_t>(b));
    // Version 1 has no precision field, and sc.precision stays -1.
    if (version >= 2) {
      sc.precision = rd.Get<std::int32_t>();
      if (sc.precision < -1 || sc.precision > TFixed::kMaxScale) Reader::Bad("a bad precision");
    }
  }
  // Empty for a short save, and for a full save of a table without key.
  const std::string storedKey = full ? rd.Str() : std::string();

  // The stored rows go into a scratch table of the stored columns first, so
  // that nothing of this table changes unless the whole stream reads.
  TMdsTable scratch("");
  // Custom columns become memo columns in the scratch table, since the stream holds only their
  // text. Size 0 puts no length limit on chars texts here; the stored size is checked later, when
  // columns are created.
  for (const StoredColumn& sc : stored) {
    // Checked before Add, so that a repeated name reports as BadStream rather than ColumnExists.
    if (scratch.fColumns.Find(sc.name)) Reader::Bad("a column appears twice");
    scratch.fColumns.Add(sc.name, sc.type == mtcCustom ? mtcMemo : sc.type, 0);
  }
  const auto count = rd.Get<std::uint32_t>();
  const std::size_t nullBytes = (static_cast<std::size_t>(n) + 7) / 8;
  std::vector<unsigned char> bitmap(nullBytes);
  std::vector<std::unique_ptr<TMdsRecord>> rows;
  const bool withDecimals = full && version >= 2;
  for (std::uint32_t k = 0; k < count; ++k) {
    // A stream without decimals gives every record kNoDecimals.
    const std::uint8_t decimals = withDecimals ? rd.Get<std::uint8_t>() : TMdsRecord::kNoDecimals;
    if (nullBytes) rd.Bytes(bitmap.data(), nullBytes);
    auto row = scratch.NewRow();
    row->fPriceDecimals = decimals;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!(bitmap[i / 8] & (1u << (i % 8)))) continue;
      const TMdsColumn* c = scratch.fColumns.GetItem(static_cast<int>(i));
      // Scratch slots follow the stored column order, so slot i is stored column i.
      const detail::TCellSlot& s = row->Layout()->slots[i];
      const detail::TRowLayout& layout = *row->Layout();
      if (s.storage == detail::TCellStorage::Text) {
        const std::string text = rd.Str();
        row->Posted().Text(layout, s.var).Assign(text.data(), text.size());
      } else {
        // A fixed cell takes as many bytes as the scratch layout gives its type, not a count read
        // from the stream.
        rd.Bytes(row->Posted().Fixed() + s.offset, s.size);
        // The byte at offset 8 of a decimal cell is checked against TFixed::kMaxScale; a larger
        // value marks the data as damaged.
        if (c->GetTypeCode() == mtcFixed && row->Posted().Fixed()[s.offset + 8] > TFixed::kMaxScale)
          Reader::Bad("a decimal out of range");
      }
      // The cell is marked as holding a value only once that value is in place.
      row->Posted().Fixed()[s.nullByte] |= s.nullMask;
    }
    rows.push_back(std::move(row));
  }

  // Map the stored columns onto this table's.
  const bool byName = (fOptions & mtoLoadByName) != 0;
  const bool create = !byName && fColumns.Count() == 0;
  std::vector<const TMdsColumn*> target(n, nullptr);
  if (!create) {
    if (!byName) {
      std::string why;
      // Strict mode: the counts must agree, then each position must have the same name, ignoring
      // case, and the same type code. The first difference is named in the error.
      if (static_cast<std::uint32_t>(fColumns.Count()) != n) {
        why = "the number of columns differs";
      } else {
        for (std::uint32_t i = 0; i < n && why.empty(); ++i) {
          const TMdsColumn* c = fColumns.GetItem(static_cast<int>(i));
          if (!platform::SameText(c->GetName(), stored[i].name) ||
              c->GetTypeCode() != stored[i].type)
            why = "column " + c->GetName() + " differs";
        }
      }
      if (!why.empty()) MdsError("StreamColumns", {fName, why});
    }
    // By name, a stored column that this table lacks maps to null and its values are dropped,
    // while this table's extra columns get nothing.
    for (std::uint32_t i = 0; i < n; ++i) target[i] = fColumns.Find(stored[i].name);
  }

  if (create) {
    // Values copy exactly into columns made like the stored ones, except
    // where the stored data itself is wrong: check that before adding any.
    for (const std::string& keyName : Split(storedKey, ',')) {
      bool known = false;
      for (const StoredColumn& sc : stored) known = known || platform::SameText(sc.name, keyName);
      if (!known) Reader::Bad("the key names a column that is not stored");
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      // Custom columns can be created from a stream only when it holds no rows, since their stored
      // text cannot become values without a custom type.
      if (stored[i].type == mtcCustom && !rows.empty())
        Reader::Bad("custom values need their column type");
      // Only chars columns with a positive size can be too short for a value. Code points are
      // counted as in ConvertToRaw, so "héllo" counts 5 against a size of 5 and fits.
      if (stored[i].type != mtcChars || stored[i].size <= 0) continue;
      const TMdsColumn* from = scratch.fColumns.GetItem(static_cast<int>(i));
      for (const auto& row : rows) {
        const void* p = nullptr;
        std::size_t len = 0;
        if (row->PostedRaw(from, p, len) &&
            platform::CodePointCount(std::string_view(static_cast<const char*>(p), len)) >
                static_cast<std::size_t>(stored[i].size))
          Reader::Bad("a text longer than its column");
      }
    }
    // Columns are added only once every check has passed; each Add builds a new layout.
    for (const StoredColumn& sc : stored) fColumns.Add(sc.name, sc.type, sc.size);
    for (std::uint32_t i = 0; i < n; ++i) {
      TMdsColumn* c = fColumns.GetItem(static_cast<int>(i));
      target[i] = c;
      const StoredColumn& sc = stored[i];
      if (!sc.full) continue;
      // A stored width of 0 or less means the width derived from the type.
      c->fWidth = sc.width > 0 ? sc.width : 0;
      c->fLabel = sc.label;
      c->fDescription = sc.description;
      c->fVisible = sc.visible;
      c->fIsReference = sc.reference;
      c->fIsLookupKey = sc.lookupKey;
      c->fAttributes = sc.attributes;
      c->fPrecision = sc.precision;
    }
    // A second pass, since a lookup display column may come after the column that names it. A name
    // that matches no column leaves null.
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!stored[i].full || stored[i].lookupDisplay.empty()) continue;
      fColumns.GetItem(static_cast<int>(i))->fLookupDisplay =
          fColumns.Find(stored[i].lookupDisplay);
    }
    // The stored key is applied only to a table with no key and no records.
    if (!storedKey.empty() && fKey.empty() && fRecords.empty()) SetPrimaryKey(storedKey);
    // Views hear of the new definitions once, after every field is set.
    ColumnChanged();
  }

  // Convert every row before touching any record: a value that does not fit
  // a column fails the load with the table unchanged.
  std::vector<std::unique_ptr<TMdsRecord>> ready;
  ready.reserve(rows.size());
  for (const auto& row : rows) {
    auto rec = NewRow();
    rec->fPriceDecimals = row->fPriceDecimals;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!target[i]) continue;
      const TMdsColumn* from = scratch.fColumns.GetItem(static_cast<int>(i));
      const void* p = nullptr;
      std::size_t len = 0;
      if (!row->PostedRaw(from, p, len)) continue;
      // A cell of the same type, other than chars, is copied byte for byte. Chars go through
      // SetDataC, so the target's size is checked, and differing types convert through a Variant.
      if (from->GetTypeCode() == target[i]->GetTypeCode() && target[i]->GetTypeCode() != mtcChars) {
        const detail::TCellSlot& s =
            rec->Layout()->slots[static_cast<std::size_t>(target[i]->GetIndex())];
        if (s.storage == detail::TCellStorage::Text) {
          rec->Posted().Text(*rec->Layout(), s.var).Assign(static_cast<const char*>(p), len);
        } else {
          std::memcpy(rec->Posted().Fixed() + s.offset, p, s.size);
        }
        rec->Posted().Fixed()[s.nullByte] |= s.nullMask;
      } else {
        // SetDataC raises for a value the column cannot hold; the load then fails before any
        // record of this table has changed.
        rec->SetDataC(target[i], detail::RawToVariant(from->GetTypeCode(), p, len));
      }
    }
    // A refused record is destroyed when rec leaves scope.
    if (accept && !accept(*rec)) continue;
    ready.push_back(std::move(rec));
  }

  // The table stays frozen for the whole batch of appends and updates.
  TFreezeGuard freeze(*this);
  for (auto& rec : ready) {
    // With no key, FindEqualKey finds nothing and every record is appended. Of two stored records
    // with equal keys, the first is appended and the second then updates it.
    TMdsRecord* existing = FindEqualKey(rec.get(), rec->Posted());
    if (!existing) {
      Append(std::move(rec));
      continue;
    }
    // The stored record updates the one with its key; the table's other
    // columns keep their values.
    existing->Edit();
    // Cells go straight into the edit row instead of through SetDataC, since they are already
    // converted to this table's layout.
    detail::TRowData& to = *existing->fEdit;
    const detail::TRowLayout& layout = *fLayout;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!target[i]) continue;
      const detail::TCellSlot& s = layout.slots[static_cast<std::size_t>(target[i]->GetIndex())];
      // Each mapped cell takes the stored value or the stored null; columns without a stored
      // counterpart keep their values.
      const bool has = rec->Posted().Fixed()[s.nullByte] & s.nullMask;
      to.Fixed()[s.nullByte] = static_cast<std::uint8_t>((to.Fixed()[s.nullByte] & ~s.nullMask) |
                                                         (has ? s.nullMask : 0));
      switch (s.storage) {
        case detail::TCellStorage::Fixed:
          std::memcpy(to.Fixed() + s.offset, rec->Posted().Fixed() + s.offset, s.size);
          break;
        case detail::TCellStorage::Text:
          to.Text(layout, s.var) = std::move(rec->Posted().Text(layout, s.var));
          break;
        case detail::TCellStorage::Custom:
          to.Custom(layout, s.var) = std::move(rec->Posted().Custom(layout, s.var));
          break;
      }
    }
    // Post runs through PostRecord, which checks the key and tells the key index and views.
    existing->Post();
    // The decimals change only when the stream carried them.
    if (rec->fPriceDecimals != TMdsRecord::kNoDecimals)
      existing->fPriceDecimals = rec->fPriceDecimals;
  }
}

}  // namespace tarvo
