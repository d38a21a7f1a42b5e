// The demo terminal: one window that uses the toolkit the way the trading
// terminal does. It starts (or finds) the market-data service, creates the
// QDS client through WebClientClass with settings in the local
// application-data folder, hands it a table store, and shows the securities
// table in a data-bound grid, the boards in a lookup combo, the candles of the
// focused security in the banded chart and the client's health strip.
//
// Everything it writes goes under LocalAppDataFolder() + "/TARVO/Demo" (the
// settings, the window placement, the securities table's cache) and the QDS
// disk cache of the client; TARVO_PLATFORM_ROOT moves all of it.
//
// Threads: the user-interface thread only (the client's workers post to it).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::demo {

struct DemoOptions {
  bool headless = false;
  std::string screenshot;
  std::string report;
  std::string script;
  std::string service;  // a running qds-sim ("http://127.0.0.1:8080"); empty: in-process
  bool offline = false;
  std::string scheme = "light";
  std::string security = "SBER";
  std::string interval = "24";  // a service interval code of cIntervalNames
  int seconds = -1;
  std::uint32_t loadTimeoutMs = 30000;
};

// What the window shows, for --report and the tests.
struct DemoReport {
  std::map<std::string, int> rows;  // per table
  std::string security, board, interval;
  int candlesLoaded = 0;  // in the focused candle view
  int candlesInView = 0;  // on screen in the chart
  int viewIndex = 0;      // the chart's first candle in view (its scroll position)
  int requestsMade = 0;
  int requestsSucceeded = 0;
  int cacheHits = 0;
  int cacheMisses = 0;
  std::string backEnd, scheme, health;
  int instances = 0;
  int gridRows = 0;       // the securities the grid shows (after its filter)
  std::string gridFirst;  // the security of the grid's first row
  int loadMs = -1;        // from the start to the loaded state (-1: not loaded)
  std::string window;     // the main form's "left top width height"
  // The grid's context actions (by code) and whether each is enabled now.
  std::map<std::string, bool> actions;
  // The entries of the last context menu shown, "Caption" or "Caption
  // (disabled)", in their order.
  std::vector<std::string> menu;
  std::string clipboard;  // the clipboard's text
  std::string status;     // the message of the status line ("" when none)
  std::string Json() const;
};

// Runs the demo; returns the exit code (0 done, 1 a failure, with the
// message on stderr).
int RunDemo(const DemoOptions& options);

// The fixture securities of the simulator's data folder: code, short name,
// full name and boards (the traded ones first). Files are bounded in size
// and count; a file that cannot be read is skipped.
struct FixtureSecurity {
  std::string code, shortName, name;
  std::vector<std::string> boards;
};
std::vector<FixtureSecurity> ReadFixtureSecurities(const std::string& folder);

}  // namespace tarvo::demo
