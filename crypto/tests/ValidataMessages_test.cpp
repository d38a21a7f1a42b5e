// The provider's message operations on both library interfaces, against the
// stand-in: round trips, the records each operation hands the library, the
// output-block rule, temporaries, tampered inputs and a sweep that fails
// every vendor call of every operation in turn.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "crypto/tests/ValidataFixture.h"
#include "platform/core/Files.h"
#include "standins/pki/tests/StandinApi.h"

namespace tarvo::cryptotest {
namespace {

namespace fs = std::filesystem;
using Provider = std::unique_ptr<TValidataCryptoProvider>;

// Wraps the string's own bytes without copying, so the block is valid only while s lives; a
// temporary such as Blk(SignMem(...)) used as an argument is kept alive until the end of that full
// statement, which is what the tests rely on.
TMemBlk Blk(const std::string& s) {
  return TMemBlk{static_cast<std::uint32_t>(s.size()),
                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.data()))};
}

// A block with a null buffer reads as an empty string whatever its length, so an output the
// provider never filled compares equal to "".
std::string Bytes(const TMemBlk& b) {
  return b.buf == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char*>(b.buf), b.len);
}

// Reads the whole file as binary; a path that cannot be opened yields an empty string rather than
// an error, which the tampering checks treat as no content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so the file is closed and flushed at the end of this statement,
  // before any provider call reads it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Raw 32-byte SHA-256 digest from OpenSSL, compared byte for byte with what HashMem and HashFile
// hand back, so those hashes must be SHA-256 in this setup.
std::string Sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Names only, without the directory, sorted so that two listings compare equal regardless of the
// order the file system returns them in; used to prove that no temporary or partial output is left
// behind.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Fixture with one version-6 and one version-5 provider over the same store profile "Main", a
// private work folder holding data.txt, and a control object that scripts and records the
// library's calls.
class MessagesTest : public ValidataTest {
 protected:
  // The store gets two own certificates; the session certificate of both providers is the one
  // later checked through Me(), and the EC one stays available for signing by alias.
  void SetUp() override {
    ValidataTest::SetUp();
    auto paths = Store("main", {TestCert::OwnSignEncrypt, TestCert::OwnRsa});
    WriteProfiles(dllZPKI, {{"Main", paths.basePath, "", "", ""}});
    // The two factories must produce the two interface classes; the class-name assertions stop
    // every later test from silently running both loops against the same interface.
    v6 = TValidataCryptoProvider::CreateLocal("Main");
    v5 = TValidataCryptoProviderV5::CreateLocal("Main");
    ASSERT_STREQ(v6->ClassName(), "TValidataCryptoProviderV6");
    ASSERT_STREQ(v5->ClassName(), "TValidataCryptoProviderV5");
    dir = box.Path("work");
    fs::create_directories(dir);
    WriteFile(File("data.txt"), data);
    // Clears the trace, counters and scripts left by provider creation, so each test sees only the
    // calls it makes itself.
    control->Reset();
  }
  // Providers are released before the base fixture tears down its environment, so their contexts
  // close while the library and store still exist.
  void TearDown() override {
    v5.reset();
    v6.reset();
    ValidataTest::TearDown();
  }

  std::string File(const std::string& name) const { return dir + "/" + name; }
  // Chooses the provider by interface; every test that loops over version5 goes through this.
  TValidataCryptoProvider& P(bool version5) { return version5 ? *v5 : *v6; }
  TValidataCertificatePtr Me(TValidataCryptoProvider& p) { return p.SessionCertificate(); }

  // Takes a library block over.
  std::string Take(TValidataCryptoProvider& p, TMemBlk& b) {
    std::string s = Bytes(b);
    p.FreeMemBlk(b);
    return s;
  }

  std::string SignMem(TValidataCryptoProvider& p, const std::string& in, bool detached,
                      bool withCert = true) {
    // An empty output block asks the provider to allocate the result; a caller buffer would be
    // filled in place instead (see OutputBlockRule).
    TMemBlk out{0, nullptr};
    // The empty block means there is no existing signature to add to.
    p.SignMem(true, Blk(in), out, detached, TMemBlk{0, nullptr}, withCert);
    return Take(p, out);
  }
  std::string EncryptMem(TValidataCryptoProvider& p, const std::string& in) {
    TMemBlk out{0, nullptr};
    p.EncryptMem(true, Blk(in), out, TValidataCryptoProvider::TCertificateArray{Me(p)});
    return Take(p, out);
  }
  std::string SignAndEncryptMem(TValidataCryptoProvider& p, const std::string& in) {
    TMemBlk out{0, nullptr};
    p.SignAndEncryptMem(true, Blk(in), out, TValidataCryptoProvider::TCertificateArray{Me(p)});
    return Take(p, out);
  }

  Provider v5, v6;
  std::string dir;
  const std::string data = "Order 7: buy 100 at 12.50\n";
};

// --- round trips ------------------------------------------------------------------------

TEST_F(MessagesTest, RoundTripsOnBothVersionsInFilesAndMemory) {
  // Four runs: each interface, once through file entries and once through memory entries, with the
  // trace naming the combination on failure.
  for (bool version5 : {false, true}) {
    for (bool files : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (version5 ? "v5 " : "v6 ") << (files ? "file" : "mem"));
      TValidataCryptoProvider& p = P(version5);
      TValidataSignatures sigs;
      TValidataCertificatePtr sender;
      // Each verification must report exactly one signature, status 0, whose certificate has the
      // session certificate's serial number.
      auto expectOneValid = [&] {
        ASSERT_EQ(sigs.size(), 1u);
        EXPECT_EQ(sigs[0].Status, 0u);
        ASSERT_TRUE(sigs[0].Certificate);
        EXPECT_EQ(sigs[0].Certificate->SerialNumber(), Me(p)->SerialNumber());
      };
      if (files) {
        const std::string in = File("data.txt");
        // attached, then the content back through DeleteSignature
        p.SignFile(true, in, File("a.p7s"), false, "", true);
        EXPECT_TRUE(p.VerifyFile(sigs, File("a.p7s"), File("a.out"), true));
        expectOneValid();
        EXPECT_EQ(ReadFile(File("a.out")), data);
        // detached
        p.SignFile(true, in, File("d.p7s"), true, "", false);
        // A detached signature is checked against the original file passed as the data source,
        // with false so nothing is written.
        EXPECT_TRUE(p.VerifyFile(sigs, File("d.p7s"), in, false));
        expectOneValid();
        // encryption
        p.EncryptFile(true, in, File("e.p7m"), TValidataCryptoProvider::TCertificateArray{Me(p)});
        p.DecryptFile(File("e.p7m"), File("e.out"), &sender);
        EXPECT_EQ(ReadFile(File("e.out")), data);
        // sender is an out parameter; encryption alone carries no signer, so it must come back
        // empty.
        EXPECT_FALSE(sender);  // plain encryption names no sender
        // sign and encrypt
        p.SignAndEncryptFile(true, in, File("se.p7m"),
                             TValidataCryptoProvider::TCertificateArray{Me(p)});
        EXPECT_TRUE(p.DecryptAndVerifyFile(File("se.p7m"), File("se.out"), &sender, sigs));
        expectOneValid();
        EXPECT_EQ(ReadFile(File("se.out")), data);
        ASSERT_TRUE(sender);
        EXPECT_EQ(sender->SerialNumber(), Me(p)->SerialNumber());
        // verify and sign: attached, detached
        p.VerifyAndSignFile(sigs, true, File("a.p7s"), File("vs-a.p7s"), "");
        expectOneValid();
        EXPECT_TRUE(p.VerifyFile(sigs, File("vs-a.p7s"), "", false));
        // Detached form: the input is the data file and d.p7s is the existing signature, so the
        // result carries the old signature plus a new one.
        p.VerifyAndSignFile(sigs, true, in, File("vs-d.p7s"), File("d.p7s"));
        expectOneValid();
        EXPECT_TRUE(p.VerifyFile(sigs, File("vs-d.p7s"), in, false));
        EXPECT_EQ(sigs.size(), 2u);  // the old signature and the new one
        // hashing
        TMemBlk hash{0, nullptr};
        p.HashFile(in, hash);
        // The hash block is provider memory, taken over and compared with an independent digest of
        // the same bytes.
        EXPECT_EQ(Take(p, hash), Sha256(data));
      } else {
        const std::string a = SignMem(p, data, false);
        TMemBlk content{0, nullptr};
        EXPECT_TRUE(p.VerifyMem(sigs, Blk(a), content, true));
        expectOneValid();
        EXPECT_EQ(Take(p, content), data);
        // Detached and without the certificate in the message; verification must find the signer
        // in the store instead.
        const std::string d = SignMem(p, data, true, false);
        TMemBlk detachedData = Blk(data);
        EXPECT_TRUE(p.VerifyMem(sigs, Blk(d), detachedData, false));
        expectOneValid();
        TMemBlk plain{0, nullptr};
        // The encrypted string is a temporary of this statement, alive until DecryptMem returns.
        p.DecryptMem(Blk(EncryptMem(p, data)), plain, &sender);
        EXPECT_EQ(Take(p, plain), data);
        EXPECT_FALSE(sender);
        // plain is reused as the output block after Take released the previous content.
        EXPECT_TRUE(p.DecryptAndVerifyMem(Blk(SignAndEncryptMem(p, data)), plain, &sender, sigs));
        expectOneValid();
        EXPECT_EQ(Take(p, plain), data);
        ASSERT_TRUE(sender);
        TMemBlk out{0, nullptr};
        // An empty detached block makes the input the attached message a; the result is then
        // checked with an empty data block.
        p.VerifyAndSignMem(sigs, true, Blk(a), out, TMemBlk{0, nullptr});
        expectOneValid();
        const std::string vsa = Take(p, out);
        TMemBlk none{0, nullptr};
        EXPECT_TRUE(p.VerifyMem(sigs, Blk(vsa), none, false));
        // Detached form: data is the source and d the existing signature, so the new result holds
        // two signatures.
        p.VerifyAndSignMem(sigs, true, Blk(data), out, Blk(d));
        const std::string vsd = Take(p, out);
        EXPECT_TRUE(p.VerifyMem(sigs, Blk(vsd), detachedData, false));
        EXPECT_EQ(sigs.size(), 2u);
        TMemBlk hash{0, nullptr};
        p.HashMem(Blk(data), hash);
        EXPECT_EQ(Take(p, hash), Sha256(data));
      }
    }
  }
}

// Messages made through one interface must be readable through the other, for attached and
// detached signatures and for encryption; both providers share the same store.
TEST_F(MessagesTest, SignedByOneVersionVerifiedByTheOther) {
  for (bool signV5 : {false, true}) {
    for (bool detached : {false, true}) {
      SCOPED_TRACE(::testing::Message() << signV5 << detached);
      // withCert is false only for detached messages, so the detached case also proves the
      // verifier finds the signer without a certificate in the message.
      const std::string s = SignMem(P(signV5), data, detached, !detached);
      TValidataSignatures sigs;
      TMemBlk d = detached ? Blk(data) : TMemBlk{0, nullptr};
      EXPECT_TRUE(P(!signV5).VerifyMem(sigs, Blk(s), d, false));
      EXPECT_EQ(sigs.size(), 1u);
      TMemBlk plain{0, nullptr};
      // nullptr for the sender: the decryption must work without asking who sent it.
      P(!signV5).DecryptMem(Blk(EncryptMem(P(signV5), data)), plain, nullptr);
      EXPECT_EQ(Take(P(!signV5), plain), data);
    }
  }
}

// A certificate unknown to the store is not found by serial and issuer until AddCertificate
// imports its DER form; the version-5 run also expects 0 before its own import, so an import
// through one provider is not seen by the other's search.
TEST_F(MessagesTest, AddedCertificateIsFoundAfterwards) {
  const auto& tumar = pkitest::Facts(TestCert::TumarSignEncrypt);
  for (bool version5 : {false, true}) {
    TValidataCryptoProvider& p = P(version5);
    TValidataCertificateList list;
    EXPECT_EQ(p.FindAllCertificates(list, {cfSerialNumber, cfIssuer}, {tumar.serial, tumar.issuer},
                                    false, false, false, false),
              0);
    const std::string der = pkitest::CertDer(TestCert::TumarSignEncrypt);
    // The DER bytes stay in der for the whole call, since Blk does not copy.
    p.AddCertificate(Blk(der));
    // Empties the result list so the second search's count is its own.
    list.reset();
    EXPECT_EQ(p.FindAllCertificates(list, {cfSerialNumber, cfIssuer}, {tumar.serial, tumar.issuer},
                                    false, false, false, false),
              1);
  }
}

// --- records and sources --------------------------------------------------------------------

TEST_F(MessagesTest, RecordsHandedToTheLibrary) {
  struct Expect {
    std::string entry;
    std::vector<std::string> lines;
  };
  const std::string in = File("data.txt");
  // Looks up the record of the last call to entry and demands each line followed by a newline, so
  // "flag=0x8" does not match a record that says "flag=0x80".
  auto has = [&](const std::string& entry, const std::vector<std::string>& lines) {
    const std::string call = control->LastCall(entry);
    for (const auto& l : lines)
      EXPECT_NE(call.find(l + "\n"), std::string::npos) << entry << ": " << l << " in\n" << call;
  };
  TValidataSignatures sigs;
  // version 6
  v6->SignFile(true, in, File("a.p7s"), false, "", true);
  // Attached sign with the certificate in the message gives flag 0x8; the detached sign without it
  // gives 0x0, and neither names a separate certificate or an existing signature.
  has("CmsBlkAttSignFile", {"flag=0x8", "mycert=<null>"});
  v6->SignFile(true, in, File("d.p7s"), true, "", false);
  has("CmsBlkDetSignFile", {"flag=0x0", "addsign=<null>"});
  v6->VerifyFile(sigs, File("a.p7s"), File("a.out"), true);
  // Verify with content delete: nsigntodelete is -1 and the output path is the target; the
  // detached verify below differs only by bit 0x4 of vflag, nsigntodelete 0 and no output.
  has("CmsBlkAttVerifyFile",
      {"vflag=0x80c", "keyusage=0x1", "nsigntodelete=-1", "vinfo=0x7ffff", "out=" + File("a.out")});
  v6->VerifyFile(sigs, File("d.p7s"), in, false);
  has("CmsBlkDetVerifyFile", {"vflag=0x808", "nsigntodelete=0", "out=<null>"});
  v6->SignAndEncryptFile(true, in, File("se"), TValidataCryptoProvider::TCertificateArray{Me(*v6)});
  // The version-6 sign-and-encrypt is two entries, a sign without certificate flag followed by an
  // encrypt to one receiver.
  has("CmsBlkAttSignFile", {"flag=0x0"});
  has("CmsBlkEncryptFile", {"eflag=0x0", "receivers=1"});
  v6->DecryptAndVerifyFile(File("se"), File("se.out"), nullptr, sigs);
  // Decrypt-and-verify is likewise two entries; its verify step uses the same flags as an attached
  // verify with delete.
  has("CmsBlkDecryptFile", {"dflag=0x0", "dinfo=0x7ffff"});
  has("CmsBlkAttVerifyFile", {"vflag=0x80c", "nsigntodelete=-1"});
  TMemBlk hash{0, nullptr};
  v6->HashMem(Blk(data), hash);
  v6->FreeMemBlk(hash);
  // Only the presence of an alg field is checked, not its value.
  has("BlkHashMem", {"alg="});
  // version 5
  v5->SignFile(true, in, File("a5.p7s"), false, "", true);
  // Version-5 attached with certificate gives flag 0x9 and detached without certificate 0x2,
  // unlike the 0x8 and 0x0 of the CMS entries above.
  has("SignFile", {"flag=0x9"});
  v5->SignFile(true, in, File("d5.p7s"), true, "", false);
  has("SignFile", {"flag=0x2"});
  v5->VerifyFile(sigs, File("d5.p7s"), in, false);
  has("VerifyFile", {"vflag=0x80a", "keyusage=0x1", "vinfo=0x7ffff"});
  v5->SignAndEncryptFile(true, in, File("se5"),
                         TValidataCryptoProvider::TCertificateArray{Me(*v5)});
  // The library has the version-6 interface too: no session certificate flag.
  has("SignAndEncryptFile", {"flag=0x1", "eflag=0x1"});
  v5->EncryptFile(true, in, File("e5"), TValidataCryptoProvider::TCertificateArray{Me(*v5)});
  has("EncryptFile", {"eflag=0x1"});
  v5->DecryptAndVerifyFile(File("se5"), File("se5.out"), nullptr, sigs);
  // The combined version-5 entry carries the verify flag, the decrypt info mask and the delete
  // count in one record.
  has("DecryptAndVerifyFile", {"vflag=0x80c", "dinfo=0x7ffff", "nsigntodelete=-1"});
  // Adding a signature: the first signer is known by issuer and serial, so bit 0 is cleared.
  v5->SignFile(true, in, File("d5b.p7s"), true, File("d5.p7s"), false);
  // The existing detached signature is passed on as addsign, and the result must then hold both
  // signatures.
  has("SignFile", {"flag=0x2", "addsign=" + File("d5.p7s")});
  EXPECT_TRUE(v5->VerifyFile(sigs, File("d5b.p7s"), in, false));
  EXPECT_EQ(sigs.size(), 2u);
  // An add-signature file that is not signed is dropped.
  v5->SignFile(true, in, File("d5c.p7s"), true, in + ".none", false);
  has("SignFile", {"addsign=<null>"});
}

// Each failure must carry the name of the source that raised it: a vendor entry for one-step
// operations, a provider method for combined or checked ones.
TEST_F(MessagesTest, ErrorsNameTheirSource) {
  const std::string missing = File("missing");
  TValidataSignatures sigs;
  struct Case {
    std::function<void()> call;
    std::string source;
  } cases[] = {
      {[&] { v6->SignFile(true, missing, File("x"), false, "", true); }, "VCERT_CmsBlkAttSignFile"},
      {[&] { v6->VerifyFile(sigs, missing, "", false); }, "VCERT_CmsBlkAttVerifyFile"},
      {[&] { v6->VerifyFile(sigs, missing, File("data.txt"), false); },
       "VCERT_CmsBlkDetVerifyFile"},
      {[&] {
         TMemBlk o{0, nullptr};
         v6->VerifyMem(sigs, Blk("junk"), o, true);
       },
       "VCERT_CmsBlkAttVerifyMem"},
      {[&] {
         TMemBlk d = Blk(data);
         v6->VerifyMem(sigs, Blk("junk"), d, false);
       },
       "VCERT_CmsBlkDetVerifyMem"},
      {[&] { v5->VerifyFile(sigs, missing, "", false); }, "VCERT_VerifyFile"},
      {[&] { v6->DecryptAndVerifyFile(missing, File("o"), nullptr, sigs); },
       "TValidataCryptoProvider.DecryptAndVerifyFile"},
      {[&] {
         TMemBlk o{0, nullptr};
         v5->DecryptAndVerifyMem(Blk("junk"), o, nullptr, sigs);
       },
       "TValidataCryptoProvider.DecryptAndVerifyMem"},
      {[&] { v6->EncryptFile(true, File("data.txt"), File("x"), TValidataCertificates{}); },
       "TValidataCryptoProvider.PrepareEncrypt"},
      {[&] { v5->HashFile(missing, *std::make_unique<TMemBlk>()); }, "VCERT_HashFile"},
  };
  for (auto& c : cases) {
    // Each case must raise an EValidataError; only its source name is compared here.
    const EValidataError e = CatchValidata(c.call);
    EXPECT_EQ(e.SourceName(), c.source);
  }
  const EValidataError none = CatchValidata(
      [&] { v6->EncryptFile(true, File("data.txt"), File("x"), TValidataCertificates{}); });
  // An empty recipient list gives code 4 with the users' text saying no recipients are given; a
  // list holding a null entry below gets a different text saying one recipient is not given.
  EXPECT_EQ(none.ErrorCode(), 4u);
  EXPECT_STREQ(none.what(), "Не заданы получатели зашифрованных данных");
  const EValidataError nullOne = CatchValidata([&] {
    v5->EncryptMem(true, Blk(data), *std::make_unique<TMemBlk>(),
                   TValidataCryptoProvider::TCertificateArray{Me(*v5), nullptr});
  });
  EXPECT_STREQ(nullOne.what(), "Не задан получатель зашифрованных данных");
  // Neither refusal may leave an output file behind.
  EXPECT_FALSE(fs::exists(File("x")));
}

// --- output blocks ---------------------------------------------------------------------------

TEST_F(MessagesTest, OutputBlockRule) {
  // A sentinel buffer of 4096 '#' bytes shows any write by a refused call.
  std::string buffer(4096, '#');
  auto* b = reinterpret_cast<std::uint8_t*>(buffer.data());
  // The input is 26 bytes long, so "no longer than the input" uses 26 and the "length - 1" cases
  // use 25.
  const std::uint32_t n = static_cast<std::uint32_t>(data.size());
  struct Case {
    const char* name;
    std::function<void(TValidataCryptoProvider&)> call;
  } refused[] = {
      {"length without buffer",
       [&](TValidataCryptoProvider& p) {
         TMemBlk o{5, nullptr};
         p.SignMem(true, Blk(data), o, false, TMemBlk{0, nullptr}, true);
       }},
      {"buffer of length 0",
       [&](TValidataCryptoProvider& p) {
         TMemBlk o{0, b};
         p.EncryptMem(true, Blk(data), o, TValidataCryptoProvider::TCertificateArray{Me(p)});
       }},
      {"buffer no longer than the input",
       [&](TValidataCryptoProvider& p) {
         TMemBlk o{n, b};
         p.SignMem(true, Blk(data), o, false, TMemBlk{0, nullptr}, true);
       }},
      {"detached signature, length without buffer",
       [&](TValidataCryptoProvider& p) {
         TMemBlk o{5, nullptr};
         p.SignMem(true, Blk(data), o, true, TMemBlk{0, nullptr}, true);
       }},
      {"decryption: source length - 1",
       [&](TValidataCryptoProvider& p) {
         TMemBlk o{n - 1, b};
         p.DecryptMem(Blk(data), o, nullptr);
       }},
      {"delete signature: source length - 1",
       [&](TValidataCryptoProvider& p) {
         TValidataSignatures sigs;
         TMemBlk o{n - 1, b};
         p.VerifyMem(sigs, Blk(data), o, true);
       }},
      {"decrypt and verify",
       [&](TValidataCryptoProvider& p) {
         TValidataSignatures sigs;
         TMemBlk o{n, b};
         p.DecryptAndVerifyMem(Blk(data), o, nullptr, sigs);
       }},
      {"verify and sign",
       [&](TValidataCryptoProvider& p) {
         TValidataSignatures sigs;
         TMemBlk o{n, b};
         p.VerifyAndSignMem(sigs, true, Blk(data), o, TMemBlk{0, nullptr});
       }},
  };
  // Every refused case on both interfaces must give code 7 from a provider method, with no library
  // call and the buffer untouched.
  for (bool version5 : {false, true}) {
    for (auto& c : refused) {
      SCOPED_TRACE(::testing::Message() << version5 << " " << c.name);
      control->Reset();
      const EValidataError e = CatchValidata([&] { c.call(P(version5)); });
      EXPECT_EQ(e.ErrorCode(), 7u);
      // rfind with position 0 is a starts-with test: the source name must begin with the provider
      // class prefix.
      EXPECT_EQ(e.SourceName().rfind("TValidataCryptoProvider.", 0), 0u) << e.SourceName();
      EXPECT_TRUE(control->CallTrace().empty());  // refused before the library was called
      EXPECT_EQ(buffer, std::string(4096, '#'));
    }
  }
  // A caller's buffer that is large enough is filled in place, nothing allocated.
  for (bool version5 : {false, true}) {
    // A 4096-byte caller buffer is large enough for the signed 26 bytes, so the result stays at b
    // with a length between 26 and 4096.
    TMemBlk o{4096, b};
    P(version5).SignMem(true, Blk(data), o, false, TMemBlk{0, nullptr}, true);
    EXPECT_EQ(o.buf, b);
    EXPECT_GT(o.len, n);
    EXPECT_LT(o.len, 4096u);
  }
}

TEST_F(MessagesTest, Version6SignAndEncryptChecksTheBufferAgainstTheSignedBlock) {
  // Longer than the source, shorter than the signed block that is encrypted.
  std::string buffer(data.size() + 10, '#');
  TMemBlk o{static_cast<std::uint32_t>(buffer.size()),
            reinterpret_cast<std::uint8_t*>(buffer.data())};
  const EValidataError e = CatchValidata([&] {
    v6->SignAndEncryptMem(true, Blk(data), o, TValidataCryptoProvider::TCertificateArray{Me(*v6)});
  });
  // Refused with code 7 before the encrypt entry is ever called, and the caller's buffer still
  // holds only '#'.
  EXPECT_EQ(e.ErrorCode(), 7u);
  EXPECT_EQ(control->CallCount("CmsBlkEncryptMem"), 0u);
  EXPECT_EQ(buffer, std::string(data.size() + 10, '#'));
}

// --- validity ---------------------------------------------------------------------------------

TEST_F(MessagesTest, ZeroWithoutSignaturesOrWithAFailedOneIsNotValid) {
  // Both interfaces, with the verification scripted first to report no signer and then a failed
  // signer.
  for (bool version5 : {false, true}) {
    TValidataCryptoProvider& p = P(version5);
    const std::string s = SignMem(p, data, false);
    const std::string se = SignAndEncryptMem(p, data);
    for (auto answer : {pkitest::PkiControl::VerifyAnswer::NoSigner,
                        pkitest::PkiControl::VerifyAnswer::FailedSigner}) {
      SCOPED_TRACE(::testing::Message() << version5 << static_cast<int>(answer));
      // From here on the control object answers verifications with the scripted result instead of
      // checking the signatures.
      control->ScriptVerification(answer);
      TValidataSignatures sigs;
      TMemBlk none{0, nullptr};
      // Without a valid signer the verify calls answer false instead of raising.
      EXPECT_FALSE(p.VerifyMem(sigs, Blk(s), none, false));
      WriteFile(File("s.p7s"), s);
      EXPECT_FALSE(p.VerifyFile(sigs, File("s.p7s"), "", false));
      TMemBlk plain{0, nullptr};
      EXPECT_FALSE(p.DecryptAndVerifyMem(Blk(se), plain, nullptr, sigs));
      // The plaintext may have been handed out even though verification failed, so it is released
      // wiped.
      p.FreeMemBlkSecret(plain);
      // Nothing is signed over it.
      TMemBlk out{0, nullptr};
      // Verify-and-sign refuses to sign over a message without a valid signature: it raises
      // VCERT_E_BAD_SIGNATURE and hands out no block and no file.
      EXPECT_EQ(CatchValidata([&] {
                  p.VerifyAndSignMem(sigs, true, Blk(s), out, TMemBlk{0, nullptr});
                }).ErrorCode(),
                VCERT_E_BAD_SIGNATURE);
      EXPECT_EQ(out.buf, nullptr);
      EXPECT_EQ(CatchValidata([&] {
                  p.VerifyAndSignFile(sigs, true, File("s.p7s"), File("vs.p7s"), "");
                }).ErrorCode(),
                VCERT_E_BAD_SIGNATURE);
      EXPECT_FALSE(fs::exists(File("vs.p7s")));
      // Restores real verification so the next version's setup runs unscripted.
      control->ScriptVerification(pkitest::PkiControl::VerifyAnswer::Real);
    }
  }
}

// A detached signature checked against other data answers false, and the one signature still
// carries its own status, a status text and the signer certificate.
TEST_F(MessagesTest, BrokenSignatureAnswersFalseWithEachSignaturesStatus) {
  for (bool version5 : {false, true}) {
    TValidataCryptoProvider& p = P(version5);
    WriteFile(File("d.p7s"), SignMem(p, data, true));
    WriteFile(File("other.txt"), "other data");
    TValidataSignatures sigs;
    EXPECT_FALSE(p.VerifyFile(sigs, File("d.p7s"), File("other.txt"), false));
    ASSERT_EQ(sigs.size(), 1u);
    EXPECT_EQ(sigs[0].Status, VCERT_E_BAD_SIGNATURE);
    EXPECT_FALSE(sigs[0].StatusStr.empty());
    ASSERT_TRUE(sigs[0].Certificate);
  }
}

// --- information --------------------------------------------------------------------------------

TEST_F(MessagesTest, IsSignedAndIsEncryptedWithRecipients) {
  // Two recipients: the session certificate, which the store holds, and a certificate created from
  // a file the store does not hold.
  const auto& own = pkitest::Facts(TestCert::OwnRsa);  // the session certificate
  const auto& tumar = pkitest::Facts(TestCert::TumarSignEncrypt);
  // A message to the own certificate and to one the store does not know.
  auto stranger = TValidataCertificate::Create(*v6, tumar.certPath);
  const TValidataCryptoProvider::TCertificateArray to{Me(*v6), stranger};
  TMemBlk enc{0, nullptr};
  v6->EncryptMem(true, Blk(data), enc, to);
  const std::string enveloped = Take(*v6, enc);
  WriteFile(File("e.p7m"), enveloped);
  // The same message by key identifier (made by the stand-in directly).
  pkitest::StandinApi api(pkitest::ScenarioLibraryPath(Scenario::Both));
  // The same two recipients, with the flag the comment above describes as identifying them by key
  // identifier; Receivers is set on the next lines.
  TEncryptParams ep{0x10, nullptr, 2, nullptr};
  TCertificate recs[2] = {Me(*v6)->Certificate(), stranger->Certificate()};
  ep.Receivers = recs;
  auto cmsEncrypt =
      reinterpret_cast<TVCERT_CmsBlkEncryptMem>(api.lib.FindSymbol("VCERT_CmsBlkEncryptMem"));
  TMemBlk in = Blk(data);
  // Called with v6's context, so the result can be released through v6 by Take.
  ASSERT_EQ(cmsEncrypt(v6->Context(), &ep, &in, &enc), 0u);
  const std::string byKeyId = Take(*v6, enc);

  for (bool version5 : {false, true}) {
    TValidataCryptoProvider& p = P(version5);
    SCOPED_TRACE(version5);
    // Neither a plain file nor an enveloped one counts as signed.
    EXPECT_FALSE(p.IsSignedFile(File("data.txt")));
    EXPECT_FALSE(p.IsSignedFile(File("e.p7m")));
    EXPECT_FALSE(p.IsEncryptedFile(File("data.txt"), nullptr, nullptr));
    EXPECT_TRUE(p.IsSignedMem(Blk(SignMem(p, data, true))));
    TValidataCertificates receivers;
    // Recipients named by issuer and serial are matched by serial: the known one carries a
    // provider, the unknown one has none but keeps its issuer.
    EXPECT_TRUE(p.IsEncryptedFile(File("e.p7m"), nullptr, &receivers));
    ASSERT_EQ(receivers.Count(), 2);
    std::map<std::string, TValidataCertificatePtr> bySerial;
    for (const auto& c : receivers) bySerial[c->SerialNumber()] = c;
    ASSERT_TRUE(bySerial.count(own.serial));
    EXPECT_NE(bySerial[own.serial]->CryptoProvider(), nullptr);  // found in the store
    ASSERT_TRUE(bySerial.count(tumar.serial));
    EXPECT_EQ(bySerial[tumar.serial]->CryptoProvider(), nullptr);  // without provider
    EXPECT_EQ(bySerial[tumar.serial]->Issuer(), tumar.issuer);
    TValidataCertificates byKey;
    TValidataCertificatePtr sender;
    // Recipients named by key identifier: the own one is resolved to the store certificate, the
    // other stays a certificate without provider that carries the key identifier and has the
    // key-identifier field bit set.
    EXPECT_TRUE(p.IsEncryptedMem(Blk(byKeyId), &sender, &byKey));
    // No sender for a plain encryption, on either interface.
    EXPECT_FALSE(sender);
    ASSERT_EQ(byKey.Count(), 2);
    int unknown = 0;
    for (const auto& c : byKey) {
      if (c->CryptoProvider() != nullptr) {
        EXPECT_EQ(c->SerialNumber(), own.serial);
      } else {
        ++unknown;
        EXPECT_EQ(c->KeyId(), tumar.keyId);
        EXPECT_NE(c->Fields() & CertFieldBit(cfKeyId), 0u);
      }
    }
    EXPECT_EQ(unknown, 1);
  }
}

TEST_F(MessagesTest, OnlyTheFirstThousandRecipientsAreLookedUp) {
  // 1001 copies of the same recipient; the information call returns exactly 1000 entries, all kept
  // even though they are the same certificate.
  const TValidataCryptoProvider::TCertificateArray to(1001, Me(*v6));
  TMemBlk enc{0, nullptr};
  v6->EncryptMem(true, Blk(data), enc, to);
  const std::string enveloped = Take(*v6, enc);
  for (bool version5 : {false, true}) {
    TValidataCertificates receivers;
    EXPECT_TRUE(P(version5).IsEncryptedMem(Blk(enveloped), nullptr, &receivers));
    EXPECT_EQ(receivers.Count(), 1000);
  }
}

// Only version 5 names the sender of a signed-and-encrypted message, as a certificate found in the
// store.
TEST_F(MessagesTest, Version5SenderOfASignedAndEncryptedMessage) {
  TValidataCertificatePtr sender;
  TValidataCertificates receivers;
  EXPECT_TRUE(v5->IsEncryptedMem(Blk(SignAndEncryptMem(*v5, data)), &sender, &receivers));
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->SerialNumber(), Me(*v5)->SerialNumber());
  EXPECT_NE(sender->CryptoProvider(), nullptr);
  // Plain encryption names no sender; version 6 never does.
  EXPECT_TRUE(v5->IsEncryptedMem(Blk(EncryptMem(*v5, data)), &sender, nullptr));
  EXPECT_FALSE(sender);
  // Version 6 leaves the sender empty even for a signed-and-encrypted message.
  EXPECT_TRUE(v6->IsEncryptedMem(Blk(SignAndEncryptMem(*v6, data)), &sender, nullptr));
  EXPECT_FALSE(sender);
}

// --- temporaries -----------------------------------------------------------------------------

TEST_F(MessagesTest, Version6TemporariesArePrivateAndAlwaysRemoved) {
  v6->SignAndEncryptFile(true, File("data.txt"), File("se.p7m"),
                         TValidataCryptoProvider::TCertificateArray{Me(*v6)});
  TValidataSignatures sigs;
  control->Reset();
  // The control object records one line per file opened by an entry, "<entry> <mode> <path>"; the
  // reset leaves only this call's lines.
  ASSERT_TRUE(v6->DecryptAndVerifyFile(File("se.p7m"), File("plain.txt"), nullptr, sigs));
  const auto trace = control->FileTrace();
  // decrypt: input, temporary (output); verify: temporary (input), target (output)
  ASSERT_EQ(trace.size(), 4u);
  // The temporary sits beside the target as a hidden ".plain.txt.tmp-" name opened with mode 0600,
  // written by decrypt and read back by verify.
  const std::string tempLine = trace[1];
  EXPECT_EQ(tempLine.rfind("VCERT_CmsBlkDecryptFile 0600 " + dir + "/.plain.txt.tmp-", 0), 0u)
      << tempLine;
  EXPECT_EQ(trace[2].rfind("VCERT_CmsBlkAttVerifyFile 0600 " + dir + "/.plain.txt.tmp-", 0), 0u)
      << trace[2];
  const auto clean = FolderEntries(dir);
  // After success only the inputs and the target remain.
  EXPECT_EQ(clean, (std::vector<std::string>{"data.txt", "plain.txt", "se.p7m"}));
  fs::remove(File("plain.txt"));
  // The second step fails: the status is raised, the temporary is gone.
  for (const char* failing : {"CmsBlkAttVerifyFile", "CmsBlkDecryptFile"}) {
    control->Reset();
    // Fails the first call of the named entry with the given status; whichever step fails, the
    // status comes back under the provider method name and neither target nor temporary survives.
    control->FailCall(failing, 1, 0xE07000F1);
    const EValidataError e = CatchValidata(
        [&] { v6->DecryptAndVerifyFile(File("se.p7m"), File("plain.txt"), nullptr, sigs); });
    EXPECT_EQ(e.ErrorCode(), 0xE07000F1u);
    EXPECT_EQ(e.SourceName(), "TValidataCryptoProvider.DecryptAndVerifyFile");
    EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"data.txt", "se.p7m"})) << failing;
  }
  // Sign and encrypt: the signed temporary is private and removed, also on failure.
  for (std::uint32_t fail : {0u, 1u}) {
    control->Reset();
    if (fail != 0) control->FailCall("CmsBlkEncryptFile", 1, 0xE07000F1);
    try {
      v6->SignAndEncryptFile(true, File("data.txt"), File("se2.p7m"),
                             TValidataCryptoProvider::TCertificateArray{Me(*v6)});
    } catch (const EValidataError& e) {
      EXPECT_EQ(e.SourceName(), "VCERT_CmsBlkEncryptFile");
    }
    const auto t = control->FileTrace();
    // An injected failure stops the entry before it opens its files.
    ASSERT_EQ(t.size(), fail == 0 ? 4u : 2u) << ::testing::PrintToString(t);
    // The signed temporary is named from the target as ".se2.p7m.tmp-" and opened 0600.
    EXPECT_EQ(t[1].rfind("VCERT_CmsBlkAttSignFile 0600 " + dir + "/.se2.p7m.tmp-", 0), 0u) << t[1];
    if (fail == 0) {
      EXPECT_EQ(t[2].rfind("VCERT_CmsBlkEncryptFile 0600 " + dir + "/.se2.p7m.tmp-", 0), 0u)
          << t[2];
    }
    // The target exists only when the encrypt step ran; in both cases the folder returns to its
    // earlier content once it is removed.
    EXPECT_EQ(fs::exists(File("se2.p7m")), fail == 0);
    fs::remove(File("se2.p7m"));
    EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"data.txt", "se.p7m"}));
  }
}

// --- large payloads ----------------------------------------------------------------------

// A few megabytes of non-zero bytes.
std::string LargePayload() {
  // 4u << 20 is 4194304 bytes; 1 + i % 251 runs 1 to 251 and starts over, for example i = 250
  // gives 251 and i = 251 gives 1, so no byte is zero.
  std::string big(4u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(1 + i % 251);
  return big;
}

TEST_F(MessagesTest, MessageEntriesCopyALargePayloadAtMostOnce) {
  const std::string big = LargePayload();
  WriteFile(File("big.bin"), big);
  // One copy of a result is the payload and a little framing; a second copy
  // would double it.
  const std::uint64_t once = big.size() + (64u << 10);
  // Runs op and checks every entry it reached; answers the bytes copied by
  // the entry named main.
  auto copiedBy = [&](const std::string& main, const std::function<void()>& op) {
    // Each measured operation starts from a clean trace and clean copy counters.
    control->Reset();
    op();
    std::set<std::string> entries;
    for (const std::string& e : control->CallTrace()) entries.insert(e);
    // The main entry may be recorded with or without the VCERT_ prefix; either counts as reached.
    EXPECT_TRUE(entries.count(main) != 0 || entries.count("VCERT_" + main) != 0)
        << main << " not reached: " << ::testing::PrintToString(entries);
    // Every entry reached, not just the main one, may copy at most the payload plus 64 KiB, here
    // 4194304 + 65536 = 4259840 bytes.
    for (const std::string& e : entries)
      EXPECT_LE(control->CopiedBytes(e), once) << e << " copied the payload more than once";
    // The count is taken under the unprefixed name; the memory checks below require it to be at
    // least the payload size, meaning the result was copied into the caller's block.
    return control->CopiedBytes(main);
  };
  for (bool version5 : {false, true}) {
    SCOPED_TRACE(version5 ? "v5" : "v6");
    TValidataCryptoProvider& p = P(version5);
    const TValidataCryptoProvider::TCertificateArray me{Me(p)};
    TValidataSignatures sigs;
    TValidataCertificatePtr sender;
    // The same operation runs through the CMS entry on version 6 and the message entry on version
    // 5.
    auto name = [&](const char* v6Name, const char* v5Name) {
      return std::string(version5 ? v5Name : v6Name);
    };
    // Memory: each result is handed over once, into the caller's block.
    TMemBlk signedBlk{0, nullptr}, content{0, nullptr}, sealed{0, nullptr}, plain{0, nullptr};
    EXPECT_GE(copiedBy(name("CmsBlkAttSignMem", "SignMem"),
                       [&] {
                         p.SignMem(true, Blk(big), signedBlk, false, TMemBlk{0, nullptr}, true);
                       }),
              big.size());
    // signedBlk from the previous step is the input here; content receives the deleted-signature
    // payload.
    EXPECT_GE(copiedBy(name("CmsBlkAttVerifyMem", "VerifyMem"),
                       [&] { EXPECT_TRUE(p.VerifyMem(sigs, signedBlk, content, true)); }),
              big.size());
    EXPECT_TRUE(Bytes(content) == big);
    EXPECT_GE(copiedBy(name("CmsBlkEncryptMem", "EncryptMem"),
                       [&] { p.EncryptMem(true, Blk(big), sealed, me); }),
              big.size());
    EXPECT_GE(copiedBy(name("CmsBlkDecryptMem", "DecryptMem"),
                       [&] { p.DecryptMem(sealed, plain, &sender); }),
              big.size());
    EXPECT_TRUE(Bytes(plain) == big);
    // Both blocks are released before the combined operations reuse them as empty outputs.
    p.FreeMemBlk(sealed);
    p.FreeMemBlk(plain);
    // For the combined version-6 operation the last step, encryption, is the one measured.
    EXPECT_GE(copiedBy(name("CmsBlkEncryptMem", "SignAndEncryptMem"),
                       [&] { p.SignAndEncryptMem(true, Blk(big), sealed, me); }),
              big.size());
    EXPECT_GE(copiedBy(name("CmsBlkAttVerifyMem", "DecryptAndVerifyMem"),
                       [&] { EXPECT_TRUE(p.DecryptAndVerifyMem(sealed, plain, &sender, sigs)); }),
              big.size());
    EXPECT_TRUE(Bytes(plain) == big);
    for (TMemBlk* b : {&signedBlk, &content, &sealed, &plain}) p.FreeMemBlk(*b);
    // Files: streamed, at most one pass through memory.
    const std::string in = File("big.bin");
    copiedBy(name("CmsBlkAttSignFile", "SignFile"),
             [&] { p.SignFile(true, in, File("big.p7s"), false, "", true); });
    copiedBy(name("CmsBlkAttVerifyFile", "VerifyFile"),
             [&] { EXPECT_TRUE(p.VerifyFile(sigs, File("big.p7s"), File("big.out"), true)); });
    EXPECT_TRUE(ReadFile(File("big.out")) == big);
    copiedBy(name("CmsBlkEncryptFile", "EncryptFile"),
             [&] { p.EncryptFile(true, in, File("big.p7m"), me); });
    copiedBy(name("CmsBlkDecryptFile", "DecryptFile"),
             [&] { p.DecryptFile(File("big.p7m"), File("big.dec"), &sender); });
    EXPECT_TRUE(ReadFile(File("big.dec")) == big);
    copiedBy(name("CmsBlkEncryptFile", "SignAndEncryptFile"),
             [&] { p.SignAndEncryptFile(true, in, File("big.se"), me); });
    copiedBy(name("CmsBlkAttVerifyFile", "DecryptAndVerifyFile"), [&] {
      EXPECT_TRUE(p.DecryptAndVerifyFile(File("big.se"), File("big.dv"), &sender, sigs));
    });
    EXPECT_TRUE(ReadFile(File("big.dv")) == big);
  }
}

// LargeFrees(true) counts large blocks released after wiping and LargeFrees(false) those released
// without; the intermediate signed block of each combined version-6 step must be released exactly
// once, wiped.
TEST_F(MessagesTest, Version6CombinedTemporaryBlocksAreWipedBeforeRelease) {
  const std::string big = LargePayload();
  const TValidataCryptoProvider::TCertificateArray me{Me(*v6)};
  TValidataSignatures sigs;
  // The signed block between signing and encrypting.
  control->Reset();
  TMemBlk sealed{0, nullptr};
  v6->SignAndEncryptMem(true, Blk(big), sealed, me);
  EXPECT_EQ(control->LargeFrees(false), 0);
  EXPECT_EQ(control->LargeFrees(true), 1);
  // The decrypted signed block between decrypting and verifying.
  control->Reset();
  TMemBlk plain{0, nullptr};
  // sealed from the signing step above is still held and serves as input here.
  EXPECT_TRUE(v6->DecryptAndVerifyMem(sealed, plain, nullptr, sigs));
  EXPECT_EQ(control->LargeFrees(false), 0);
  EXPECT_EQ(control->LargeFrees(true), 1);
  EXPECT_TRUE(Bytes(plain) == big);
  // Also when the second step fails.
  for (const char* failing : {"CmsBlkEncryptMem", "CmsBlkAttVerifyMem"}) {
    SCOPED_TRACE(failing);
    control->Reset();
    control->FailCall(failing, 1, 0xE07000F1);
    TMemBlk out{0, nullptr};
    CatchValidata([&] {
      if (std::string(failing) == "CmsBlkEncryptMem")
        v6->SignAndEncryptMem(true, Blk(big), out, me);
      else
        v6->DecryptAndVerifyMem(sealed, out, nullptr, sigs);
    });
    EXPECT_EQ(out.buf, nullptr);
    EXPECT_EQ(control->LargeFrees(false), 0);
    EXPECT_EQ(control->LargeFrees(true), 1);
  }
  // The caller's own results are not wiped by the release: the counter tells.
  control->Reset();
  // A caller's own result goes through the plain release path, so it counts once without wiping.
  v6->FreeMemBlk(plain);
  EXPECT_EQ(control->LargeFrees(false), 1);
  v6->FreeMemBlk(sealed);
}

// A provider built in crypto-server mode from a laid-out server store names the session
// certificate in every record it hands the library, as the same hash:20 value in the mycert-style
// field of each entry.
TEST_F(MessagesTest, CryptoServerSessionIsMyCertOfEveryRecord) {
  pkitest::StoreContent content = pkitest::DefaultStoreContent();
  content.own = {TestCert::OwnSignEncrypt};
  auto srv = pkitest::LayoutStore(box.Path("srv"), content);
  auto p = TValidataCryptoProvider::CreateRemote(ptGost, srv.server, "", 10);
  ASSERT_TRUE(p->CryptoServerMode());
  const std::string s = SignMem(*p, data, false);
  // The field name changes per entry (mycert, vmycert, emycert, dmycert) but its value is the
  // same.
  EXPECT_NE(control->LastCall("CmsBlkAttSignMem").find("mycert=hash:20\n"), std::string::npos);
  TValidataSignatures sigs;
  TMemBlk none{0, nullptr};
  EXPECT_TRUE(p->VerifyMem(sigs, Blk(s), none, false));
  EXPECT_NE(control->LastCall("CmsBlkAttVerifyMem").find("vmycert=hash:20\n"), std::string::npos);
  TMemBlk plain{0, nullptr};
  p->DecryptMem(Blk(EncryptMem(*p, data)), plain, nullptr);
  EXPECT_EQ(Take(*p, plain), data);
  EXPECT_NE(control->LastCall("CmsBlkEncryptMem").find("emycert=hash:20\n"), std::string::npos);
  EXPECT_NE(control->LastCall("CmsBlkDecryptMem").find("dmycert=hash:20\n"), std::string::npos);
  p->AddCertificate(Blk(pkitest::CertDer(TestCert::TumarSignEncrypt)));
  // Import records carry flag 0x2 followed directly by the session certificate.
  EXPECT_NE(control->LastCall("ImportMem").find("flag=0x2\nmycert=hash:20\n"), std::string::npos);
}

TEST_F(MessagesTest, RevokedSignerIsNotValid) {
  for (bool version5 : {false, true}) {
    // Detached and with the certificate in the message, so the verifying store sees the signer's
    // certificate.
    const std::string s = SignMem(P(version5), data, true);
    struct Case {
      const char* name;
      std::vector<TestCert> revoked, authorities;
      std::uint32_t status;
    } cases[] = {
        {"revoked", {TestCert::OwnRsa}, {TestCert::Authority}, pkitest::kStatusCertRevoked}};
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << version5 << " " << c.name);
      pkitest::StoreContent content = pkitest::DefaultStoreContent();
      content.own = {TestCert::OwnSignEncrypt};
      content.revoked = c.revoked;
      content.authorities = c.authorities;
      // A separate store whose own certificate is the EC one, lists the session certificate from
      // SetUp as revoked and trusts the authority.
      auto paths = pkitest::LayoutStore(box.Path(c.name), content);
      // The profile file is rewritten with both profiles, so "Main" stays usable by the fixture's
      // providers.
      WriteProfiles(dllZPKI,
                    {{"Main", box.Path("main"), "", "", ""}, {"V", paths.basePath, "", "", ""}});
      Provider verifier = version5 ? TValidataCryptoProviderV5::CreateLocal("V")
                                   : TValidataCryptoProvider::CreateLocal("V");
      TValidataSignatures sigs;
      TMemBlk d = Blk(data);
      EXPECT_FALSE(verifier->VerifyMem(sigs, Blk(s), d, false));
      ASSERT_EQ(sigs.size(), 1u);
      // The revocation shows as the signature's status while the call answers false.
      EXPECT_EQ(sigs[0].Status, c.status);
    }
  }
}

// Signers the verifying store holds but does not accept, made at run time
// beside the session certificate: one out of its validity (its authority
// trusted), one under an authority the store does not know, one the store
// lists as revoked. Each signature carries the signer's own status, on both
// versions, files and memory.
TEST_F(MessagesTest, ExpiredUntrustedAndRevokedSignersAreNotValid) {
  // The generated signers are added to this store by alias, with the session certificate checked
  // next to be the EC one, so none of them signs through the provider.
  auto paths = Store("signers", {TestCert::OwnSignEncrypt});
  control->AddSigner(paths, "zz-expired", pkitest::PkiControl::SignerKind::Expired);
  control->AddSigner(paths, "zz-foreign", pkitest::PkiControl::SignerKind::UnknownAuthority);
  control->AddSigner(paths, "zz-revoked", pkitest::PkiControl::SignerKind::Revoked);
  WriteProfiles(dllZPKI,
                {{"Main", box.Path("main"), "", "", ""}, {"S", paths.basePath, "", "", ""}});
  Provider s5 = TValidataCryptoProviderV5::CreateLocal("S");
  Provider s6 = TValidataCryptoProvider::CreateLocal("S");
  ASSERT_EQ(Me(*s6)->SerialNumber(), pkitest::Facts(TestCert::OwnSignEncrypt).serial);
  pkitest::StandinApi api(pkitest::ScenarioLibraryPath(Scenario::Both));
  auto attSign =
      reinterpret_cast<TVCERT_CmsBlkAttSignMem>(api.lib.FindSymbol("VCERT_CmsBlkAttSignMem"));
  auto detSign =
      reinterpret_cast<TVCERT_CmsBlkDetSignMem>(api.lib.FindSymbol("VCERT_CmsBlkDetSignMem"));
  const struct {
    const char* alias;
    std::uint32_t status;
  } cases[] = {{"zz-expired", pkitest::kStatusCertExpired},
               {"zz-foreign", pkitest::kStatusCertUntrusted},
               {"zz-revoked", pkitest::kStatusCertRevoked}};
  for (const auto& c : cases) {
    for (bool detached : {false, true}) {
      // Signed by the stand-in directly: the session certificate is not the signer.
      std::string alias = c.alias;
      TCertId id{};
      id.ChoiceType = ID_ALIAS;
      id.alias = alias.data();
      // Signing through the library directly, identifying the signer by alias in s6's context.
      TSignParams sp{8, &id};
      TMemBlk in = Blk(data), out{0, nullptr}, none{0, nullptr};
      ASSERT_EQ(detached ? detSign(s6->Context(), &sp, &in, &none, &out)
                         : attSign(s6->Context(), &sp, &in, &out),
                0u);
      const std::string message = Take(*s6, out);
      WriteFile(File("g.p7s"), message);
      for (bool version5 : {false, true}) {
        for (bool files : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << c.alias << (detached ? " detached " : " attached ")
                       << (version5 ? "v5 " : "v6 ") << (files ? "file" : "mem"));
          TValidataCryptoProvider& p = version5 ? *s5 : *s6;
          TValidataSignatures sigs;
          if (files) {
            // Attached messages are verified with content delete, so an invalid signer must also
            // leave no output file or block.
            EXPECT_FALSE(detached ? p.VerifyFile(sigs, File("g.p7s"), File("data.txt"), false)
                                  : p.VerifyFile(sigs, File("g.p7s"), File("g.out"), true));
            EXPECT_FALSE(fs::exists(File("g.out")));
          } else {
            TMemBlk d = Blk(data), plain{0, nullptr};
            EXPECT_FALSE(detached ? p.VerifyMem(sigs, Blk(message), d, false)
                                  : p.VerifyMem(sigs, Blk(message), plain, true));
            EXPECT_EQ(plain.buf, nullptr);
          }
          ASSERT_EQ(sigs.size(), 1u);
          EXPECT_EQ(sigs[0].Status, c.status);
          ASSERT_TRUE(sigs[0].Certificate);
          // The signature's certificate is the generated signer's, so the status belongs to that
          // signer.
          EXPECT_EQ(sigs[0].Certificate->Subject(),
                    std::string("CN=") + c.alias + " Signer, O=Tarvo Generated");
        }
      }
    }
  }
}

// Version 5 adding a signature: sign flag bit 0 follows whether the first
// signer of the add-signature input is named by certificate hash, and the
// library then names the new signer the same way.
TEST_F(MessagesTest, Version5AddSignatureFollowsTheFirstSignersHash) {
  pkitest::StandinApi api(pkitest::ScenarioLibraryPath(Scenario::Both));
  auto attSign =
      reinterpret_cast<TVCERT_CmsBlkAttSignMem>(api.lib.FindSymbol("VCERT_CmsBlkAttSignMem"));
  auto detSign =
      reinterpret_cast<TVCERT_CmsBlkDetSignMem>(api.lib.FindSymbol("VCERT_CmsBlkDetSignMem"));
  auto signedInfo =
      reinterpret_cast<TVCERT_SignedInfoMem>(api.lib.FindSymbol("VCERT_SignedInfoMem"));
  auto freeInfo = reinterpret_cast<TVCERT_FreeSignedInfoResult>(
      api.lib.FindSymbol("VCERT_FreeSignedInfoResult"));
  // Signers of a message named by certificate hash.
  auto byHashCount = [&](const std::string& message) {
    // Counts the signers named by certificate hash, then returns the information to the library
    // through its own release entry.
    TSignedInfoResult info{};
    TMemBlk m = Blk(message);
    EXPECT_EQ(signedInfo(v5->Context(), &m, &info), 0u);
    int n = 0;
    for (std::uint32_t i = 0; i < info.SignNum; ++i)
      n += info.Infos[i].CertId->ChoiceType == ID_CERTHASH ? 1 : 0;
    freeInfo(v5->Context(), &info);
    return n;
  };
  // The first signer is the EC certificate; the session's signer is the RSA one.
  std::string alias = pkitest::Facts(TestCert::OwnSignEncrypt).name;
  TCertId ec{};
  ec.ChoiceType = ID_ALIAS;
  ec.alias = alias.data();
  for (bool detached : {false, true}) {
    for (bool byHash : {true, false}) {
      // Bit 0x20 makes the first signer named by certificate hash; the assertion after signing
      // confirms one such signer, or none without the bit.
      TSignParams sp{8u | (byHash ? 0x20u : 0u), &ec};
      TMemBlk in = Blk(data), out{0, nullptr}, none{0, nullptr};
      ASSERT_EQ(detached ? detSign(v5->Context(), &sp, &in, &none, &out)
                         : attSign(v5->Context(), &sp, &in, &out),
                0u);
      // Later add-signature calls consume first from memory and from first.p7s.
      const std::string first = Take(*v5, out);
      ASSERT_EQ(byHashCount(first), byHash ? 1 : 0);
      WriteFile(File("first.p7s"), first);
      for (bool files : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << (detached ? "detached " : "attached ")
                     << (byHash ? "by hash " : "by issuer ") << (files ? "file" : "mem"));
        std::string second;
        if (files) {
          v5->SignFile(true, File("data.txt"), File("second.p7s"), detached, File("first.p7s"),
                       true);
          second = ReadFile(File("second.p7s"));
        } else {
          // out was released by Take and serves again as an empty output.
          v5->SignMem(true, Blk(data), out, detached, Blk(first), true);
          second = Take(*v5, out);
        }
        // The expected flag, e.g. detached and by hash gives 8 | 2 | 1 = 0xb, attached by issuer
        // gives 0x8; the record must start with that line.
        const std::uint32_t flag = 8u | (detached ? 2u : 0u) | (byHash ? 1u : 0u);
        std::ostringstream expected;
        expected << "flag=0x" << std::hex << flag << "\n";
        EXPECT_EQ(control->LastCall(files ? "SignFile" : "SignMem").rfind(expected.str(), 0), 0u)
            << control->LastCall(files ? "SignFile" : "SignMem");
        // The new signer is named the same way as the first, so by-hash messages end with two such
        // signers and by-issuer ones with none.
        EXPECT_EQ(byHashCount(second), byHash ? 2 : 0);
        TValidataSignatures sigs;
        TMemBlk d = Blk(data), none2{0, nullptr};
        EXPECT_TRUE(v5->VerifyMem(sigs, Blk(second), detached ? d : none2, false));
        ASSERT_EQ(sigs.size(), 2u);
        EXPECT_EQ(sigs[0].Status, 0u);
        EXPECT_EQ(sigs[1].Status, 0u);
      }
    }
  }
}

// A decrypt result that names no sender, or one whose certificate cannot be
// made, still goes back to the library; the output the caller got stays its own.
TEST_F(MessagesTest, DecryptResultIsReleasedWithoutAUsableSender) {
  using Script = pkitest::PkiControl::DecryptSender;
  for (bool version5 : {false, true}) {
    TValidataCryptoProvider& p = P(version5);
    const std::string enveloped = EncryptMem(p, data);
    const std::string coded = SignAndEncryptMem(p, data);
    WriteFile(File("e.p7m"), enveloped);
    for (Script script : {Script::Unnamed, Script::WithoutIdentity}) {
      for (int op = 0; op < 3; ++op) {
        SCOPED_TRACE(::testing::Message()
                     << (version5 ? "v5 " : "v6 ") << static_cast<int>(script) << " op " << op);
        // Removes the previous run's file so the content check reads only this run's output.
        fs::remove(File("e.out"));
        const std::int64_t before = control->LiveAllocations();
        control->ScriptDecryptSender(script);
        // sender starts non-empty, so the check that it is empty proves each call cleared it.
        TValidataCertificatePtr sender = Me(p);
        TMemBlk plain{0, nullptr};
        TValidataSignatures sigs;
        // op 0 decrypts memory, op 1 a file, op 2 decrypts and verifies memory.
        auto call = [&] {
          if (op == 0) p.DecryptMem(Blk(enveloped), plain, &sender);
          if (op == 1) p.DecryptFile(File("e.p7m"), File("e.out"), &sender);
          if (op == 2) p.DecryptAndVerifyMem(Blk(coded), plain, &sender, sigs);
        };
        // A result naming no sender succeeds; one whose sender certificate cannot be built raises
        // code 1 from certificate creation, yet the plaintext was already delivered.
        if (script == Script::Unnamed) {
          call();
        } else {
          const EValidataError e = CatchValidata(call);
          EXPECT_EQ(e.ErrorCode(), 1u);
          EXPECT_EQ(e.SourceName(), "TValidataCertificate.Create");
        }
        EXPECT_FALSE(sender);
        EXPECT_EQ(op == 1 ? ReadFile(File("e.out")) : Bytes(plain), data);
        if (plain.buf != nullptr) p.FreeMemBlk(plain);
        // The signature list is emptied before counting, and the library's live allocations must
        // return to their earlier number.
        sigs.clear();
        EXPECT_EQ(control->LiveAllocations(), before);
        control->Reset();
      }
    }
  }
}

// Version 5: information that names only the sender (no recipients) is
// released too.
TEST_F(MessagesTest, Version5InformationWithOnlyASenderIsReleased) {
  const std::string coded = SignAndEncryptMem(*v5, data);
  // The information is scripted to name only a sender; it must still be released, with or without
  // a recipient list requested.
  control->ScriptEncryptedInfo(pkitest::PkiControl::EncryptedInfo::SenderOnly);
  for (bool withReceivers : {false, true}) {
    SCOPED_TRACE(withReceivers);
    const std::int64_t before = control->LiveAllocations();
    TValidataCertificatePtr sender;
    TValidataCertificates receivers;
    EXPECT_TRUE(v5->IsEncryptedMem(Blk(coded), &sender, withReceivers ? &receivers : nullptr));
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->SerialNumber(), Me(*v5)->SerialNumber());
    EXPECT_EQ(receivers.Count(), 0);
    // The sender certificate is released first, so the balance check covers everything the call
    // produced.
    sender.reset();
    EXPECT_EQ(control->LiveAllocations(), before);
  }
}

// File names reach the library as UTF-8, on both versions, whatever the
// 8-bit code page.
TEST_F(MessagesTest, FileNamesReachTheLibraryAsUtf8) {
  // The program's 8-bit code page is set to windows-1251, which cannot pass the Cyrillic names
  // unchanged, so the check shows conversion to UTF-8 takes place.
  box.SetEnv("TARVO_ANSI_CODEPAGE", "windows-1251");
  const std::string name = File("Заказ №7.txt");
  WriteFile(name, data);
  for (bool version5 : {false, true}) {
    SCOPED_TRACE(version5);
    TValidataCryptoProvider& p = P(version5);
    control->Reset();
    const std::string signedName = File("Подпись.p7s");
    p.SignFile(true, name, signedName, true, "", true);
    TValidataSignatures sigs;
    EXPECT_TRUE(p.VerifyFile(sigs, signedName, name, false));
    const auto trace = control->FileTrace();
    ASSERT_FALSE(trace.empty());
    std::set<std::string> paths;
    for (const auto& line : trace)
      paths.insert(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    // Signing and verifying open exactly the source and the signature, under the same UTF-8 names
    // the test used.
    EXPECT_EQ(paths, (std::set<std::string>{name, signedName}));
    fs::remove(signedName);
  }
}

// --- hostile inputs ----------------------------------------------------------------------------

TEST_F(MessagesTest, TamperedTruncatedAndWrongKeyInputsNeverPass) {
  // A provider whose store has no key that is a recipient.
  auto otherPaths = Store("other", {TestCert::OwnEncryptOnly});
  // The second profile's store holds only an encryption certificate that is no recipient of the
  // test's messages.
  WriteProfiles(dllZPKI, {{"Main", box.Path("main"), "", "", ""},
                          {"Other", otherPaths.basePath, "", "", ""}});
  for (bool version5 : {false, true}) {
    TValidataCryptoProvider& p = P(version5);
    Provider stranger = version5 ? TValidataCryptoProviderV5::CreateLocal("Other")
                                 : TValidataCryptoProvider::CreateLocal("Other");
    const std::string attached = SignMem(p, data, false);
    const std::string detached = SignMem(p, data, true);
    const std::string enveloped = EncryptMem(p, data);
    const std::string coded = SignAndEncryptMem(p, data);
    // The signer (the RSA certificate, serial 1003) named as the EC
    // certificate (serial 1001, same issuer) of the store, without the
    // certificate in the message: the verifier takes the wrong key.
    std::string swapped = SignMem(p, data, false, false);
    {
      // Replaces the first occurrence of one four-byte sequence with another; if it is absent the
      // EXPECT_NE fails and the message stays unchanged.
      const std::string from("\x02\x02\x10\x03", 4), to("\x02\x02\x10\x01", 4);
      const std::size_t at = swapped.find(from);
      EXPECT_NE(at, std::string::npos);
      if (at != std::string::npos) swapped.replace(at, from.size(), to);
    }
    std::vector<std::pair<std::string, std::string>> signedCases = {
        {"content byte",
         [&] {
           std::string s = attached;
           // Flips the low bit of the content's fourth byte, 'e' (0x65) of "Order" becoming 'd'
           // (0x64).
           s[s.find(data) + 3] ^= 1;
           return s;
         }()},
        {"signature byte",
         [&] {
           std::string s = attached;
           // Flips a bit five bytes from the end, inside the trailing signature data.
           s[s.size() - 5] ^= 1;
           return s;
         }()},
        {"cut header", attached.substr(0, 3)},
        {"cut middle", attached.substr(0, attached.size() / 2)},
        {"cut last byte", attached.substr(0, attached.size() - 1)},
        {"signer swapped for another key's certificate", swapped},
    };
    for (bool files : {false, true}) {
      for (const auto& [name, bytes] : signedCases) {
        SCOPED_TRACE(::testing::Message() << version5 << files << " " << name);
        TValidataSignatures sigs;
        bool valid = false;
        std::string content;
        // Exceptions are accepted; what matters is that no case answers true and no content, block
        // or file is handed out.
        try {
          if (files) {
            WriteFile(File("t.p7s"), bytes);
            valid = p.VerifyFile(sigs, File("t.p7s"), File("t.out"), true);
            if (fs::exists(File("t.out"))) content = ReadFile(File("t.out"));
          } else {
            TMemBlk out{0, nullptr};
            valid = p.VerifyMem(sigs, Blk(bytes), out, true);
            // Take works on an empty block too, giving an empty string.
            content = Take(p, out);
          }
        } catch (const EValidataError&) {
        }
        EXPECT_FALSE(valid);
        EXPECT_TRUE(content.empty());
        EXPECT_FALSE(fs::exists(File("t.out")));
      }
      // A detached signature over other data.
      TValidataSignatures sigs;
      const std::string otherData = "other";
      TMemBlk other = Blk(otherData);
      EXPECT_FALSE(p.VerifyMem(sigs, Blk(detached), other, false));
      // Ciphertext changed, cut, or decrypted by a provider that is no recipient.
      std::string changed = enveloped;
      // Flips a bit 30 bytes from the end of the enveloped message.
      changed[changed.size() - 30] ^= 1;
      for (const auto& [name, bytes, by] :
           std::vector<std::tuple<std::string, std::string, TValidataCryptoProvider*>>{
               {"ciphertext byte", changed, &p},
               {"cut", enveloped.substr(0, enveloped.size() / 2), &p},
               {"not a recipient", enveloped, stranger.get()},
               {"coded, not a recipient", coded, stranger.get()}}) {
        SCOPED_TRACE(::testing::Message() << version5 << files << " " << name);
        std::string plain;
        bool valid = false;
        if (files) {
          WriteFile(File("c.p7m"), bytes);
          // Plain decryption must raise; the combined call may raise or answer false, but must
          // leave no file or block.
          EXPECT_THROW(by->DecryptFile(File("c.p7m"), File("c.out"), nullptr), EValidataError);
          try {
            valid = by->DecryptAndVerifyFile(File("c.p7m"), File("c.out"), nullptr, sigs);
          } catch (const EValidataError&) {
          }
          EXPECT_FALSE(fs::exists(File("c.out")));
        } else {
          TMemBlk out{0, nullptr};
          EXPECT_THROW(by->DecryptMem(Blk(bytes), out, nullptr), EValidataError);
          EXPECT_EQ(out.buf, nullptr);
          try {
            valid = by->DecryptAndVerifyMem(Blk(bytes), out, nullptr, sigs);
          } catch (const EValidataError&) {
          }
          EXPECT_EQ(out.buf, nullptr);
        }
        EXPECT_FALSE(valid);
      }
    }
  }
}

// --- the sweep -----------------------------------------------------------------------------------

class MessagesSweepTest : public MessagesTest {};

TEST_F(MessagesSweepTest, EveryFailingVendorCallOfEveryOperation) {
  const std::string in = File("data.txt");
  // Inputs made before the sweep.
  std::map<bool, std::map<std::string, std::string>> inputs;
  // Each interface gets its own attached, detached, enveloped and coded inputs, kept in memory and
  // written as files named "v5.attached", "v6.coded" and so on.
  for (bool version5 : {false, true}) {
    TValidataCryptoProvider& p = P(version5);
    auto& m = inputs[version5];
    m["attached"] = SignMem(p, data, false);
    m["detached"] = SignMem(p, data, true);
    m["enveloped"] = EncryptMem(p, data);
    m["coded"] = SignAndEncryptMem(p, data);
    for (const auto& [k, v] : m) WriteFile(File((version5 ? "v5." : "v6.") + k), v);
  }
  // The folder as it must look after every injected failure: data.txt and the eight input files.
  const auto inputFiles = FolderEntries(dir);

  // Each operation: answers whether it handed out something valid or data.
  struct Op {
    // Each operation takes the provider, its version's inputs and the file prefix "v5." or "v6.".
    std::string name;
    std::function<bool(TValidataCryptoProvider&, std::map<std::string, std::string>&,
                       const std::string&)>
        run;
  };
  auto arr = [&](TValidataCryptoProvider& p) {
    return TValidataCryptoProvider::TCertificateArray{Me(p)};
  };
  // Memory results are released here (wiped): what counts is whether any was handed out.
  auto handed = [&](TValidataCryptoProvider& p, TMemBlk& b) {
    const bool any = b.buf != nullptr;
    p.FreeMemBlkSecret(b);
    return any;
  };
  const std::vector<Op> ops = {
      {"SignFile",
       [&](auto& p, auto&, auto& v) {
         p.SignFile(true, in, File("out"), false, "", true);
         return fs::exists(File("out")) && v.empty();
       }},
      {"SignFileAdd",
       [&](auto& p, auto&, auto& v) {
         // Adds to the detached signature file of this version, e.g. "v6.detached".
         p.SignFile(true, in, File("out"), true, File(v + "detached"), false);
         return fs::exists(File("out")) && v == "-";
       }},
      {"SignMem",
       [&](auto& p, auto& m, auto&) {
         TMemBlk o{0, nullptr};
         p.SignMem(true, Blk(data), o, true, Blk(m["detached"]), true);
         // handed runs first and releases the block; the && false makes the answer false either
         // way.
         return handed(p, o) && false;
       }},
      {"EncryptFile",
       [&](auto& p, auto&, auto&) {
         p.EncryptFile(true, in, File("out"), arr(p));
         return false;
       }},
      {"EncryptMem",
       [&](auto& p, auto&, auto&) {
         TMemBlk o{0, nullptr};
         p.EncryptMem(true, Blk(data), o, arr(p));
         return handed(p, o) && false;
       }},
      {"SignAndEncryptFile",
       [&](auto& p, auto&, auto&) {
         p.SignAndEncryptFile(true, in, File("out"), arr(p));
         return false;
       }},
      {"SignAndEncryptMem",
       [&](auto& p, auto&, auto&) {
         TMemBlk o{0, nullptr};
         p.SignAndEncryptMem(true, Blk(data), o, arr(p));
         return handed(p, o) && false;
       }},
      {"DecryptFile",
       [&](auto& p, auto&, auto& v) {
         TValidataCertificatePtr s;
         p.DecryptFile(File(v + "enveloped"), File("out"), &s);
         return false;
       }},
      {"DecryptMem",
       [&](auto& p, auto& m, auto&) {
         TMemBlk o{0, nullptr};
         TValidataCertificatePtr s;
         // Decrypts the coded input, which is both signed and encrypted.
         p.DecryptMem(Blk(m["coded"]), o, &s);
         return handed(p, o) && false;
       }},
      {"VerifyFile",
       [&](auto& p, auto&, auto& v) {
         TValidataSignatures sigs;
         return p.VerifyFile(sigs, File(v + "attached"), File("out"), true);
       }},
      {"VerifyMem",
       [&](auto& p, auto& m, auto&) {
         TValidataSignatures sigs;
         TMemBlk d = Blk(data);
         return p.VerifyMem(sigs, Blk(m["detached"]), d, false);
       }},
      {"DecryptAndVerifyFile",
       [&](auto& p, auto&, auto& v) {
         TValidataSignatures sigs;
         TValidataCertificatePtr s;
         return p.DecryptAndVerifyFile(File(v + "coded"), File("out"), &s, sigs);
       }},
      {"DecryptAndVerifyMem",
       [&](auto& p, auto& m, auto&) {
         TValidataSignatures sigs;
         TValidataCertificatePtr s;
         TMemBlk o{0, nullptr};
         const bool valid = p.DecryptAndVerifyMem(Blk(m["coded"]), o, &s, sigs);
         const bool any = handed(p, o);
         // True when the message verified or any block was handed out.
         return valid || (any && !valid);
       }},
      {"VerifyAndSignFile",
       [&](auto& p, auto&, auto& v) {
         TValidataSignatures sigs;
         p.VerifyAndSignFile(sigs, true, in, File("out"), File(v + "detached"));
         return false;
       }},
      {"VerifyAndSignMem",
       [&](auto& p, auto& m, auto&) {
         TValidataSignatures sigs;
         TMemBlk o{0, nullptr};
         p.VerifyAndSignMem(sigs, true, Blk(m["attached"]), o, TMemBlk{0, nullptr});
         return handed(p, o) && false;
       }},
      {"IsEncryptedFile",
       [&](auto& p, auto&, auto& v) {
         TValidataCertificates r;
         TValidataCertificatePtr s;
         return p.IsEncryptedFile(File(v + "enveloped"), &s, &r) && false;
       }},
      {"IsSignedMem",
       [&](auto& p, auto& m, auto&) { return p.IsSignedMem(Blk(m["attached"])) && false; }},
      {"IsEncryptedMem",
       [&](auto& p, auto& m, auto&) {
         TValidataCertificates r;
         TValidataCertificatePtr s;
         return p.IsEncryptedMem(Blk(m["coded"]), &s, &r) && false;
       }},
      {"IsSignedFile",
       [&](auto& p, auto&, auto& v) { return p.IsSignedFile(File(v + "detached")) && false; }},
      {"HashMem",
       [&](auto& p, auto&, auto&) {
         TMemBlk h{0, nullptr};
         p.HashMem(Blk(data), h);
         return handed(p, h) && false;
       }},
      {"AddCertificate",
       [&](auto& p, auto&, auto&) {
         p.AddCertificate(Blk(pkitest::CertDer(TestCert::TumarSignEncrypt)));
         return false;
       }},
      {"HashFile",
       [&](auto& p, auto&, auto&) {
         TMemBlk h{0, nullptr};
         p.HashFile(in, h);
         return handed(p, h) && false;
       }},
  };

  // Entries that return no status, so there is nothing to fail.
  const std::set<std::string> noStatus = {"VCERT_FreeMem",
                                          "VCERT_FreeCert",
                                          "VCERT_GetErrorText",
                                          "VCERT_GetErrorLineEx",
                                          "VCERT_FreeDecryptResult",
                                          "VCERT_FreeVerifyResult",
                                          "VCERT_CmsFreeMsgInf",
                                          "VCERT_FreeEncryptedInfoResult",
                                          "VCERT_FreeSignedInfoResult",
                                          "VCERT_AllocMem"};
  // Each reached call is failed once with each of these five statuses.
  const std::uint32_t statuses[] = {0xE0700002, VCERT_E_BAD_SIGNATURE, VCERT_E_NOT_SIGNED,
                                    VCERT_E_NOT_ENCRYPTED_0F, pkitest::kStatusBufferTooSmall};
  int injected = 0;
  for (bool version5 : {false, true}) {
    TValidataCryptoProvider& p = P(version5);
    const std::string prefix = version5 ? "v5." : "v6.";
    for (const Op& op : ops) {
      control->Reset();
      // Measured before the clean run, so the clean run and every failing run must all return to
      // this count.
      const std::int64_t live = control->LiveAllocations();
      // A clean run: its trace is what the sweep fails, call by call.
      bool ok = true;
      try {
        // A clean run must succeed; one that raises is reported and its operation skipped, since
        // no trace could be swept.
        op.run(p, inputs[version5], prefix);
      } catch (const EValidataError& e) {
        ok = false;
        ADD_FAILURE() << op.name << " failed cleanly: " << e.what();
      }
      if (!ok) continue;
      fs::remove(File("out"));
      const std::vector<std::string> trace = control->CallTrace();
      std::map<std::string, std::uint32_t> seen;
      for (const std::string& entry : trace) {
        // Numbers repeated calls, so a trace A, B, A yields A #1, B #1, A #2, and each occurrence
        // is failed separately.
        const std::uint32_t nth = ++seen[entry];
        if (noStatus.count(entry) != 0) continue;
        for (std::uint32_t status : statuses) {
          SCOPED_TRACE(::testing::Message() << prefix << op.name << " " << entry << " #" << nth
                                            << " " << std::hex << status);
          control->Reset();
          // Fails only the nth call of this entry; all other calls behave normally.
          control->FailCall(entry, nth, status);
          bool answered = false, threw = false;
          try {
            answered = op.run(p, inputs[version5], prefix);
          } catch (const EValidataError&) {
            threw = true;
          }
          ++injected;
          // No injected failure may let an operation report validity or hand out data.
          EXPECT_FALSE(answered);
          // Only the add-signature examination may fail without failing the
          // signing (the signature is then not added to).
          const bool tolerated = entry == "VCERT_SignedInfoFile" || entry == "VCERT_SignedInfoMem";
          if (threw || !tolerated) {
            EXPECT_FALSE(fs::exists(File("out"))) << "output after a failure";
          }
          fs::remove(File("out"));
          // Every failure must leave the folder as before, with every library allocation released
          // and no unknown block freed.
          EXPECT_EQ(FolderEntries(dir), inputFiles);
          EXPECT_EQ(control->LiveAllocations(), live);
          EXPECT_EQ(control->UnknownFrees(), 0);
        }
      }
    }
  }
  // Guards against a sweep that silently reached few calls.
  EXPECT_GT(injected, 150);
}

}  // namespace
}  // namespace tarvo::cryptotest
