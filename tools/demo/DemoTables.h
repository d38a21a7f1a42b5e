// The terminal tables of the demo's store and how they get their rows.
#pragma once

#include <string>
#include <vector>

#include "host/tvDataTable.h"
#include "tools/demo/DemoTerminal.h"

namespace tarvo {
class TWebClient;
}

namespace tarvo::demo {

// Adds "SYS_EXTBOARDS" (board code, "BOARDNAME", "QDSMARKETID"),
// "SYS_EXTSECUNIQ" (security code, "SHORTNAME", "SECNAME") and
// "SYS_SEARCHRESULTS" to the store, each keyed by its first column, unless
// the store has them already.
void DefineTerminalTables(TMdsStore& store);

// Stand-in for the client that fills the terminal tables: "SYS_EXTBOARDS" from
// the client's market structure (every board, its title and market id) and
// "SYS_EXTSECUNIQ" from the simulator's fixture securities. Rows that exist
// are updated, none are dropped. Goes away once the client fills them itself.
// Returns false when the structure is not there yet.
bool FillTerminalTablesUntilTheClientDoes(TWebClient& client, TMdsStore& store,
                                          const std::vector<FixtureSecurity>& securities);

// Stand-in for the client's security search: "SYS_SEARCHRESULTS" gets one row
// per board of every fixture security whose code, short name or name
// contains text (ignoring ASCII case); the rows of an earlier search go.
// Returns the rows found. Goes away once the client searches itself.
int SearchSecuritiesUntilTheClientDoes(TMdsStore& store,
                                       const std::vector<FixtureSecurity>& securities,
                                       const std::string& text);

// The securities table kept between runs (written atomically: a temporary
// file in the same folder, then a rename). Load answers false when there is
// no usable file; a damaged one leaves the table as it was.
bool SaveSecuritiesCache(TMdsTable& table, const std::string& file);
bool LoadSecuritiesCache(TMdsTable& table, const std::string& file);

}  // namespace tarvo::demo
