/*
 * Tests log entries of the download core. They cover the byte layout of the summary record and
 * rejection of truncated or invalid records, the copy of a request with its LZ4-packed answer, and
 * the text view built from sent and received bodies. Answers kept in gzip, zlib or raw deflate
 * form must read like the log's own LZ4 form, and damaged ones must show "INVALID DATA". Further
 * tests cover the JSON line layout, URL formatting, failure text pulled from HTML or XML pages,
 * and copying a body from a stream. Expected bytes are built by hand with Le and Str, and
 * compressed input comes from zlib through Pack.
 */
#include "qds/ttQDSBaseLog.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <string>
#include <vector>

#include "testing/Sandbox.h"

namespace tarvo {
namespace {

using Lines = std::vector<std::string>;

// Writes the low bytes of v least significant first; e.g. Le(0x0102, 2) gives "\x02\x01". Bits
// above 8*bytes are dropped.
std::string Le(std::uint64_t v, int bytes) {
  std::string s(static_cast<std::size_t>(bytes), '\0');
  for (int i = 0; i < bytes; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}
// A string as the summary stores it: a 4-byte little-endian count of bytes, then the bytes
// themselves.
std::string Str(const std::string& s) {
  return Le(s.size(), 4) + s;
}

// The summary form of a known entry, written out field by field.
std::string KnownSummary() {
  // The fixed part takes 8+4+4+1+1+2+4+8 = 32 bytes, so the class name's count starts at offset
  // 32. The counts are in UTF-8 bytes, so the check mark counts as 3 bytes.
  return Le(std::bit_cast<std::uint64_t>(45292.5), 8)  // local start time
         + Le(0x01020304, 4)                           // start tick
         + Le(0x05060708, 4)                           // download ended
         + Le(2, 1)                                    // passport granted
         + Le(1, 1)                                    // authentication request
         + Le(0xBEEF, 2)                               // statistics handle
         + Le(static_cast<std::uint32_t>(-5), 4)       // request status
         + Le(std::bit_cast<std::uint64_t>(0.25), 8)   // compression ratio
         + Str("TSecInfo") + Str("host/qds/x.json") + Str("Access Denied") + Str("Forbidden ✓") +
         Le(0x0A0B0C0D, 4)     // download started
         + Le(0x11121314, 4);  // parsing ended
}

TEST(LogSummary, LayoutByteForByte) {
  // Loading must consume every byte, and saving must rebuild the very same bytes, so any field
  // added, dropped or reordered breaks this test.
  TQDSMemoryStream in(KnownSummary());
  TQDSLogEntry entry;
  ASSERT_TRUE(entry.LoadFromStream(in));
  EXPECT_EQ(in.Remaining(), 0u);
  EXPECT_EQ(entry.LocalStartTime(), 45292.5);
  EXPECT_EQ(entry.StartTime(), 0x01020304u);
  EXPECT_EQ(entry.DownloadEndedAt(), 0x05060708u);
  EXPECT_EQ(entry.TarvoPassport, TTarvoPassportReply::mprGranted);
  EXPECT_TRUE(entry.AuthRequest);
  EXPECT_EQ(entry.Handle, 0xBEEF);
  EXPECT_EQ(entry.RequestStatus, -5);
  EXPECT_EQ(entry.ComprK(), 0.25);
  EXPECT_EQ(entry.EntityClassName(), "TSecInfo");
  EXPECT_EQ(entry.InitialURL, "host/qds/x.json");
  EXPECT_EQ(entry.Msg, "Access Denied");
  EXPECT_EQ(entry.StatusMessage, "Forbidden ✓");
  EXPECT_EQ(entry.DownloadStartedAt, 0x0A0B0C0Du);
  EXPECT_EQ(entry.ParsingEndedAt, 0x11121314u);

  TQDSMemoryStream out;
  entry.SaveToStream(out);
  EXPECT_EQ(out.Bytes(), KnownSummary());
}

TEST(LogSummary, EveryTruncationAnswersFalse) {
  const std::string full = KnownSummary();
  // Every strict prefix of the record, including the empty one, must be refused.
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    TQDSMemoryStream in(full.substr(0, n));
    TQDSLogEntry entry;
    EXPECT_FALSE(entry.LoadFromStream(in));
  }
  // A string whose count runs past the end, and an unknown passport ordinal.
  std::string badCount = full;
  // Offsets 32–35 hold the count, least significant byte first, so byte 35 turns it into a count
  // of about 2 GB, far past the end of the data.
  badCount[35] = '\x7F';  // the high byte of the class name's count
  TQDSMemoryStream a(badCount);
  TQDSLogEntry entry;
  EXPECT_FALSE(entry.LoadFromStream(a));
  EXPECT_EQ(entry.StartTime(), 0x01020304u) << "fields before the failure keep their values";
  std::string badPassport = full;
  // Offset 8+4+4 = 16 is the passport byte.
  badPassport[16] = '\x09';
  TQDSMemoryStream b(badPassport);
  EXPECT_FALSE(TQDSLogEntry().LoadFromStream(b));
}

TEST(LogEntry, CopiesTheRequestAndCompressesTheAnswer) {
  // The answer is 100000 similar lines, so LZ4 must shrink it below a quarter of its size; the log
  // reports ldUnknown even though the source carries ldWeb.
  TQDSEntry source(7, "TCandles", TDataFlag::ldWeb, {TJobFlag::jfFirst, TJobFlag::jfInteractive});
  source.InitialURL = "host/qds/engines.json";
  source.InitialPort = 443;
  source.Secured = true;
  source.Method = TRequestMethod::mPost;
  source.Reason = "refresh";
  source.ETag = "\"e1\"";
  source.Handle = 3;
  source.RequestStatus = 200;
  source.Supported = false;
  source.SetPostBody(std::string_view("{\"q\":\"Сбер\"}"));
  std::string body;
  for (int i = 0; i < 100000; ++i) body += "[\"SBER\", " + std::to_string(i) + "],\n";
  source.Write(body.data(), body.size());

  const TQDSLogEntry log(&source);
  EXPECT_EQ(log.Session(), 7);
  EXPECT_EQ(log.DataFlag(), TDataFlag::ldUnknown);
  EXPECT_EQ(log.JobFlags(), source.JobFlags());
  EXPECT_EQ(log.EntityClassName(), "TCandles");
  EXPECT_EQ(log.StartTime(), source.StartTime());
  EXPECT_EQ(log.LogMethod(), TRequestMethod::mPost);
  EXPECT_EQ(log.Reason, "refresh");
  EXPECT_EQ(log.ETag, "\"e1\"");
  EXPECT_FALSE(log.Supported);
  EXPECT_EQ(log.GetFormattedURL(), "https://host:443/qds/engines.json");
  EXPECT_EQ(log.DataOut(), "{\"q\":\"Сбер\"}");

  ASSERT_NE(log.DataIn(), nullptr);
  EXPECT_EQ(log.Size(), static_cast<std::int64_t>(body.size()));
  const std::string& packed = log.DataIn()->Bytes();
  EXPECT_LT(packed.size(), body.size() / 4);
  EXPECT_EQ(log.DataInForm(), TQDSPackedForm::pfLZ4);
  // The packed copy is a 4-byte little-endian decoded length followed by the LZ4 block, and
  // UnpackAnswer is given exactly that length as its limit.
  EXPECT_EQ(packed.substr(0, 4), Le(body.size(), 4)) << "the decoded length first";
  std::string unpacked;
  EXPECT_EQ(UnpackAnswer(packed, TQDSPackedForm::pfLZ4, body.size(), unpacked),
            TAnswerDecoding::adDone);
  EXPECT_TRUE(unpacked == body);
}

TEST(LogEntry, EmptyEntryAndAnsiSentBody) {
  const TQDSLogEntry empty;
  EXPECT_EQ(empty.EntityClassName(), "Log");
  EXPECT_EQ(empty.Session(), 0);
  EXPECT_EQ(empty.DataFlag(), TDataFlag::ldUnknown);
  EXPECT_TRUE(empty.JobFlags().Empty());
  EXPECT_EQ(empty.DataIn(), nullptr);

  testing::Sandbox box;
  box.SetEnv("TARVO_ANSI_CODEPAGE", "windows-1251");
  TQDSEntry source(1, "X", TDataFlag::ldWeb, {});
  source.SetPostBody(std::string_view("\xCF\xF0\xE8\xE2\xE5\xF2"));  // "Привет" in windows-1251
  EXPECT_EQ(TQDSLogEntry(&source).DataOut(), "Привет");
}

// The same lines vector is reused by each LoadText call, so LoadText must replace its contents
// rather than append to them.
TEST(LogText, NothingSavedOrOnlyTheSentBody) {
  Lines lines;
  TQDSLogEntry().LoadText(lines);
  EXPECT_EQ(lines, Lines{"NO DATA SAVED"});

  TQDSEntry source(1, "X", TDataFlag::ldWeb, {});
  TQDSLogEntry(&source).LoadText(lines);
  EXPECT_EQ(lines, Lines{"NO DATA SAVED"})
      << "an empty answer compresses to 8 bytes: nothing saved";

  source.SetPostBody(std::string_view("{\"a\":1}"));
  TQDSLogEntry(&source).LoadText(lines);
  // A JSON sent body is laid out over lines and followed by a separator of 54 dashes; without an
  // answer the text ends with "NO DATA RECEIVED".
  EXPECT_EQ(lines,
            (Lines{"Sent:", "{", "  \"a\":1", "}", std::string(54, '-'), "NO DATA RECEIVED"}));

  source.SetPostBody(std::string_view("plain=1&b=2"));
  TQDSLogEntry(&source).LoadText(lines);
  EXPECT_EQ(lines, (Lines{"Sent:", "plain=1&b=2", std::string(54, '-'), "NO DATA RECEIVED"}));
}

TEST(LogText, AnswerLinesAndTrailingJson) {
  TQDSEntry source(1, "X", TDataFlag::ldWeb, {});
  source.SetPostBody(std::string_view("x=1"));
  const std::string body = "HTTP/1.1 200 OK\r\nServer: q\n{\"b\":[1,2]}";
  source.Write(body.data(), body.size());
  Lines lines;
  TQDSLogEntry(&source).LoadText(lines);
  // Header lines are split on both "\r\n" and "\n", and the JSON that follows them is laid out
  // line by line.
  EXPECT_EQ(lines, (Lines{"Sent:", "x=1", std::string(54, '-'), "Received:", "HTTP/1.1 200 OK",
                          "Server: q", "{", "  \"b\":[", "    1,", "    2", "  ]", "}"}));
}

TEST(LogText, AnsiAnswer) {
  testing::Sandbox box;
  box.SetEnv("TARVO_ANSI_CODEPAGE", "windows-1251");
  TQDSEntry source(1, "X", TDataFlag::ldWeb, {});
  const std::string body =
      "\xCE\xF8\xE8\xE1\xEA\xE0 \xF1\xE5\xF0\xE2\xE8\xF1\xE0";  // "Ошибка сервиса"
  source.Write(body.data(), body.size());
  Lines lines;
  TQDSLogEntry(&source).LoadText(lines);
  EXPECT_EQ(lines, (Lines{"Ошибка сервиса"}));
}

// An entry whose saved answer is damaged after the fact.
struct DamagedEntry : TQDSLogEntry {
  // The source's own packed copy is replaced only when packed is non-empty; with an empty string
  // the good copy from the source would stay in place.
  DamagedEntry(const TQDSEntry* source, std::string packed, std::int64_t size)
      : TQDSLogEntry(source) {
    if (!packed.empty()) fDataIn = std::make_unique<TQDSMemoryStream>(std::move(packed));
    fSize = size;
  }
};

TEST(LogText, DamagedAnswersShowInvalidData) {
  TQDSEntry source(1, "X", TDataFlag::ldWeb, {});
  std::string body(1000, '\0');
  std::uint32_t seed = 12345;
  // A linear congruential step fills the body with letters a–z, so the text is deterministic and
  // still has some variety.
  for (char& c : body) c = static_cast<char>('a' + (seed = seed * 1103515245 + 12345) % 26);
  source.Write(body.data(), body.size());
  const std::string good = TQDSLogEntry(&source).DataIn()->Bytes();
  struct Case {
    const char* what;
    std::string packed;
    std::int64_t size;
  };
  // Each case damages either the block or the recorded size; all of them must give the single line
  // "INVALID DATA".
  const Case cases[] = {
      {"not LZ4", "this is not an LZ4 block", 1000},
      {"cut short", good.substr(0, good.size() / 2), 1000},
      {"size larger than the answer", good, 5000},
      {"size of an exabyte", good, std::int64_t{1} << 60},
      {"negative size", good, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines lines;
    DamagedEntry(&source, c.packed, c.size).LoadText(lines);
    EXPECT_EQ(lines, Lines{"INVALID DATA"});
  }
}

// Body deflated with zlib framing chosen by windowBits, as a server sends it.
std::string Pack(const std::string& body, int windowBits) {
  // By zlib's convention windowBits selects the framing: 16+MAX_WBITS gives gzip, MAX_WBITS gives
  // zlib, and a negative value gives raw deflate. deflateBound sizes the buffer so that one
  // Z_FINISH call always completes.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(LogText, AnswersKeptAsTheyCameReadLikeCompressedOnes) {
  TQDSEntry source(4, "TSecurities", TDataFlag::ldWeb, {});
  source.Reason = "refresh";
  const std::string body = "X-Line: 1\n{\"a\":[1,2],\"b\":\"Сбер\"}";
  source.Write(body.data(), body.size());
  Lines expected;
  TQDSLogEntry(&source).LoadText(expected);
  ASSERT_EQ(expected.front(), "X-Line: 1");

  struct Case {
    const char* what;
    int windowBits;
    TQDSPackedForm form;
    bool readable;
  } cases[] = {
      {"gzip", 16 + MAX_WBITS, TQDSPackedForm::pfGzip, true},
      {"zlib", MAX_WBITS, TQDSPackedForm::pfZlib, true},
      {"raw deflate", -MAX_WBITS, TQDSPackedForm::pfRawDeflate, true},
      {"gzip taken for raw deflate", 16 + MAX_WBITS, TQDSPackedForm::pfRawDeflate, false},
      {"raw deflate taken for zlib", -MAX_WBITS, TQDSPackedForm::pfZlib, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string packed = Pack(body, c.windowBits);
    // Keeps the answer in the form it arrived in: the bytes are stored untouched with their form,
    // and Size is still the decoded length.
    const TQDSLogEntry log(source, packed, c.form);
    EXPECT_EQ(log.Session(), 4);
    EXPECT_EQ(log.Reason, "refresh");
    EXPECT_EQ(log.Size(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(log.DataIn()->Bytes(), packed);
    EXPECT_EQ(log.DataInForm(), c.form);
    Lines lines;
    log.LoadText(lines);
    // A wrong form must not decode into some other text; it must give "INVALID DATA".
    EXPECT_EQ(lines, c.readable ? expected : Lines{"INVALID DATA"});
  }
}

// An empty zlib stream that a server flushed before finishing: 13 bytes.
std::string EmptyFlushedZlib() {
  z_stream z{};
  // The sync flush adds an empty stored block before the finish, which makes the stream longer
  // than the 8 bytes that mark an empty answer in the log's own form.
  EXPECT_EQ(deflateInit(&z, 6), Z_OK);
  std::string out(64, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  EXPECT_GT(out.size(), 8u);
  return out;
}

TEST(LogText, ShortEmptyAndMultiMemberAnswersKeptAsTheyCame) {
  // The log's own form tells an empty answer by its 8 bytes; kept forms are
  // shorter (raw "{}" is 4 bytes) or longer (an empty gzip member is 20).
  struct Case {
    const char* what;
    std::string body;
    std::string packed;
    TQDSPackedForm form;
  } cases[] = {
      {"{} as raw deflate", "{}", Pack("{}", -MAX_WBITS), TQDSPackedForm::pfRawDeflate},
      {"empty gzip", "", Pack("", 16 + MAX_WBITS), TQDSPackedForm::pfGzip},
      {"empty zlib with a flush", "", EmptyFlushedZlib(), TQDSPackedForm::pfZlib},
      {"two gzip members", "{\"a\":1,\"b\":2}",
       Pack("{\"a\":1,", 16 + MAX_WBITS) + Pack("\"b\":2}", 16 + MAX_WBITS),
       TQDSPackedForm::pfGzip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQDSEntry source(1, "X", TDataFlag::ldWeb, {});
    source.Write(c.body.data(), c.body.size());
    Lines expected, lines;
    TQDSLogEntry(&source).LoadText(expected);
    // Each kept form must give the same lines as the log's own copy of the same body.
    TQDSLogEntry(source, c.packed, c.form).LoadText(lines);
    EXPECT_EQ(lines, expected);
  }
}

// The log's own LZ4 copies read back through the text view; damaged ones
// are refused before anything is allocated for their declared length, and
// no cut or changed block reads or writes outside its buffers (this test
// runs under the address sanitizer too).
TEST(LogText, LZ4CopiesRoundTripAndDamagedBlocksFailCleanly) {
  TQDSEntry source(1, "X", TDataFlag::ldWeb, {});
  std::string body = "X-Line: 1\n{\"rows\":[";
  for (int i = 0; i < 300; ++i) body += "[\"SBER\"," + std::to_string(i * 37 % 1000) + "],";
  body += "[]]}";
  source.Write(body.data(), body.size());
  const TQDSLogEntry log(&source);
  ASSERT_EQ(log.DataInForm(), TQDSPackedForm::pfLZ4);
  const std::string packed = log.DataIn()->Bytes();
  Lines lines;
  log.LoadText(lines);
  ASSERT_GT(lines.size(), 300u);
  EXPECT_EQ(lines[0], "X-Line: 1");
  EXPECT_EQ(lines[3], "    [");
  EXPECT_EQ(lines[4], "      \"SBER\",");
  EXPECT_EQ(lines.back(), "}");

  // The block alone, without the 4-byte length prefix, so cases can pair it with a wrong declared
  // length.
  const std::string block = packed.substr(4);
  struct Case {
    const char* what;
    std::string packed;
    std::size_t limit;
    TAnswerDecoding expected;
  } cases[] = {
      {"empty", "", 1 << 20, TAnswerDecoding::adDamaged},
      {"a part of the length", packed.substr(0, 3), 1 << 20, TAnswerDecoding::adDamaged},
      {"the length alone", packed.substr(0, 4), 1 << 20, TAnswerDecoding::adDamaged},
      {"4 GB declared for a few bytes", Le(0xFFFFFFFF, 4) + block.substr(0, 10), SIZE_MAX,
       TAnswerDecoding::adDamaged},
      {"longer than the limit", packed, body.size() - 1, TAnswerDecoding::adTooLarge},
      {"one byte more declared", Le(body.size() + 1, 4) + block, 1 << 20,
       TAnswerDecoding::adDamaged},
      {"one byte less declared", Le(body.size() - 1, 4) + block, 1 << 20,
       TAnswerDecoding::adDamaged},
      {"cut in half", packed.substr(0, packed.size() / 2), 1 << 20, TAnswerDecoding::adDamaged},
      {"the last byte cut", packed.substr(0, packed.size() - 1), 1 << 20,
       TAnswerDecoding::adDamaged},
      {"a byte too many", packed + "x", 1 << 20, TAnswerDecoding::adDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts out non-empty, so the check below proves UnpackAnswer clears its output whenever it
    // fails.
    std::string out = "old";
    EXPECT_EQ(UnpackAnswer(c.packed, TQDSPackedForm::pfLZ4, c.limit, out), c.expected);
    EXPECT_TRUE(out.empty());
    if (c.expected == TAnswerDecoding::adDamaged) {
      Lines damaged;
      // An empty string would leave the source's good copy in place (see DamagedEntry), so "?" is
      // stored instead to really damage it.
      DamagedEntry(&source, c.packed.empty() ? "?" : c.packed,
                   static_cast<std::int64_t>(body.size()))
          .LoadText(damaged);
      EXPECT_EQ(damaged, Lines{"INVALID DATA"});
    }
  }
  // Every cut and every changed byte: refused, or exactly the declared length.
  for (std::size_t n = 0; n <= packed.size(); ++n) {
    std::string out;
    const TAnswerDecoding r =
        UnpackAnswer(packed.substr(0, n), TQDSPackedForm::pfLZ4, 1 << 20, out);
    EXPECT_EQ(r, n == packed.size() ? TAnswerDecoding::adDone : TAnswerDecoding::adDamaged) << n;
  }
  // Only bytes after the length prefix are flipped. A flip may still decode, but then the output
  // must be exactly the declared length.
  for (std::size_t i = 4; i < packed.size(); ++i) {
    std::string changed = packed;
    changed[i] = static_cast<char>(changed[i] ^ 0xA5);
    std::string out;
    if (UnpackAnswer(changed, TQDSPackedForm::pfLZ4, 1 << 20, out) == TAnswerDecoding::adDone) {
      EXPECT_EQ(out.size(), body.size()) << i;
    }
  }
}

TEST(LogEntry, KeepsOnlyItsCompressedBytes) {
  TQDSEntry source(1, "X", TDataFlag::ldWeb, {});
  const std::string body(1 << 20, 'a');
  source.Write(body.data(), body.size());
  const TQDSLogEntry log(&source);
  // The stored bytes must not keep much spare capacity; the limit is twice their size plus 64
  // bytes.
  EXPECT_LT(log.DataIn()->Bytes().capacity(), 2 * log.DataIn()->Bytes().size() + 64);

  std::string wire = Pack(body, 16 + MAX_WBITS);
  // The reserve leaves about 1 MiB of spare capacity in front of the constructor, which must not
  // carry it into the kept copy.
  wire.reserve(1 << 20);  // as a received body carries its buffer's growth room
  const TQDSLogEntry kept(source, std::move(wire), TQDSPackedForm::pfGzip);
  EXPECT_LT(kept.DataIn()->Bytes().capacity(), 2 * kept.DataIn()->Bytes().size() + 64);
}

TEST(JsonLayout, TheWorkedExampleAndStrings) {
  Lines lines;
  LayoutJSONText(R"({"a":1,"b":[1,2]})", lines);
  EXPECT_EQ(lines, (Lines{"{", "  \"a\":1,", "  \"b\":[", "    1,", "    2", "  ]", "}"}));

  lines.clear();
  // Brackets and commas inside quotes are left alone; the text after the outermost comma gets its
  // own line, "x".
  LayoutJSONText(R"({"a":"[,{]}","c":{}},x)", lines);
  EXPECT_EQ(lines, (Lines{"{", "  \"a\":\"[,{]}\",", "  \"c\":{", "  }", "},", "x"}));

  lines.clear();
  LayoutJSONText("}stray]", lines);
  EXPECT_EQ(lines, Lines{"}stray]"}) << "nothing is lost at the outermost level";
}

TEST(JsonLayout, DeepNestingNeitherOverflowsNorGrowsWithoutBound) {
  const std::size_t depth = 200000;
  // 200000 nested arrays give one line per bracket. Indentation is two spaces per level, and the
  // test requires the widest line to stay within 2×64+1 characters.
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  Lines lines;
  LayoutJSONText(text, lines);
  EXPECT_EQ(lines.size(), 2 * depth);
  std::size_t widest = 0;
  for (const std::string& l : lines) widest = std::max(widest, l.size());
  EXPECT_LE(widest, 2u * 64 + 1);
}

TEST(FormattedURL, SchemeAndPort) {
  struct Case {
    const char* url;
    int port;
    bool secured;
    const char* expected;
  };
  // Surrounding spaces are trimmed, and the scheme follows Secured unless the URL already has one,
  // which is kept as written. The port is always inserted after the first host part, even when the
  // URL already names a port.
  const Case cases[] = {
      {"host/qds/engines.json", 80, false, "http://host:80/qds/engines.json"},
      {"  host/p?x=1  ", 443, true, "https://host:443/p?x=1"},
      {"host", 8080, false, "http://host:8080"},
      {"HTTPS://host/p", 443, false, "HTTPS://host:443/p"},
      {"http://host:81/p", 81, false, "http://host:81:81/p"},
  };
  for (const Case& c : cases) {
    TQDSBaseEntry e;
    e.InitialURL = c.url;
    e.InitialPort = c.port;
    e.Secured = c.secured;
    EXPECT_EQ(e.GetFormattedURL(), c.expected) << c.url;
  }
}

// Returns the text the entry gives for a failed request whose answer body is body.
std::string FailureText(const std::string& body) {
  TQDSEntry e(0, "X", TDataFlag::ldWeb, {});
  e.Write(body.data(), body.size());
  return e.AccumulatorAsString();
}

TEST(FailureText, PlainXmlAndHtmlPages) {
  EXPECT_EQ(FailureText(""), "");
  EXPECT_EQ(FailureText("Service unavailable\nretry"), "Service unavailable\nretry");
  // Tags are dropped and the text between them is joined with "\r\n". A page whose elements hold
  // no text (only a comment) comes back with its line ends turned into "\r\n", and a closed title
  // is preferred to the rest of the page.
  EXPECT_EQ(
      FailureText("<html><body><H1>502 Bad\nGateway</H1><p>Try <b>later</b></p></body></html>"),
      "502 Bad\r\nGateway\r\nTry\r\nlater");
  EXPECT_EQ(FailureText("<error>\r\n  <message>Quota\r\nexceeded</message>\n</error>"),
            "Quota\r\nexceeded");
  EXPECT_EQ(FailureText("<a>\n<!-- nothing -->\n</a>"), "<a>\r\n<!-- nothing -->\r\n</a>");
  EXPECT_EQ(FailureText("<!DOCTYPE html><html><head><TITLE>Gateway Timeout</TITLE><br></head>"),
            "Gateway Timeout");
  EXPECT_EQ(FailureText("<html><br>no title here"), "<html><br>no title here");
  EXPECT_EQ(FailureText("<html><title>unclosed"), "<html><title>unclosed");
}

TEST(FailureText, DeeplyNestedPagesAreSafe) {
  std::string deep;
  // 100000 nested elements must neither exhaust the stack nor lose the one piece of text they
  // hold.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  deep += "x";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  EXPECT_EQ(FailureText(deep), "x");
  EXPECT_EQ(FailureText("<h1>" + deep + "</h1>"), "x");
}

TEST(EntryBody, CopyFromInPiecesAndAShortSource) {
  // About 2.5 MB of bytes from i*7, so a piece copied to the wrong place would change the result.
  std::string bytes(2500000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  TQDSMemoryStream source(bytes);
  TQDSEntry e(0, "X", TDataFlag::ldWeb, {});
  EXPECT_EQ(e.CopyFrom(source, bytes.size()), bytes.size());
  EXPECT_EQ(e.Accumulator().Bytes(), bytes);

  TQDSMemoryStream shortSource("abc");
  TQDSEntry f(0, "X", TDataFlag::ldWeb, {});
  // Asking for 10 bytes from a 3-byte source throws EQDSException, and the 3 bytes that were read
  // stay in the accumulator.
  EXPECT_THROW(f.CopyFrom(shortSource, 10), EQDSException);
  EXPECT_EQ(f.Accumulator().Bytes(), "abc") << "what arrived is kept";
}

}  // namespace
}  // namespace tarvo
