// Signers made at test time (PKISTUB_WriteSigner): the committed test
// certificates are made once, and none of them is both out of its validity
// and has a private key, nor has a key under an authority a store may leave
// out. A fresh authority issues each signer; its key is thrown away.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "standins/pki/src/Stub.h"

namespace pkistub {
namespace {

namespace fs = std::filesystem;

// Deleter for KeyPtr, so each generated key is released with EVP_PKEY_free on every early -1
// return of PKISTUB_WriteSigner as well as on success.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Deleter for CertPtr; a certificate Make gives up on is freed here when its unique_ptr goes out
// of scope.
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Bits of the flags argument. They combine: 5 gives a signer that is out of its validity and is
// also listed as revoked, and 0 gives a valid signer under a trusted authority.
constexpr std::uint32_t kExpired = 1;
constexpr std::uint32_t kUntrusted = 2;
constexpr std::uint32_t kRevoked = 4;

// Midnight UTC of a calendar day. timegm reads the fields as UTC, so the result does not depend on
// the machine's time zone. The zeroed hour, minute and second fields make the time 00:00:00.
time_t Utc(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  return timegm(&tm);
}

// Adds one extension from its config text. The context names both issuer and subject, so values
// such as "hash" and "keyid:always" can be computed from their keys. Returns false when the text
// is not understood or the add fails. The extension is freed in both cases because X509_add_ext
// stores a copy.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// issuer null: self-signed authority.
CertPtr Make(const std::string& commonName, long serial, EVP_PKEY* key, X509* issuer,
             EVP_PKEY* issuerKey, time_t from, time_t to) {
  // Every step is chained through ok, so the first failure skips the rest and yields null. The
  // unique_ptr then frees the half-built certificate.
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  X509* x = cert.get();
  X509_NAME* name = X509_get_subject_name(x);
  // Version value 2 is X.509 v3, which the extensions below require.
  bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1;
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                  -1, 0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>("Tarvo Generated"), -1, -1,
                                  0) == 1;
  // With no issuer the certificate signs itself: its issuer name is its own subject, and the
  // extensions are computed against itself.
  X509* signer = issuer != nullptr ? issuer : x;
  ok = ok && X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1 &&
       ASN1_TIME_set(X509_getm_notBefore(x), from) != nullptr &&
       ASN1_TIME_set(X509_getm_notAfter(x), to) != nullptr && X509_set_pubkey(x, key) == 1;
  // An authority gets CA:TRUE with certificate and CRL signing. A signer gets CA:FALSE, signing
  // and key-agreement usages, and client and e-mail extended usages.
  if (issuer == nullptr) {
    ok = ok && AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(x, signer, NID_key_usage, "digitalSignature,keyEncipherment,keyAgreement") &&
         AddExt(x, signer, NID_ext_key_usage, "clientAuth,emailProtection");
  }
  // The subject key id is the hash of the public key, so X509_set_pubkey must come before it. The
  // authority key id copies the issuer's subject key id, so it is added only under an issuer.
  ok = ok && AddExt(x, signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) ok = ok && AddExt(x, signer, NID_authority_key_identifier, "keyid:always");
  // Signed with the issuer's key, or with the certificate's own key when it is self-signed.
  ok = ok && X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return cert;
}

// Writes one PEM object: the certificate when one is given, otherwise the unencrypted private key.
// The fclose result is part of the answer, so a failed final write is reported as well.
bool WritePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = cert != nullptr
                      ? PEM_write_X509(f, cert) == 1
                      : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace
}  // namespace pkistub

using namespace pkistub;

// Returns 0 after writing <alias>.pem and <alias>.key under local.pse, the authority under
// local.gdbm/ca unless kUntrusted is set, and a revocation line when kRevoked is set. Returns -1
// on a bad argument or any failure; files written before the failure stay in place.
PKI_EXPORT int PKISTUB_WriteSigner(const char* base, const char* alias, std::uint32_t flags) {
  if (base == nullptr || alias == nullptr || *alias == '\0') return -1;
  const std::string name = alias;
  // The alias becomes a file stem, so a slash, "." or ".." that would place files outside the two
  // folders is refused.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return -1;
  const fs::path pse = fs::path(base) / "local.pse";
  const fs::path ca = fs::path(base) / "local.gdbm" / "ca";
  std::error_code ec;
  if (!fs::is_directory(pse, ec) || !fs::is_directory(ca, ec)) return -1;

  // Both keys are fresh P-256 keys on each call, so two calls never share an authority.
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!caKey || !key) return -1;
  CertPtr authority = Make(name + " Authority", 0x7101, caKey.get(), nullptr, nullptr,
                           Utc(2018, 1, 1), Utc(2045, 12, 31));
  if (!authority) return -1;
  // An expired signer is valid from 2019-01-01 to 2020-01-01, which lies inside the authority's
  // 2018–2045 span, so only its own validity fails. Otherwise it is valid from 2024 to 2045.
  const bool expired = (flags & kExpired) != 0;
  CertPtr signer = Make(name + " Signer", 0x3001, key.get(), authority.get(), caKey.get(),
                        expired ? Utc(2019, 1, 1) : Utc(2024, 1, 1),
                        expired ? Utc(2020, 1, 1) : Utc(2045, 1, 1));
  if (!signer) return -1;
  if (!WritePem(pse / (name + ".pem"), signer.get(), nullptr) ||
      !WritePem(pse / (name + ".key"), nullptr, key.get()))
    return -1;
  // Without the authority file the store has no issuer for this signer.
  if ((flags & kUntrusted) == 0 &&
      !WritePem(ca / (name + "-authority.pem"), authority.get(), nullptr))
    return -1;
  // Appends "<issuer DN>|<serial>", the key format of Store::revoked. Appending lets several calls
  // add up in one file, and the flush makes a failed write show as -1.
  if ((flags & kRevoked) != 0) {
    std::ofstream revoked(fs::path(base) / "local.gdbm" / "revoked.txt", std::ios::app);
    revoked << DnText(X509_get_issuer_name(signer.get())) << "|" << SerialText(signer.get())
            << "\n";
    if (!revoked.flush()) return -1;
  }
  return 0;
}
