/*
 * Builds a searchable catalogue of securities from the simulator's stored description documents
 * and serves it through a document source registered under "/qds/securities". The constructor
 * reads each "/qds/securities/<code>.json" once, pulls fields out by plain text search, and
 * registers Answer last. The destructor removes the source, and SetDocumentSource waits for calls
 * under way, so Answer never runs on a destroyed server. Add, Catalogue, Queries and Answer share
 * fSecurities and fQueries under fGuard. Because the simulator looks up stored paths before
 * sources, Answer only sees searches and codes with no stored document.
 */
#include "testing/QdsSearch.h"

#include <algorithm>
#include <cstdio>

namespace tarvo::testing {

namespace {

// ASCII-only case folding: bytes outside A to Z, such as UTF-8 letters of other alphabets, pass
// through unchanged, so only Latin letters match regardless of case.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Escapes only quotes and backslashes; every other byte, control characters included, is copied as
// it is.
std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A field of a stored description: ["NAME","title","value","type"].
// Found by plain search: a regular expression per field made building the
// catalogue of a few hundred securities cost most of a demo's warm start.
std::string DescriptionValue(const std::string& doc, const std::string& name) {
  // The pattern is the row's opening up to the start of its title: for "SECID" it is ["SECID","
  // and the title then runs to the next quote.
  const std::string head = "[\"" + name + "\",\"";
  for (std::size_t at = doc.find(head); at != std::string::npos; at = doc.find(head, at + 1)) {
    const std::size_t titleEnd = doc.find('"', at + head.size());
    if (titleEnd == std::string::npos) break;
    // The title must be followed directly by ","; if not, this was some other text that contained
    // the pattern, and the search goes on from the next byte.
    if (doc.compare(titleEnd, 3, "\",\"") != 0) continue;
    const std::size_t value = titleEnd + 3;
    // The value is taken up to the next quote, with no unescaping.
    const std::size_t valueEnd = doc.find('"', value);
    if (valueEnd == std::string::npos) break;
    return doc.substr(value, valueEnd - value);
  }
  // Empty when no row matches; the constructor treats an empty SECID as no security at all.
  return {};
}

}  // namespace

QdsSearchServer::QdsSearchServer(QdsSimulator& sim) : fSim(sim) {
  const std::string prefix = "/qds/securities/";
  for (const std::string& path : fSim.DocumentPaths()) {
    // Only paths directly under the prefix count: "/qds/securities/ABC.json" is read, while
    // "/qds/securities/ABC/x.json" is skipped because a further slash follows the prefix.
    if (path.rfind(prefix, 0) != 0 || path.find('/', prefix.size()) != std::string::npos) continue;
    const auto doc = fSim.Document(path);
    // The path can be gone by now if it was removed after DocumentPaths listed it.
    if (!doc) continue;
    SimSecurity s;
    s.secid = DescriptionValue(*doc, "SECID");
    if (s.secid.empty()) continue;
    s.shortname = DescriptionValue(*doc, "SHORTNAME");
    s.name = DescriptionValue(*doc, "NAME");
    s.isin = DescriptionValue(*doc, "ISIN");
    s.regnumber = DescriptionValue(*doc, "REGNUMBER");
    // Securities read from stored documents get no boards and keep traded at its default of true.
    fSecurities.push_back(std::move(s));
  }
  // The prefix also matches "/qds/securities.json", so one source answers both searches and single
  // codes.
  fSim.SetDocumentSource("/qds/securities", [this](const RecordedRequest& r) { return Answer(r); });
}

QdsSearchServer::~QdsSearchServer() {
  // An empty source removes the entry, and the call waits until no source call is running, so no
  // request is still inside Answer when the members are destroyed.
  fSim.SetDocumentSource("/qds/securities", {});
}

void QdsSearchServer::Add(SimSecurity security) {
  std::lock_guard hold(fGuard);
  // Replaces the first entry with the same code, so a code appears at most once through Add.
  for (SimSecurity& s : fSecurities)
    if (s.secid == security.secid) {
      s = std::move(security);
      return;
    }
  fSecurities.push_back(std::move(security));
}

std::vector<SimSecurity> QdsSearchServer::Catalogue() const {
  std::lock_guard hold(fGuard);
  return fSecurities;
}

std::vector<std::string> QdsSearchServer::Queries() const {
  std::lock_guard hold(fGuard);
  return fQueries;
}

std::optional<std::string> QdsSearchServer::Answer(const RecordedRequest& r) {
  if (r.path == "/qds/securities.json") {
    // A missing q is recorded as "" and matches nothing, because an empty needle is skipped below.
    const std::string q = QueryParameter(r.target, "q").value_or("");
    std::vector<SimSecurity> found;
    {
      std::lock_guard hold(fGuard);
      fQueries.push_back(q);
      const std::string needle = Lower(q);
      for (const SimSecurity& s : fSecurities)
        for (const std::string* f : {&s.secid, &s.shortname, &s.name, &s.regnumber, &s.isin})
          if (!needle.empty() && Lower(*f).find(needle) != std::string::npos) {
            found.push_back(s);
            break;
          }
    }
    // The columns are listed in the same order in which each row is written below.
    std::string body =
        "{\"securities\":{\"metadata\":{\"secid\":{\"type\":\"string\",\"bytes\":36},"
        "\"shortname\":{\"type\":\"string\",\"bytes\":189},\"regnumber\":{\"type\":\"string\","
        "\"bytes\":189},\"name\":{\"type\":\"string\",\"bytes\":765},\"isin\":{\"type\":"
        "\"string\",\"bytes\":51},\"is_traded\":{\"type\":\"int32\"}},\"columns\":[\"secid\","
        "\"shortname\",\"regnumber\",\"name\",\"isin\",\"is_traded\"],\"data\":[";
    for (std::size_t i = 0; i < found.size(); ++i) {
      const SimSecurity& s = found[i];
      if (i) body += ',';
      // An empty registration number or ISIN is written as null; every other field is written as a
      // string, even when it is empty.
      body += "[" + Json(s.secid) + "," + Json(s.shortname) + "," +
              (s.regnumber.empty() ? std::string("null") : Json(s.regnumber)) + "," + Json(s.name) +
              "," + (s.isin.empty() ? std::string("null") : Json(s.isin)) + "," +
              (s.traded ? "1" : "0") + "]";
    }
    return body + "]}}";
  }
  constexpr std::string_view head = "/qds/securities/", tail = ".json";
  // The path has to be longer than head plus tail, so the code is never empty.
  if (r.path.size() <= head.size() + tail.size() || r.path.rfind(head, 0) != 0 ||
      r.path.compare(r.path.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  // For example, "/qds/securities/ZZZZ.json" gives the code "ZZZZ".
  const std::string code = r.path.substr(head.size(), r.path.size() - head.size() - tail.size());
  SimSecurity sec;
  {
    std::lock_guard hold(fGuard);
    const auto it = std::find_if(fSecurities.begin(), fSecurities.end(),
                                 [&](const SimSecurity& s) { return s.secid == code; });
    // nullopt leaves the request unanswered here, and the simulator answers 404.
    if (it == fSecurities.end()) return std::nullopt;
    // The security is copied while fGuard is held, so the body is built without holding the lock.
    sec = *it;
  }
  const std::vector<SimBoard>& boards = sec.boards;
  // The description carries only SECID, NAME and SHORTNAME, while the boards follow as rows of
  // their own.
  std::string body =
      "{\"description\":{\"metadata\":{\"name\":{\"type\":\"string\",\"bytes\":87},\"title\":{"
      "\"type\":\"string\",\"bytes\":765},\"value\":{\"type\":\"string\",\"bytes\":765},"
      "\"type\":{\"type\":\"string\",\"bytes\":36}},\"columns\":[\"name\",\"title\",\"value\","
      "\"type\"],\"data\":[[\"SECID\",\"Security code\"," +
      Json(sec.secid) + ",\"string\"],[\"NAME\",\"Full name\"," + Json(sec.name) +
      ",\"string\"],[\"SHORTNAME\",\"Short name\"," + Json(sec.shortname) +
      ",\"string\"]]},\"boards\":{\"metadata\":{\"secid\":{\"type\":\"string\",\"bytes\":51},"
      "\"boardid\":{"
      "\"type\":\"string\",\"bytes\":12},\"market_id\":{\"type\":\"int32\"},\"decimals\":{"
      "\"type\":\"int32\"},\"is_traded\":{\"type\":\"int32\"}},\"columns\":[\"secid\","
      "\"boardid\",\"market_id\",\"decimals\",\"is_traded\"],\"data\":[";
  for (std::size_t i = 0; i < boards.size(); ++i) {
    if (i) body += ',';
    body += "[" + Json(code) + "," + Json(boards[i].boardid) + "," +
            std::to_string(boards[i].marketId) + "," + std::to_string(boards[i].decimals) + "," +
            (boards[i].traded ? "1" : "0") + "]";
  }
  return body + "]}}";
}

}  // namespace tarvo::testing
