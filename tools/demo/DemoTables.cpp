#include "tools/demo/DemoTables.h"

#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/Files.h"
#include "qds/ttQDSDataClient.h"
#include "qds/ttQDSJson.h"

namespace tarvo::demo {

namespace {

// A fixture file larger than this is not a security description.
constexpr std::uint64_t kMaxFixtureFile = 1 << 20;
constexpr std::size_t kMaxFixtureFiles = 10000;
// The securities cache is a few hundred rows; anything far larger is not ours.
constexpr std::uint64_t kMaxSecuritiesCache = 64u << 20;

TMdsTable& TableWithKey(TMdsStore& store, const char* name,
                        std::initializer_list<std::pair<const char*, int>> columns) {
  if (TMdsTable* t = store.Find(name)) return *t;
  TMdsTable* t = store.Add(name);
  for (const auto& [column, type] : columns) t->GetColumns().Add(column, type);
  t->SetPrimaryKey(columns.begin()->first);
  return *t;
}

// Sets a cell only when it changes, so that an unchanged row raises no event.
void SetIfChanged(TMdsRecord& record, const char* column, const Variant& value, bool& editing) {
  if (VarEqual(record.GetDataN(column), value)) return;
  if (!editing) {
    record.Edit();
    editing = true;
  }
  record.SetDataN(column, value);
}

void Upsert(TMdsTable& table, const std::string& key,
            std::initializer_list<std::pair<const char*, Variant>> values) {
  const Variant keys[] = {Variant(key)};
  if (TMdsRecord* r = table.FindKey(keys)) {
    bool editing = false;
    for (const auto& [column, value] : values) SetIfChanged(*r, column, value, editing);
    if (editing) r->Post();
    return;
  }
  auto row = table.NewRow();
  row->SetDataC(table.GetColumns().GetItem(0), Variant(key));
  for (const auto& [column, value] : values) row->SetDataN(column, value);
  table.Append(std::move(row));
}

}  // namespace

void DefineTerminalTables(TMdsStore& store) {
  TableWithKey(store, "SYS_EXTBOARDS",
               {{"SECBOARD", mtcString}, {"BOARDNAME", mtcString}, {"QDSMARKETID", mtcInt32}});
  TableWithKey(store, "SYS_EXTSECUNIQ",
               {{"SECCODE", mtcString}, {"SHORTNAME", mtcString}, {"SECNAME", mtcString}});
  if (!store.Find("SYS_SEARCHRESULTS")) {
    TMdsTable* t = store.Add("SYS_SEARCHRESULTS");
    for (const char* c : {"SECCODE", "SECBOARD", "SHORTNAME"}) t->GetColumns().Add(c, mtcString);
    t->SetPrimaryKey("SECCODE,SECBOARD");
  }
}

bool FillTerminalTablesUntilTheClientDoes(TWebClient& client, TMdsStore& store,
                                          const std::vector<FixtureSecurity>& securities) {
  TMdsTable& boards = *store.GetTable("SYS_EXTBOARDS");
  TMdsTable& secs = *store.GetTable("SYS_EXTSECUNIQ");
  bool structure = false;
  if (TStructureWebView* view = client.LockStructure()) {
    try {
      if (const TStructuredChunk* chunk = view->Data().Boards(); chunk && view->Data().Valid()) {
        const TChunkColumn* id = chunk->FindColumn("boardid");
        const TChunkColumn* title = chunk->FindColumn("board_title");
        const TChunkColumn* marketColumn = chunk->FindColumn("market_id");
        structure = id && title && marketColumn;
        const TMdsTable::TFreezeGuard freeze(boards);
        for (std::size_t i = 0; structure && i < chunk->RowCount(); ++i) {
          const std::string board = VarToStr(chunk->Value(i, id));
          if (board.empty()) continue;
          const TQDSVariant market = chunk->Value(i, marketColumn);
          Variant marketId;
          if (const auto* v = std::get_if<std::int32_t>(&market)) marketId = Variant(*v);
          if (const auto* v = std::get_if<std::int64_t>(&market))
            marketId = Variant(static_cast<long long>(*v));
          Upsert(boards, board,
                 {{"BOARDNAME", Variant(VarToStr(chunk->Value(i, title)))},
                  {"QDSMARKETID", marketId}});
        }
      }
    } catch (...) {
      client.UnlockStructure();
      throw;
    }
    client.UnlockStructure();
  }
  const TMdsTable::TFreezeGuard freeze(secs);
  for (const FixtureSecurity& s : securities)
    Upsert(secs, s.code, {{"SHORTNAME", Variant(s.shortName)}, {"SECNAME", Variant(s.name)}});
  return structure;
}

namespace {

std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

int SearchSecuritiesUntilTheClientDoes(TMdsStore& store,
                                       const std::vector<FixtureSecurity>& securities,
                                       const std::string& text) {
  TMdsTable& results = *store.GetTable("SYS_SEARCHRESULTS");
  const TMdsTable::TFreezeGuard freeze(results);
  results.Clear();
  const std::string needle = AsciiLower(text);
  if (needle.empty()) return 0;
  int found = 0;
  for (const FixtureSecurity& s : securities) {
    if (AsciiLower(s.code).find(needle) == std::string::npos &&
        AsciiLower(s.shortName).find(needle) == std::string::npos &&
        AsciiLower(s.name).find(needle) == std::string::npos)
      continue;
    for (const std::string& board : s.boards) {
      auto row = results.NewRow();
      row->SetDataN("SECCODE", Variant(s.code));
      row->SetDataN("SECBOARD", Variant(board));
      row->SetDataN("SHORTNAME", Variant(s.shortName));
      results.Append(std::move(row));
      ++found;
    }
  }
  return found;
}

std::vector<FixtureSecurity> ReadFixtureSecurities(const std::string& folder) {
  std::vector<FixtureSecurity> out;
  std::size_t seen = 0;
  for (const platform::FileEntry& e : platform::ListFiles(folder, "*.json")) {
    if (++seen > kMaxFixtureFiles) break;
    if (e.isDirectory || e.isLink || e.size > kMaxFixtureFile) continue;
    const auto bytes = platform::ReadFileBytes(folder + "/" + e.name);
    if (!bytes || bytes->size() > kMaxFixtureFile) continue;
    try {
      const auto doc = TJsonDocument::Parse(*bytes);
      FixtureSecurity s;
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
        if (!board) continue;
        (boards[i][7].Int32().value_or(0) == 1 ? traded : other).emplace_back(*board);
      }
      s.boards = std::move(traded);
      s.boards.insert(s.boards.end(), other.begin(), other.end());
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
  if (!size || *size > kMaxSecuritiesCache) return false;
  const auto bytes = platform::ReadFileBytes(file);
  if (!bytes) return false;
  try {
    std::istringstream in(*bytes);
    table.LoadFromStream(in);
  } catch (const std::exception&) {
    return false;  // damaged: the table is as it was
  }
  return table.GetRecordCount() > 0;
}

}  // namespace tarvo::demo
