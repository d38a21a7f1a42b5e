/*
 * Builds the terminal tables of the demo store, reads security descriptions from fixture JSON
 * files, and keeps the securities table in a file between runs. DefineTerminalTables can run again
 * on the same store, because each table is added only when the store lacks it.
 * ReadFixtureSecurities scans a folder and returns the code, names and boards of each description
 * it can parse. The cache pair writes a table to a file and loads it back, answering false when
 * the file is missing, too large, cannot be parsed or gives no rows.
 */
#include "tools/demo/DemoTables.h"

#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/Files.h"
#include "qds/ttQDSJson.h"

namespace tarvo::demo {

namespace {

// A fixture file larger than this is not a security description.
constexpr std::uint64_t kMaxFixtureFile = 1 << 20;
// Counts every listed entry, including the folders and files that are skipped, so entries past
// this many are never examined.
constexpr std::size_t kMaxFixtureFiles = 10000;
// The securities cache is a few hundred rows; anything far larger is not ours.
constexpr std::uint64_t kMaxSecuritiesCache = 64u << 20;

// A column's name and its column type code.
struct ColumnDef {
  const char* name;
  int type;
};

// An existing table is left as it is, including its columns and key. String columns get size 40
// and all others 0. The key is a comma-separated list of column names.
void DefineTable(TMdsStore& store, const char* name, std::initializer_list<ColumnDef> columns,
                 const char* key) {
  if (store.Find(name)) return;
  TMdsTable* t = store.Add(name);
  for (const ColumnDef& c : columns)
    t->GetColumns().Add(c.name, c.type, c.type == mtcString ? 40 : 0);
  t->SetPrimaryKey(key);
}

}  // namespace

void DefineTerminalTables(TMdsStore& store) {
  DefineTable(store, "SECURITIES",
              {{"SECBOARD", mtcString},
               {"SECCODE", mtcString},
               {"NAME", mtcString},
               {"SHORTNAME", mtcString},
               {"SECNAME", mtcString},
               {"ISIN", mtcString},
               {"REGNUMBER", mtcString},
               {"DECIMALS", mtcInt32},
               {"SYS_EXTERNALSECURITY", mtcString}},
              "SECBOARD,SECCODE");
  DefineTable(store, "BOARDS",
              {{"BOARDID", mtcString},
               {"BOARDNAME", mtcString},
               {"SYS_USERSTATUS", mtcBoolean},
               {"SYS_MARKETID", mtcString}},
              "BOARDID");
  DefineTable(store, "SYS_EXTBOARDS",
              {{"BOARDID", mtcString}, {"BOARDNAME", mtcString}, {"QDSMARKETID", mtcInt32}},
              "BOARDID");
  DefineTable(store, "SYS_EXTSECUNIQ",
              {{"SECCODE", mtcString}, {"SHORTNAME", mtcString}, {"SECNAME", mtcString}},
              "SECCODE");
  DefineTable(store, "SYS_SEARCHRESULTS",
              {{"QDSMARKET", mtcString},
               {"SECBOARD", mtcString},
               {"SECCODE", mtcString},
               {"SEARCHID", mtcInt32},
               {"LOCATION", mtcString},
               {"NAME", mtcString},
               {"DECIMALS", mtcInt32},
               {"IS_TRADED", mtcBoolean}},
              "QDSMARKET,SECBOARD,SECCODE");
  DefineTable(store, kSearchWindowTable,
              {{"SECCODE", mtcString},
               {"SHORTNAME", mtcString},
               {"NAME", mtcString},
               {"GOSREG", mtcString},
               {"ISIN", mtcString},
               {"IS_TRADED", mtcBoolean}},
              "SECCODE");
}

std::vector<FixtureSecurity> ReadFixtureSecurities(const std::string& folder) {
  std::vector<FixtureSecurity> out;
  std::size_t seen = 0;
  for (const platform::FileEntry& e : platform::ListFiles(folder, "*.json")) {
    // The limit stops the loop rather than skipping entries, so later files in the listing are not
    // read.
    if (++seen > kMaxFixtureFiles) break;
    if (e.isDirectory || e.isLink || e.size > kMaxFixtureFile) continue;
    const auto bytes = platform::ReadFileBytes(folder + "/" + e.name);
    // The size is checked again on the bytes actually read, not only on the listing's size.
    if (!bytes || bytes->size() > kMaxFixtureFile) continue;
    try {
      const auto doc = TJsonDocument::Parse(*bytes);
      FixtureSecurity s;
      // Each row is [name, ?, value]. A row without a string in column 0 or 2 is skipped, and a
      // later row with the same name overwrites the earlier one.
      const TJsonValue rows = doc->Root().Member("description").Member("data");
      for (std::size_t i = 0; i < rows.Size(); ++i) {
        const auto name = rows[i][0].String();
        const auto value = rows[i][2].String();
        if (!name || !value) continue;
        if (*name == "SECID") s.code = *value;
        if (*name == "SHORTNAME") s.shortName = *value;
        if (*name == "NAME") s.name = *value;
      }
      const TJsonValue boards = doc->Root().Member("boards").Member("data");
      std::vector<std::string> traded, other;
      for (std::size_t i = 0; i < boards.Size(); ++i) {
        const auto board = boards[i][1].String();
        // Column 1 holds the board id, and column 7 equal to 1 puts the board first. Boards A(0),
        // B(1), C(1) give B, C, A, and each group keeps its file order.
        if (!board) continue;
        (boards[i][7].Int32().value_or(0) == 1 ? traded : other).emplace_back(*board);
      }
      s.boards = std::move(traded);
      s.boards.insert(s.boards.end(), other.begin(), other.end());
      // A description with no SECID gives no entry.
      if (!s.code.empty()) out.push_back(std::move(s));
    } catch (const std::exception&) {
      // not a security description: skipped
    }
  }
  return out;
}

bool SaveSecuritiesCache(TMdsTable& table, const std::string& file) {
  std::ostringstream out;
  table.SaveToStream(out, false);
  return platform::WriteFileAtomic(file, out.str(), 0644, false);
}

bool LoadSecuritiesCache(TMdsTable& table, const std::string& file) {
  const auto size = platform::FileSize(file);
  // The size limit is checked before any byte is read.
  if (!size || *size > kMaxSecuritiesCache) return false;
  const auto bytes = platform::ReadFileBytes(file);
  if (!bytes) return false;
  try {
    std::istringstream in(*bytes);
    table.LoadFromStream(in);
  } catch (const std::exception&) {
    return false;  // damaged: the table is as it was
  }
  // A file that loads but leaves the table empty counts as no usable cache.
  return table.GetRecordCount() > 0;
}

}  // namespace tarvo::demo
