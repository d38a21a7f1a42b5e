/*
 * Tests the column-store chunk built from JSON answers of the form metadata, columns and data.
 * TStructuredChunk derives one TChunkColumn per column name from the metadata, lays the typed
 * columns out in fixed-size rows with bit-packed null flags, and fills those rows through Feed. It
 * also answers Value, IsNull and Find queries and saves and reloads its layout, without rows,
 * through a memory stream. Most tests share ChunkFixture, which loads kBlock once per test. Other
 * tests build small documents or raw layout bytes to probe string pooling, TTextList storage,
 * rejected input and corrupted streams.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/core/DateTime.h"
#include "qds/ttQDSData.h"
#include "testing/Sandbox.h"

namespace tarvo {
namespace {

// A block with one column of every type, in this order:
//   0 CODE  fixed string of 4  (bytes 12)
//   1 NAME  general string     (bytes 15)
//   2 LOT   int32
//   3 VOL   int64
//   4 PRICE double
//   5 DAY   date
//   6 AT    datetime
//   7 TIME  time
//   8 NOTE  string without bytes
//   9 KIND  an unknown type (a general string)
//  10 EXTRA no metadata at all (ctUnknown)
const char* const kBlock = R"({
  "metadata": {
    "CODE": {"type": "string", "bytes": 12},
    "NAME": {"type": "string", "bytes": 15},
    "LOT": {"type": "int32"},
    "VOL": {"type": "int64"},
    "PRICE": {"type": "double"},
    "DAY": {"type": "date"},
    "AT": {"type": "datetime"},
    "TIME": {"type": "time"},
    "NOTE": {"type": "string"},
    "KIND": {"type": "boolean"}
  },
  "columns": ["CODE", "NAME", "LOT", "VOL", "PRICE", "DAY", "AT", "TIME", "NOTE", "KIND", "EXTRA"],
  "data": [
    ["TQBR", "Sber", 10, 1099511627776, 250.25, "2024-01-02", "2024-01-02 10:30:00", "18:45:00", "n", true, 1],
    ["TQB", "SBER", -7, -1, 0.1, "", "2024-01-03 00:00:01", "00:00:00", 12.5, "x", 2],
    [null, null, null, null, null, null, null, null, null, null, null],
    ["TQBRX", "other", 0, 0, 0, "1999-12-31"]
  ]
})";

// Each test gets a fresh parse of kBlock and a chunk loaded from it, so no test sees rows or pool
// entries changed by another.
struct ChunkFixture : ::testing::Test {
  std::unique_ptr<TJsonDocument> doc = TJsonDocument::Parse(kBlock);
  std::unique_ptr<TStructuredChunk> chunk;

  // The ASSERTs stop the test if loading fails, so no test body runs against a null chunk or a
  // short block; the block has exactly four data rows.
  void SetUp() override {
    ASSERT_TRUE(TStructuredChunk::LoadFromJSON(nullptr, chunk, doc->Root(), true));
    ASSERT_EQ(chunk->RowCount(), 4u);
  }
  // Reads through the row object and the column name, which is a different overload from the
  // index-and-column form used elsewhere.
  TQDSVariant V(std::size_t row, const char* column) const {
    return chunk->Value(chunk->GetRow(row), column);
  }
  // A column name that is not found passes a null column to IsNull; the tests only pass names that
  // exist.
  bool Null(std::size_t row, const char* column) const {
    return chunk->IsNull(row, chunk->FindColumn(column));
  }
};

// Checks the type, fixed width and JSON position derived for each column, in the order the
// "columns" array lists them.
TEST_F(ChunkFixture, ColumnTypesFromMetadata) {
  struct Expect {
    const char* name;
    TColumnType type;
    int maxSize;
  };
  const Expect expected[] = {
      {"CODE", TColumnType::ctFixedString, 4}, {"NAME", TColumnType::ctString, 0},
      {"LOT", TColumnType::ctInt32, 0},        {"VOL", TColumnType::ctInt64, 0},
      {"PRICE", TColumnType::ctDouble, 0},     {"DAY", TColumnType::ctDateOnly, 0},
      {"AT", TColumnType::ctDateTime, 0},      {"TIME", TColumnType::ctTimeOnly, 0},
      {"NOTE", TColumnType::ctString, 0},      {"KIND", TColumnType::ctString, 0},
      {"EXTRA", TColumnType::ctUnknown, 0},
  };
  // Every listed name gets a column, including EXTRA, which has no metadata and comes out as
  // ctUnknown.
  ASSERT_EQ(chunk->ColumnCount(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    const TChunkColumn* c = chunk->GetColumn(i);
    EXPECT_EQ(c->Name(), expected[i].name);
    EXPECT_EQ(c->ColumnType(), expected[i].type);
    EXPECT_EQ(c->MaxSize(), expected[i].maxSize);
    // JsonIndex is the column's position in the JSON row, which is how Feed picks its value from
    // each data array.
    EXPECT_EQ(c->JsonIndex(), static_cast<int>(i));
  }
  // FindColumn ignores case and returns nullptr for an unknown name, while GetColumn throws for an
  // index past the last column (11 of 11).
  EXPECT_EQ(chunk->FindColumn("code"), chunk->GetColumn(0)) << "names are found ignoring case";
  EXPECT_EQ(chunk->FindColumn("nope"), nullptr);
  EXPECT_THROW(chunk->GetColumn(11), EQDSException);
}

// The cases show how "bytes" sets the type. MaxSize is bytes divided by three, rounded down, and
// the column is a fixed string only while that width is 1 to 4. So 3 gives 1, 12 and 14 give 4,
// and 15 (width 5), 0 and 2 (width 0) fall back to a general string.
TEST(ChunkColumns, StringWidthRule) {
  struct Case {
    const char* bytes;
    TColumnType type;
    int maxSize;
  };
  // A negative, quoted or fractional "bytes" is not taken as a width, and the column stays a
  // general string.
  const Case cases[] = {
      {"3", TColumnType::ctFixedString, 1},  {"12", TColumnType::ctFixedString, 4},
      {"14", TColumnType::ctFixedString, 4}, {"15", TColumnType::ctString, 0},
      {"0", TColumnType::ctString, 0},       {"2", TColumnType::ctString, 0},
      {"-12", TColumnType::ctString, 0},     {"\"12\"", TColumnType::ctString, 0},
      {"12.5", TColumnType::ctString, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto meta =
        TJsonDocument::Parse(std::string(R"({"type":"string","bytes":)") + c.bytes + "}");
    // Create builds a column straight from its metadata object, with no chunk and JSON index 0.
    const auto column = TChunkColumn::Create(nullptr, "C", 0, meta->Root());
    EXPECT_EQ(column->ColumnType(), c.type);
    EXPECT_EQ(column->MaxSize(), c.maxSize);
  }
}

// Row 0 holds one ordinary value per column; each is read back through Value and compared with the
// variant type that column type yields.
TEST_F(ChunkFixture, ValuesOfEveryType) {
  EXPECT_EQ(V(0, "CODE"), TQDSVariant(std::string("TQBR")));
  EXPECT_EQ(V(0, "NAME"), TQDSVariant(std::string("Sber")));
  EXPECT_EQ(V(0, "LOT"), TQDSVariant(std::int32_t{10}));
  EXPECT_EQ(V(0, "VOL"), TQDSVariant(std::int64_t{1099511627776}));
  EXPECT_EQ(V(0, "PRICE"), TQDSVariant(250.25));
  // A date column yields an int64 day number equal to EncodeDate, not a TQDSDateTime; datetime and
  // time columns yield TQDSDateTime with a fractional day.
  EXPECT_EQ(V(0, "DAY"), TQDSVariant(static_cast<std::int64_t>(platform::EncodeDate(2024, 1, 2))));
  EXPECT_NEAR(std::get<TQDSDateTime>(V(0, "AT")).value,
              platform::EncodeDate(2024, 1, 2) + platform::EncodeTime(10, 30, 0, 0), 1e-9);
  EXPECT_NEAR(std::get<TQDSDateTime>(V(0, "TIME")).value, platform::EncodeTime(18, 45, 0, 0), 1e-9);
  EXPECT_EQ(V(0, "NOTE"), TQDSVariant(std::string("n")));
  // KIND's "boolean" type is unknown, so it is a general string and the JSON true reads back as
  // the text "true".
  EXPECT_EQ(V(0, "KIND"), TQDSVariant(std::string("true")));
  EXPECT_TRUE(VarIsNull(V(0, "EXTRA")));
  EXPECT_TRUE(Null(0, "EXTRA"));

  // Numbers in a string column read as their text; a fixed string is cut.
  EXPECT_EQ(V(1, "NOTE"), TQDSVariant(std::string("12.5")));
  // Row 3's "TQBRX" is cut to the fixed width of 4, so it reads as "TQBR". Row 1's three-letter
  // "TQB" stays three letters, with no padding.
  EXPECT_EQ(V(3, "CODE"), TQDSVariant(std::string("TQBR")));
  EXPECT_EQ(V(1, "CODE"), TQDSVariant(std::string("TQB")));

  for (const char* c : {"CODE", "NAME", "LOT", "VOL", "PRICE", "DAY", "AT", "TIME", "NOTE", "KIND"})
    EXPECT_FALSE(Null(0, c)) << c;
}

// Covers the three sources of null: a JSON null, an empty date string, and a row shorter than the
// column list.
TEST_F(ChunkFixture, NullsFromJsonNullsEmptyDatesAndShortRows) {
  for (const char* c :
       {"CODE", "NAME", "LOT", "VOL", "PRICE", "DAY", "AT", "TIME", "NOTE", "KIND"}) {
    EXPECT_TRUE(Null(2, c)) << "JSON null in " << c;
    // Row 1 has a value in every typed column, and DAY is its only null because its date is "".
    EXPECT_FALSE(Null(1, c) && std::string(c) != "DAY") << c;
  }
  EXPECT_TRUE(Null(1, "DAY")) << "an empty date is null";
  // A null date still reads as int64 0 through Value, so callers must test IsNull rather than the
  // value.
  EXPECT_EQ(V(1, "DAY"), TQDSVariant(std::int64_t{0}));
  // Row 3 has six values: the columns past its end are null.
  EXPECT_FALSE(Null(3, "DAY"));
  // Row 3 stops after DAY, so AT, TIME, NOTE and KIND are flagged null without any JSON null
  // present.
  for (const char* c : {"AT", "TIME", "NOTE", "KIND"}) EXPECT_TRUE(Null(3, c)) << c;
}

// A string column keeps one pool entry per case-insensitive text, and the first spelling seen is
// the one stored.
TEST_F(ChunkFixture, StringPoolMergesLetterCase) {
  // "Sber" came first, so the later "SBER" reads back as "Sber".
  EXPECT_EQ(V(1, "NAME"), TQDSVariant(std::string("Sber")));
  const TChunkColumn* name = chunk->FindColumn("NAME");
  // Row 2's null and row 1's "SBER" add no entries, so only two distinct names remain.
  EXPECT_EQ(name->StringPool(), (std::vector<std::string>{"Sber", "other"}));

  const auto doc2 = TJsonDocument::Parse(R"({"metadata":{"N":{"type":"string"}},"columns":["N"],
    "data":[["ABC"],["abc"],["Привет"],["ПРИВЕТ"],["Abd"]]})");
  std::unique_ptr<TStructuredChunk> c2;
  ASSERT_TRUE(TStructuredChunk::LoadFromJSON(nullptr, c2, doc2->Root(), true));
  const TChunkColumn* n = c2->GetColumn(0);
  // The Cyrillic pair merges the same way as the Latin one. "Abd" differs from "ABC" by a letter,
  // not by case, so it gets its own entry.
  EXPECT_EQ(n->StringPool(), (std::vector<std::string>{"ABC", "Привет", "Abd"}));
  EXPECT_EQ(c2->Value(1, n), TQDSVariant(std::string("ABC")));
  EXPECT_EQ(c2->Value(3, n), TQDSVariant(std::string("Привет")));
}

// Builds 96 one-cell rows covering U+0400 to U+042F, each prefixed with "x", then four extra pairs
// from other scripts.
TEST(ChunkStringPool, CaseMergingAcrossScripts) {
  // Every basic Cyrillic capital (U+0400-U+042F) followed by its small letter,
  // then letters beyond that range and beyond Cyrillic.
  std::string rows = "[";
  for (char32_t cp = 0x400; cp < 0x430; ++cp) {
    // The lowercase of U+0400 to U+040F sits 0x50 higher and that of U+0410 to U+042F sits 0x20
    // higher; for example U+0410 pairs with U+0430.
    const char32_t lower = cp < 0x410 ? cp + 0x50 : cp + 0x20;
    for (const char32_t c : {cp, lower}) {
      std::string text = "x";
      // A two-byte UTF-8 encoding, valid because every code point here is below U+0800.
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
      rows += "[\"" + text + "\"],";
    }
  }
  rows += R"(["ҐАНОК"],["ґанок"],["ÄRGER"],["ärger"],["ΣΟΦΙΑ"],["σοφια"],["Straße"],["STRASSE"]])";
  const auto doc = TJsonDocument::Parse(rows);
  auto chunk = TStructuredChunk::CreateFromList(nullptr, {"T"});
  chunk->Feed(doc->Root());
  const TChunkColumn* t = chunk->GetColumn(0);
  // Rows r and r+1 are a capital and its small letter, so both must read back as the capital
  // stored first.
  for (std::size_t r = 0; r < 96; r += 2) {
    SCOPED_TRACE(r);
    EXPECT_EQ(chunk->Value(r + 1, t), chunk->Value(r, t))
        << "a small letter merges into its capital";
  }
  EXPECT_EQ(chunk->Value(97, t), TQDSVariant(std::string("ҐАНОК")));
  EXPECT_EQ(chunk->Value(99, t), TQDSVariant(std::string("ÄRGER")));
  EXPECT_EQ(chunk->Value(101, t), TQDSVariant(std::string("ΣΟΦΙΑ")));
  EXPECT_EQ(chunk->Value(103, t), TQDSVariant(std::string("STRASSE")))
      << "simple folding keeps ß apart";
  // One entry per capital (48) plus ҐАНОК, ÄRGER, ΣΟΦΙΑ, Straße and STRASSE. Straße and STRASSE
  // stay apart because folding is one letter to one letter.
  EXPECT_EQ(t->PoolSize(), 48u + 5u);
}

// Adds texts to a TTextList and reads each one back by index, so misplaced starts or lengths
// across block edges show up as mismatches.
TEST(ChunkStringPool, TextsOfEverySizeReadBackAcrossBlocks) {
  // Sizes around the block sizes, empty texts between them, and texts longer
  // than a block, which get blocks of their own.
  const std::size_t block = qds_detail::TTextList::kBlockSize;
  std::vector<std::size_t> sizes = {
      0, 1, 255, 256, 257, 0, 511, 1000, block - 1, block, block + 1, 0, 3, block, 0, 3 * block, 7};
  // Adds 5000 more sizes from 0 to 299 in a scattered order (i*37 mod 300), so texts cross block
  // edges at many offsets.
  for (int i = 0; i < 5000; ++i) sizes.push_back(static_cast<std::size_t>(i * 37 % 300));
  qds_detail::TTextList list;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    texts.emplace_back(sizes[i], static_cast<char>('a' + i % 26));
    // The first character is a capital and the rest are small letters, so a text read from a
    // shifted start or with a wrong length differs from the expected one.
    if (!texts.back().empty()) texts.back().front() = static_cast<char>('A' + i % 26);
    list.Add(texts.back());
  }
  ASSERT_EQ(list.Size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_EQ(list[i], texts[i]) << i << " of size " << sizes[i];
}

TEST_F(ChunkFixture, RowLayoutAndTheEighthColumnsNullByte) {
  // Typed columns in order: CODE(4) NAME(4) LOT(4) VOL(8) PRICE(8) DAY(8) AT(8)
  // take bits 0..6 of byte 0; TIME, the eighth, opens a new null byte after
  // its value; NOTE and KIND follow with bits 1 and 2 of it.
  struct Expect {
    const char* name;
    std::uint32_t offset, nullOffset, nullMask;
  };
  const Expect expected[] = {
      {"CODE", 1, 0, 1},    {"NAME", 5, 0, 2},   {"LOT", 9, 0, 4},  {"VOL", 13, 0, 8},
      {"PRICE", 21, 0, 16}, {"DAY", 29, 0, 32},  {"AT", 37, 0, 64}, {"TIME", 45, 53, 1},
      {"NOTE", 54, 53, 2},  {"KIND", 58, 53, 4},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    const TChunkColumn* c = chunk->FindColumn(e.name);
    EXPECT_EQ(c->Offset(), e.offset);
    EXPECT_EQ(c->NullOffset(), e.nullOffset);
    EXPECT_EQ(c->NullMask(), e.nullMask);
  }
  // The row size adds up as 53 bytes up to TIME's end, 1 null byte, then NOTE 4 and KIND 4, giving
  // 62. EXTRA (ctUnknown) takes no space and no null bit.
  EXPECT_EQ(chunk->RowSize(), 62u);
  // Row 2 is all nulls: bits 0..6 of byte 0 and 0..2 of byte 53, nothing else.
  const TChunkRow row = chunk->GetRow(2);
  // The values of a null row are not checked here, only that exactly the ten null bits are set.
  EXPECT_EQ(row[0], 0x7F);
  EXPECT_EQ(row[53], 0x07);
}

// Find returns the index of the first row whose cell in the named column equals the value, or
// nullopt.
TEST_F(ChunkFixture, FindMatchesEachTypeAndSkipsNullCells) {
  struct Case {
    const char* column;
    TQDSVariant value;
    std::optional<std::size_t> row;
  };
  // The cases show these rules. Fixed and pooled strings match exactly, with case. Numeric text
  // and rounded doubles match integers. Doubles match within a small tolerance and accept a comma
  // decimal. A date match ignores the time of day, and a datetime match ignores milliseconds but
  // not whole seconds. Null cells, ctUnknown columns, a null value and an unknown column never
  // match.
  const Case cases[] = {
      {"CODE", std::string("TQBR"), 0},
      {"CODE", std::string("TQB"), 1},  // exact: the prefix does not find TQBR
      {"CODE", std::string("TQ"), std::nullopt},
      {"CODE", std::string("TQBRX"), std::nullopt},
      {"CODE", std::string(""), std::nullopt},
      {"NAME", std::string("Sber"), 0},
      {"NAME", std::string("sber"), std::nullopt},
      {"NAME", std::string("other"), 3},
      {"LOT", std::int32_t{-7}, 1},
      {"LOT", std::string("10"), 0},
      {"LOT", 9.6, 0},  // rounded
      {"LOT", std::string("ten"), std::nullopt},
      {"LOT", std::int64_t{0}, 3},  // row 2 holds 0 too, but as null
      {"VOL", std::int64_t{1099511627776}, 0},
      {"PRICE", 0.100001, 1},
      {"PRICE", std::string("250,25"), 0},
      {"PRICE", std::string("250.25"), 0},
      {"PRICE", 0.1001, std::nullopt},
      {"DAY", platform::EncodeDate(2024, 1, 2) + 0.75, 0},
      {"DAY", TQDSDateTime{platform::EncodeDate(1999, 12, 31)}, 3},
      {"DAY", 0.0, std::nullopt},  // row 1's empty date is null
      {"AT", platform::EncodeDate(2024, 1, 3) + platform::EncodeTime(0, 0, 1, 400), 1},
      {"AT", platform::EncodeDate(2024, 1, 3) + platform::EncodeTime(0, 0, 2, 0), std::nullopt},
      {"TIME", platform::EncodeTime(18, 45, 0, 0), 0},
      {"EXTRA", std::int64_t{1}, std::nullopt},
      {"LOT", TQDSVariant(), std::nullopt},
      {"MISSING", std::int64_t{1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + VarToStr(c.value));
    // VarToStr in the trace names the searched value, so a failing case can be told apart in the
    // output.
    EXPECT_EQ(chunk->Find(c.column, c.value), c.row);
  }
}

// Each case wraps one value in a one-column block; a value that cannot be stored in its column
// type must fail the whole load.
TEST(ChunkFeed, ValuesThatDoNotFitTheirColumnFailTheBuild) {
  struct Case {
    const char* type;
    const char* value;
  };
  const Case cases[] = {
      {"int32", "\"ten\""},
      {"int32", "4294967296"},
      {"int32", "1.5"},
      {"int32", "true"},
      {"int64", "1e30"},
      {"int64", "[1]"},
      {"double", "\"x\""},
      {"double", "{}"},
      {"date", "\"2024-13-01\""},
      {"date", "20240101"},
      {"datetime", "\"yesterday\""},
      {"time", "\"25:00:00\""},
      {"string", "[\"a\"]"},
      {"string", "{\"a\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    const auto doc = TJsonDocument::Parse(std::string(R"({"metadata":{"C":{"type":")") + c.type +
                                          R"("}},"columns":["C"],"data":[[)" + c.value + "]]}");
    std::unique_ptr<TStructuredChunk> chunk;
    EXPECT_FALSE(TStructuredChunk::LoadFromJSON(nullptr, chunk, doc->Root(), true));
    // LoadFromJSON also resets the output pointer when feeding fails, not only when the layout is
    // bad.
    EXPECT_EQ(chunk, nullptr) << "a failed build leaves no chunk";
  }
}

// Each row would take 80,000 value bytes plus 1,250 null bytes, so 20,000 rows reach about 1.6 GB
// from a small input. The load must refuse before it allocates.
TEST(ChunkFeed, AnswersThatWouldNeedUnboundedMemoryAreRefused) {
  // 10,000 int64 columns and 20,000 empty rows: a 400 kB answer that would
  // need 1.6 GB of rows.
  std::string meta = "{", columns = "[";
  for (int i = 0; i < 10000; ++i) {
    const std::string name = "C" + std::to_string(i);
    meta += (i ? ",\"" : "\"") + name + "\":{\"type\":\"int64\"}";
    columns += (i ? ",\"" : "\"") + name + "\"";
  }
  std::string rows = "[";
  for (int r = 0; r < 20000; ++r) rows += r ? ",[]" : "[]";
  const auto doc = TJsonDocument::Parse("{\"metadata\":" + meta + "},\"columns\":" + columns +
                                        "],\"data\":" + rows + "]}");
  std::unique_ptr<TStructuredChunk> chunk;
  EXPECT_FALSE(TStructuredChunk::LoadFromJSON(nullptr, chunk, doc->Root(), true));
  // Builds the same layout without data, to show that Feed itself refuses and leaves no rows
  // behind.
  auto layoutOnly = std::make_unique<TStructuredChunk>(nullptr, doc->Root().Member("metadata"),
                                                       doc->Root().Member("columns"));
  EXPECT_THROW(layoutOnly->Feed(doc->Root().Member("data")), EQDSException);
  EXPECT_EQ(layoutOnly->RowCount(), 0u);
}

// Accepted inputs: integral doubles into int32, and numeric strings into int32 and double. The
// values read back exactly.
TEST(ChunkFeed, LenientButLosslessNumbers) {
  const auto doc = TJsonDocument::Parse(R"({"metadata":{"I":{"type":"int32"},"D":{"type":"double"}},
    "columns":["I","D"],"data":[[5.0,"2.5"],["-12",3]]})");
  std::unique_ptr<TStructuredChunk> chunk;
  ASSERT_TRUE(TStructuredChunk::LoadFromJSON(nullptr, chunk, doc->Root(), true));
  EXPECT_EQ(chunk->Value(0, chunk->GetColumn(0)), TQDSVariant(std::int32_t{5}));
  EXPECT_EQ(chunk->Value(0, chunk->GetColumn(1)), TQDSVariant(2.5));
  EXPECT_EQ(chunk->Value(1, chunk->GetColumn(0)), TQDSVariant(std::int32_t{-12}));
  EXPECT_EQ(chunk->Value(1, chunk->GetColumn(1)), TQDSVariant(3.0));
}

// A bad data argument throws from Feed and leaves the rows and the string pools as they were, even
// when valid rows come before the bad element.
TEST(ChunkFeed, RowsThatAreNotArraysFailCleanlyAndKeepThePreviousRows) {
  const auto good = TJsonDocument::Parse(R"([["a",1]])");
  auto chunk = TStructuredChunk::CreateFromList(nullptr, {"A", "B"});
  chunk->Feed(good->Root());
  ASSERT_EQ(chunk->RowCount(), 1u);
  for (const char* rows : {R"([["b",2], {"a":1}])", R"([["b",2], 7])", R"({"a":1})", R"("rows")"}) {
    SCOPED_TRACE(rows);
    const auto bad = TJsonDocument::Parse(rows);
    EXPECT_THROW(chunk->Feed(bad->Root()), EQDSException);
    EXPECT_EQ(chunk->RowCount(), 1u);
    EXPECT_EQ(chunk->Value(0, chunk->GetColumn(0)), TQDSVariant(std::string("a")));
    // "b" from the valid first element of the bad input must not reach the pool, so Feed commits
    // nothing from an input it rejects.
    EXPECT_EQ(chunk->GetColumn(0)->StringPool(), std::vector<std::string>{"a"});
  }
  // CreateFromList columns are general strings; numbers become text.
  EXPECT_EQ(chunk->Value(0, chunk->GetColumn(1)), TQDSVariant(std::string("1")));
}

// Checks which malformed documents clear the output, which keep a column-only chunk, and what the
// last argument changes.
TEST(ChunkLoad, LoadFromJsonCases) {
  std::unique_ptr<TStructuredChunk> chunk = TStructuredChunk::CreateFromList(nullptr, {"X"});
  // The previous chunk is dropped before the input is examined, so a failed load never leaves a
  // stale chunk in place.
  EXPECT_FALSE(TStructuredChunk::LoadFromJSON(nullptr, chunk, TJsonValue(), true));
  EXPECT_EQ(chunk, nullptr) << "Instance is cleared first";

  const auto noMeta = TJsonDocument::Parse(R"({"columns":["A"],"data":[]})");
  EXPECT_FALSE(TStructuredChunk::LoadFromJSON(nullptr, chunk, noMeta->Root(), true));
  const auto noColumns = TJsonDocument::Parse(R"({"metadata":{},"data":[]})");
  EXPECT_FALSE(TStructuredChunk::LoadFromJSON(nullptr, chunk, noColumns->Root(), true));
  const auto badName = TJsonDocument::Parse(R"({"metadata":{},"columns":["A",7],"data":[]})");
  EXPECT_FALSE(TStructuredChunk::LoadFromJSON(nullptr, chunk, badName->Root(), true));
  EXPECT_EQ(chunk, nullptr);

  const auto noData =
      TJsonDocument::Parse(R"({"metadata":{"A":{"type":"int32"}},"columns":["A"]})");
  EXPECT_FALSE(TStructuredChunk::LoadFromJSON(nullptr, chunk, noData->Root(), true));
  // A missing "data" member fails the load but still hands back the columns built from metadata
  // and columns.
  ASSERT_NE(chunk, nullptr) << "without data the chunk still comes with its columns";
  EXPECT_EQ(chunk->ColumnCount(), 1u);
  EXPECT_EQ(chunk->RowCount(), 0u);
  // With the last argument false, a missing "data" member is not a failure.
  EXPECT_TRUE(TStructuredChunk::LoadFromJSON(nullptr, chunk, noData->Root(), false));
}

// A fixed-string column stores text in the code page named by TARVO_ANSI_CODEPAGE, one byte per
// letter in windows-1251, so a width of 4 holds four Cyrillic letters.
TEST(ChunkAnsi, FixedStringsAreBytesOfTheSystemCodePage) {
  testing::Sandbox box;
  // The Sandbox scopes the environment change to this test.
  box.SetEnv("TARVO_ANSI_CODEPAGE", "windows-1251");
  const auto doc = TJsonDocument::Parse(R"({"metadata":{"C":{"type":"string","bytes":12}},
    "columns":["C"],"data":[["АБВГД"],["Ж"]]})");
  std::unique_ptr<TStructuredChunk> chunk;
  ASSERT_TRUE(TStructuredChunk::LoadFromJSON(nullptr, chunk, doc->Root(), true));
  const TChunkColumn* c = chunk->GetColumn(0);
  // One byte per letter in windows-1251: four of five letters fit.
  EXPECT_EQ(chunk->Value(0, c), TQDSVariant(std::string("АБВГ")));
  // The raw row byte is checked to show that the stored byte is the code-page byte for А, not the
  // first byte of its UTF-8 form.
  EXPECT_EQ(chunk->GetRow(0)[c->Offset()], 0xC0);
  EXPECT_EQ(chunk->Value(1, c), TQDSVariant(std::string("Ж")));
  EXPECT_EQ(chunk->Find("C", std::string("Ж")), 1u);
  EXPECT_EQ(chunk->Find("C", std::string("АБВГ")), 0u);
}

// Passing a column or row from another chunk or layout, an out-of-range row, or a too-small buffer
// throws EQDSException; a name lookup that fails yields null instead.
TEST(ChunkRows, MisuseIsAClearError) {
  const auto doc = TJsonDocument::Parse(R"([["a"]])");
  auto a = TStructuredChunk::CreateFromList(nullptr, {"A"});
  auto b = TStructuredChunk::CreateFromList(nullptr, {"A", "B"});
  a->Feed(doc->Root());
  b->Feed(doc->Root());
  // Chunks a and b have different row layouts, so accepting b's column or row in a would read the
  // wrong bytes.
  EXPECT_THROW(a->Value(0, b->GetColumn(0)), EQDSException) << "a column of another chunk";
  EXPECT_THROW(a->Value(b->GetRow(0), a->GetColumn(0)), EQDSException) << "a row of another layout";
  EXPECT_THROW(a->GetRow(1), EQDSException);
  EXPECT_THROW(a->IsNull(5, a->GetColumn(0)), EQDSException);
  std::vector<std::uint8_t> small(1);
  // PlaceValue checks the target buffer size before writing a value into it.
  EXPECT_THROW(a->GetColumn(0)->PlaceValue(doc->Root()[0], small), EQDSException);
  // Value with a name that is not found yields a null variant rather than throwing.
  EXPECT_TRUE(VarIsNull(a->Value(a->GetRow(0), "missing")));
}

// --- saved layouts ------------------------------------------------------------

TEST_F(ChunkFixture, SavedLayoutRoundTripsAndFeedsLikeTheOriginal) {
  TQDSMemoryStream stream;
  // Saves only the layout and reads it into a fresh chunk, which must consume the stream exactly.
  chunk->SaveCachedData(stream);
  stream.Seek(0);
  TStructuredChunk loaded(nullptr);
  ASSERT_TRUE(loaded.ReadCachedData(stream));
  EXPECT_EQ(stream.Remaining(), 0u);
  EXPECT_EQ(loaded.Mapping(), chunk->Mapping());
  EXPECT_EQ(loaded.RowSize(), chunk->RowSize()) << "the row size is restored";
  // The stream holds no rows, so the loaded chunk must be fed again before it holds any data.
  EXPECT_EQ(loaded.RowCount(), 0u) << "rows are not saved";
  for (std::size_t i = 0; i < chunk->ColumnCount(); ++i) {
    const TChunkColumn* a = chunk->GetColumn(i);
    const TChunkColumn* b = loaded.GetColumn(i);
    EXPECT_EQ(a->Name(), b->Name());
    EXPECT_EQ(a->TypeName(), b->TypeName());
    EXPECT_EQ(a->ColumnType(), b->ColumnType());
    EXPECT_EQ(a->Offset(), b->Offset());
    EXPECT_EQ(a->NullOffset(), b->NullOffset());
    EXPECT_EQ(a->NullMask(), b->NullMask());
  }
  loaded.Feed(doc->Root().Member("data"));
  ASSERT_EQ(loaded.RowCount(), chunk->RowCount());
  for (std::size_t r = 0; r < chunk->RowCount(); ++r) {
    const TChunkRow x = chunk->GetRow(r), y = loaded.GetRow(r);
    // Feeding the same data through the reloaded layout must give byte-identical rows, null bytes
    // included.
    EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end())) << "row " << r;
  }
}

// Writes v as four little-endian bytes, the integer form the saved layout uses.
std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// A string in the saved form: its byte length as Le32, then its bytes.
std::string Str(const std::string& s) {
  return Le32(static_cast<std::uint32_t>(s.size())) + s;
}

// One saved int32 column with its fields as given.
std::string Column(std::uint32_t offset, std::uint8_t type, std::int32_t maxSize,
                   std::uint32_t nullOffset, std::uint32_t nullMask, std::int32_t jsonIndex = 0) {
  // Field order of one saved column: name, offset, name again, JSON index, type name, one
  // type-code byte, max size, null offset and null mask.
  return Str("A") + Le32(offset) + Str("A") + Le32(static_cast<std::uint32_t>(jsonIndex)) +
         Str("int32") + std::string(1, static_cast<char>(type)) +
         Le32(static_cast<std::uint32_t>(maxSize)) + Le32(nullOffset) + Le32(nullMask);
}

// Every malformed or truncated layout must make ReadCachedData fail and leave both the stream and
// the chunk as they were.
TEST(ChunkLayout, CorruptedStreamsFailCleanly) {
  // One int32 column at offset 1, with its null bit 1 in byte 0.
  const std::string good = Le32(1) + Column(1, 3, 0, 0, 1);
  {
    TQDSMemoryStream s(good);
    TStructuredChunk c(nullptr);
    ASSERT_TRUE(c.ReadCachedData(s)) << "the reference layout must load";
    // One null byte plus four value bytes.
    EXPECT_EQ(c.RowSize(), 5u);
  }
  struct Case {
    std::string what;
    std::string bytes;
  };
  // Each case changes one field of the reference layout. Two cases change the count, and the last
  // two concern overlap of a fixed string with the next column and a name length far beyond the 40
  // bytes that follow.
  std::vector<Case> cases = {
      {"huge count", Le32(0x7FFFFFFF) + Column(1, 3, 0, 0, 1)},
      {"count beyond the columns", Le32(2) + Column(1, 3, 0, 0, 1)},
      {"type code 9", Le32(1) + Column(1, 9, 0, 0, 1)},
      {"type code 255", Le32(1) + Column(1, 255, 0, 0, 1)},
      {"offset past the layout", Le32(1) + Column(1000000, 3, 0, 0, 1)},
      {"offset over the null byte", Le32(1) + Column(0, 3, 0, 0, 1)},
      {"null byte elsewhere", Le32(1) + Column(1, 3, 0, 4000000000u, 1)},
      {"null mask 128", Le32(1) + Column(1, 3, 0, 0, 128)},
      {"null mask of two bits", Le32(1) + Column(1, 3, 0, 0, 3)},
      {"fixed string of width 0", Le32(1) + Column(1, 1, 0, 0, 1)},
      {"fixed string of width 5", Le32(1) + Column(1, 1, 5, 0, 1)},
      {"value placed inside the fixed string before it",
       Le32(2) + Column(1, 1, 4, 0, 1) + Column(3, 3, 0, 0, 2)},
      {"negative JSON index", Le32(1) + Column(1, 3, 0, 0, 1, -1)},
      {"huge name length", Le32(1) + Le32(0xFFFFFFF0u) + std::string(40, 'x')},
  };
  // Every proper prefix of the reference, from empty to one byte short, must be rejected.
  for (std::size_t n = 0; n < good.size(); ++n)
    cases.push_back({"truncated to " + std::to_string(n), good.substr(0, n)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQDSMemoryStream s(c.bytes);
    TStructuredChunk chunk(nullptr);
    EXPECT_FALSE(chunk.ReadCachedData(s));
    // Failure rewinds to the start position, so the caller can read the stream another way.
    EXPECT_EQ(s.Position(), 0u);
    EXPECT_EQ(chunk.ColumnCount(), 0u) << "nothing half-loaded stays";
    // An empty layout still has a row size of 1, so a failed read restores the empty-chunk state.
    EXPECT_EQ(chunk.RowSize(), 1u);
  }
}

// The count is taken as signed: 0 and the values whose top bit is set load no columns and read
// nothing past the 4-byte count.
TEST(ChunkLayout, EmptyAndNegativeCountsReadNothingMore) {
  for (const std::uint32_t count : {0u, 0xFFFFFFFFu, 0x80000000u}) {
    TQDSMemoryStream s(Le32(count) + "tail");
    TStructuredChunk chunk(nullptr);
    EXPECT_TRUE(chunk.ReadCachedData(s));
    EXPECT_EQ(chunk.ColumnCount(), 0u);
    EXPECT_EQ(s.Position(), 4u);
  }
  TQDSMemoryStream empty;
  TStructuredChunk chunk(nullptr);
  // An empty stream cannot even supply the count, so the read fails.
  EXPECT_FALSE(chunk.ReadCachedData(empty));
}

// Loading a layout discards the three columns from CreateFromList, and Feed then uses the loaded
// JSON index.
TEST(ChunkLayout, ALoadedLayoutReplacesTheOldColumnsAndFeedsSafely) {
  auto chunk = TStructuredChunk::CreateFromList(nullptr, {"X", "Y", "Z"});
  // JSON index 2, so the column reads the third element of each data row.
  TQDSMemoryStream s(Le32(1) + Column(1, 3, 0, 0, 1, 2));
  ASSERT_TRUE(chunk->ReadCachedData(s));
  ASSERT_EQ(chunk->ColumnCount(), 1u);
  const auto rows = TJsonDocument::Parse(R"([[0, 0, 42], [1], []])");
  chunk->Feed(rows->Root());
  EXPECT_EQ(chunk->Value(0, chunk->GetColumn(0)), TQDSVariant(std::int32_t{42}));
  // Rows of length 1 and 0 have no third element, so the cell is null rather than out of bounds.
  EXPECT_TRUE(chunk->IsNull(1, chunk->GetColumn(0)));
  EXPECT_TRUE(chunk->IsNull(2, chunk->GetColumn(0)));
}

}  // namespace
}  // namespace tarvo
