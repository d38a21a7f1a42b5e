// The stand-in's message entries: one DER CMS format for both interfaces,
// signer statuses, encryption to RSA and EC recipients, the output-block
// rule and output files that are complete or absent.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "standins/pki/tests/StandinApi.h"
#include "testing/Sandbox.h"

namespace tarvo::pkitest {
namespace {

namespace fs = std::filesystem;

// Function pointers of the message entries. Each field is bound to the exported entry of the same
// name with the VCERT_ prefix, under a shorter name.
struct MsgApi {
  TVCERT_CmsBlkAttSignMem AttSignMem;
  TVCERT_CmsBlkAttSignFile AttSignFile;
  TVCERT_CmsBlkDetSignMem DetSignMem;
  TVCERT_CmsBlkAttVerifyMem AttVerifyMem;
  TVCERT_CmsBlkDetVerifyMem DetVerifyMem;
  TVCERT_CmsBlkEncryptMem CmsEncryptMem;
  TVCERT_CmsBlkDecryptMem CmsDecryptMem;
  TVCERT_CmsBlkDecryptFile CmsDecryptFile;
  TVCERT_CmsBlkMsgInfMem MsgInfMem;
  TVCERT_CmsFreeMsgInf FreeMsgInf;
  TVCERT_BlkHashMem BlkHashMem;
  TVCERT_SignMem SignMem;
  TVCERT_VerifyMem VerifyMem;
  TVCERT_EncryptMem EncryptMem;
  TVCERT_DecryptMem DecryptMem;
  TVCERT_SignAndEncryptMem SignAndEncryptMem;
  TVCERT_DecryptAndVerifyMem DecryptAndVerifyMem;
  TVCERT_HashMem HashMem;
  TVCERT_EncryptedInfoMem EncryptedInfoMem;
  TVCERT_FreeEncryptedInfoResult FreeEncryptedInfo;
  TVCERT_SignedInfoMem SignedInfoMem;
  TVCERT_FreeSignedInfoResult FreeSignedInfo;
  TVCERT_FreeVerifyResult FreeVerifyResult;
  TVCERT_FreeDecryptResult FreeDecryptResult;

  // Binds all 24 fields when the fixture is set up, before any test calls an entry.
  explicit MsgApi(StandinApi& api) {
    api.Bind(AttSignMem, "VCERT_CmsBlkAttSignMem");
    api.Bind(AttSignFile, "VCERT_CmsBlkAttSignFile");
    api.Bind(DetSignMem, "VCERT_CmsBlkDetSignMem");
    api.Bind(AttVerifyMem, "VCERT_CmsBlkAttVerifyMem");
    api.Bind(DetVerifyMem, "VCERT_CmsBlkDetVerifyMem");
    api.Bind(CmsEncryptMem, "VCERT_CmsBlkEncryptMem");
    api.Bind(CmsDecryptMem, "VCERT_CmsBlkDecryptMem");
    api.Bind(CmsDecryptFile, "VCERT_CmsBlkDecryptFile");
    api.Bind(MsgInfMem, "VCERT_CmsBlkMsgInfMem");
    api.Bind(FreeMsgInf, "VCERT_CmsFreeMsgInf");
    api.Bind(BlkHashMem, "VCERT_BlkHashMem");
    api.Bind(SignMem, "VCERT_SignMem");
    api.Bind(VerifyMem, "VCERT_VerifyMem");
    api.Bind(EncryptMem, "VCERT_EncryptMem");
    api.Bind(DecryptMem, "VCERT_DecryptMem");
    api.Bind(SignAndEncryptMem, "VCERT_SignAndEncryptMem");
    api.Bind(DecryptAndVerifyMem, "VCERT_DecryptAndVerifyMem");
    api.Bind(HashMem, "VCERT_HashMem");
    api.Bind(EncryptedInfoMem, "VCERT_EncryptedInfoMem");
    api.Bind(FreeEncryptedInfo, "VCERT_FreeEncryptedInfoResult");
    api.Bind(SignedInfoMem, "VCERT_SignedInfoMem");
    api.Bind(FreeSignedInfo, "VCERT_FreeSignedInfoResult");
    api.Bind(FreeVerifyResult, "VCERT_FreeVerifyResult");
    api.Bind(FreeDecryptResult, "VCERT_FreeDecryptResult");
  }
};

// Wraps a string as an input block without copying. The block points into s, so s must outlive
// every call that uses it. The const_cast exists only because TMemBlk holds a non-const pointer;
// these blocks are passed only as inputs.
TMemBlk In(const std::string& s) {
  return TMemBlk{static_cast<std::uint32_t>(s.size()),
                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.data()))};
}

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = ScenarioLibraryPath(Scenario::Both);
    control = std::make_unique<PkiControl>(path);
    control->Reset();
    api = std::make_unique<StandinApi>(path);
    msg = std::make_unique<MsgApi>(*api);
    // The baseline is taken before OpenLocal, so whatever the open context holds must also be
    // given back by Uninitialize in TearDown.
    baseline = control->LiveAllocations();
    StoreContent content = DefaultStoreContent();
    content.own = {TestCert::OwnSignEncrypt, TestCert::OwnRsa};
    ASSERT_EQ(api->OpenLocal(LayoutStore(box.Path("store"), content), &ctx), 0u);
  }
  void TearDown() override {
    // Both contexts are closed before the count is compared; some tests open other on a second
    // store.
    if (ctx != nullptr) api->Uninitialize(ctx);
    if (other != nullptr) api->Uninitialize(other);
    EXPECT_EQ(control->LiveAllocations(), baseline);
    EXPECT_EQ(control->UnknownFrees(), 0);
    control->Reset();
  }

  // Takes a library output block over into a string.
  std::string Take(TMemBlk& b) {
    // Copies a library output block, releases it through FreeMem on ctx and empties it, so the
    // same block can serve again as an empty output. It is used only for blocks produced on ctx.
    std::string s = Bytes(b);
    api->FreeMem(ctx, b.buf);
    b = TMemBlk{0, nullptr};
    return s;
  }

  // Signs through the version-6 CMS entries. Flag 8 keeps the signer's certificate in the message,
  // and 0 leaves it out. For a detached signature the empty none block means there is no earlier
  // signature to add to.
  std::string SignV6(const std::string& data, bool detached, std::uint32_t flag = 8) {
    TSignParams sp{flag, nullptr};
    TMemBlk in = In(data), out{0, nullptr}, none{0, nullptr};
    const TVcertStatus s = detached ? msg->DetSignMem(ctx, &sp, &in, &none, &out)
                                    : msg->AttSignMem(ctx, &sp, &in, &out);
    EXPECT_EQ(s, 0u);
    return Take(out);
  }
  // The version-5 entry takes the form from the flag: 1 for attached, 2 for detached. For example,
  // detached with the certificate is 10.
  std::string SignV5(const std::string& data, bool detached, std::uint32_t flag = 8) {
    TSignParams sp{flag | (detached ? 2u : 1u), nullptr};
    TMemBlk in = In(data), out{0, nullptr}, none{0, nullptr};
    EXPECT_EQ(msg->SignMem(ctx, &sp, &in, &none, &out), 0u);
    return Take(out);
  }

  // Verification through one interface; statuses of the signers in sigs.
  TVcertStatus Verify(bool v5, const std::string& message, const std::string* data,
                      std::vector<TVcertStatus>& sigs, std::string* content = nullptr,
                      TVcertContext on = nullptr) {
    TVcertContext c = on != nullptr ? on : ctx;
    TVerifyParams vp{};
    // 0x808 always. Bit 2 is added only when a version-5 verification is given separate data, e.g.
    // 0x80A. Version 6 instead chooses the detached form by calling a different entry.
    vp.Flag = 0x808 | (v5 && data != nullptr ? 2u : 0u);
    // Key usage 1 and every field are asked for, so each signer record is complete enough for the
    // fixture's release to be exercised.
    vp.KeyUsage = 1;
    vp.Info = VCERT_ALL_FIELDS;
    TVerifyResult r{};
    TMemBlk sig = In(message), out{0, nullptr};
    TMemBlk d = data != nullptr ? In(*data) : TMemBlk{0, nullptr};
    // A null output asks for no content. Only callers that pass content receive the signed data.
    TMemBlk* outp = content != nullptr ? &out : nullptr;
    TVcertStatus s;
    // One version-5 entry covers both forms, with null data for attached. Version 6 has an entry
    // for each form.
    if (v5)
      s = msg->VerifyMem(c, &vp, data != nullptr ? &d : nullptr, &sig, outp, &r);
    else if (data != nullptr)
      s = msg->DetVerifyMem(c, &vp, &d, &sig, outp, &r);
    else
      s = msg->AttVerifyMem(c, &vp, &sig, outp, &r);
    // Statuses are copied out before FreeVerifyResult, which runs whatever the call returned, so
    // the leak check also covers failed verifications.
    sigs.clear();
    for (std::uint32_t i = 0; i < r.SignNum; ++i) sigs.push_back(r.Signs[i].Status);
    msg->FreeVerifyResult(c, &r);
    // The content block was allocated on c, so it is released on c rather than on ctx.
    if (content != nullptr) {
      *content = Bytes(out);
      api->FreeMem(c, out.buf);
    }
    return s;
  }

  testing::Sandbox box;
  std::string path;
  std::unique_ptr<PkiControl> control;
  std::unique_ptr<StandinApi> api;
  std::unique_ptr<MsgApi> msg;
  std::int64_t baseline = 0;
  TVcertContext ctx = nullptr;
  TVcertContext other = nullptr;
};

// Every cross-interface pairing in both forms, plus one same-interface case per interface. Content
// comes back only for attached signatures.
TEST_F(MessagesTest, EitherInterfaceVerifiesWhatTheOtherSigned) {
  const std::string data = "payment order 42\n";
  struct Case {
    bool signV5, verifyV5, detached;
  } cases[] = {{false, true, false}, {false, true, true},  {true, false, false},
               {true, false, true},  {false, false, true}, {true, true, false}};
  for (const Case& c : cases) {
    // Prints the three flags as digits; for example "010" is a version-6 signature verified by
    // version 5, attached.
    SCOPED_TRACE(::testing::Message() << c.signV5 << c.verifyV5 << c.detached);
    const std::string message = c.signV5 ? SignV5(data, c.detached) : SignV6(data, c.detached);
    std::vector<TVcertStatus> sigs;
    std::string content;
    EXPECT_EQ(Verify(c.verifyV5, message, c.detached ? &data : nullptr, sigs,
                     c.detached ? nullptr : &content),
              0u);
    EXPECT_EQ(sigs, std::vector<TVcertStatus>{0u});
    if (!c.detached) {
      EXPECT_EQ(content, data);
    }
    // A signature without the signer's certificate is verified from the store.
    const std::string bare = c.signV5 ? SignV5(data, c.detached, 0) : SignV6(data, c.detached, 0);
    // Flag 0 leaves out the signer's certificate, so the message must be strictly shorter, and the
    // verifier has to find the certificate in ctx's store.
    EXPECT_LT(bare.size(), message.size());
    EXPECT_EQ(Verify(c.verifyV5, bare, c.detached ? &data : nullptr, sigs), 0u);
  }
}

// Two signers on one detached message, checked against three stores: one that trusts both, one
// that revokes one of them, and one that trusts neither authority.
TEST_F(MessagesTest, EachSignerHasItsOwnStatusAndOnlyAllValidAnswersZero) {
  const std::string data = "contract";
  const std::string first = SignV6(data, true);
  // A second signer (the EC key; the first is the RSA key) added to the first signature.
  TCertId rsa{};
  // Names the added signer by alias. The first signature used the default signer, so the two
  // signers differ.
  rsa.ChoiceType = ID_ALIAS;
  std::string alias = Facts(TestCert::OwnSignEncrypt).name;
  rsa.alias = alias.data();
  TSignParams sp{8, &rsa};
  // add carries the existing detached signature, so the entry appends a signer to it instead of
  // starting a new message.
  TMemBlk in = In(data), add = In(first), out{0, nullptr};
  const TVcertStatus added = msg->DetSignMem(ctx, &sp, &in, &add, &out);
  // On failure each line of ctx's error stack is reported before the assertion ends the test.
  // GetErrorLineEx answers 0 while a line remains.
  if (added != 0) {
    char text[512];
    std::uint32_t line;
    TMemBlk f{}, x{};
    while (api->GetErrorLineEx(ctx, text, sizeof text, &f, &line, &x) == 0)
      ADD_FAILURE() << text << " " << Bytes(x);
  }
  ASSERT_EQ(added, 0u);
  const std::string both = Take(out);
  std::vector<TVcertStatus> sigs;
  EXPECT_EQ(Verify(false, both, &data, sigs), 0u);
  EXPECT_EQ(sigs, (std::vector<TVcertStatus>{0u, 0u}));

  // Signed data changed: every signer not valid, the call answers 0xE0700019.
  const std::string changed = "Contract";
  // A changed first byte makes every signer fail. Any failing signer makes the call answer the
  // bad-signature status, while each signer keeps its own status.
  EXPECT_EQ(Verify(true, both, &changed, sigs), VCERT_E_BAD_SIGNATURE);
  EXPECT_EQ(sigs, (std::vector<TVcertStatus>{VCERT_E_BAD_SIGNATURE, VCERT_E_BAD_SIGNATURE}));

  // A store that revokes one signer and does not trust the other's authority... trusts none.
  StoreContent content = DefaultStoreContent();
  content.own = {};
  // Revoking OwnRsa fails only that signer; the other stays at 0, yet the call as a whole answers
  // bad signature.
  content.revoked = {TestCert::OwnRsa};
  ASSERT_EQ(api->OpenLocal(LayoutStore(box.Path("revoking"), content), &other), 0u);
  EXPECT_EQ(Verify(false, both, &data, sigs, nullptr, other), VCERT_E_BAD_SIGNATURE);
  std::sort(sigs.begin(), sigs.end());  // signer infos are a DER set: any order
  EXPECT_EQ(sigs, (std::vector<TVcertStatus>{0u, kStatusCertRevoked}));
  api->Uninitialize(other);
  content.revoked = {};
  // Only Authority2 is trusted, and neither signer chains to it, so both are untrusted.
  content.authorities = {TestCert::Authority2};
  ASSERT_EQ(api->OpenLocal(LayoutStore(box.Path("untrusting"), content), &other), 0u);
  EXPECT_EQ(Verify(true, both, &data, sigs, nullptr, other), VCERT_E_BAD_SIGNATURE);
  EXPECT_EQ(sigs, (std::vector<TVcertStatus>{kStatusCertUntrusted, kStatusCertUntrusted}));
}

// Each kind of message is fed to entries that expect the other kind, plus bytes that are no
// message at all.
TEST_F(MessagesTest, StatusesOfWhatIsNotTheExpectedMessage) {
  const std::string data = "x";
  std::vector<TVcertStatus> sigs;
  // Bytes that are not DER CMS give VCERT_E_NOT_ENCRYPTED_0F and leave no signer statuses.
  EXPECT_EQ(Verify(false, "not a message", nullptr, sigs), VCERT_E_NOT_ENCRYPTED_0F);
  EXPECT_TRUE(sigs.empty());
  // Enveloped data is not signed; signed data is not enveloped.
  TCertificate rec{};
  const std::string der = CertDer(TestCert::OwnSignEncrypt);
  rec.Fields = CertFieldBit(cfCertEncoded);
  rec.CertEncoded = In(der);
  // Version-6 encryption (flag 0) to one recipient, given only by its DER certificate in the
  // record.
  TEncryptParams ep{0, nullptr, 1, &rec};
  TMemBlk in = In(data), out{0, nullptr};
  ASSERT_EQ(msg->CmsEncryptMem(ctx, &ep, &in, &out), 0u);
  const std::string enveloped = Take(out);
  EXPECT_EQ(Verify(true, enveloped, nullptr, sigs), VCERT_E_NOT_SIGNED);
  TDecryptParams dp{0, nullptr, VCERT_ALL_FIELDS};
  TDecryptResult dr{};
  const std::string signedMsg = SignV6(data, false);
  TMemBlk signedBlk = In(signedMsg), plain{0, nullptr};
  // Signed data refused by decryption gets no output: the plaintext block stays empty.
  EXPECT_EQ(msg->CmsDecryptMem(ctx, &dp, &signedBlk, &plain, &dr), VCERT_E_NOT_ENCRYPTED_22);
  EXPECT_EQ(plain.buf, nullptr);
  TSignedInfoResult si{};
  TMemBlk env = In(enveloped);
  EXPECT_EQ(msg->SignedInfoMem(ctx, &env, &si), VCERT_E_NOT_SIGNED);
  TEncryptedInfoResult ei{};
  EXPECT_EQ(msg->EncryptedInfoMem(ctx, &signedBlk, &ei), VCERT_E_NOT_ENCRYPTED_22);
}

// 100000 bytes to the EC and to the RSA recipient. Each message is decrypted through the interface
// other than the one that encrypted it, which shows both share one format.
TEST_F(MessagesTest, EncryptionToRsaAndEcRecipientsAcrossInterfaces) {
  const std::string data(100000, 'q');
  for (TestCert to : {TestCert::OwnSignEncrypt, TestCert::OwnRsa}) {
    for (bool encryptV5 : {false, true}) {
      SCOPED_TRACE(::testing::Message() << Facts(to).name << encryptV5);
      const std::string der = CertDer(to);
      TCertificate rec{};
      rec.Fields = CertFieldBit(cfCertEncoded);
      rec.CertEncoded = In(der);
      TEncryptParams ep{encryptV5 ? 1u : 0u, nullptr, 1, &rec};
      TMemBlk in = In(data), out{0, nullptr};
      ASSERT_EQ((encryptV5 ? msg->EncryptMem : msg->CmsEncryptMem)(ctx, &ep, &in, &out), 0u);
      const std::string enveloped = Take(out);
      // The first 64 plaintext bytes must not appear anywhere in the envelope.
      EXPECT_EQ(enveloped.find(data.substr(0, 64)), std::string::npos);
      TDecryptParams dp{0, nullptr, VCERT_ALL_FIELDS};
      TDecryptResult dr{};
      TMemBlk env = In(enveloped), plain{0, nullptr};
      ASSERT_EQ((encryptV5 ? msg->CmsDecryptMem : msg->DecryptMem)(ctx, &dp, &env, &plain, &dr),
                0u);
      EXPECT_EQ(Take(plain), data);
      EXPECT_EQ(dr.Sender.Fields, 0u);  // plain encryption names no sender
      // The information names the recipient by issuer and serial.
      TEncryptedInfoResult ei{};
      ASSERT_EQ(msg->EncryptedInfoMem(ctx, &env, &ei), 0u);
      // Exactly one recipient, identified by issuer and serial; its serial must match the
      // certificate the message was encrypted to.
      ASSERT_EQ(ei.recipients_num, 1u);
      EXPECT_EQ(ei.recipients[0].ChoiceType, ID_ISSUER_AND_SERIAL);
      EXPECT_EQ(std::string(ei.recipients[0].ias.SerialNumber), Facts(to).serial);
      msg->FreeEncryptedInfo(ctx, &ei);
      // One ciphertext byte changed: no plaintext.
      std::string bad = enveloped;
      // Flips one bit 40 bytes before the end. Decryption must fail, and plain (emptied by Take
      // above) must stay null, so no partial plaintext is handed out.
      bad[bad.size() - 40] ^= 1;
      TMemBlk badBlk = In(bad);
      EXPECT_NE(msg->CmsDecryptMem(ctx, &dp, &badBlk, &plain, &dr), 0u);
      EXPECT_EQ(plain.buf, nullptr);
    }
  }
}

TEST_F(MessagesTest, SignAndEncryptNamesTheSignerAsSender) {
  const std::string data = "both";
  const std::string der = CertDer(TestCert::OwnRsa);
  TCertificate rec{};
  rec.Fields = CertFieldBit(cfCertEncoded);
  rec.CertEncoded = In(der);
  // Sign flag 9 is 8|1: version-5 attached with the certificate. No MyCert is given, so the
  // library chooses the signer.
  TSignParams sp{9, nullptr};
  TEncryptParams ep{1, nullptr, 1, &rec};
  TMemBlk in = In(data), out{0, nullptr};
  ASSERT_EQ(msg->SignAndEncryptMem(ctx, &sp, &ep, &in, &out), 0u);
  const std::string coded = Take(out);
  TDecryptParams dp{0, nullptr, VCERT_ALL_FIELDS};
  TVerifyParams vp{};
  vp.Flag = 0x80C;
  vp.Info = VCERT_ALL_FIELDS;
  TDecryptResult dr{};
  TVerifyResult vr{};
  TMemBlk c = In(coded), plain{0, nullptr};
  // The sender named by the decrypt result is the signer. Both results are released after the
  // checks.
  ASSERT_EQ(msg->DecryptAndVerifyMem(ctx, &dp, &vp, &c, &plain, &dr, &vr), 0u);
  EXPECT_EQ(Take(plain), data);
  ASSERT_EQ(vr.SignNum, 1u);
  // No MyCert: the first own certificate that may sign (in file-name order).
  EXPECT_EQ(std::string(dr.Sender.Subject), Facts(TestCert::OwnRsa).subject);
  msg->FreeVerifyResult(ctx, &vr);
  msg->FreeDecryptResult(ctx, &dr);
}

// Signers made at run time: one out of its validity under a trusted
// authority, one valid under an authority the store does not know, one the
// store lists as revoked. Each is reported with its own status on both
// interfaces.
TEST_F(MessagesTest, ExpiredUntrustedAndRevokedSignersHaveStatusesOfTheirOwn) {
  StoreContent content = DefaultStoreContent();
  content.own = {};
  const StorePaths paths = LayoutStore(box.Path("generated"), content);
  // The three signers are written into the store folders before the store is opened on other.
  control->AddSigner(paths, "old", PkiControl::SignerKind::Expired);
  control->AddSigner(paths, "foreign", PkiControl::SignerKind::UnknownAuthority);
  control->AddSigner(paths, "withdrawn", PkiControl::SignerKind::Revoked);
  ASSERT_EQ(api->OpenLocal(paths, &other), 0u);
  const std::string data = "late order";
  const struct {
    const char* alias;
    TVcertStatus status;
  } cases[] = {{"old", kStatusCertExpired},
               {"foreign", kStatusCertUntrusted},
               {"withdrawn", kStatusCertRevoked}};
  for (const auto& c : cases) {
    for (bool signV5 : {false, true}) {
      for (bool detached : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.alias << " v5=" << signV5 << " det=" << detached);
        std::string alias = c.alias;
        TCertId id{};
        id.ChoiceType = ID_ALIAS;
        id.alias = alias.data();
        // 8 keeps the certificate. Version 5 adds 1 or 2 for the form; version 6 chooses the form
        // by entry.
        TSignParams sp{8u | (signV5 ? (detached ? 2u : 1u) : 0u), &id};
        TMemBlk in = In(data), out{0, nullptr}, none{0, nullptr};
        const TVcertStatus signedStatus = signV5     ? msg->SignMem(other, &sp, &in, &none, &out)
                                          : detached ? msg->DetSignMem(other, &sp, &in, &none, &out)
                                                     : msg->AttSignMem(other, &sp, &in, &out);
        // Signing with a signer that fails its checks still succeeds. Only verification reports
        // the status.
        ASSERT_EQ(signedStatus, 0u);
        const std::string message = Bytes(out);
        // Released on other, the context that produced it; Take would release on ctx.
        api->FreeMem(other, out.buf);
        for (bool verifyV5 : {false, true}) {
          std::vector<TVcertStatus> sigs;
          // plain starts non-empty, so the check below proves the entry handed back empty content.
          std::string plain = "unset";
          EXPECT_EQ(Verify(verifyV5, message, detached ? &data : nullptr, sigs,
                           detached ? nullptr : &plain, other),
                    VCERT_E_BAD_SIGNATURE);
          EXPECT_EQ(sigs, std::vector<TVcertStatus>{c.status});
          if (!detached) {
            EXPECT_EQ(plain, "");  // no content for a signer that is not valid
          }
        }
      }
    }
  }
}

// Signers named by the hash of their certificate: sign flag 0x20 on either
// interface, and a version-5 signature added with flag bit 0 to such a message.
TEST_F(MessagesTest, SignerNamedByCertificateHash) {
  const std::string data = "by hash";
  std::string alias = Facts(TestCert::OwnRsa).name;
  TCertId rsa{};
  rsa.ChoiceType = ID_ALIAS;
  rsa.alias = alias.data();
  // SHA-1 of the DER certificate, the value an ID_CERTHASH signer id is compared with.
  auto hashOf = [](TestCert cert) {
    const std::string der = CertDer(cert);
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
  };
  // The signer ids a message reports, "hash:<bytes>" or "ias:<serial>", sorted.
  auto signerIds = [&](const std::string& message) {
    TSignedInfoResult info{};
    TMemBlk m = In(message);
    std::vector<std::string> ids;
    EXPECT_EQ(msg->SignedInfoMem(ctx, &m, &info), 0u);
    for (std::uint32_t i = 0; i < info.SignNum; ++i) {
      const TCertId& id = *info.Infos[i].CertId;
      if (id.ChoiceType == ID_CERTHASH)
        ids.push_back("hash:" + Bytes(id.CertHash));
      else if (id.ChoiceType == ID_ISSUER_AND_SERIAL)
        ids.push_back(std::string("ias:") + id.ias.SerialNumber);
      else
        ids.push_back("other");
    }
    msg->FreeSignedInfo(ctx, &info);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::string rsaHash = "hash:" + hashOf(TestCert::OwnRsa);
  // 0x20 names the signer by hash, combined with 8 or 0 for the certificate, and with 2 for the
  // version-5 detached form. For example, 0x2A is version 5 with the certificate.
  for (std::uint32_t withCert : {8u, 0u}) {
    for (bool v5 : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "cert=" << withCert << " v5=" << v5);
      TSignParams sp{0x20u | withCert | (v5 ? 2u : 0u), &rsa};
      TMemBlk in = In(data), out{0, nullptr}, none{0, nullptr};
      ASSERT_EQ(v5 ? msg->SignMem(ctx, &sp, &in, &none, &out)
                   : msg->DetSignMem(ctx, &sp, &in, &none, &out),
                0u);
      const std::string message = Take(out);
      EXPECT_EQ(signerIds(message), std::vector<std::string>{rsaHash});
      // Found by its hash in the message, or else in the store.
      for (bool verifyV5 : {false, true}) {
        std::vector<TVcertStatus> sigs;
        EXPECT_EQ(Verify(verifyV5, message, &data, sigs), 0u);
        EXPECT_EQ(sigs, std::vector<TVcertStatus>{0u});
      }
    }
  }
  // Adding a version-5 signature: bit 0 names the new signer by hash too.
  TSignParams first{0x28, &rsa};
  TMemBlk in = In(data), out{0, nullptr}, none{0, nullptr};
  ASSERT_EQ(msg->DetSignMem(ctx, &first, &in, &none, &out), 0u);
  const std::string byHash = Take(out);
  std::string ecAlias = Facts(TestCert::OwnSignEncrypt).name;
  TCertId ec{};
  ec.ChoiceType = ID_ALIAS;
  ec.alias = ecAlias.data();
  const std::string ecHash = "hash:" + hashOf(TestCert::OwnSignEncrypt);
  for (std::uint32_t bit0 : {1u, 0u}) {
    SCOPED_TRACE(::testing::Message() << "bit 0 = " << bit0);
    // 8|2 is a version-5 detached signature with the certificate, added to byHash over the same
    // data. Bit 0 decides whether the new signer is named by hash or by issuer and serial.
    TSignParams add{8u | 2u | bit0, &ec};
    TMemBlk addBlk = In(byHash);
    ASSERT_EQ(msg->SignMem(ctx, &add, &in, &addBlk, &out), 0u);
    const std::string both = Take(out);
    // For example, with bit 0 clear, the expected ids are rsaHash and "ias:" followed by the EC
    // certificate's serial.
    std::vector<std::string> expected = {
        rsaHash, bit0 != 0 ? ecHash : "ias:" + Facts(TestCert::OwnSignEncrypt).serial};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(signerIds(both), expected);
    std::vector<TVcertStatus> sigs;
    EXPECT_EQ(Verify(false, both, &data, sigs), 0u);
    EXPECT_EQ(sigs, (std::vector<TVcertStatus>{0u, 0u}));
  }
}

// The scripted decrypt results carry library allocations that only the
// result's release gives back, on both interfaces.
TEST_F(MessagesTest, ScriptedDecryptSenderCarriesAllocations) {
  const std::string data = "sealed";
  const std::string der = CertDer(TestCert::OwnSignEncrypt);
  TCertificate rec{};
  rec.Fields = CertFieldBit(cfCertEncoded);
  rec.CertEncoded = In(der);
  TEncryptParams ep{0, nullptr, 1, &rec};
  TMemBlk in = In(data), out{0, nullptr};
  ASSERT_EQ(msg->CmsEncryptMem(ctx, &ep, &in, &out), 0u);
  const std::string enveloped = Take(out);
  const struct {
    PkiControl::DecryptSender script;
    TCertInfo fields;
  } cases[] = {{PkiControl::DecryptSender::Unnamed, 0},
               {PkiControl::DecryptSender::WithoutIdentity, CertFieldBit(cfSubject)}};
  for (const auto& c : cases) {
    for (bool v5 : {false, true}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(c.script) << " v5=" << v5);
      control->ScriptDecryptSender(c.script);
      // Measured after the message was made, so only the decrypt call's allocations are counted.
      const std::int64_t before = control->LiveAllocations();
      TDecryptParams dp{0, nullptr, VCERT_ALL_FIELDS};
      TDecryptResult dr{};
      TMemBlk env = In(enveloped), plain{0, nullptr};
      ASSERT_EQ((v5 ? msg->DecryptMem : msg->CmsDecryptMem)(ctx, &dp, &env, &plain, &dr), 0u);
      EXPECT_EQ(Take(plain), data);
      EXPECT_EQ(dr.Sender.Fields, c.fields);
      ASSERT_NE(dr.Sender.Subject, nullptr);
      // Take has already returned the plaintext, so the remaining excess belongs to the sender
      // record, and only FreeDecryptResult brings the count back.
      EXPECT_GT(control->LiveAllocations(), before);
      msg->FreeDecryptResult(ctx, &dr);
      EXPECT_EQ(control->LiveAllocations(), before);
      control->Reset();
    }
  }
}

// Encrypted-message information answering with the sender only.
TEST_F(MessagesTest, ScriptedEncryptedInfoListsOnlyTheSender) {
  const std::string der = CertDer(TestCert::OwnRsa);
  TCertificate rec{};
  rec.Fields = CertFieldBit(cfCertEncoded);
  rec.CertEncoded = In(der);
  TSignParams sp{9, nullptr};
  TEncryptParams ep{1, nullptr, 1, &rec};
  const std::string data = "both";
  TMemBlk in = In(data), out{0, nullptr};
  ASSERT_EQ(msg->SignAndEncryptMem(ctx, &sp, &ep, &in, &out), 0u);
  const std::string coded = Take(out);
  // The script is set after signing and encrypting, so only the information call answers with the
  // sender alone.
  control->ScriptEncryptedInfo(PkiControl::EncryptedInfo::SenderOnly);
  const std::int64_t before = control->LiveAllocations();
  TEncryptedInfoResult ei{};
  TMemBlk c = In(coded);
  ASSERT_EQ(msg->EncryptedInfoMem(ctx, &c, &ei), 0u);
  // No recipients: a zero count and a null list. The sender is OwnRsa, the default signer, named
  // by issuer and serial.
  EXPECT_EQ(ei.recipients_num, 0u);
  EXPECT_EQ(ei.recipients, nullptr);
  ASSERT_EQ(ei.sender.ChoiceType, ID_ISSUER_AND_SERIAL);
  EXPECT_EQ(std::string(ei.sender.ias.SerialNumber), Facts(TestCert::OwnRsa).serial);
  EXPECT_GT(control->LiveAllocations(), before);
  msg->FreeEncryptedInfo(ctx, &ei);
  EXPECT_EQ(control->LiveAllocations(), before);
}

TEST_F(MessagesTest, CallerBufferIsFilledOnlyWhenTheResultFits) {
  const std::string data = "abc";
  const std::string expected = [&] {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
  }();
  TMemBlk in = In(data);
  // 31 bytes is one short of a SHA-256 digest. The entry must refuse it and leave both the bytes
  // and the length unchanged.
  std::string small(31, '#');
  TMemBlk out{31, reinterpret_cast<std::uint8_t*>(small.data())};
  EXPECT_EQ(msg->BlkHashMem(ctx, "", &in, &out), kStatusBufferTooSmall);
  EXPECT_EQ(small, std::string(31, '#'));
  EXPECT_EQ(out.len, 31u);
  std::string big(64, '#');
  out = TMemBlk{64, reinterpret_cast<std::uint8_t*>(big.data())};
  ASSERT_EQ(msg->HashMem(ctx, &in, &out), 0u);
  // The large program buffer is filled in place, and len is reduced to the 32 bytes written.
  EXPECT_EQ(out.len, 32u);
  EXPECT_EQ(big.substr(0, 32), expected);
  // A length without a buffer is refused.
  out = TMemBlk{5, nullptr};
  EXPECT_EQ(msg->BlkHashMem(ctx, "", &in, &out), kStatusBadParameter);
  // A signature into a too small caller buffer: nothing written.
  std::string sigBuf(16, '#');
  out = TMemBlk{16, reinterpret_cast<std::uint8_t*>(sigBuf.data())};
  TSignParams sp{8, nullptr};
  // The same rule holds for a signature that does not fit: nothing is written into the buffer.
  EXPECT_EQ(msg->AttSignMem(ctx, &sp, &in, &out), kStatusBufferTooSmall);
  EXPECT_EQ(sigBuf, std::string(16, '#'));
}

TEST_F(MessagesTest, OutputFilesAreCompleteOrAbsent) {
  const std::string dir = box.Path("files");
  fs::create_directories(dir);
  const std::string data = dir + "/data.txt", signedFile = dir + "/data.p7s";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // signed.
  std::ofstream(data) << "file payload";
  TSignParams sp{8, nullptr};
  ASSERT_EQ(msg->AttSignFile(ctx, &sp, data.c_str(), signedFile.c_str()), 0u);
  EXPECT_TRUE(fs::exists(signedFile));
  // Decrypting a file that is not enveloped leaves no output and no temporary.
  const std::string plain = dir + "/plain.txt";
  TDecryptParams dp{0, nullptr, VCERT_ALL_FIELDS};
  TDecryptResult dr{};
  EXPECT_EQ(msg->CmsDecryptFile(ctx, &dp, signedFile.c_str(), plain.c_str(), &dr),
            VCERT_E_NOT_ENCRYPTED_22);
  // Only the two earlier files remain, so the refused decryption left neither its output nor a
  // temporary.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data.p7s", "data.txt"}));
  // The entry saw each file it was handed with its mode.
  const auto trace = control->FileTrace();
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0], "VCERT_CmsBlkAttSignFile 0644 " + data);
  EXPECT_EQ(trace[1], "VCERT_CmsBlkAttSignFile - " + signedFile);
}

// Scripted answers return 0 even where unscripted verification would fail. NoSigner lists no
// signer, and FailedSigner lists one with the bad-signature status.
TEST_F(MessagesTest, ScriptedVerificationAnswersZeroAsAsked) {
  const std::string message = SignV6("d", false);
  std::vector<TVcertStatus> sigs;
  control->ScriptVerification(PkiControl::VerifyAnswer::NoSigner);
  EXPECT_EQ(Verify(false, message, nullptr, sigs), 0u);
  EXPECT_TRUE(sigs.empty());
  control->ScriptVerification(PkiControl::VerifyAnswer::FailedSigner);
  EXPECT_EQ(Verify(true, message, nullptr, sigs), 0u);
  EXPECT_EQ(sigs, std::vector<TVcertStatus>{VCERT_E_BAD_SIGNATURE});
}

TEST_F(MessagesTest, MessageInformationOfBothKinds) {
  TCmsMsgInf info{};
  // Flag 0x18 adds 0x10 to 8. The signer is then reported with id type 2, which carries OwnRsa's
  // subject key identifier; the message type is 1.
  const std::string signedMsg = SignV6("i", true, 0x18);
  TMemBlk s = In(signedMsg);
  ASSERT_EQ(msg->MsgInfMem(ctx, &s, &info, 0), 0u);
  EXPECT_EQ(info._type, 1u);
  ASSERT_EQ(info.sig.SignerNum, 1u);
  EXPECT_EQ(info.sig.Signers[0].SignerId._type, 2u);
  EXPECT_EQ(std::string(info.sig.Signers[0].SignerId.SubjKeyId), Facts(TestCert::OwnRsa).keyId);
  msg->FreeMsgInf(ctx, &info);
  const std::string junkText = "junk";
  TMemBlk junk = In(junkText);
  // Bytes that are not CMS give the same status here as in verification.
  EXPECT_EQ(msg->MsgInfMem(ctx, &junk, &info, 0), VCERT_E_NOT_ENCRYPTED_0F);
}

}  // namespace
}  // namespace tarvo::pkitest
