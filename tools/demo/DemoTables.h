// The terminal tables of the demo's store and how they get their rows.
#pragma once

#include <string>

#include "host/tvDataTable.h"
#include "tools/demo/DemoTerminal.h"

namespace tarvo::demo {

// The terminal's tables the client reads and fills, added to the store
// unless it has them: "SECURITIES" and "BOARDS" (the terminal's own, empty
// in the demo), "SYS_EXTBOARDS" (board code, "BOARDNAME", "QDSMARKETID"),
// "SYS_EXTSECUNIQ" (security code, "SHORTNAME", "SECNAME"),
// "SYS_SEARCHRESULTS" and the search window's table (kSearchWindowTable).
// The client reaches the first columns of "SYS_EXTBOARDS" and
// "SYS_EXTSECUNIQ" by position.
inline constexpr const char* kSearchWindowTable = "SYS_SEARCHWINDOW";
void DefineTerminalTables(TMdsStore& store);

// The securities table kept between runs (written atomically: a temporary
// file in the same folder, then a rename). Load answers false when there is
// no usable file; a damaged one leaves the table as it was.
bool SaveSecuritiesCache(TMdsTable& table, const std::string& file);
bool LoadSecuritiesCache(TMdsTable& table, const std::string& file);

}  // namespace tarvo::demo
