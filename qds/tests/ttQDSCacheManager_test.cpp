/*
 * Exercises TQDSCacheManager against a cache folder inside a per-test Sandbox. Most tests
 * hand-write TOC.dat and entry files, or write them through the manager, then check what a fresh
 * manager reads, drops or writes back. Other tests drive the manager from several threads, or
 * launch the qds_cache_helper program to hold the folder lock, write under stress or be killed
 * mid-write. The fixture's helpers build table XML with the same host ("host.test") and version
 * ("1ur", with an empty CacheVersionPrefix) that Make's managers use, so planted entries are
 * visible to them.
 */
#include "qds/ttQDSCacheManager.h"

#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/Files.h"
#include "platform/system/MessageQueue.h"
#include "platform/system/Process.h"
#include "qds/tests/helpers/CachePayload.h"
#include "testing/Sandbox.h"

using namespace tarvo;
using namespace tarvo::platform;
using namespace std::chrono_literals;
using tarvo::testing::Sandbox;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Fixed entry file names in the form the cache gives its entry files, so tests can plant files and
// refer to them from hand-written tables.
const std::string kGuidA = "11111111-1111-4111-8111-111111111111.dat";
const std::string kGuidB = "22222222-2222-4222-8222-222222222222.dat";
const std::string kGuidC = "33333333-3333-4333-8333-333333333333.dat";

// Gives each test its own Sandbox and puts the cache at its "cache" subfolder, which does not
// exist until a manager or PutEntry creates it.
class CacheTest : public ::testing::Test {
 protected:
  // The folder ends in a slash so File can simply append a name.
  std::string Folder() const { return box.Path("cache") + "/"; }
  std::string File(const std::string& name) const { return Folder() + name; }
  // The default host matches Toc's default, so tables built there belong to this manager. The save
  // delay of zero lets tests read TOC.dat as soon as a write or destruction has happened; tests
  // that need batching set a larger delay themselves.
  TQDSCacheManagerPtr Make(const std::string& host = "host.test") {
    TQDSCacheManagerPtr m(new TQDSCacheManager(Folder(), host));
    m->SetSaveDelay(0);
    return m;
  }
  // A missing or unparsable TOC.dat records a failure but still returns a document, whose child
  // lookups then yield empty pugixml nodes and empty values instead of crashing.
  pugi::xml_document ReadTOC() const {
    pugi::xml_document doc;
    auto bytes = ReadFileBytes(File("TOC.dat"));
    EXPECT_TRUE(bytes);
    if (bytes) {
      EXPECT_TRUE(doc.load_buffer(bytes->data(), bytes->size()));
    }
    return doc;
  }
  // An entry file holding a valid compressed document.
  void PutEntry(const std::string& name, const std::string& text) {
    // PutEntry may run before any manager has created the folder.
    EXPECT_TRUE(ForceDirectories(box.Path("cache")));
    // ASSERT inside a void helper returns only from PutEntry, not from the calling test.
    ASSERT_TRUE(WriteFileAtomic(File(name), CacheDeflate(text)));
  }
  Sandbox box;
};

// Now gives a day number with the time as a fraction, so 46000.7 becomes day 46000, the whole day
// the manager records as Creation.
double Today() {
  return std::floor(Now());
}

// Every element is named E0 whatever its position, and code and file are inserted without
// escaping, so callers pass only text that needs none.
std::string Entry(const std::string& code, const std::string& file, long long size, long long ttl,
                  long long creation) {
  return "<E0 Code=\"" + code + "\" FileName=\"" + file + "\" Size=\"" + std::to_string(size) +
         "\" TTL=\"" + std::to_string(ttl) + "\" Creation=\"" + std::to_string(creation) + "\"/>";
}

// Builds a table with one CacheVersion, a Users list and one Host0 holding the given entries;
// "1ur" is the version a manager uses when CacheVersionPrefix is empty.
std::string Toc(const std::string& version, const std::string& users, const std::string& entries,
                const std::string& host = "host.test") {
  return "<?xml version=\"1.0\"?><TableOfContents><CacheVersion Value=\"" + version + "\"><Users>" +
         users + "</Users><Hosts><Host0 Host=\"" + host + "\">" + entries +
         "</Host0></Hosts></CacheVersion></TableOfContents>";
}

// The helper program sits next to the test executable and gets all its arguments as one string; a
// failed launch is reported here and the null pointer is handed back.
std::unique_ptr<Process> Helper(const std::string& params) {
  auto p = LaunchProcess({ExecutableFolder() + "qds_cache_helper", params, "", false});
  EXPECT_TRUE(p) << params;
  return p;
}

// Polls every 5 ms; helpers write a file to signal that they have reached a given point, and this
// returns its content or nothing at the deadline.
std::optional<std::string> AwaitFile(const std::string& path,
                                     std::chrono::milliseconds timeout = 20s) {
  const auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    if (auto bytes = ReadFileBytes(path)) return bytes;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// A specs item addressed by its key parts, holding lines.
struct SpecsItem : ISpecsUser {
  // The parts are the key path used for lookup; lines are both what SaveTo hands out and what
  // LoadFrom fills in.
  std::vector<std::string> parts, lines;
  bool found = false;
  explicit SpecsItem(std::vector<std::string> p, std::vector<std::string> l = {})
      : parts(std::move(p)), lines(std::move(l)) {}
  // Key parts are numbered from 1, so part 1 is parts[0].
  std::string GetKeyPart(int i) override { return parts[static_cast<std::size_t>(i - 1)]; }
  int GetKeyPartCount() override { return static_cast<int>(parts.size()); }
  // A null list means the key was not found; found keeps that apart from a key stored with no
  // lines.
  void LoadFrom(const std::vector<std::string>* l) override {
    found = l != nullptr;
    lines = l ? *l : std::vector<std::string>{};
  }
  void SaveTo(std::vector<std::string>& out) override { out = lines; }
};

std::vector<std::string> LoadedSpecs(TQDSCacheManager& m, std::vector<std::string> parts) {
  SpecsItem item(std::move(parts));
  // A lookup loads the table, specs included, before LoadSpecs looks at it.
  m.DataExists("x");
  m.LoadSpecs(item);
  return item.found ? item.lines : std::vector<std::string>{"<none>"};
}

// Runs the helper to its end; its exit code.
std::uint32_t RunHelper(const std::string& params) {
  auto p = Helper(params);
  // The exit codes 255, 254 and 253 stand for a failed launch, a 60 s timeout and a missing exit
  // code.
  if (!p) return 255;
  // Signaled means the process has ended; otherwise it is terminated so no helper outlives the
  // test.
  if (p->Wait(60000) != WaitResult::Signaled) {
    p->Terminate();
    p->Wait(5000);
    return 254;
  }
  return p->ExitCode().value_or(253);
}

}  // namespace

TEST_F(CacheTest, FileStreamBeforeTheFirstLookupIsNone) {
  auto m = Make();
  // No lookup has loaded the table yet, so no stream can be opened.
  EXPECT_FALSE(m->FileStream("k", TCacheStreamMode::Create, true, 1));
  EXPECT_FALSE(PathExists(box.Path("cache")));  // creating a manager touches no disk
}

TEST_F(CacheTest, TableOfContentsHasTheDocumentedStructureAndRoundTrips) {
  // CacheVersionPrefix is global state: set here so the version becomes "X1ur", and cleared before
  // other managers are made so the rest of the tests keep "1ur".
  CacheVersionPrefix = "X";
  {
    auto m = Make("Host.Test");
    m->SetProgramPath("/opt/tarvo/terminal");
    // Each document is 12 characters, which is the Size checked below; the TTLs given are 2 and 0.
    EXPECT_TRUE(m->WriteEntry("quotes:SBER", "document one", 2));
    EXPECT_TRUE(m->WriteEntry("quotes:GAZP", "document two", 0));
  }
  CacheVersionPrefix.clear();
  auto doc = ReadTOC();
  auto v = doc.child("TableOfContents").child("CacheVersion");
  // The prefix is put before the current version value "1ur".
  EXPECT_STREQ(v.attribute("Value").value(), "X1ur");
  EXPECT_STREQ(v.child("Users").child("P0").attribute("User").value(), "/opt/tarvo/terminal");
  auto host = v.child("Hosts").child("Host0");
  EXPECT_STREQ(host.attribute("Host").value(), "Host.Test");
  int entries = 0;
  for (auto e : host.children()) {
    // The specs element sits among the entries and does not take a number in the E0, E1 sequence.
    if (std::string(e.name()) == "ESpecs") {
      EXPECT_STREQ(e.attribute("Specs").value(), "Keys");
      continue;
    }
    EXPECT_EQ(std::string(e.name()), "E" + std::to_string(entries));
    ++entries;
    EXPECT_TRUE(IsCacheEntryFileName(e.attribute("FileName").value()));
    EXPECT_EQ(e.attribute("Size").as_int(), 12);
    // Creation is stored as today's whole day number, as Today computes it.
    EXPECT_EQ(e.attribute("Creation").as_llong(), static_cast<long long>(Today()));
    EXPECT_TRUE(FileExists(File(e.attribute("FileName").value())));
  }
  EXPECT_EQ(entries, 2);

  // Another version does not see them; the same version and host (any case) does.
  auto other = Make("host.test");
  EXPECT_FALSE(other->DataExists("quotes:SBER"));
  // A lowercase prefix still finds "X1ur", the host is given in upper case, and the key at the
  // next lookup differs in case from the one written: version, host and code are all matched
  // without regard to case.
  CacheVersionPrefix = "x";
  auto same = Make("HOST.TEST");
  EXPECT_EQ(same->ReadEntry("QUOTES:sber"), "document one");
  EXPECT_EQ(same->ReadEntry("quotes:GAZP"), "document two");
  CacheVersionPrefix.clear();
}

TEST_F(CacheTest, HostileCodesAndSpecsNamesRoundTrip) {
  // Codes holding quotes, markup, control characters, comment and CDATA terminators, 100000
  // characters, and non-ASCII bytes must all survive the XML round trip.
  const std::vector<std::string> codes = {
      "a\"b'c",     "<tag attr=\"x\">&amp;</tag>",     std::string("ctl\x01\x02\x1f\t\r\nend"),
      "]]>--><!--", std::string(100000, 'k') + "long", "\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87 unicode"};
  struct Specs : ISpecsUser {
    std::vector<std::string> parts, lines;
    const std::vector<std::string>* loaded = nullptr;
    bool called = false;
    std::string GetKeyPart(int i) override { return parts[static_cast<std::size_t>(i - 1)]; }
    int GetKeyPartCount() override { return static_cast<int>(parts.size()); }
    void LoadFrom(const std::vector<std::string>* l) override {
      called = true;
      lines = l ? *l : std::vector<std::string>{"<none>"};
    }
    void SaveTo(std::vector<std::string>& out) override { out = lines; }
  };
  Specs s;
  // The key parts hold spaces and angle brackets, and the last stored line is empty, which must
  // come back as an empty line.
  s.parts = {"Grid", "1 bad name<>", "xml"};
  s.lines = {"width=10", "a<b&c\"d", ""};
  {
    auto m = Make();
    // The first lookup loads an empty table; nothing exists yet.
    ASSERT_FALSE(m->DataExists("x"));
    for (std::size_t i = 0; i < codes.size(); ++i)
      EXPECT_TRUE(m->WriteEntry(codes[i], "payload " + std::to_string(i), 1));
    m->SaveSpecs(s);
    // The length 10 keeps the embedded NUL in the string; such a code is refused.
    EXPECT_FALSE(m->WriteEntry(std::string("nul\0inside", 10), "x", 1));
  }
  auto m = Make();
  for (std::size_t i = 0; i < codes.size(); ++i)
    EXPECT_EQ(m->ReadEntry(codes[i]), "payload " + std::to_string(i)) << i;
  m->DataExists("x");  // loads the table, specs included
  Specs r;
  r.parts = s.parts;
  m->LoadSpecs(r);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"width=10", "a<b&c\"d", ""}));
  Specs missing;
  missing.parts = {"Grid", "nothing"};
  m->LoadSpecs(missing);
  EXPECT_TRUE(missing.called);
  EXPECT_EQ(missing.lines, std::vector<std::string>{"<none>"});
  Specs noParts;
  // A specs user with no key parts also gets null.
  m->LoadSpecs(noParts);
  EXPECT_EQ(noParts.lines, std::vector<std::string>{"<none>"});
}

TEST_F(CacheTest, TimeToLiveOnAnInjectedClock) {
  const double D = 46000;  // a day number
  auto at = [&](double day) {
    auto m = Make();
    // The injected clock returns day numbers, so every TTL decision in this test is made on fixed
    // values.
    m->SetClock([day] { return day; });
    return m;
  };
  std::string file;
  {
    auto m = at(D + 0.4);
    EXPECT_FALSE(m->DataExists("k"));
    ASSERT_TRUE(m->WriteEntry("k", "doc", 2.7));  // TTL truncated to 2 days
  }
  // Creation is floor(D + 0.4) = D with a TTL of 2; at D + 2.99 the whole day is D + 2, two days
  // after Creation, so it is still served.
  for (double day : {D, D + 1.2, D + 2.99}) {
    auto m = at(day);
    EXPECT_EQ(m->ReadEntry("k"), "doc") << day;
  }
  auto doc = ReadTOC();
  file = doc.child("TableOfContents")
             .child("CacheVersion")
             .child("Hosts")
             .child("Host0")
             .child("E0")
             .attribute("FileName")
             .value();
  ASSERT_TRUE(FileExists(File(file)));
  {
    // At D + 3 the whole day is three days past Creation, more than the TTL of 2, so the entry is
    // dropped on lookup.
    auto m = at(D + 3);
    EXPECT_FALSE(m->DataExists("k"));
  }
  EXPECT_FALSE(FileExists(File(file))) << "an expired entry's file is deleted";

  // A creation day in the future is dropped with its file.
  PutEntry(kGuidA, "future");
  // The entry's Creation is D + 1 while the clock says D + 0.5, whose whole day is D.
  EXPECT_TRUE(WriteFileAtomic(
      File("TOC.dat"), Toc("1ur", "", Entry("f", kGuidA, 6, 5, static_cast<long long>(D + 1)))));
  auto m = at(D + 0.5);
  EXPECT_FALSE(m->DataExists("f"));
  EXPECT_FALSE(FileExists(File(kGuidA)));
}

TEST_F(CacheTest, DamagedEntriesAreMissesNotABrokenCache) {
  const long long today = static_cast<long long>(Today());
  // The recorded size 13 is the length of "good document", so this entry is intact.
  PutEntry(kGuidA, "good document");
  PutEntry(kGuidB, "0123456789");
  EXPECT_TRUE(ForceDirectories(box.Path("cache")));
  auto packed = CacheDeflate("third document");
  // Only half of the compressed bytes are written, so inflating this file fails.
  EXPECT_TRUE(WriteFileAtomic(File(kGuidC), packed.substr(0, packed.size() / 2)));  // torn
  std::string entries = Entry("good", kGuidA, 13, 5, today) +
                        Entry("wrongsize", kGuidB, 9999, 5, today) +  // rewritten by someone else
                        Entry("torn", kGuidC, 14, 5, today);
  EXPECT_TRUE(WriteFileAtomic(File("TOC.dat"), Toc("1ur", "", entries)));
  auto m = Make();
  EXPECT_EQ(m->ReadEntry("good"), "good document");
  for (const char* key : {"wrongsize", "torn"}) {
    // The table still lists both keys, so a lookup says they exist until a read checks the file.
    EXPECT_TRUE(m->DataExists(key)) << key;
    EXPECT_FALSE(m->ReadEntry(key)) << key;
    // A failed read removes the entry from the table and, as checked below, deletes its file.
    EXPECT_FALSE(m->DataExists(key)) << key << " is dropped";
  }
  EXPECT_FALSE(FileExists(File(kGuidB)));
  EXPECT_FALSE(FileExists(File(kGuidC)));
  // Damaged entries are ordinary misses; the cache as a whole stays usable.
  EXPECT_FALSE(m->IsBroken());
  // A key whose entry was dropped can be written again.
  EXPECT_TRUE(m->WriteEntry("torn", "rewritten", 1));
  EXPECT_EQ(m->ReadEntry("torn"), "rewritten");
}

TEST_F(CacheTest, RewritingAKeyKeepsItsTimeToLiveAndLeavesOneFile) {
  const double D = 46000;
  double today = D;
  auto m = Make();
  m->SetClock([&] { return today; });
  m->DataExists("k");
  ASSERT_TRUE(m->WriteEntry("k", "first", 2));
  today = D + 1;
  ASSERT_TRUE(m->WriteEntry("k", "second, longer", 30));  // the TTL given here is ignored
  EXPECT_EQ(m->ReadEntry("k"), "second, longer");
  // The pattern matches entry file names but not TOC.dat; a rewrite leaves no second entry file
  // behind.
  EXPECT_EQ(ListFiles(box.Path("cache"), "*-*.dat").size(), 1u);
  // Destroying the manager saves the table so later managers see the rewrite.
  m.reset();
  // The rewrite set Creation to D + 1 and kept the TTL of 2: at D + 3 the entry is two days old
  // and served, at D + 4 it is three days old and missed.
  for (const auto& [day, served] : {std::pair{D + 3, true}, std::pair{D + 4, false}}) {
    auto later = Make();
    later->SetClock([day = day] { return day; });
    EXPECT_EQ(later->ReadEntry("k").has_value(), served) << day - D;
  }
}

TEST_F(CacheTest, HostileTablesAreSurvivedAndNothingOutsideTheFolderIsTouched) {
  const long long today = static_cast<long long>(Today());
  // Files outside the cache folder that hostile FileName values point at; they must keep their
  // content.
  const std::string victim = box.WriteFile("victim.dat", "precious");
  const std::string absVictim = box.WriteFile("abs/victim.dat", "precious too");
  PutEntry(kGuidA, "good");
  const std::string goodEntry = Entry("good", kGuidA, 4, 5, today);
  const std::string good = Toc("1ur", "", goodEntry);
  // The first four tables cannot be used at all, so even the good entry is lost; in the others
  // only the bad entries are skipped and the good one stays.
  const struct {
    const char* what;
    std::string toc;
    bool goodSurvives;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), false},
      {"garbage", "\x01\x02 not xml at all <<<", false},
      {"empty", "", false},
      {"wrong root", "<?xml version=\"1.0\"?><Other/>", false},
      {"relative climb",
       Toc("1ur", "",
           Entry("v", "../victim.dat", 8, 5, today) + goodEntry +
               Entry("w", "..\\victim.dat", 8, 5, 0)),
       true},
      {"absolute path", Toc("1ur", "", Entry("v", absVictim, 12, 5, 0) + goodEntry), true},
      {"bad numbers",
       Toc("1ur", "",
           Entry("n1", kGuidB, -5, 5, today) + "<E1 Code=\"n2\" FileName=\"" + kGuidB +
               "\" Size=\"12abc\" TTL=\"x\" Creation=\"1e99\"/>" + goodEntry +
               Entry("n3", kGuidB, 99999999999LL, 5, today)),
       true},
      {"invalid names",
       Toc("1ur", "",
           Entry("i1", "", 4, 5, today) + Entry("i2", "TOC.dat", 4, 5, today) + goodEntry),
       true},
  };
  // Each case overwrites TOC.dat and then runs lookups, a write, a sweep, a version cleanup and a
  // full cleanup, all of which must leave the victims alone.
  for (const auto& c : cases) {
    EXPECT_TRUE(WriteFileAtomic(File("TOC.dat"), c.toc));
    // Without the backup table a manager cannot fall back to an earlier good table, so the first
    // four cases really lose the good entry.
    DeleteFile(File("TOC.bak"));
    {
      auto m = Make();
      EXPECT_EQ(m->ReadEntry("good").has_value(), c.goodSurvives) << c.what;
      for (const char* key : {"v", "w", "n1", "n2", "n3", "i1", "i2"}) {
        EXPECT_FALSE(m->DataExists(key)) << c.what << " " << key;
        EXPECT_FALSE(m->ReadEntry(key)) << c.what << " " << key;
      }
      EXPECT_FALSE(m->IsBroken()) << c.what;
      EXPECT_TRUE(m->WriteEntry("new", "new doc", 1)) << c.what;
      // A zero age lets the sweep act on every unlisted file at once.
      m->SweepOrphans(0);
      m->CleanupTOC_Internal(0);
    }
    EXPECT_EQ(box.ReadFile("victim.dat"), "precious") << c.what;
    EXPECT_EQ(box.ReadFile("abs/victim.dat"), "precious too") << c.what;
    // The table written back reads: a new manager sees the new entry.
    auto m = Make();
    EXPECT_EQ(m->ReadEntry("new"), "new doc") << c.what;
    // The full cleanup can remove the good entry's file, so PutEntry restores it at the end of
    // each case.
    m->FullTOCCleanup(box.Path("install"), false);
    EXPECT_EQ(box.ReadFile("victim.dat"), "precious") << c.what;
    EXPECT_EQ(box.ReadFile("abs/victim.dat"), "precious too") << c.what;
    PutEntry(kGuidA, "good");
  }
}

TEST_F(CacheTest, AnUnreadableTableFallsBackToThePreviousOne) {
  {
    auto m = Make();
    // The second write saves the table, which keeps the previous table as TOC.bak.
    ASSERT_TRUE(m->WriteEntry("one", "first", 3));
    ASSERT_TRUE(m->WriteEntry("two", "second", 3));  // the save keeps the previous table as TOC.bak
  }
  auto bytes = ReadFileBytes(File("TOC.dat"));
  ASSERT_TRUE(bytes);
  // One third of the table is left, which does not parse.
  EXPECT_TRUE(WriteFileAtomic(File("TOC.dat"),
                              bytes->substr(0, bytes->size() / 3)));  // torn by some other program
  auto m = Make();
  // The backup table is used, so the key written first is still found and the cache is not marked
  // broken.
  EXPECT_EQ(m->ReadEntry("one"), "first");
  EXPECT_FALSE(m->IsBroken());
}

TEST_F(CacheTest, SavesMergeAndEachProgramIsListedOnce) {
  auto a = Make();
  auto b = Make();
  a->SetProgramPath("/opt/a/prog");
  b->SetProgramPath("/opt/b/prog");
  // With a minute's delay only the explicit SaveTOC calls below write the table, so their order is
  // what the test controls.
  a->SetSaveDelay(60000);
  b->SetSaveDelay(60000);
  // Both managers load the table before either writes.
  EXPECT_FALSE(a->DataExists("x"));
  EXPECT_FALSE(b->DataExists("x"));
  EXPECT_TRUE(a->WriteEntry("from-a", "A", 1));
  EXPECT_TRUE(b->WriteEntry("from-b", "B", 1));
  // Each save merges with what is on disk: b's save keeps a's entry, and a's second save keeps
  // b's.
  EXPECT_TRUE(a->SaveTOC());
  EXPECT_TRUE(b->SaveTOC());
  EXPECT_TRUE(a->SaveTOC());
  a.reset();
  b.reset();
  auto doc = ReadTOC();
  auto users = doc.child("TableOfContents").child("CacheVersion").child("Users");
  // a saved twice but is listed once, so two users, not three.
  EXPECT_EQ(std::distance(users.begin(), users.end()), 2);
  auto c = Make();
  EXPECT_EQ(c->ReadEntry("from-a"), "A");
  EXPECT_EQ(c->ReadEntry("from-b"), "B");
}

TEST_F(CacheTest, NewEntriesAreSavedSoonWithoutWaitingForDestruction) {
  // Made directly to keep the 50 ms save delay instead of Make's zero.
  TQDSCacheManagerPtr m(new TQDSCacheManager(Folder(), "host.test"));
  m->SetSaveDelay(50);
  m->DataExists("x");
  ASSERT_TRUE(m->WriteEntry("soon", "saved", 1));
  const auto deadline = SteadyClock::now() + 10s;
  bool saved = false;
  while (!saved && SteadyClock::now() < deadline) {
    auto bytes = ReadFileBytes(File("TOC.dat"));
    // The manager is still alive, so only a deferred save can put the key into TOC.dat.
    saved = bytes && bytes->find("soon") != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(saved);
}

TEST_F(CacheTest, VersionCleanupRemovesVersionsNoProgramUses) {
  const long long today = static_cast<long long>(Today());
  PutEntry(kGuidA, "old only mine");
  PutEntry(kGuidB, "old shared");
  PutEntry(kGuidC, "current");
  // Three versions: "0UR", used only by /me/prog; "2ur", used by /me/prog and /other/prog; and the
  // current "1ur".
  const std::string toc =
      "<?xml version=\"1.0\"?><TableOfContents>"
      "<CacheVersion Value=\"0UR\"><Users><P0 User=\"/me/prog\"/></Users><Hosts><Host0 "
      "Host=\"h\">" +
      Entry("a", kGuidA, 13, 5, today) +
      Entry("gone", "44444444-4444-4444-8444-444444444444.dat", 1, 5, today) +
      Entry("evil", "../victim.dat", 1, 5, today) +
      "</Host0></Hosts></CacheVersion>"
      "<CacheVersion Value=\"2ur\"><Users><P0 User=\"/me/prog\"/><P1 "
      "User=\"/other/prog\"/></Users><Hosts>"
      "<Host0 Host=\"h\">" +
      Entry("b", kGuidB, 10, 5, today) +
      "</Host0></Hosts></CacheVersion>"
      "<CacheVersion Value=\"1ur\"><Users><P0 User=\"/me/prog\"/></Users><Hosts><Host0 "
      "Host=\"host.test\">" +
      Entry("c", kGuidC, 7, 5, today) + "</Host0></Hosts></CacheVersion></TableOfContents>";
  EXPECT_TRUE(WriteFileAtomic(File("TOC.dat"), toc));
  const std::string victim = box.WriteFile("victim.dat", "precious");
  auto m = Make();
  m->SetProgramPath("/me/prog");
  // The cleanup runs on this thread, so its results can be checked right after.
  m->CleanupTOC_Internal(0);
  // "0UR" had no other user, so it goes with its file; its entry with a missing file and its entry
  // climbing out of the folder are dropped without touching anything outside.
  EXPECT_FALSE(FileExists(File(kGuidA)));
  EXPECT_TRUE(FileExists(File(kGuidB)));
  EXPECT_TRUE(FileExists(File(kGuidC)));
  EXPECT_EQ(box.ReadFile("victim.dat"), "precious");
  auto doc = ReadTOC();
  std::vector<std::string> versions;
  for (auto v : doc.child("TableOfContents").children("CacheVersion"))
    versions.push_back(v.attribute("Value").value());
  // The current version and a version still used by another program remain, in their original
  // order.
  EXPECT_EQ(versions, (std::vector<std::string>{"2ur", "1ur"}));
  auto users = doc.child("TableOfContents").child("CacheVersion").child("Users");
  // /me/prog is removed from the shared version's users, and the remaining user is numbered P0
  // again.
  ASSERT_EQ(std::distance(users.begin(), users.end()), 1);
  EXPECT_STREQ(users.first_child().name(), "P0");
  EXPECT_STREQ(users.first_child().attribute("User").value(), "/other/prog");
  EXPECT_EQ(m->ReadEntry("c"), "current");
}

TEST_F(CacheTest, FullCleanupKeepsOnlyWhatOtherInstallationsUse) {
  const long long today = static_cast<long long>(Today());
  const std::string other = box.WriteFile("other/Terminal", "x");
  const std::string ours = box.WriteFile("install/Terminal", "x");
  for (const auto& g : {kGuidA, kGuidB, kGuidC}) PutEntry(g, "doc");
  box.WriteFile("cache/stray.dat", "stray");
  box.WriteFile("cache/notes.txt", "kept");
  // Builds one version whose only user is the given program path and whose single entry uses the
  // given file.
  auto version = [&](const std::string& value, const std::string& user, const std::string& file) {
    return "<CacheVersion Value=\"" + value + "\"><Users><P0 User=\"" + user +
           "\"/></Users><Hosts><Host0 Host=\"h\">" + Entry("k", file, 3, 5, today) +
           "</Host0></Hosts></CacheVersion>";
  };
  EXPECT_TRUE(WriteFileAtomic(
      File("TOC.dat"), "<?xml version=\"1.0\"?><TableOfContents>" + version("1ur", other, kGuidA) +
                           version("2ur", ours, kGuidB) +
                           version("3ur", box.Path("gone/Terminal"), kGuidC) +
                           "</TableOfContents>"));
  auto m = Make();
  // The program under the given install folder no longer counts as a user, a user path whose file
  // is missing counts as gone, and only versions used by another existing program are kept.
  const auto keep = m->FullTOCCleanup(box.Path("install"), false);
  // The names of the files that stay are returned: the table and the entry file of the kept
  // version.
  EXPECT_EQ(keep, (std::vector<std::string>{"TOC.dat", kGuidA}));
  EXPECT_TRUE(FileExists(File(kGuidA)));
  EXPECT_FALSE(FileExists(File(kGuidB)));
  EXPECT_FALSE(FileExists(File(kGuidC)));
  // A .dat file that no kept entry names is deleted.
  EXPECT_FALSE(FileExists(File("stray.dat")));
  // Files that are not .dat are left alone.
  EXPECT_TRUE(FileExists(File("notes.txt")));
  auto doc = ReadTOC();  // written back, pruned
  auto root = doc.child("TableOfContents");
  EXPECT_EQ(std::distance(root.begin(), root.end()), 1);
  EXPECT_STREQ(root.child("CacheVersion").attribute("Value").value(), "1ur");
}

TEST_F(CacheTest, CleanQDSCacheCleansTheDefaultFolder) {
  // The default folder must resolve inside the sandbox root, so the test touches no real user
  // folder.
  const std::string folder = TQDSCacheManager::DefaultFolder();
  ASSERT_EQ(folder.rfind(box.Root(), 0), 0u) << folder;
  // "/TARVO/QDSData/" is 15 characters, so the check looks at the folder's tail.
  EXPECT_EQ(folder.substr(folder.size() - 15), "/TARVO/QDSData/");
  const std::string other = box.WriteFile("other/Terminal", "x");
  EXPECT_TRUE(ForceDirectories(folder));
  EXPECT_TRUE(WriteFileAtomic(folder + kGuidA, CacheDeflate("a")));
  EXPECT_TRUE(WriteFileAtomic(folder + kGuidB, CacheDeflate("b")));
  EXPECT_TRUE(WriteFileAtomic(
      folder + "TOC.dat",
      "<?xml version=\"1.0\"?><TableOfContents><CacheVersion Value=\"1ur\"><Users><P0 User=\"" +
          other + "\"/></Users><Hosts><Host0 Host=\"h\">" + Entry("a", kGuidA, 1, 5, 0) +
          "</Host0></Hosts></CacheVersion><CacheVersion Value=\"0ur\"><Users><P0 User=\"" +
          ExecutablePath() + "\"/></Users><Hosts><Host0 Host=\"h\">" + Entry("b", kGuidB, 1, 5, 0) +
          "</Host0></Hosts></CacheVersion></TableOfContents>"));
  // The version whose user is this test executable is removed with its file; the one used by
  // another existing program keeps its file.
  CleanQDSCache();
  EXPECT_TRUE(FileExists(folder + kGuidA));
  EXPECT_FALSE(FileExists(folder + kGuidB));
}

// 1024 is still shown in bytes. 1034 / 1024 = 1.0098 shows as 1.01 and 10239 / 1024 = 9.999 as
// 10.00, so small values are rounded to two decimals. 1048575 / 1024 = 1023.999 shows as 1023 KB
// and 1023999 bytes as 999 KB, so values of 100 or more drop their fraction without rounding up,
// and the unit changes only at a full 1024.
TEST(CacheSize, TextsFollowTheUnitRules) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {1000, "1000 B"},    {1024, "1024 B"},    {1034, "1.01 KB"},
      {5000, "4.88 KB"},    {50000, "48.8 KB"},  {500000, "488 KB"},  {2000000, "1.91 MB"},
      {1048575, "1023 KB"}, {1023999, "999 KB"}, {10239, "10.00 KB"}, {3000000000ULL, "2.79 GB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TQDSCacheManager::FormatCacheSize(c.bytes), c.text) << c.bytes;
}

TEST_F(CacheTest, SizeIsComputedOnTheWorkerAndDeliveredOnTheMainThread) {
  // The queue belongs to this thread, so callbacks delivered through it run only when this thread
  // pumps.
  MessageQueue queue;  // this thread is its UI thread
  auto m = Make();
  m->SetMessageQueue(&queue);
  // The folder does not exist yet, so the size text is "-".
  EXPECT_EQ(m->GetCacheSize_Internal(0), "-");  // no folder yet
  m->DataExists("x");
  ASSERT_TRUE(m->WriteEntry("k", std::string(5000, 'z'), 1));
  int calls = 0;
  std::string text;
  std::thread::id where;
  // The size is computed on the worker, but the callback is posted to the queue.
  m->RequestSize([&](const std::string& t) {
    text = t;
    where = std::this_thread::get_id();
    ++calls;
  });
  // The worker has finished, yet the callback waits for a pump.
  m->WaitIdle();
  EXPECT_EQ(calls, 0) << "nothing is called before the main thread pumps";
  ASSERT_TRUE(queue.PumpUntil([&] { return calls == 1; }, 20000));
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_NE(text, "-");
  EXPECT_NE(text.find("B"), std::string::npos);

  m->RequestSize([&](const std::string&) { ++calls; });
  // The pending request is dropped and never calls back.
  m->SkipSizeCalculation();
  m->WaitIdle();
  queue.ProcessMessages();
  EXPECT_EQ(calls, 1) << "a skipped size request completes without calling back";

  // A size computed but not delivered when the manager stops is dropped.
  m->RequestSize([&](const std::string&) { ++calls; });
  m->WaitIdle();
  // Destroying the manager discards the result it computed but has not delivered.
  m.reset();
  queue.ProcessMessages();
  EXPECT_EQ(calls, 1);
}

TEST_F(CacheTest, TheNewestWaitingTaskRunsNext) {
  MessageQueue queue;
  auto m = Make();
  m->SetMessageQueue(&queue);
  std::vector<std::string> order;
  auto record = [&](const std::string& name) {
    return [&, name](const std::string&) { order.push_back(name); };
  };
  m->CleanupTOC();  // runs first and waits 2 s: the next two queue behind it
  m->RequestSize(record("first"));
  m->RequestSize(record("second"));
  m->WaitIdle();
  ASSERT_TRUE(queue.PumpUntil([&] { return order.size() == 2; }, 20000));
  // The two requests waited behind the cleanup, and the later one was run first.
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

TEST_F(CacheTest, StopEndsTheWorkerAndDestroyingARunningManagerIsRefused) {
  auto m = Make();
  m->DataExists("x");  // starts the worker: a version cleanup waiting 2 s
  ASSERT_TRUE(m->WriteEntry("k", "doc", 1));
  m->Stop();  // wakes the waiting task, joins, saves
  EXPECT_TRUE(m->WriteEntry("k2", "after stop", 1)) << "writes still work, saved at once";
  m.reset();
  auto again = Make();
  EXPECT_EQ(again->ReadEntry("k"), "doc");
  EXPECT_EQ(again->ReadEntry("k2"), "after stop");

  // Threads are running, so the death test re-runs the test body in a fresh process instead of
  // forking this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A manager whose worker was started by CleanupTOC and is destroyed without Stop must abort with
  // a message containing "without Stop".
  EXPECT_DEATH(
      {
        TQDSCacheManager running(Folder(), "host.test");
        running.CleanupTOC();
      },
      "without Stop");
}

TEST_F(CacheTest, SweepRemovesOnlyOldUnnamedEntryFiles) {
  auto m = Make();
  m->DataExists("x");
  ASSERT_TRUE(m->WriteEntry("k", "named", 3));
  PutEntry(kGuidA, "old orphan");
  PutEntry(kGuidB, "young orphan");
  box.WriteFile("cache/other.dat", "not ours");
  // Five days old: older than the longest TTL, 3, plus one day.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 5);
  std::filesystem::last_write_time(File(kGuidA), old);
  std::filesystem::last_write_time(File("other.dat"), old);
  EXPECT_EQ(m->SweepOrphans(), 1u);  // longest TTL 3 + 1 day
  EXPECT_FALSE(FileExists(File(kGuidA)));
  EXPECT_TRUE(FileExists(File(kGuidB)));
  EXPECT_TRUE(FileExists(File("other.dat")));
  EXPECT_EQ(m->ReadEntry("k"), "named");
  // A zero age on the worker removes the young orphan too, but never a file the table names.
  m->RequestSweep(0);
  m->WaitIdle();
  EXPECT_FALSE(FileExists(File(kGuidB)));
  EXPECT_EQ(m->ReadEntry("k"), "named");
}

TEST_F(CacheTest, ClearEmptiesTheFolderAndTheLockStillWorks) {
  auto m = Make();
  m->DataExists("x");
  ASSERT_TRUE(m->WriteEntry("k", "doc", 1));
  // Clear leaves the folder empty, and the manager can still be used afterwards.
  EXPECT_TRUE(m->Clear());
  EXPECT_TRUE(ListFiles(box.Path("cache")).empty());
  EXPECT_TRUE(m->Lock());
  EXPECT_TRUE(m->Lock());  // the same thread may take it again
  m->Unlock();
  m->Unlock();
  EXPECT_FALSE(m->IsBroken());
}

TEST_F(CacheTest, TableIsSafeFromSeveralThreads) {
  auto m = Make();
  // A short save delay makes background saves happen while the threads run.
  m->SetSaveDelay(20);
  m->DataExists("x");
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const std::string key = "k" + std::to_string((i + t) % 6);
        // Odd iterations write and even ones read; each thread starts at its own key offset, so
        // the four threads meet on the same six keys.
        if (i % 2)
          m->WriteEntry(key, cachetest::MakePayload(key, t, i), 1);
        else if (auto d = m->ReadEntry(key); d && !cachetest::PayloadValid(key, *d))
          ++torn;
        // A null callback: the size is computed and nobody is told.
        if (i % 20 == 0) m->RequestSize(nullptr);
      }
    });
  for (auto& th : threads) th.join();
  // Every document read must be one that some writer wrote whole.
  EXPECT_EQ(torn.load(), 0);
  EXPECT_FALSE(m->IsBroken());
}

// --- between processes ------------------------------------------------------------------

TEST_F(CacheTest, LockHeldTooLongMakesTheCacheBrokenAndADeadHolderFreesIt) {
  // The helper takes the folder lock, writes the ready file, and holds the lock for 11 s.
  auto holder = Helper("hold \"" + Folder() + "\" 11000 \"" + box.Path("ready") + "\"");
  ASSERT_TRUE(AwaitFile(box.Path("ready")));
  auto m = Make();
  const auto t0 = SteadyClock::now();
  // The lookup waits for the lock for about 10 s, then gives up with a miss and marks the cache
  // broken.
  EXPECT_FALSE(m->DataExists("k"));
  const auto waited = SteadyClock::now() - t0;
  EXPECT_TRUE(m->IsBroken());
  // The window sits before the holder's 11 s, so the give-up comes from the manager's own wait and
  // not from the lock being freed.
  EXPECT_GE(waited, 9500ms);
  EXPECT_LT(waited, 10900ms);
  // A broken cache opens no streams.
  EXPECT_FALSE(m->FileStream("k", TCacheStreamMode::Create, true, 1));
  holder->Wait(15000);

  // Second case: the holder is killed while holding the lock.
  auto killed = Helper("hold \"" + Folder() + "\" 60000 \"" + box.Path("ready2") + "\"");
  ASSERT_TRUE(AwaitFile(box.Path("ready2")));
  killed->Terminate();
  killed->Wait(5000);
  auto fresh = Make();
  const auto t1 = SteadyClock::now();
  // A lock whose holder is dead is free again within 2 s.
  EXPECT_TRUE(fresh->Lock());
  EXPECT_LT(SteadyClock::now() - t1, 2s);
  fresh->Unlock();
  EXPECT_FALSE(fresh->IsBroken());
}

TEST_F(CacheTest, FourProcessesShareTheCacheWithoutTornData) {
  std::vector<std::unique_ptr<Process>> children;
  // Four stress helpers with worker numbers 1 to 4, each running 500 operations.
  for (int w = 1; w <= 4; ++w)
    children.push_back(Helper("stress \"" + Folder() + "\" " + std::to_string(w) + " 500"));
  for (auto& c : children) {
    // Each child must end by itself within 240 s with exit code 0.
    ASSERT_EQ(c->Wait(240000), WaitResult::Signaled);
    EXPECT_EQ(c->ExitCode(), 0u);
  }
  auto m = Make();
  m->DataExists("x");
  const std::size_t entries = m->EntryCount();
  EXPECT_GE(entries, 8u);
  std::size_t valid = 0;
  auto doc = ReadTOC();
  for (auto e :
       doc.child("TableOfContents").child("CacheVersion").child("Hosts").first_child().children()) {
    const std::string code = e.attribute("Code").value();
    // The specs element has no Code; only entries are counted.
    if (code.empty()) continue;
    auto d = m->ReadEntry(code);
    ASSERT_TRUE(d) << code;
    EXPECT_TRUE(cachetest::PayloadValid(code, *d)) << code;
    ++valid;
  }
  EXPECT_EQ(valid, entries);
  m->SweepOrphans(0);
  // After a sweep with age zero only the listed entry files and TOC.dat remain, so no entry file
  // is left unlisted.
  EXPECT_EQ(ListFiles(box.Path("cache"), "*.dat").size(), entries + 1);  // + TOC.dat
}

TEST_F(CacheTest, KilledWritersNeverLeaveTornData) {
  // The cycle count can be changed through the environment and is at least 1.
  int cycles = 300;
  if (const char* env = std::getenv("TARVO_CACHE_CRASH_CYCLES"))
    cycles = std::max(1, std::atoi(env));
  // A fixed seed makes the kill moments repeat from run to run.
  std::mt19937 rng(12345);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    auto child = Helper("crash \"" + Folder() + "\" " + std::to_string(cycle));
    ASSERT_TRUE(child);
    // The child is killed between 5 and 64 ms after launch, at varying points of its work.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
    child->Terminate();
    ASSERT_EQ(child->Wait(10000), WaitResult::Signaled);
    // The child exits with 3 when it reads a torn document itself.
    ASSERT_NE(child->ExitCode(), 3u) << "cycle " << cycle << ": torn read in the child";
    // A table may not exist yet, but any table on disk must parse.
    if (auto bytes = ReadFileBytes(File("TOC.dat"))) {
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_buffer(bytes->data(), bytes->size())) << "cycle " << cycle;
    }
    auto m = Make();
    for (int k = 0; k < 8; ++k) {
      // Each key is either missing or holds a document that was written whole.
      for (const std::string& key : {"shared-" + std::to_string(k), "w1-" + std::to_string(k)}) {
        auto d = m->ReadEntry(key);
        ASSERT_TRUE(!d || cachetest::PayloadValid(key, *d)) << "cycle " << cycle << " " << key;
      }
    }
    // The lock left by the killed child must not mark the cache broken.
    ASSERT_FALSE(m->IsBroken()) << "cycle " << cycle;
  }
}

// --- crashes and hostile tables ---------------------------------------------------------

// Process A stores a key; process B rewrites it (again and again, saving the
// table now and then) and is killed at some moment; process C must read the
// old or a new document, never miss.
TEST_F(CacheTest, AKillAfterARewriteNeverLosesTheEntry) {
  // A fixed seed, so the kill moments repeat from run to run. The keys cycle through five names,
  // so rewrites meet entries that earlier cycles left behind.
  std::mt19937 rng(2024);
  for (int cycle = 0; cycle < 100; ++cycle) {
    const std::string key = "quotes:" + std::to_string(cycle % 5);
    const std::string ready = box.Path("ready" + std::to_string(cycle));
    const std::string result = box.Path("result" + std::to_string(cycle));
    ASSERT_EQ(RunHelper("put \"" + Folder() + "\" " + key + " " + std::to_string(cycle)), 0u)
        << "cycle " << cycle;
    // Half the cycles never save the table before the kill; the others save
    // after a few milliseconds, so the kill may strike a save too.
    const int saveDelay = cycle % 2 ? 600000 : static_cast<int>(rng() % 5);
    // B writes the ready file once it is rewriting, so the kill always falls inside the rewrite
    // loop.
    auto b = Helper("rewrite \"" + Folder() + "\" " + key + " " + std::to_string(saveDelay) +
                    " \"" + ready + "\"");
    ASSERT_TRUE(b);
    // The kill comes 0 to 24 ms after B says it is ready.
    ASSERT_TRUE(AwaitFile(ready)) << "cycle " << cycle;
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 25));
    b->Terminate();
    ASSERT_EQ(b->Wait(10000), WaitResult::Signaled);
    // C writes "hit" into the result file when it finds the key.
    ASSERT_EQ(RunHelper("get \"" + Folder() + "\" " + key + " \"" + result + "\""), 0u);
    ASSERT_EQ(box.ReadFile("result" + std::to_string(cycle)), "hit") << "cycle " << cycle;
  }
}

TEST_F(CacheTest, DeeplyNestedSpecsAreSkippedAndTheRestIsKept) {
  const long long today = static_cast<long long>(Today());
  const std::string victim = box.WriteFile("victim.dat", "precious");
  PutEntry(kGuidA, "good");
  // Far deeper than kMaxSpecsDepth, so a reader descending the tree without a bound would run too
  // deep.
  const int depth = 200000;
  std::string deep;
  // Each level costs 3 bytes going down and 4 coming up, 7 in all, so 8 per level covers the
  // string.
  deep.reserve(depth * 8);
  for (int i = 0; i < depth; ++i) deep += "<d>";
  deep += "bottom";
  for (int i = 0; i < depth; ++i) deep += "</d>";
  // The Width text holds a newline, which loading splits into two lines; After comes after the
  // deep chain and must still be found.
  const std::string specs = "<ESpecs Specs=\"Keys\"><Grid><Width>10\n20</Width></Grid>" + deep +
                            "<After>kept</After></ESpecs>";
  const std::string toc = Toc("1ur", "", Entry("good", kGuidA, 4, 5, today) + specs);
  // The same tree under a version of another program, which only cleanups read.
  const std::string other = "<CacheVersion Value=\"0old\"><Users/><Hosts><Host0 Host=\"h\">" +
                            specs + "</Host0></Hosts></CacheVersion>";
  // The closing tag is cut off so the other version can be spliced in before it.
  EXPECT_TRUE(WriteFileAtomic(File("TOC.dat"),
                              toc.substr(0, toc.size() - std::string("</TableOfContents>").size()) +
                                  other + "</TableOfContents>"));
  {
    auto m = Make();
    EXPECT_EQ(m->ReadEntry("good"), "good");
    // The text "10\n20" loads as two lines.
    EXPECT_EQ(LoadedSpecs(*m, {"Grid", "Width"}), (std::vector<std::string>{"10", "20"}));
    EXPECT_EQ(LoadedSpecs(*m, {"After"}), std::vector<std::string>{"kept"});
    // A path exactly kMaxSpecsDepth long finds no text, and one level more is a miss as well.
    std::vector<std::string> path(kMaxSpecsDepth, "d");
    EXPECT_EQ(LoadedSpecs(*m, path), std::vector<std::string>{"<none>"})
        << "the chain holds no text within the bound";
    path.push_back("d");
    EXPECT_EQ(LoadedSpecs(*m, path), std::vector<std::string>{"<none>"});
    EXPECT_TRUE(m->WriteEntry("new", "new doc", 1));
    EXPECT_TRUE(m->SaveTOC());
    m->CleanupTOC_Internal(0);
    m->SweepOrphans(0);
    EXPECT_FALSE(m->IsBroken());
  }
  auto doc = ReadTOC();
  int deepest = 0;
  // A walk over the saved table in document order that climbs back through parents, without
  // recursion, so the test does not itself descend one call per level.
  for (pugi::xml_node n = doc.child("TableOfContents"); n;) {
    int d = 0;
    // The depth of a node is the number of steps from it up to the document.
    for (pugi::xml_node p = n; p != doc; p = p.parent()) ++d;
    deepest = std::max(deepest, d);
    if (n.first_child()) {
      n = n.first_child();
    } else {
      while (n && !n.next_sibling()) n = n.parent() == doc ? pugi::xml_node() : n.parent();
      if (n) n = n.next_sibling();
    }
  }
  // Five levels are TableOfContents, CacheVersion, Hosts, Host0 and ESpecs, below which specs may
  // nest up to kMaxSpecsDepth; the deep chain is not written back.
  EXPECT_LE(deepest, 5 + kMaxSpecsDepth + 1) << "the saved table is shallow again";
  auto m = Make();
  EXPECT_EQ(m->ReadEntry("good"), "good");
  EXPECT_EQ(m->ReadEntry("new"), "new doc");
  EXPECT_EQ(LoadedSpecs(*m, {"After"}), std::vector<std::string>{"kept"});
  m->FullTOCCleanup(box.Path("install"), false);
  EXPECT_EQ(box.ReadFile("victim.dat"), "precious");
}

TEST_F(CacheTest, AHugeRecordedSizeIsAMissWithoutAllocatingIt) {
  const long long today = static_cast<long long>(Today());
  const std::string doc(300000, 'q');  // packs into a few hundred bytes
  PutEntry(kGuidA, doc);
  PutEntry(kGuidB, "good");
  PutEntry(kGuidC, doc);
  // The recorded sizes are 2147483647 and 300000000 bytes for files that hold 300000 characters.
  const std::string entries = Entry("huge", kGuidA, 2147483647LL, 5, today) +
                              Entry("good", kGuidB, 4, 5, today) +
                              Entry("large", kGuidC, 300000LL * 1000, 5, today);
  const std::string toc = Toc("1ur", "", entries);
  EXPECT_TRUE(WriteFileAtomic(File("TOC.dat"), toc));
  {
    auto m = Make();
    EXPECT_FALSE(m->ReadEntry("huge"));
    EXPECT_FALSE(m->ReadEntry("large"));
    EXPECT_EQ(m->ReadEntry("good"), "good");
    EXPECT_FALSE(m->IsBroken());
    EXPECT_TRUE(m->WriteEntry("huge", "rewritten", 1));
    EXPECT_EQ(m->ReadEntry("huge"), "rewritten");
  }
  std::string out;
  // Neither expected size matches what the data inflates to, so both calls fail.
  EXPECT_FALSE(CacheInflate(CacheDeflate(doc), 2147483647u, out));
  // The output is not reserved from the given size up front, and it is left empty after a failure.
  EXPECT_FALSE(CacheInflate(CacheDeflate(doc), doc.size() * 50, out))
      << "grows only as it inflates";
  EXPECT_TRUE(out.empty());
}

// Readers in processes of their own, whose memory the test can watch.
TEST_F(CacheTest, AHugeRecordedSizeCostsAReaderNoMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizers reserve more address space than the limits below allow.
  GTEST_SKIP() << "sanitizers reserve more address space than the limits below allow";
#else
  const long long today = static_cast<long long>(Today());
  const std::string doc(300000, 'q');  // packs into a few hundred bytes
  const std::string toc = Toc("1ur", "",
                              Entry("huge", kGuidA, 2147483647LL, 5, today) +
                                  Entry("large", kGuidC, 300000LL * 1000, 5, today));
  // A reader must not take the memory the table promises: 300 MB recorded
  // for a file of a few hundred bytes.
  PutEntry(kGuidC, doc);
  EXPECT_TRUE(WriteFileAtomic(File("TOC.dat"), toc));
  // The helper reads "large" and writes "miss " followed by its peak resident size in KiB.
  ASSERT_EQ(RunHelper("peak \"" + Folder() + "\" large \"" + box.Path("peak") + "\""), 0u);
  const std::string peak = box.ReadFile("peak").value_or("");
  ASSERT_EQ(peak.rfind("miss ", 0), 0u) << peak;
  // 150 MiB, half the 300 MB the table promises for "large".
  EXPECT_LT(std::atol(peak.c_str() + 5), 150 * 1024) << "peak resident KiB";

  // A reader limited to 1 GiB of address space, as a terminal on a small
  // machine may be: the table's promise of 2 GiB must not reach the allocator.
  PutEntry(kGuidA, doc);
  EXPECT_TRUE(WriteFileAtomic(File("TOC.dat"), toc));
  const std::string result = box.Path("limited");
  // ulimit -v counts KiB, so 1048576 is 1 GiB; the paths are single-quoted inside the shell
  // command and the whole command is quoted again as one argument to -c.
  const std::string command = "ulimit -v 1048576; exec '" + ExecutableFolder() +
                              "qds_cache_helper' get '" + Folder() + "' huge '" + result + "'";
  auto p =
      LaunchProcess({"/bin/sh", QuoteArgument("-c") + " " + QuoteArgument(command), "", false});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(60000), WaitResult::Signaled);
  EXPECT_EQ(p->ExitCode(), 0u);
  EXPECT_EQ(box.ReadFile("limited"), "miss");
#endif
}

TEST_F(CacheTest, TemporariesOfDeadWritersAreSweptAfterAMinute) {
  const std::string victim = box.WriteFile("victim.tmp", "precious");
  auto m = Make();
  m->DataExists("x");
  ASSERT_TRUE(m->WriteEntry("k", "named", 3));
  // A dot, a table or entry file name, a dot, 16 hex digits and ".tmp": the form a writer's
  // temporary takes. These are two minutes old.
  const std::vector<std::string> old = {"." + kGuidA + ".0123456789abcdef.tmp",
                                        ".TOC.dat.fedcba9876543210.tmp",
                                        ".TOC.bak.00000000ffffffff.tmp"};
  const std::string young = "." + kGuidB + ".0123456789abcdef.tmp";
  // Another base name, no leading dot, and only 4 hex digits: none of these has that form, and
  // they stay.
  const std::vector<std::string> notOurs = {".other.0123456789abcdef.tmp", "TOC.dat.tmp",
                                            "." + kGuidC + ".0123.tmp"};
  const auto twoMinutesAgo =
      std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const auto& name : old) box.WriteFile("cache/" + name, std::string(4000, 't'));
  for (const auto& name : notOurs) box.WriteFile("cache/" + name, "x");
  box.WriteFile("cache/" + young, "being written");
  // A link with a temporary's name pointing at a file outside the folder.
  const std::string link = File(".TOC.dat.1111111111111111.tmp");
  std::filesystem::create_symlink(victim, link);
  for (const auto& name : old) std::filesystem::last_write_time(File(name), twoMinutesAgo);
  for (const auto& name : notOurs) std::filesystem::last_write_time(File(name), twoMinutesAgo);

  // Temporaries of that form older than a minute are removed; the young one may still be being
  // written.
  m->SweepOrphans();
  for (const auto& name : old) EXPECT_FALSE(PathExists(File(name))) << name;
  EXPECT_TRUE(FileExists(File(young)));
  for (const auto& name : notOurs) EXPECT_TRUE(FileExists(File(name))) << name;
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << "links are never followed";
  EXPECT_EQ(box.ReadFile("victim.tmp"), "precious");
  EXPECT_EQ(m->ReadEntry("k"), "named");

  // The uninstall cleanup removes them too.
  box.WriteFile("cache/" + old[0], "again");
  // The full cleanup also removes temporaries older than a minute and keeps the young one.
  std::filesystem::last_write_time(File(old[0]), twoMinutesAgo);
  m->FullTOCCleanup(box.Path("install"), false);
  EXPECT_FALSE(PathExists(File(old[0])));
  EXPECT_TRUE(FileExists(File(young)));
  EXPECT_EQ(box.ReadFile("victim.tmp"), "precious");
}

TEST_F(CacheTest, SpecsChangedSinceTheLastSaveWinOverTheDisk) {
  {
    auto a = Make();
    // Stores Width = 1 under key parts Grid and Width.
    SpecsItem v({"Grid", "Width"}, {"1"});
    a->DataExists("x");
    a->SaveSpecs(v);
    ASSERT_TRUE(a->SaveTOC());
  }
  auto b = Make();
  auto c = Make();
  // Both b and c load Width = 1 from disk.
  EXPECT_EQ(LoadedSpecs(*b, {"Grid", "Width"}), std::vector<std::string>{"1"});
  EXPECT_EQ(LoadedSpecs(*c, {"Grid", "Width"}), std::vector<std::string>{"1"});
  SpecsItem v2({"Grid", "Width"}, {"2"});
  // Only b changes Width; its save puts 2 on disk.
  b->SaveSpecs(v2);
  ASSERT_TRUE(b->SaveTOC());
  EXPECT_EQ(LoadedSpecs(*b, {"Grid", "Width"}), std::vector<std::string>{"2"});
  // c changed nothing: its save takes b's newer value from the disk.
  SpecsItem other({"Grid", "Height"}, {"7"});
  // c saves only its new Height; Width was not changed in c since its last load, so the save takes
  // Width = 2 from the disk and does not write back its own 1.
  c->SaveSpecs(other);
  ASSERT_TRUE(c->SaveTOC());
  EXPECT_EQ(LoadedSpecs(*c, {"Grid", "Width"}), std::vector<std::string>{"2"});
  b.reset();
  c.reset();
  auto d = Make();
  // Both managers' changes reach disk: Width from b, Height from c.
  EXPECT_EQ(LoadedSpecs(*d, {"Grid", "Width"}), std::vector<std::string>{"2"});
  EXPECT_EQ(LoadedSpecs(*d, {"Grid", "Height"}), std::vector<std::string>{"7"});
}
