// Security search for the market-data simulator: "/qds/securities.json?q=..."
// answers the securities whose code, short name, full name, registration
// number or ISIN contains the query (its %XX bytes decoded; ASCII letters
// match ignoring case), and "/qds/securities/<code>.json" (with
// "qds.only=boards") the boards of a security added here. Securities with a
// stored description ("/qds/securities/<code>.json") are in the catalogue
// from the start; their stored documents keep answering for themselves.
//
//   testing::QdsSimulator sim;
//   testing::QdsSearchServer search(sim);
//   search.Add({"ZZZZ", "Zed", "Zed plc", "", "", true, {{"TQBR", 2, 3, true}}});
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "testing/QdsSimulator.h"

namespace tarvo::testing {

struct SimBoard {
  std::string boardid;
  std::int64_t marketId = 0;
  int decimals = 2;
  bool traded = true;
};

struct SimSecurity {
  std::string secid;
  std::string shortname;
  std::string name;
  std::string regnumber;
  std::string isin;
  bool traded = true;
  std::vector<SimBoard> boards;
};

// Answers searches of a simulator while it lives (thread-safe).
class QdsSearchServer {
 public:
  explicit QdsSearchServer(QdsSimulator& sim);
  ~QdsSearchServer();
  QdsSearchServer(const QdsSearchServer&) = delete;
  QdsSearchServer& operator=(const QdsSearchServer&) = delete;

  // Adds or replaces a security (by code).
  void Add(SimSecurity security);
  std::vector<SimSecurity> Catalogue() const;
  // The queries asked so far, decoded.
  std::vector<std::string> Queries() const;

 private:
  std::optional<std::string> Answer(const RecordedRequest& request);
  QdsSimulator& fSim;
  mutable std::mutex fGuard;
  std::vector<SimSecurity> fSecurities;
  std::vector<std::string> fQueries;
};

}  // namespace tarvo::testing
