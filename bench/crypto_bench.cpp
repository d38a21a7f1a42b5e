// A version-6 provider on the crypto-library stand-in against OpenSSL's CMS
// calls doing the same work on the same 1 MiB in memory: the same key and
// certificate, SHA-256 with signed attributes and the signer's certificate
// included, AES-256-GCM enveloped data to the same recipient. The wrapper and
// the stand-in are expected to stay within 1.2 times the reference for
// SignMem, VerifyMem, EncryptMem and DecryptMem; the file forms are reported.
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "bench/RatioReporter.h"
#include "crypto/Validata.h"
#include "platform/core/Files.h"
#include "platform/system/Registry.h"
#include "standins/pki/PkiTesting.h"
#include "testing/Sandbox.h"

namespace {

using namespace tarvo;
// 1 MiB, 1048576 bytes, is the payload size for every benchmark and the length BM_DecryptMem
// checks.
constexpr std::size_t kSize = 1u << 20;

// Shared state for all crypto benchmarks: the sandbox, the provider with its profile, the payload
// in memory and on disk, and the prepared signed and encrypted messages. It also holds the same
// certificate and key loaded through OpenSSL for the reference calls.
struct World {
  testing::Sandbox box;
  std::unique_ptr<TValidataCryptoProvider> provider;
  TValidataCertificatePtr me;
  std::string data = std::string(kSize, 'x');
  std::string dataFile, signedFile, encryptedFile, outFile;
  std::string signedMsg, encryptedMsg;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;

  World() {
    // Overwrites the 'x' fill with varying bytes; byte 1, for example, becomes 138.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    // Points the provider at the version-6 scenario folder, set inside the sandbox.
    box.SetEnv("TARVO_SYSTEM_DIR", pkitest::ScenarioFolder(pkitest::Scenario::Version6Only));
    pkitest::StoreContent content = pkitest::DefaultStoreContent();
    content.own = {pkitest::TestCert::OwnSignEncrypt};
    auto paths = pkitest::LayoutStore(box.Path("store"), content);
    // Writes a profile list with one entry, selected at index 0. Its subkey "0" names the profile
    // Bench and points BasePath at the store laid out above.
    auto root = platform::RegistryKey::Create(platform::RegRoot::CurrentUser,
                                              TValidataSettings::ProfilesKey(dllZPKI));
    root->WriteDWord("Count", 1);
    root->WriteDWord("CurSel", 0);
    auto sub = platform::RegistryKey::Create(
        platform::RegRoot::CurrentUser, std::string(TValidataSettings::ProfilesKey(dllZPKI)) + "0");
    sub->WriteString("ProfileName", "Bench");
    sub->WriteString("BasePath", paths.basePath);
    // "Bench" matches the ProfileName written just above.
    provider = TValidataCryptoProvider::CreateLocal("Bench");
    me = provider->SessionCertificate();
    dataFile = box.Path("data.bin");
    signedFile = box.Path("data.p7s");
    encryptedFile = box.Path("data.p7m");
    outFile = box.Path("out.bin");
    // The payload on disk, read by the file forms.
    std::ofstream(dataFile, std::ios::binary) << data;
    const auto& facts = pkitest::Facts(pkitest::TestCert::OwnSignEncrypt);
    // The same certificate and key the store holds, read from the PEM files for the OpenSSL
    // reference.
    BIO* b = BIO_new_file(facts.certPath.c_str(), "r");
    cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_file(facts.keyPath.c_str(), "r");
    key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    TMemBlk out{0, nullptr};
    // Prepares the inputs the verify and decrypt benchmarks read, so that none of them has to sign
    // or encrypt first.
    provider->SignMem(true, Blk(data), out, false, TMemBlk{0, nullptr}, true);
    signedMsg = Take(out);
    provider->EncryptMem(true, Blk(data), out, {me});
    encryptedMsg = Take(out);
    // The file forms get their own signed and encrypted inputs. Later file benchmarks write only
    // to outFile, so these inputs stay unchanged.
    provider->SignFile(true, dataFile, signedFile, false, "", true);
    provider->EncryptFile(true, dataFile, encryptedFile,
                          TValidataCryptoProvider::TCertificateArray{me});
  }
  // Wraps the string's bytes without copying them, so the block is valid only while s lives and is
  // unchanged.
  static TMemBlk Blk(const std::string& s) {
    return TMemBlk{static_cast<std::uint32_t>(s.size()),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.data()))};
  }
  // Copies the block's len bytes and then hands the block back through FreeMemBlk.
  std::string Take(TMemBlk& b) {
    std::string s(reinterpret_cast<const char*>(b.buf), b.len);
    provider->FreeMemBlk(b);
    return s;
  }
};

World& W() {
  // Built on the first call, inside a benchmark but before its timed loop. It is then shared by
  // every later benchmark and never destroyed.
  static World* world = new World();
  return *world;
}

void BM_SignMem(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    TMemBlk out{0, nullptr};
    w.provider->SignMem(true, World::Blk(w.data), out, false, TMemBlk{0, nullptr}, true);
    benchmark::DoNotOptimize(out.buf);
    w.provider->FreeMemBlk(out);
  }
}
BENCHMARK(BM_SignMem)->Unit(benchmark::kMillisecond);

void BM_CMS_sign(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    BIO* in = BIO_new_mem_buf(w.data.data(), static_cast<int>(w.data.size()));
    // With no extra flags, CMS_sign adds signed attributes and the signer's certificate, as
    // SignMem is set up to do.
    CMS_ContentInfo* cms = CMS_sign(w.cert, w.key, nullptr, in, CMS_BINARY);
    BIO* out = BIO_new(BIO_s_mem());
    i2d_CMS_bio(out, cms);
    BUF_MEM* bm = nullptr;
    BIO_get_mem_ptr(out, &bm);
    std::string copy(bm->data, bm->length);  // the caller's own block, as the wrapper hands out
    benchmark::DoNotOptimize(copy.data());
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
  }
}
BENCHMARK(BM_CMS_sign)->Unit(benchmark::kMillisecond);

void BM_VerifyMem(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    TValidataSignatures sigs;
    TMemBlk none{0, nullptr};
    if (!w.provider->VerifyMem(sigs, World::Blk(w.signedMsg), none, false))
      state.SkipWithError("not valid");
  }
}
BENCHMARK(BM_VerifyMem)->Unit(benchmark::kMillisecond);

// The store stays empty. CMS_NO_SIGNER_CERT_VERIFY checks the signature but skips the signer
// certificate's chain, so no trust anchors are needed.
void BM_CMS_verify(benchmark::State& state) {
  World& w = W();
  X509_STORE* store = X509_STORE_new();
  for (auto _ : state) {
    BIO* in = BIO_new_mem_buf(w.signedMsg.data(), static_cast<int>(w.signedMsg.size()));
    CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    if (CMS_verify(cms, nullptr, store, nullptr, out, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
      state.SkipWithError("CMS_verify");
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
  }
  X509_STORE_free(store);
}
BENCHMARK(BM_CMS_verify)->Unit(benchmark::kMillisecond);

void BM_EncryptMem(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    TMemBlk out{0, nullptr};
    w.provider->EncryptMem(true, World::Blk(w.data), out,
                           TValidataCryptoProvider::TCertificateArray{w.me});
    benchmark::DoNotOptimize(out.buf);
    w.provider->FreeMemBlk(out);
  }
}
BENCHMARK(BM_EncryptMem)->Unit(benchmark::kMillisecond);

void BM_CMS_encrypt(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    // The certificate is only borrowed; sk_X509_free frees the stack but not w.cert.
    STACK_OF(X509)* certs = sk_X509_new_null();
    sk_X509_push(certs, w.cert);
    BIO* in = BIO_new_mem_buf(w.data.data(), static_cast<int>(w.data.size()));
    // AES-256-GCM to the same recipient as EncryptMem.
    CMS_ContentInfo* cms = CMS_encrypt(certs, in, EVP_aes_256_gcm(), CMS_BINARY);
    BIO* out = BIO_new(BIO_s_mem());
    i2d_CMS_bio(out, cms);
    BUF_MEM* bm = nullptr;
    BIO_get_mem_ptr(out, &bm);
    std::string copy(bm->data, bm->length);
    benchmark::DoNotOptimize(copy.data());
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    sk_X509_free(certs);
  }
}
BENCHMARK(BM_CMS_encrypt)->Unit(benchmark::kMillisecond);

void BM_DecryptMem(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    TMemBlk out{0, nullptr};
    w.provider->DecryptMem(World::Blk(w.encryptedMsg), out, nullptr);
    // A wrong length marks the run as failed instead of timing a short result.
    if (out.len != kSize) state.SkipWithError("short");
    // Decrypted output goes back through FreeMemBlkSecret, and the reference likewise writes into
    // a secure-memory BIO.
    w.provider->FreeMemBlkSecret(out);
  }
}
BENCHMARK(BM_DecryptMem)->Unit(benchmark::kMillisecond);

void BM_CMS_decrypt(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    BIO* in = BIO_new_mem_buf(w.encryptedMsg.data(), static_cast<int>(w.encryptedMsg.size()));
    CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
    BIO* out = BIO_new(BIO_s_secmem());
    if (CMS_decrypt(cms, w.key, w.cert, nullptr, out, CMS_BINARY) != 1)
      state.SkipWithError("CMS_decrypt");
    BUF_MEM* bm = nullptr;
    BIO_get_mem_ptr(out, &bm);
    std::string copy(bm->data, bm->length);
    benchmark::DoNotOptimize(copy.data());
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
  }
}
BENCHMARK(BM_CMS_decrypt)->Unit(benchmark::kMillisecond);

// The file forms, reported (no reference).
void BM_SignFile(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) w.provider->SignFile(true, w.dataFile, w.outFile, false, "", true);
}
// Real time is reported, so time spent waiting on file I/O counts.
BENCHMARK(BM_SignFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyFile(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    TValidataSignatures sigs;
    if (!w.provider->VerifyFile(sigs, w.signedFile, "", false)) state.SkipWithError("not valid");
  }
}
BENCHMARK(BM_VerifyFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncryptFile(benchmark::State& state) {
  World& w = W();
  for (auto _ : state)
    w.provider->EncryptFile(true, w.dataFile, w.outFile,
                            TValidataCryptoProvider::TCertificateArray{w.me});
}
BENCHMARK(BM_EncryptFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptFile(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) w.provider->DecryptFile(w.encryptedFile, w.outFile, nullptr);
}
BENCHMARK(BM_DecryptFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Each pair is (wrapper, OpenSSL reference) for the four in-memory operations; the file forms
  // have no pair.
  return tarvo::bench::RunWithRatios(argc, argv,
                                     {{"BM_SignMem", "BM_CMS_sign"},
                                      {"BM_VerifyMem", "BM_CMS_verify"},
                                      {"BM_EncryptMem", "BM_CMS_encrypt"},
                                      {"BM_DecryptMem", "BM_CMS_decrypt"}});
}
