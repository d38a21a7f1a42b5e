// The message entries: signing, verification, encryption, decryption,
// hashing and message information, of both interfaces. One format serves
// both: DER CMS (RFC 5652), so either interface reads what the other writes.
//   - signatures: SHA-256 over the data with signed attributes; the signer's
//     certificate is included with sign flag bit 3 (8); flag bit 4 (0x10)
//     names the signer by key identifier instead of issuer and serial, flag
//     bit 5 (0x20) by the SHA-1 hash of its certificate (carried where CMS
//     has the key identifier); a version-5 signature added to a signed input
//     is named by hash with flag bit 0, as the existing signers are;
//   - encryption: authenticated enveloped data (RFC 5083) with AES-256-GCM,
//     recipients by key transport (RSA) or key agreement (EC); encrypt flag
//     bit 4 (0x10) names the recipients by key identifier;
//   - sign and encrypt: enveloped(signed(data)); the decrypt result's sender
//     is the first signer of signed content.
// Output blocks follow PutBlock; output files are written to a temporary
// beside the target and renamed over it only when complete.
#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "standins/pki/src/Stub.h"

using namespace pkistub;
using namespace tarvo;

namespace {

// Marks input that does not parse as DER CMS at all; ReadCms returns it for every entry except
// SignedInfoCore, which answers kNotSigned instead.
constexpr TVcertStatus kNotCms = VCERT_E_NOT_ENCRYPTED_0F;  // not a CMS message at all
// Returned for a message that parses as CMS but has the wrong content type: DecryptCore and
// EncryptedInfoCore when it is not enveloped, and MsgInfCore when it is neither signed nor
// enveloped.
constexpr TVcertStatus kOtherType = VCERT_E_NOT_ENCRYPTED_22;
constexpr TVcertStatus kNotSigned = VCERT_E_NOT_SIGNED;
constexpr TVcertStatus kBadSignature = VCERT_E_BAD_SIGNATURE;
// Used only when the caller supplied a buffer (buf set) that is shorter than the result. An unset
// block that cannot be filled gives kBadParameter instead, in both Sink commits and in HashCore.
constexpr TVcertStatus kBufferTooSmall = 0xE0700011;
// Covers failures to open, write, flush, chmod, close or rename files. It also covers i2d_CMS_bio
// failing to write to an output BIO and a failed digest in HashCore.
constexpr TVcertStatus kFileError = 0xE0700015;
constexpr TVcertStatus kNoRecipientKey = VCERT_E_NO_CERTIFICATE;
constexpr TVcertStatus kDecryptFailed = 0xE0700013;
constexpr TVcertStatus kSignFailed = 0xE0700016;
// These are the sign flag bits SignCore reads. Without bit 3, CMS_NOCERTS keeps the signer
// certificate out of the message; bit 4 and bit 5 both turn on CMS_USE_KEYID.
constexpr std::uint32_t kFlagWithCert = 8;
constexpr std::uint32_t kFlagByKeyId = 0x10;
constexpr std::uint32_t kFlagByHash = 0x20;
// Upper bound on ReceiverNum, checked before EncryptCore walks the Receivers array, so a wild
// count never indexes far past it. A count of 0 is rejected by the same check.
constexpr std::uint32_t kMaxReceivers = 4096;

// BIO_free_all frees every BIO chained below this one. A BioPtr must therefore never own a BIO
// that CMS_dataInit pushed onto; FreeChain handles that case.
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
// Frees the message with everything it owns, signer infos included. Pointers borrowed from it
// (RecipientId fields, signer infos) are dead afterwards.
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// Appends the text of OpenSSL's most recent queued error after ": ", then clears the queue so a
// later failure does not report this stale error. With an empty queue only `what` is passed to
// PKI_FAIL.
TVcertStatus OpenSslFail(Context* ctx, TVcertStatus status, const char* entry,
                         const std::string& what) {
  // ERR_error_string_n truncates the text to fit these 256 bytes and always terminates it.
  char buf[256] = "";
  const unsigned long e = ERR_peek_last_error();
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return PKI_FAIL(ctx, status, entry, what + (buf[0] != 0 ? std::string(": ") + buf : ""));
}

// --- inputs and outputs ---------------------------------------------------------------

TVcertStatus OpenMem(Context* ctx, const char* entry, const TMemBlk* blk, BioPtr& out) {
  // The length must fit BIO_new_mem_buf's int parameter, so at most 0x7FFFFFFF bytes are accepted.
  // A block without a buffer is accepted only when it is empty (len 0).
  if (blk == nullptr || (blk->buf == nullptr && blk->len != 0) || blk->len > 0x7FFFFFFFu)
    return PKI_FAIL(ctx, kBadParameter, entry, "input block");
  // BIO_new_mem_buf refuses a null buffer. An empty block is therefore read from this static byte
  // with length 0, which gives a readable empty stream.
  static const char empty = 0;
  // The memory BIO reads the caller's bytes in place and is read-only, so the block must stay
  // valid for as long as the BIO is used.
  out.reset(BIO_new_mem_buf(blk->buf != nullptr ? static_cast<const void*>(blk->buf) : &empty,
                            static_cast<int>(blk->len)));
  return out ? 0 : PKI_FAIL(ctx, kBadParameter, entry, "no memory");
}

// Opens an input file in binary mode. entry indexes kVcertEntryNames and is also passed to
// RecordFile, so it must be a valid entry number.
TVcertStatus OpenFile(Context* ctx, int entry, const char* path, BioPtr& out) {
  const char* name = kVcertEntryNames[entry];
  if (path == nullptr || *path == '\0') return PKI_FAIL(ctx, kBadParameter, name, "no file name");
  // The path is recorded before the open is tried, so a file that cannot be opened still shows up
  // in the record.
  RecordFile(entry, path);
  out.reset(BIO_new_file(path, "rb"));
  if (!out) {
    // A failed open leaves errors on OpenSSL's queue. Clearing them keeps a later OpenSslFail from
    // appending this unrelated text.
    ERR_clear_error();
    return PKI_FAIL(ctx, kFileError, name, std::string("cannot open ") + path);
  }
  return 0;
}

// Both null and "" mean "no file". The file entries rely on this to treat optional names
// (add-signature input, detached data, verify output) as absent.
bool IsEmptyName(const char* path) {
  return path == nullptr || *path == '\0';
}

// Where a result goes: a memory block (PutBlock), a file (temporary, then
// renamed when complete), or nowhere.
class Sink {
 public:
  Sink() = default;
  // Copying is disabled because the sink owns a descriptor and a temporary file, which the
  // destructor closes and deletes.
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  // Cleans up a sink that was never committed. The BIO goes first because it writes to fFd. The
  // descriptor is closed only if Commit left it open (Commit sets fFd to -1). A temporary still
  // named in fTemp is deleted, so a failed file operation leaves the target as it was.
  ~Sink() {
    fBio.reset();
    if (fFd >= 0) ::close(fFd);
    if (!fTemp.empty()) ::unlink(fTemp.c_str());
  }

  // Gathers the result in a memory BIO; Commit later copies it into out through PutBlock. secret
  // selects BIO_s_secmem, which the decrypt entries use for plaintext. When out->buf is null, len
  // must be 0 and a block is allocated; otherwise len is the capacity.
  TVcertStatus ToMem(Context* ctx, const char* entry, TMemBlk* out, bool secret) {
    if (out == nullptr || (out->buf == nullptr && out->len != 0))
      return PKI_FAIL(ctx, kBadParameter, entry, "output block");
    fMem = out;
    fBio.reset(BIO_new(secret ? BIO_s_secmem() : BIO_s_mem()));
    return fBio ? 0 : PKI_FAIL(ctx, kBadParameter, entry, "no memory");
  }
  // Creates the temporary in the target's own directory, so the final rename stays on one file
  // system. mkstemp replaces the XXXXXX with a unique suffix and opens the file exclusively; for
  // example "out.p7m" becomes "out.p7m.pkistub-" plus six characters.
  TVcertStatus ToFile(Context* ctx, int entry, const char* path) {
    const char* name = kVcertEntryNames[entry];
    if (IsEmptyName(path)) return PKI_FAIL(ctx, kBadParameter, name, "no output file name");
    RecordFile(entry, path);
    fTarget = path;
    std::string temp = fTarget + ".pkistub-XXXXXX";
    // Since C++17, std::string::data() returns a writable pointer. mkstemp writes the chosen name
    // through it, so temp holds the real name afterwards.
    fFd = ::mkstemp(temp.data());
    if (fFd < 0) return PKI_FAIL(ctx, kFileError, name, "cannot create beside " + fTarget);
    fTemp = temp;
    // BIO_NOCLOSE leaves the descriptor to the sink itself, which closes it in Commit or in the
    // destructor.
    fBio.reset(BIO_new_fd(fFd, BIO_NOCLOSE));
    return fBio ? 0 : PKI_FAIL(ctx, kFileError, name, "no memory");
  }
  // A memory result handed over in one piece by CommitBytes: no stream is
  // gathered first, so the bytes are copied once, into the caller's block.
  TVcertStatus ToMemDirect(Context* ctx, const char* entry, TMemBlk* out) {
    // Applies the same check as ToMem but creates no BIO. This sink must therefore be finished
    // with CommitBytes, not Commit, and Bio() returns null for it.
    if (out == nullptr || (out->buf == nullptr && out->len != 0))
      return PKI_FAIL(ctx, kBadParameter, entry, "output block");
    fMem = out;
    return 0;
  }
  // Copies the bytes into the caller's block through PutBlock. For example, a 12-byte result fails
  // with kBufferTooSmall against a caller block of len 10, but an unset block receives a new
  // 12-byte allocation with len 12.
  TVcertStatus CommitBytes(Context* ctx, const char* entry, const void* data, std::size_t size) {
    // This is read before PutBlock, which fills in buf when it allocates, so the failure code
    // reflects what the caller originally passed.
    const bool callerBuffer = fMem->buf != nullptr;
    if (!PutBlock(fMem, data, size))
      return PKI_FAIL(ctx, callerBuffer ? kBufferTooSmall : kBadParameter, entry,
                      "result of " + std::to_string(size) + " bytes");
    return 0;
  }
  // A sink that swallows everything (a result nobody asked for).
  TVcertStatus ToNothing() {
    fBio.reset(BIO_new(BIO_s_null()));
    return 0;
  }
  BIO* Bio() const { return fBio.get(); }
  bool IsMem() const { return fMem != nullptr; }

  // Memory results are copied from the BIO's buffer into the caller's block. Files are flushed,
  // given the target's permission bits (0644 for a new target, since mkstemp creates 0600),
  // closed, and renamed over the target. A sink with neither a block nor a temporary returns 0
  // without doing anything.
  TVcertStatus Commit(Context* ctx, const char* entry) {
    if (fMem != nullptr) {
      BUF_MEM* bm = nullptr;
      BIO_get_mem_ptr(fBio.get(), &bm);
      // Read before PutBlock for the same reason as in CommitBytes: PutBlock may set buf.
      const bool callerBuffer = fMem->buf != nullptr;
      if (!PutBlock(fMem, bm->data, bm->length))
        return PKI_FAIL(ctx, callerBuffer ? kBufferTooSmall : kBadParameter, entry,
                        "result of " + std::to_string(bm->length) + " bytes");
      return 0;
    }
    if (fTemp.empty()) return 0;
    if (BIO_flush(fBio.get()) != 1) return PKI_FAIL(ctx, kFileError, entry, "write " + fTarget);
    struct stat st {};
    // The mask 07777 keeps the existing target's permission, setuid, setgid and sticky bits. A
    // target that does not exist yet gets 0644.
    const mode_t mode =
        ::stat(fTarget.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(0644);
    if (::fchmod(fFd, mode) != 0 || ::close(fFd) != 0) {
      // After a failed fchmod or close the descriptor is not touched again; -1 stops the
      // destructor from closing it a second time.
      fFd = -1;
      return PKI_FAIL(ctx, kFileError, entry, "write " + fTarget);
    }
    fFd = -1;
    // rename swaps the target in one step, so readers see either the old file or the complete new
    // one, never a partial write.
    if (::rename(fTemp.c_str(), fTarget.c_str()) != 0)
      return PKI_FAIL(ctx, kFileError, entry, "rename to " + fTarget);
    // Cleared so the destructor does not unlink this name, which is now the target itself.
    fTemp.clear();
    return 0;
  }

 private:
  // Where the operation writes: a memory, secure-memory, descriptor or null BIO. It stays null for
  // a ToMemDirect sink.
  BioPtr fBio;
  // The caller's output block. A non-null value marks a memory result in Commit and IsMem.
  TMemBlk* fMem = nullptr;
  // The temporary's descriptor; -1 when there is none or it has already been closed.
  int fFd = -1;
  // fTarget is the path to replace. fTemp names the temporary only while it still has to be
  // deleted on failure.
  std::string fTarget, fTemp;
};

// Frees a chain CMS_dataInit built, up to (not including) the caller's BIO.
void FreeChain(BIO* chain, BIO* upto) {
  // Without a caller BIO, CMS_dataInit built the whole chain, including the source over the
  // embedded content, so all of it is freed.
  if (upto == nullptr) {
    BIO_free_all(chain);
    return;
  }
  // With a caller BIO, CMS_dataInit pushed its digest BIOs in front of it. They are popped and
  // freed one at a time, stopping at the caller's BIO, which its own BioPtr still owns and frees.
  while (chain != nullptr && chain != upto) {
    BIO* next = BIO_pop(chain);
    BIO_free(chain);
    chain = next;
  }
}

// Reads until end of data or a read error, writing each piece to `to`. Reading is what drives any
// digest BIOs in the source chain. A null `to` still consumes everything and discards it. The
// result is false only when a write comes up short.
bool CopyBio(BIO* from, BIO* to) {
  // Uses a 64 KiB stack buffer, so each call needs that much stack.
  unsigned char buf[65536];
  for (;;) {
    const int n = BIO_read(from, buf, sizeof buf);
    if (n <= 0) break;
    if (to == nullptr) continue;
    if (BIO_write(to, buf, n) != n) {
      // The buffer may hold decrypted plaintext, so it is wiped on both the failure path and the
      // normal return.
      OPENSSL_cleanse(buf, sizeof buf);
      return false;
    }
    CountCopy(static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return true;
}

// --- certificates ------------------------------------------------------------------------

std::string DerOf(const X509* x) {
  // With a null *out, i2d_X509 allocates the encoding itself. The bytes are copied into a string
  // and the OpenSSL buffer is freed; an empty string means encoding failed.
  unsigned char* out = nullptr;
  const int n = i2d_X509(const_cast<X509*>(x), &out);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return der;
}

// The SHA-1 hash of a certificate's encoding: how a signer named by hash is named.
std::string CertHashOf(const X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest yields an empty string, which IsHashOf never accepts as a match.
  if (X509_digest(x, EVP_sha1(), md, &n) != 1) return "";
  return std::string(reinterpret_cast<char*>(md), n);
}

// True only when the octet string holds exactly these bytes. The length is compared before memcmp,
// and an empty hash never matches.
bool IsHashOf(const ASN1_OCTET_STRING* keyId, const std::string& hash) {
  return keyId != nullptr && !hash.empty() &&
         static_cast<std::size_t>(ASN1_STRING_length(keyId)) == hash.size() &&
         std::memcmp(ASN1_STRING_get0_data(keyId), hash.data(), hash.size()) == 0;
}

// Whether a signer info names this certificate: by issuer and serial, key
// identifier, or certificate hash.
bool NamesCert(CMS_SignerInfo* si, X509* x) {
  // cert_cmp answers 0 when the signer identifier is this certificate's issuer and serial, or its
  // subject key identifier.
  if (CMS_SignerInfo_cert_cmp(si, x) == 0) return true;
  // This is the fallback for a signer named by hash: its key-identifier field holds the SHA-1 of
  // the certificate's encoding, as written by NameByHash.
  ASN1_OCTET_STRING* keyId = nullptr;
  return CMS_SignerInfo_get0_signer_id(si, &keyId, nullptr, nullptr) == 1 &&
         IsHashOf(keyId, CertHashOf(x));
}

// Renames a signer named by key identifier to the hash of its certificate.
// The signer identifier is not covered by the signature.
bool NameByHash(CMS_SignerInfo* si, const X509* x) {
  // Overwrites the key-identifier octet string in place with the SHA-1 of the certificate. It
  // works only on a signer already named by key identifier (CMS_USE_KEYID); an issuer-and-serial
  // signer has no key id, so the call returns false.
  ASN1_OCTET_STRING* keyId = nullptr;
  const std::string hash = CertHashOf(x);
  return si != nullptr && !hash.empty() &&
         CMS_SignerInfo_get0_signer_id(si, &keyId, nullptr, nullptr) == 1 && keyId != nullptr &&
         ASN1_OCTET_STRING_set(keyId, reinterpret_cast<const unsigned char*>(hash.data()),
                               static_cast<int>(hash.size())) == 1;
}

// Chooses the signing key: the first own certificate with a private key that matches myCert or,
// without myCert, the first whose key usage includes digital signature. Store order decides
// between several candidates; null means none qualifies.
const StoredCert* SignerFor(Context* ctx, const TCertId* myCert) {
  for (const StoredCert& c : ctx->store.own) {
    if (!c.key) continue;
    if (myCert != nullptr ? MatchesId(c, myCert)
                          : (KeyUsages(c.x509.get()) & kuDigitalSignature) != 0)
      return &c;
  }
  return nullptr;
}

// The store's certificate with an identifier (own, others, authorities).
std::shared_ptr<X509> StoreCertById(Context* ctx, const ASN1_OCTET_STRING* keyId,
                                    const X509_NAME* issuer, const ASN1_INTEGER* serial) {
  // Searches own, others, then authorities, returning the first match. The shared_ptr keeps the
  // certificate alive for callers that hold only its raw pointer.
  for (const auto* list : {&ctx->store.own, &ctx->store.others, &ctx->store.authorities})
    for (const StoredCert& c : *list) {
      const X509* x = c.x509.get();
      // With a key identifier, a certificate matches by its subject key identifier or by the SHA-1
      // of its stored encoding (a signer named by hash). Issuer and serial are then not looked at.
      if (keyId != nullptr) {
        const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(const_cast<X509*>(x));
        if (ski != nullptr && ASN1_OCTET_STRING_cmp(ski, keyId) == 0) return c.x509;
        if (IsHashOf(keyId, Sha1(c.der))) return c.x509;
      } else if (issuer != nullptr && serial != nullptr &&
                 X509_NAME_cmp(X509_get_issuer_name(x), issuer) == 0 &&
                 ASN1_INTEGER_cmp(X509_get0_serialNumber(x), serial) == 0) {
        return c.x509;
      }
    }
  return nullptr;
}

// A receiver record's certificate: its encoding, else the store by its identity.
std::shared_ptr<X509> ReceiverCert(Context* ctx, const TCertificate& r) {
  // An encoded certificate in the record takes priority. If decoding it fails, the record's
  // identity fields are tried next.
  std::shared_ptr<X509> x;
  std::string der;
  if ((r.Fields & CertFieldBit(cfCertEncoded)) != 0 && CertFromBlock(&r.CertEncoded, x, der))
    return x;
  // Only own and other certificates are searched; authority certificates are never taken as
  // receivers here.
  for (const auto* list : {&ctx->store.own, &ctx->store.others})
    for (const StoredCert& c : *list) {
      TCertId id{};
      // Issuer and serial take precedence over a key identifier. A record with neither matches
      // nothing at all.
      if (r.Issuer != nullptr && r.SerialNumber != nullptr) {
        id.ChoiceType = ID_ISSUER_AND_SERIAL;
        id.ias.Issuer = r.Issuer;
        id.ias.SerialNumber = r.SerialNumber;
      } else if (r.KeyId != nullptr) {
        id.ChoiceType = ID_KEYID;
        id.KeyId = r.KeyId;
      } else {
        // With a non-empty store this returns at the first certificate. An empty store skips the
        // loop and reaches the final return, with the same null result.
        return nullptr;
      }
      if (MatchesId(c, &id)) return c.x509;
    }
  return nullptr;
}

std::string OctetHex(const ASN1_OCTET_STRING* s) {
  return UpperHex(ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
}

// Returns the algorithm's dotted numeric form; no_name is 1, so a short name is never used. The
// result is "" for a null algorithm or a failure.
std::string ObjName(const X509_ALGOR* alg) {
  if (alg == nullptr) return "";
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  char buf[96];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  // OBJ_obj2txt returns the full length even when it truncated, so the copy is capped at sizeof
  // buf - 1, which is 95 characters. A 120-character answer keeps only its first 95.
  return n > 0 ? std::string(buf, std::min<int>(n, sizeof buf - 1)) : std::string();
}

// --- the operations, shared by both interfaces --------------------------------------------

// Signs the data (or, with addTo, adds a signature to that signed message,
// keeping its signatures) and writes the DER message to out. byHash names
// the new signer by certificate hash (as does sign flag 0x20).
TVcertStatus SignCore(Context* ctx, const char* entry, const TSignParams* p, BIO* data,
                      CMS_ContentInfo* addTo, bool detached, BIO* out, bool byHash = false) {
  if (p == nullptr) return PKI_FAIL(ctx, kBadParameter, entry, "no parameters");
  // The same signer selection serves both the new-message path and the add-signature path.
  const StoredCert* signer = SignerFor(ctx, p->MyCert);
  if (signer == nullptr) return PKI_FAIL(ctx, kNotFound, entry, "no signing key");
  byHash = byHash || (p->Flag & kFlagByHash) != 0;
  // CMS_BINARY stops OpenSSL from translating the data's line endings, so exactly the input bytes
  // are signed.
  unsigned flags = CMS_BINARY;
  if ((p->Flag & kFlagWithCert) == 0) flags |= CMS_NOCERTS;
  // Naming by hash starts from a key identifier, which NameByHash then overwrites, so byHash
  // implies CMS_USE_KEYID.
  if ((p->Flag & kFlagByKeyId) != 0 || byHash) flags |= CMS_USE_KEYID;
  if (addTo != nullptr) {
    // The content type is checked here as well, so SignCore never adds a signer to any other
    // content type, whichever caller built addTo.
    if (OBJ_obj2nid(CMS_get0_type(addTo)) != NID_pkcs7_signed)
      return PKI_FAIL(ctx, kNotSigned, entry, "add-signature input is not signed");
    // If the signer's certificate already travels in the message, it is not added a second time,
    // whatever flag bit 3 asks for.
    STACK_OF(X509)* present = CMS_get1_certs(addTo);
    for (int k = 0; present != nullptr && k < sk_X509_num(present); ++k)
      if (X509_cmp(sk_X509_value(present, k), signer->x509.get()) == 0) flags |= CMS_NOCERTS;
    sk_X509_pop_free(present, X509_free);
    // With CMS_REUSE_DIGEST, OpenSSL takes the content digest from an existing signer instead of
    // reading data. That is why this path ignores data and can add to a detached message without
    // its content. The signer is added to addTo in place, and existing signers stay.
    CMS_SignerInfo* si = CMS_add1_signer(addTo, signer->x509.get(), signer->key.get(), EVP_sha256(),
                                         flags | CMS_REUSE_DIGEST);
    if (si == nullptr) return OpenSslFail(ctx, kSignFailed, entry, "add signer");
    if (byHash && !NameByHash(si, signer->x509.get()))
      return OpenSslFail(ctx, kSignFailed, entry, "name the signer by hash");
    // Writes the whole updated message, existing signatures included; addTo stays owned by the
    // caller.
    if (i2d_CMS_bio(out, addTo) != 1) return OpenSslFail(ctx, kFileError, entry, "write");
    return 0;
  }
  // Detached applies only to new messages; an added signature keeps the input message's form.
  if (detached) flags |= CMS_DETACHED;
  // CMS_STREAM is not set, so CMS_sign reads all of data within this call.
  CmsPtr cms(CMS_sign(signer->x509.get(), signer->key.get(), nullptr, data, flags));
  if (!cms) return OpenSslFail(ctx, kSignFailed, entry, "sign");
  // A freshly signed message has exactly one signer, at index 0.
  if (byHash &&
      !NameByHash(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0), signer->x509.get()))
    return OpenSslFail(ctx, kSignFailed, entry, "name the signer by hash");
  if (i2d_CMS_bio(out, cms.get()) != 1) return OpenSslFail(ctx, kFileError, entry, "write");
  return 0;
}

// d2i_CMS_bio expects DER. Any other encoding, PEM included, fails as kNotCms.
TVcertStatus ReadCms(Context* ctx, const char* entry, BIO* in, CmsPtr& cms) {
  cms.reset(d2i_CMS_bio(in, nullptr));
  if (!cms) return OpenSslFail(ctx, kNotCms, entry, "not a CMS message");
  return 0;
}

// Frees each signer's record fields via FreeRecord, then the record block and the array. It zeroes
// count and pointer, so a second call finds nothing to free.
void FreeVerify(TVerifyResult* r) {
  if (r == nullptr) return;
  if (r->Signs != nullptr)
    for (std::uint32_t i = 0; i < r->SignNum; ++i) {
      FreeRecord(r->Signs[i].Cert);
      Free(r->Signs[i].Cert);
    }
  Free(r->Signs);
  r->Signs = nullptr;
  r->SignNum = 0;
}

// Holds each signer's outcome until the result array is built; its index follows the message's
// signer order.
struct SignerFound {
  X509* cert = nullptr;  // borrowed from certs or store
  // 0 when both the signature and the certificate check passed.
  TVcertStatus status = 0;
  // The signing time from the signed attributes; 0 when it is absent or not a time type.
  std::uint32_t time = 0;
};

// Verifies every signature of a signed message. Fills result (each signer,
// its own status and certificate record) whenever the message is a signed
// message with signers; writes the content to contentOut (a sink that the
// caller commits only when this answers 0). kept receives the parsed message
// (verify and sign).
TVcertStatus VerifyCore(Context* ctx, const char* entry, const TVerifyParams* p, BIO* signedIn,
                        BIO* detachedData, BIO* contentOut, TVerifyResult* result,
                        CmsPtr* kept = nullptr) {
  // The counts are reset first, so a caller may run FreeVerify after any return from here.
  if (p == nullptr || result == nullptr) return PKI_FAIL(ctx, kBadParameter, entry, "parameters");
  result->SignNum = 0;
  result->Signs = nullptr;
  // The verify script is read once up front; it shapes the result built below.
  const VerifyScript script = CurrentVerifyScript();
  CmsPtr cms;
  TVcertStatus status = ReadCms(ctx, entry, signedIn, cms);
  if (status != 0) return status;
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
    return PKI_FAIL(ctx, kNotSigned, entry, "another CMS type");
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  const int n = infos != nullptr ? sk_CMS_SignerInfo_num(infos) : 0;
  if (n <= 0) return PKI_FAIL(ctx, kNotSigned, entry, "no signer");
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  // A message without eContent (or with an absent octet string) is detached and can only be
  // checked against data the caller supplies.
  const bool isDetached = content == nullptr || *content == nullptr;
  if (isDetached && detachedData == nullptr)
    return PKI_FAIL(ctx, kBadParameter, entry, "detached signature without data");

  // CMS_get1_certs returns a new stack holding its own references. CertsFree drops them on every
  // return, so certificates taken from it are valid only inside this call.
  STACK_OF(X509)* msgCerts = CMS_get1_certs(cms.get());
  struct CertsFree {
    STACK_OF(X509) * s;
    ~CertsFree() { sk_X509_pop_free(s, X509_free); }
  } certsFree{msgCerts};
  // found mirrors the signer indexes. holds keeps store certificates alive while found[] borrows
  // their raw pointers.
  std::vector<SignerFound> found(static_cast<std::size_t>(n));
  std::vector<std::shared_ptr<X509>> holds;
  for (int i = 0; i < n; ++i) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, i);
    X509* cert = nullptr;
    // Certificates carried in the message are preferred, and the first one that names the signer
    // is taken; the store is asked only when none does.
    for (int k = 0; msgCerts != nullptr && k < sk_X509_num(msgCerts) && cert == nullptr; ++k)
      if (NamesCert(si, sk_X509_value(msgCerts, k))) cert = sk_X509_value(msgCerts, k);
    if (cert == nullptr) {
      ASN1_OCTET_STRING* keyId = nullptr;
      X509_NAME* issuer = nullptr;
      ASN1_INTEGER* serial = nullptr;
      if (CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial) == 1) {
        auto x = StoreCertById(ctx, keyId, issuer, serial);
        if (x) {
          holds.push_back(x);
          cert = x.get();
        }
      }
    }
    found[i].cert = cert;
    // Setting the signer certificate is what gives CMS_SignerInfo_verify the public key it checks
    // with.
    if (cert != nullptr) CMS_SignerInfo_set1_signer_cert(si, cert);
    // -1 starts the search at the first attribute; a negative answer means there is no signing
    // time.
    const int at = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1);
    if (at >= 0) {
      X509_ATTRIBUTE* attr = CMS_signed_get_attr(si, at);
      ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(attr, 0);
      // Only the attribute's first value is used, and only when it is a UTC or generalized time.
      if (t != nullptr && (t->type == V_ASN1_UTCTIME || t->type == V_ASN1_GENERALIZEDTIME))
        found[i].time = UnixTime(t->value.asn1_string);
    }
  }

  // Digest the content once for every signer, writing it to its output on
  // the way: an output is committed by the caller only after this answered 0.
  BIO* dcont = isDetached ? detachedData : nullptr;
  // CMS_dataInit builds a chain of digest BIOs over the embedded content or over dcont. Reading it
  // through once computes the digests that all signers are checked against.
  BIO* chain = CMS_dataInit(cms.get(), dcont);
  if (chain == nullptr) return OpenSslFail(ctx, kNotSigned, entry, "content");
  // With a null contentOut the content is still read to the end, because the digests need it. On a
  // write failure no signer is checked.
  if (!CopyBio(chain, contentOut)) {
    FreeChain(chain, dcont);
    return PKI_FAIL(ctx, kFileError, entry, "write content");
  }
  for (int i = 0; i < n; ++i) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, i);
    SignerFound& f = found[i];
    // A signer without a certificate is marked not found but does not stop the others from being
    // checked.
    if (f.cert == nullptr) {
      f.status = PKI_FAIL(ctx, kNotFound, entry, "signer certificate not found");
      continue;
    }
    bool ok = true;
    // When signed attributes are present, the signature is checked over them. verify_content then
    // compares the digest in the chain with the messageDigest attribute (or, without attributes,
    // checks the signature against it). Errors are cleared so they are not attached to later
    // messages.
    if (CMS_signed_get_attr_count(si) >= 0) ok = CMS_SignerInfo_verify(si) == 1;
    if (ok) ok = CMS_SignerInfo_verify_content(si, chain) == 1;
    ERR_clear_error();
    if (!ok) {
      f.status = PKI_FAIL(ctx, kBadSignature, entry, "signature " + std::to_string(i));
      continue;
    }
    // Only a valid signature reaches the certificate check, which uses the current time and the
    // requested key usage; its answer becomes the signer's status.
    f.status = CheckCertificate(ctx, entry, f.cert, Now(), p->KeyUsage);
  }
  // The chain is freed only after the loop, because verify_content reads the digests from it.
  FreeChain(chain, dcont);

  // The script can shrink the result: NoSigner reports no signers, and FailedSigner reports only
  // the first one, with kBadSignature. The real checks above have still run.
  std::uint32_t count = static_cast<std::uint32_t>(n);
  if (script == VerifyScript::NoSigner) count = 0;
  if (script == VerifyScript::FailedSigner) count = 1;
  if (count > 0) {
    // Alloc zero-fills, so Cert stays null for a signer whose certificate was not found.
    result->Signs = static_cast<TSignStatus*>(Alloc(count * sizeof(TSignStatus)));
    for (std::uint32_t i = 0; i < count; ++i) {
      const SignerFound& f = found[i];
      TSignStatus& s = result->Signs[i];
      s.Status = script == VerifyScript::FailedSigner ? kBadSignature : f.status;
      s.Time = f.time;
      if (f.cert != nullptr) {
        s.Cert = static_cast<TCertificate*>(Alloc(sizeof(TCertificate)));
        FillRecord(f.cert, DerOf(f.cert), p->Info, s.Cert);
      }
    }
    result->SignNum = count;
  }
  // Any signer with a non-zero status fails the call, but result stays filled so the caller sees
  // every signer's status and must free it. While a script is active, this check always passes.
  bool allValid = true;
  for (const SignerFound& f : found) allValid = allValid && f.status == 0;
  if (script != VerifyScript::None) allValid = true;
  if (!allValid) {
    return PKI_FAIL(ctx, kBadSignature, entry, "a signature is not valid");
  }
  // The parsed message is handed over only on success, so the callers that go on using it
  // (VerifyAndSign, CommitContent) never get an unverified message.
  if (kept != nullptr) *kept = std::move(cms);
  return 0;
}

TVcertStatus EncryptCore(Context* ctx, const char* entry, const TEncryptParams* p, BIO* in,
                         BIO* out) {
  if (p == nullptr) return PKI_FAIL(ctx, kBadParameter, entry, "no parameters");
  if (p->ReceiverNum == 0 || p->Receivers == nullptr || p->ReceiverNum > kMaxReceivers)
    return PKI_FAIL(ctx, kBadParameter, entry, "receivers");
  STACK_OF(X509)* certs = sk_X509_new_null();
  struct CertsFree {
    STACK_OF(X509) * s;
    ~CertsFree() { sk_X509_pop_free(s, X509_free); }
  } certsFree{certs};
  for (std::uint32_t i = 0; i < p->ReceiverNum; ++i) {
    // Every receiver must resolve to a certificate. The first one that does not fails the call
    // with its index, before anything is encrypted.
    std::shared_ptr<X509> x = ReceiverCert(ctx, p->Receivers[i]);
    if (!x) return PKI_FAIL(ctx, kNotFound, entry, "receiver " + std::to_string(i));
    // sk_X509_pop_free drops one reference per entry, so each pushed certificate gets a reference
    // of its own; the shared_ptr keeps its own reference separately.
    X509_up_ref(x.get());
    sk_X509_push(certs, x.get());
  }
  unsigned flags = CMS_BINARY;
  // Without bit 4, recipients are named by issuer and serial. Whether each gets key transport or
  // key agreement follows its certificate's key type inside CMS_encrypt.
  if ((p->Flag & kFlagByKeyId) != 0) flags |= CMS_USE_KEYID;
  // No streaming flag is set, so CMS_encrypt reads all of in within this call.
  CmsPtr cms(CMS_encrypt(certs, in, EVP_aes_256_gcm(), flags));
  if (!cms) return OpenSslFail(ctx, kBadParameter, entry, "encrypt");
  if (i2d_CMS_bio(out, cms.get()) != 1) return OpenSslFail(ctx, kFileError, entry, "write");
  return 0;
}

// The first signer's certificate of a signed message in bytes (null when none).
X509* FirstSigner(Context* ctx, const char* bytes, std::size_t size, std::shared_ptr<X509>& hold) {
  // Parses the plaintext straight from the bytes. d2i advances the local p, so bytes itself is
  // left untouched.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(size)));
  // Plaintext that is not CMS (unsigned content) is expected here, so its parse errors are simply
  // dropped.
  ERR_clear_error();
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (infos == nullptr || sk_CMS_SignerInfo_num(infos) == 0) return nullptr;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  X509* cert = nullptr;
  // Uses the same search as VerifyCore: certificates carried in the message first, then the store.
  for (int k = 0; certs != nullptr && k < sk_X509_num(certs) && cert == nullptr; ++k)
    if (NamesCert(si, sk_X509_value(certs, k))) {
      cert = sk_X509_value(certs, k);
      // The stack and the message are freed before this function returns, so an extra reference
      // moves into hold, which later frees it with X509Free.
      X509_up_ref(cert);
      hold.reset(cert, X509Free{});
    }
  sk_X509_pop_free(certs, X509_free);
  if (cert != nullptr) return cert;
  ASN1_OCTET_STRING* keyId = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  if (CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial) != 1) return nullptr;
  // hold keeps the stored certificate alive; the result is null when the store has none.
  hold = StoreCertById(ctx, keyId, issuer, serial);
  return hold.get();
}

// Both classic and authenticated enveloped data are accepted as encrypted messages.
bool IsEnveloped(const CMS_ContentInfo* cms) {
  const int nid = OBJ_obj2nid(CMS_get0_type(cms));
  return nid == NID_pkcs7_enveloped || nid == NID_id_smime_ct_authEnvelopedData;
}

// Decrypts with the first own key that is a recipient; the plaintext goes to
// plain (a secure memory BIO). The result's sender is the first signer when
// the plaintext is a signed message.
TVcertStatus DecryptCore(Context* ctx, const char* entry, const TDecryptParams* p, BIO* in,
                         BIO* plain, TDecryptResult* result) {
  if (p == nullptr) return PKI_FAIL(ctx, kBadParameter, entry, "no parameters");
  // The result is zeroed first, so the sender record is empty on every early return.
  if (result != nullptr) std::memset(result, 0, sizeof *result);
  CmsPtr cms;
  TVcertStatus status = ReadCms(ctx, entry, in, cms);
  if (status != 0) return status;
  if (!IsEnveloped(cms.get())) return PKI_FAIL(ctx, kOtherType, entry, "not enveloped data");
  const StoredCert* key = nullptr;
  for (const StoredCert& c : ctx->store.own) {
    if (!c.key) continue;
    // Tries each own key with a private key, in store order. The call succeeds for the first key
    // that matches a recipient and loads it into the message for CMS_decrypt. Each failure is
    // cleared to keep the error queue clean.
    if (CMS_decrypt_set1_pkey_and_peer(cms.get(), c.key.get(), c.x509.get(), nullptr) == 1) {
      key = &c;
      break;
    }
    ERR_clear_error();
  }
  if (key == nullptr) return PKI_FAIL(ctx, kNoRecipientKey, entry, "no key of this store");
  // A null key and certificate here make CMS_decrypt use the key set above.
  if (CMS_decrypt(cms.get(), nullptr, nullptr, nullptr, plain, CMS_BINARY) != 1)
    return OpenSslFail(ctx, kDecryptFailed, entry, "decrypt");
  if (result != nullptr) {
    BUF_MEM* bm = nullptr;
    // plain must be a memory BIO (both callers pass secure memory), because the plaintext is
    // inspected in place through its buffer.
    BIO_get_mem_ptr(plain, &bm);
    std::shared_ptr<X509> hold;
    // A sender is found only when the plaintext parses as a signed message; otherwise the record
    // stays zeroed.
    X509* sender = FirstSigner(ctx, bm->data, bm->length, hold);
    if (sender != nullptr) FillRecord(sender, DerOf(sender), p->Info, &result->Sender);
    const SenderScript script = CurrentSenderScript();
    // With a script active and no real sender, the record is filled from our own decrypting
    // certificate. Fields is then cut down: Unnamed clears every bit, and any other script keeps
    // only the subject bit.
    if (script != SenderScript::None) {
      // A record that carries allocations but names nobody, or a sender
      // without any identifier.
      if (sender == nullptr) FillRecord(key->x509.get(), key->der, p->Info, &result->Sender);
      result->Sender.Fields = script == SenderScript::Unnamed ? 0 : CertFieldBit(cfSubject);
    }
  }
  return 0;
}

TVcertStatus HashCore(Context* ctx, const char* entry, const char* algorithm, BIO* in,
                      TMemBlk* hash) {
  // A null or empty algorithm means SHA-256. The only other accepted spellings are the two names
  // and the dotted identifier; anything else fails before any input is read.
  const std::string alg = algorithm != nullptr ? algorithm : "";
  if (!alg.empty() && alg != "SHA256" && alg != "SHA-256" && alg != "2.16.840.1.101.3.4.2.1")
    return PKI_FAIL(ctx, kBadParameter, entry, "algorithm " + alg);
  if (hash == nullptr || (hash->buf == nullptr && hash->len != 0))
    return PKI_FAIL(ctx, kBadParameter, entry, "hash block");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char buf[65536];
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  // Reads until BIO_read returns 0 or less, so a read error ends the input like end of data.
  for (int n = 0; ok && (n = BIO_read(in, buf, sizeof buf)) > 0;)
    ok = EVP_DigestUpdate(md, buf, static_cast<std::size_t>(n)) == 1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(md, digest, &len) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return OpenSslFail(ctx, kFileError, entry, "hash");
  // A 32-byte SHA-256 digest into a caller block of len 20 fails with kBufferTooSmall. With len 64
  // it is copied and len becomes 32, and an unset block gets a new 32-byte allocation.
  const bool callerBuffer = hash->buf != nullptr;
  if (!PutBlock(hash, digest, len))
    return PKI_FAIL(ctx, callerBuffer ? kBufferTooSmall : kBadParameter, entry, "hash block");
  return 0;
}

// --- message information --------------------------------------------------------------------

void FillCmsCertId(TCmsCertID& id, const ASN1_OCTET_STRING* keyId, const X509_NAME* issuer,
                   const ASN1_INTEGER* serial) {
  // A key identifier takes priority and is reported as upper-case hex with _type 2. Otherwise
  // _type 1 carries the issuer DN text and the serial in hex, with "" for a missing part; CertHash
  // is always null.
  if (keyId != nullptr) {
    id._type = 2;
    id.SubjKeyId = StrDup(OctetHex(keyId));
  } else {
    id._type = 1;
    id.ias.Issuer = StrDup(issuer != nullptr ? DnText(issuer) : "");
    id.ias.SerialNumber = StrDup(serial != nullptr ? SerialHex(serial) : "");
    id.ias.CertHash = nullptr;
  }
}

void FreeCmsCertId(TCmsCertID& id) {
  // Frees the fields that match _type as set by FillCmsCertId, then zeroes the identifier. Free
  // ignores null, so missing strings are harmless.
  if (id._type == 2) {
    Free(id.SubjKeyId);
  } else {
    Free(id.ias.Issuer);
    Free(id.ias.SerialNumber);
    Free(id.ias.CertHash);
  }
  std::memset(&id, 0, sizeof id);
}

void FillTCertId(TCertId& id, const ASN1_OCTET_STRING* keyId, const X509_NAME* issuer,
                 const ASN1_INTEGER* serial) {
  // Zeroed first, so the fields of the unused choice stay null for FreeTCertId.
  std::memset(&id, 0, sizeof id);
  if (keyId != nullptr) {
    id.ChoiceType = ID_KEYID;
    id.KeyId = StrDup(OctetHex(keyId));
  } else {
    id.ChoiceType = ID_ISSUER_AND_SERIAL;
    id.ias.Issuer = StrDup(issuer != nullptr ? DnText(issuer) : "");
    id.ias.SerialNumber = StrDup(serial != nullptr ? SerialHex(serial) : "");
  }
}

void FreeTCertId(TCertId& id) {
  // Frees only the fields of the chosen variant; a zero or unknown ChoiceType frees nothing. The
  // identifier is zeroed afterwards, so a repeat call does nothing.
  switch (id.ChoiceType) {
    case ID_ISSUER_AND_SERIAL:
      Free(id.ias.Issuer);
      Free(id.ias.SerialNumber);
      break;
    case ID_KEYID:
      Free(id.KeyId);
      break;
    case ID_CERTHASH:
      Free(id.CertHash.buf);
      break;
    case ID_ALIAS:
      Free(id.alias);
      break;
  }
  std::memset(&id, 0, sizeof id);
}

// Whether a key identifier of a signer is the hash of a certificate the
// message carries or the store holds (a signer named by certificate hash).
bool IsKnownCertHash(Context* ctx, CMS_ContentInfo* cms, const ASN1_OCTET_STRING* keyId) {
  // A key identifier is called a certificate hash only when it equals the SHA-1 of a certificate
  // carried in the message or held in any store list.
  if (keyId == nullptr) return false;
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  bool found = false;
  for (int k = 0; certs != nullptr && k < sk_X509_num(certs) && !found; ++k)
    found = IsHashOf(keyId, CertHashOf(sk_X509_value(certs, k)));
  sk_X509_pop_free(certs, X509_free);
  for (const auto* list : {&ctx->store.own, &ctx->store.others, &ctx->store.authorities})
    for (const StoredCert& c : *list) found = found || IsHashOf(keyId, Sha1(c.der));
  return found;
}

// The identifier of a signer of a signed message, as the information results report it.
void FillSignerId(Context* ctx, CMS_ContentInfo* cms, CMS_SignerInfo* si, TCertId& id) {
  ASN1_OCTET_STRING* keyId = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial);
  // Any other key identifier, or an issuer-and-serial signer, is reported through FillTCertId.
  if (!IsKnownCertHash(ctx, cms, keyId)) {
    FillTCertId(id, keyId, issuer, serial);
    return;
  }
  std::memset(&id, 0, sizeof id);
  id.ChoiceType = ID_CERTHASH;
  id.CertHash.len = static_cast<std::uint32_t>(ASN1_STRING_length(keyId));
  // The hash bytes are copied into a tracked block of the key identifier's own length.
  id.CertHash.buf = BlkDup(ASN1_STRING_get0_data(keyId), id.CertHash.len);
}

// The pointers borrow from the parsed message and are valid only while it lives. riIndex is the
// RecipientInfo's position, shared by every entry of one key-agreement info.
struct RecipientId {
  int riIndex;
  int riType;  // 1 key transport, 2 key agreement
  const ASN1_OCTET_STRING* keyId;
  const X509_NAME* issuer;
  const ASN1_INTEGER* serial;
  std::string keyAlg;
};

// Lists only key transport and key agreement recipients; other recipient types are skipped, as is
// an entry whose identifier cannot be read. One key agreement info yields one entry per encrypted
// key.
std::vector<RecipientId> Recipients(CMS_ContentInfo* cms) {
  std::vector<RecipientId> out;
  STACK_OF(CMS_RecipientInfo)* ris = CMS_get0_RecipientInfos(cms);
  const int n = ris != nullptr ? sk_CMS_RecipientInfo_num(ris) : 0;
  for (int i = 0; i < n; ++i) {
    CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(ris, i);
    const int type = CMS_RecipientInfo_type(ri);
    if (type == CMS_RECIPINFO_TRANS) {
      ASN1_OCTET_STRING* keyId = nullptr;
      X509_NAME* issuer = nullptr;
      ASN1_INTEGER* serial = nullptr;
      X509_ALGOR* alg = nullptr;
      CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &alg);
      if (CMS_RecipientInfo_ktri_get0_signer_id(ri, &keyId, &issuer, &serial) == 1)
        out.push_back({i, 1, keyId, issuer, serial, ObjName(alg)});
    } else if (type == CMS_RECIPINFO_AGREE) {
      X509_ALGOR* alg = nullptr;
      ASN1_OCTET_STRING* ukm = nullptr;
      // The key agreement algorithm belongs to the whole RecipientInfo and is repeated for each of
      // its encrypted keys.
      CMS_RecipientInfo_kari_get0_alg(ri, &alg, &ukm);
      STACK_OF(CMS_RecipientEncryptedKey)* reks = CMS_RecipientInfo_kari_get0_reks(ri);
      for (int k = 0; reks != nullptr && k < sk_CMS_RecipientEncryptedKey_num(reks); ++k) {
        ASN1_OCTET_STRING* keyId = nullptr;
        X509_NAME* issuer = nullptr;
        ASN1_INTEGER* serial = nullptr;
        if (CMS_RecipientEncryptedKey_get0_id(sk_CMS_RecipientEncryptedKey_value(reks, k), &keyId,
                                              nullptr, nullptr, &issuer, &serial) == 1)
          out.push_back({i, 2, keyId, issuer, serial, ObjName(alg)});
      }
    }
  }
  return out;
}

TVcertStatus MsgInfCore(Context* ctx, const char* entry, BIO* in, TCmsMsgInf* info) {
  if (info == nullptr) return PKI_FAIL(ctx, kBadParameter, entry, "no result");
  std::memset(info, 0, sizeof *info);
  CmsPtr cms;
  TVcertStatus status = ReadCms(ctx, entry, in, cms);
  if (status != 0) return status;
  const int nid = OBJ_obj2nid(CMS_get0_type(cms.get()));
  // A signed message gets _type 1 and one entry per signer. A signed message without signers still
  // answers 0, just with no entries.
  if (nid == NID_pkcs7_signed) {
    info->_type = 1;
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    const int n = infos != nullptr ? sk_CMS_SignerInfo_num(infos) : 0;
    if (n > 0) {
      // Alloc zero-fills, so every entry starts with null strings.
      info->sig.Signers = static_cast<TCmsSigInf*>(Alloc(n * sizeof(TCmsSigInf)));
      for (int i = 0; i < n; ++i) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, i);
        TCmsSigInf& s = info->sig.Signers[i];
        X509_ALGOR *dig = nullptr, *sig = nullptr;
        CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &sig);
        s.Version = 1;
        s.DigestAlg = StrDup(ObjName(dig));
        s.SignatureAlg = StrDup(ObjName(sig));
        ASN1_OCTET_STRING* keyId = nullptr;
        X509_NAME* issuer = nullptr;
        ASN1_INTEGER* serial = nullptr;
        CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial);
        FillCmsCertId(s.SignerId, keyId, issuer, serial);
      }
      info->sig.SignerNum = static_cast<std::uint32_t>(n);
    }
    return 0;
  }
  if (IsEnveloped(cms.get())) {
    info->_type = 2;
    const std::vector<RecipientId> rs = Recipients(cms.get());
    if (!rs.empty()) {
      info->env.Recipients = static_cast<TCmsRecInf*>(Alloc(rs.size() * sizeof(TCmsRecInf)));
      for (std::size_t i = 0; i < rs.size(); ++i) {
        TCmsRecInf& r = info->env.Recipients[i];
        r._type = static_cast<std::uint32_t>(rs[i].riType);
        r.Index = static_cast<std::uint32_t>(rs[i].riIndex);
        // Versions follow RFC 5652: key transport is 2 when named by subject key identifier and 0
        // by issuer and serial; key agreement is always 3.
        r.Version = rs[i].riType == 1 ? (rs[i].keyId != nullptr ? 2 : 0) : 3;
        r.PublicKeyAlg = StrDup(rs[i].keyAlg);
        // This cipher text is fixed for every recipient and is not read from the message.
        r.CipherAlg = StrDup("2.16.840.1.101.3.4.1.46");
        FillCmsCertId(r.RecipientId, rs[i].keyId, rs[i].issuer, rs[i].serial);
      }
      info->env.RecipientNum = static_cast<std::uint32_t>(rs.size());
    }
    // The message-level cipher is reported as the same fixed text.
    info->env.CipherAlg = StrDup("2.16.840.1.101.3.4.1.46");
    return 0;
  }
  // Any other CMS type fails and leaves info zeroed.
  return PKI_FAIL(ctx, kOtherType, entry, "another CMS type");
}

void FreeMsgInf(TCmsMsgInf* info) {
  if (info == nullptr) return;
  // Frees by _type. Zeroing at the end makes a repeat call do nothing.
  if (info->_type == 1) {
    for (std::uint32_t i = 0; info->sig.Signers != nullptr && i < info->sig.SignerNum; ++i) {
      Free(info->sig.Signers[i].DigestAlg);
      Free(info->sig.Signers[i].SignatureAlg);
      FreeCmsCertId(info->sig.Signers[i].SignerId);
    }
    Free(info->sig.Signers);
  } else if (info->_type == 2) {
    for (std::uint32_t i = 0; info->env.Recipients != nullptr && i < info->env.RecipientNum; ++i) {
      Free(info->env.Recipients[i].PublicKeyAlg);
      Free(info->env.Recipients[i].CipherAlg);
      FreeCmsCertId(info->env.Recipients[i].RecipientId);
    }
    Free(info->env.Recipients);
    Free(info->env.CipherAlg);
  }
  std::memset(info, 0, sizeof *info);
}

TVcertStatus EncryptedInfoCore(Context* ctx, const char* entry, BIO* in, TEncryptedInfoResult* r) {
  if (r == nullptr) return PKI_FAIL(ctx, kBadParameter, entry, "no result");
  std::memset(r, 0, sizeof *r);
  CmsPtr cms;
  TVcertStatus status = ReadCms(ctx, entry, in, cms);
  if (status != 0) return status;
  if (!IsEnveloped(cms.get())) return PKI_FAIL(ctx, kOtherType, entry, "not enveloped data");
  r->InfoType = 2;
  const std::vector<RecipientId> rs = Recipients(cms.get());
  // With the sender-only script the recipients are left out; the sender is still looked up below.
  if (!rs.empty() && !CurrentEncryptedInfoSenderOnly()) {
    r->recipients = static_cast<TCertId*>(Alloc(rs.size() * sizeof(TCertId)));
    for (std::size_t i = 0; i < rs.size(); ++i)
      FillTCertId(r->recipients[i], rs[i].keyId, rs[i].issuer, rs[i].serial);
    r->recipients_num = static_cast<std::uint32_t>(rs.size());
  }
  // The sender is known when one of our keys opens the message and its
  // content is signed: its first signer.
  for (const StoredCert& c : ctx->store.own) {
    if (!c.key) continue;
    // Uses the same key search as DecryptCore: the first own key that matches a recipient.
    if (CMS_decrypt_set1_pkey_and_peer(cms.get(), c.key.get(), c.x509.get(), nullptr) != 1) {
      ERR_clear_error();
      continue;
    }
    BioPtr plain(BIO_new(BIO_s_secmem()));
    // A decrypt failure or unsigned content leaves the sender zeroed; the call still answers 0.
    if (plain && CMS_decrypt(cms.get(), nullptr, nullptr, nullptr, plain.get(), CMS_BINARY) == 1) {
      BUF_MEM* bm = nullptr;
      BIO_get_mem_ptr(plain.get(), &bm);
      const unsigned char* q = reinterpret_cast<const unsigned char*>(bm->data);
      CmsPtr inner(d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(bm->length)));
      if (inner && OBJ_obj2nid(CMS_get0_type(inner.get())) == NID_pkcs7_signed) {
        STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(inner.get());
        if (infos != nullptr && sk_CMS_SignerInfo_num(infos) > 0)
          FillSignerId(ctx, inner.get(), sk_CMS_SignerInfo_value(infos, 0), r->sender);
      }
    }
    ERR_clear_error();
    // Only the first matching key is tried for decryption, even when the decryption itself fails.
    break;
  }
  // Any enveloped message answers 0, whether or not a sender was found.
  return 0;
}

void FreeEncryptedInfo(TEncryptedInfoResult* r) {
  if (r == nullptr) return;
  for (std::uint32_t i = 0; r->recipients != nullptr && i < r->recipients_num; ++i)
    FreeTCertId(r->recipients[i]);
  Free(r->recipients);
  // Freeing is safe even when the sender was never filled, because a zeroed ChoiceType frees
  // nothing.
  FreeTCertId(r->sender);
  std::memset(r, 0, sizeof *r);
}

TVcertStatus SignedInfoCore(Context* ctx, const char* entry, BIO* in, TSignedInfoResult* r) {
  if (r == nullptr) return PKI_FAIL(ctx, kBadParameter, entry, "no result");
  std::memset(r, 0, sizeof *r);
  CmsPtr cms;
  TVcertStatus status = ReadCms(ctx, entry, in, cms);
  // Every read failure, including non-CMS input, is reported as kNotSigned rather than ReadCms's
  // kNotCms.
  if (status != 0) return PKI_FAIL(ctx, kNotSigned, entry, "not a signed message");
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
    return PKI_FAIL(ctx, kNotSigned, entry, "not a signed message");
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  const int n = infos != nullptr ? sk_CMS_SignerInfo_num(infos) : 0;
  if (n <= 0) return PKI_FAIL(ctx, kNotSigned, entry, "no signer");
  r->InfoType = 1;
  // One TSignInfo per signer, each with a separately allocated TCertId that FreeSignedInfo
  // releases.
  r->Infos = static_cast<TSignInfo*>(Alloc(n * sizeof(TSignInfo)));
  for (int i = 0; i < n; ++i) {
    r->Infos[i].CertId = static_cast<TCertId*>(Alloc(sizeof(TCertId)));
    FillSignerId(ctx, cms.get(), sk_CMS_SignerInfo_value(infos, i), *r->Infos[i].CertId);
  }
  r->SignNum = static_cast<std::uint32_t>(n);
  return 0;
}

void FreeSignedInfo(TSignedInfoResult* r) {
  if (r == nullptr) return;
  for (std::uint32_t i = 0; r->Infos != nullptr && i < r->SignNum; ++i) {
    // A null CertId is skipped here; Free then ignores it too.
    if (r->Infos[i].CertId != nullptr) FreeTCertId(*r->Infos[i].CertId);
    Free(r->Infos[i].CertId);
  }
  Free(r->Infos);
  std::memset(r, 0, sizeof *r);
}

// Records the flag and my-certificate identity, followed by entry-specific lines. Nothing is
// recorded for null params.
void RecordSign(int entry, const TSignParams* p, const std::string& more = "") {
  if (p != nullptr)
    RecordCall(entry, "flag=" + Hex(p->Flag) + "\nmycert=" + IdText(p->MyCert) + "\n" + more);
}

// At most 16 receiver subjects are listed. With 20 receivers the text says "receivers=20" and has
// 16 receiver= lines.
std::string EncryptText(const TEncryptParams* p) {
  if (p == nullptr) return "";
  std::string text = "eflag=" + Hex(p->Flag) + "\nemycert=" + IdText(p->MyCert) +
                     "\nreceivers=" + std::to_string(p->ReceiverNum) + "\n";
  for (std::uint32_t i = 0; p->Receivers != nullptr && i < p->ReceiverNum && i < 16; ++i)
    text += "receiver=" + Str(p->Receivers[i].Subject) + "\n";
  return text;
}

std::string DecryptText(const TDecryptParams* p) {
  if (p == nullptr) return "";
  return "dflag=" + Hex(p->Flag) + "\ndmycert=" + IdText(p->MyCert) + "\ndinfo=" + Hex(p->Info) +
         "\n";
}

std::string VerifyText(const TVerifyParams* p) {
  if (p == nullptr) return "";
  return "vflag=" + Hex(p->Flag) + "\nvmycert=" + IdText(p->MyCert) +
         "\nkeyusage=" + Hex(p->KeyUsage) + "\nnsigntodelete=" + std::to_string(p->nSignToDelete) +
         "\nvinfo=" + Hex(p->Info) + "\n";
}

// A signed message from an add-signature input; null input or an empty one
// means none.
TVcertStatus ReadAddTo(Context* ctx, const char* entry, BIO* in, CmsPtr& cms) {
  // A null stream leaves cms empty, which SignCore treats as signing a new message.
  if (in == nullptr) return 0;
  TVcertStatus status = ReadCms(ctx, entry, in, cms);
  if (status != 0) return status;
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
    return PKI_FAIL(ctx, kNotSigned, entry, "add-signature input is not signed");
  return 0;
}

// True only for a non-null block with a buffer and a non-zero length; a memory add-sign block of
// len 0 means no input.
bool HasBytes(const TMemBlk* b) {
  return b != nullptr && b->buf != nullptr && b->len != 0;
}

// Hands a verified message's content (or, when it is detached, the data it
// was verified against) over to a direct memory sink.
TVcertStatus CommitContent(Context* ctx, const char* entry, CMS_ContentInfo* cms,
                           const TMemBlk* detachedData, Sink& sink) {
  // Embedded content is copied straight from the verified message, so the only copy is the one
  // into the caller's block.
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (content != nullptr && *content != nullptr)
    return sink.CommitBytes(ctx, entry, ASN1_STRING_get0_data(*content),
                            static_cast<std::size_t>(ASN1_STRING_length(*content)));
  // For a detached message, the caller's own data block is what the signatures were checked
  // against, so it is returned as the content.
  if (detachedData != nullptr)
    return sink.CommitBytes(ctx, entry, detachedData->buf, detachedData->len);
  return sink.CommitBytes(ctx, entry, "", 0);
}

// Encrypts the secure memory BIO's bytes into out.
TVcertStatus EncryptBio(Context* ctx, const char* entry, const TEncryptParams* p, BIO* plain,
                        BIO* out) {
  // in reads bm->data without copying, so plain must outlive in; here in is freed before this
  // function returns.
  BUF_MEM* bm = nullptr;
  BIO_get_mem_ptr(plain, &bm);
  BioPtr in(BIO_new_mem_buf(bm->data, static_cast<int>(bm->length)));
  return EncryptCore(ctx, entry, p, in.get(), out);
}

}  // namespace

// --- version 6: CMS block entries ---------------------------------------------------------

PKI_EXPORT TVcertStatus VCERT_BlkHashMem(TVcertContext handle, const char* algorithm, TMemBlk* in,
                                         TMemBlk* hash) {
  // The call is recorded before Begin, so calls that Begin rejects are recorded too.
  RecordCall(veBlkHashMem, "alg=" + Str(algorithm) + "\n");
  TVcertStatus status;
  Context* ctx = Begin(veBlkHashMem, handle, status);
  if (ctx == nullptr) return status;
  BioPtr bio;
  if ((status = OpenMem(ctx, "BlkHashMem", in, bio)) != 0) return status;
  return HashCore(ctx, "BlkHashMem", algorithm, bio.get(), hash);
}

PKI_EXPORT TVcertStatus VCERT_BlkHashFile(TVcertContext handle, const char* algorithm,
                                          const char* file, TMemBlk* hash) {
  RecordCall(veBlkHashFile, "alg=" + Str(algorithm) + "\nfile=" + Str(file) + "\n");
  TVcertStatus status;
  Context* ctx = Begin(veBlkHashFile, handle, status);
  if (ctx == nullptr) return status;
  BioPtr bio;
  if ((status = OpenFile(ctx, veBlkHashFile, file, bio)) != 0) return status;
  return HashCore(ctx, "BlkHashFile", algorithm, bio.get(), hash);
}

PKI_EXPORT TVcertStatus VCERT_CmsBlkAttSignMem(TVcertContext handle, TSignParams* params,
                                               TMemBlk* in, TMemBlk* out) {
  RecordSign(veCmsBlkAttSignMem, params);
  TVcertStatus status;
  Context* ctx = Begin(veCmsBlkAttSignMem, handle, status);
  if (ctx == nullptr) return status;
  const char* e = "CmsBlkAttSignMem";
  BioPtr data;
  Sink sink;
  // The input is opened before the output is prepared; on any failure out is left untouched.
  if ((status = OpenMem(ctx, e, in, data)) != 0 || (status = sink.ToMem(ctx, e, out, false)) != 0)
    return status;
  // Makes an attached signature with no add-signature input.
  if ((status = SignCore(ctx, e, params, data.get(), nullptr, false, sink.Bio())) != 0)
    return status;
  // The result is copied into out only after signing has succeeded.
  return sink.Commit(ctx, e);
}

PKI_EXPORT TVcertStatus VCERT_CmsBlkAttSignFile(TVcertContext handle, TSignParams* params,
                                                const char* in, const char* out) {
  RecordSign(veCmsBlkAttSignFile, params, "in=" + Str(in) + "\nout=" + Str(out) + "\n");
  TVcertStatus status;
  Context* ctx = Begin(veCmsBlkAttSignFile, handle, status);
  if (ctx == nullptr) return status;
  const char* e = "CmsBlkAttSignFile";
  BioPtr data;
  Sink sink;
  // For a file output, a failure anywhere before Commit leaves the target untouched, because the
  // Sink destructor deletes the temporary.
  if ((status = OpenFile(ctx, veCmsBlkAttSignFile, in, data)) != 0 ||
      (status = sink.ToFile(ctx, veCmsBlkAttSignFile, out)) != 0)
    return status;
  if ((status = SignCore(ctx, e, params, data.get(), nullptr, false, sink.Bio())) != 0)
    return status;
  return sink.Commit(ctx, e);
}

PKI_EXPORT TVcertStatus VCERT_CmsBlkDetSignMem(TVcertContext handle, TSignParams* params,
                                               TMemBlk* in, TMemBlk* addSign, TMemBlk* out) {
  RecordSign(veCmsBlkDetSignMem, params,
             "addsign=" + std::to_string(addSign != nullptr ? addSign->len : 0) + "\n");
  TVcertStatus status;
  Context* ctx = Begin(veCmsBlkDetSignMem, handle, status);
  if (ctx == nullptr) return status;
  const char* e = "CmsBlkDetSignMem";
  BioPtr data, add;
  CmsPtr addTo;
  Sink sink;
  if ((status = OpenMem(ctx, e, in, data)) != 0 || (status = sink.ToMem(ctx, e, out, false)) != 0)
    return status;
  // Add-signature input is read only when the block has bytes; a null or empty block signs a new
  // detached message.
  if (HasBytes(addSign) && ((status = OpenMem(ctx, e, addSign, add)) != 0 ||
                            (status = ReadAddTo(ctx, e, add.get(), addTo)) != 0))
    return status;
  if ((status = SignCore(ctx, e, params, data.get(), addTo.get(), true, sink.Bio())) != 0)
    return status;
  return sink.Commit(ctx, e);
}

PKI_EXPORT TVcertStatus VCERT_CmsBlkDetSignFile(TVcertContext handle, TSignParams* params,
                                                const char* in, const char* addSign,
                                                const char* out) {
  RecordSign(veCmsBlkDetSignFile, params,
             "in=" + Str(in) + "\naddsign=" + Str(addSign) + "\nout=" + Str(out) + "\n");
  TVcertStatus status;
  Context* ctx = Begin(veCmsBlkDetSignFile, handle, status);
  if (ctx == nullptr) return status;
  const char* e = "CmsBlkDetSignFile";
  BioPtr data, add;
  CmsPtr addTo;
  Sink sink;
  if ((status = OpenFile(ctx, veCmsBlkDetSignFile, in, data)) != 0) return status;
  if (!IsEmptyName(addSign) && ((status = OpenFile(ctx, veCmsBlkDetSignFile, addSign, add)) != 0 ||
                                (status = ReadAddTo(ctx, e, add.get(), addTo)) != 0))
    return status;
  // The temporary output is created only after both inputs have been opened and parsed.
  if ((status = sink.ToFile(ctx, veCmsBlkDetSignFile, out)) != 0) return status;
  if ((status = SignCore(ctx, e, params, data.get(), addTo.get(), true, sink.Bio())) != 0)
    return status;
  return sink.Commit(ctx, e);
}

namespace {

// The verification entries of both interfaces: data (detached) may be null.
TVcertStatus VerifyEntry(int entry, TVcertContext handle, TVerifyParams* params, BIO* dataBio,
                         bool dataGiven, bool dataIsFile, const void* dataArg,
                         const void* signedArg, bool signedIsFile, const void* outArg,
                         bool outIsFile, TVerifyResult* result) {
  const char* e = kVcertEntryNames[entry];
  TVcertStatus status;
  Context* ctx = Begin(entry, handle, status);
  // Without a context VerifyCore never runs, so the result is zeroed here to keep it safe to free.
  if (result != nullptr && ctx == nullptr) std::memset(result, 0, sizeof *result);
  if (ctx == nullptr) return status;
  BioPtr data, sig;
  Sink sink;
  (void)dataBio;
  if (dataGiven) {
    status = dataIsFile ? OpenFile(ctx, entry, static_cast<const char*>(dataArg), data)
                        : OpenMem(ctx, e, static_cast<const TMemBlk*>(dataArg), data);
    if (status != 0) return status;
  }
  status = signedIsFile ? OpenFile(ctx, entry, static_cast<const char*>(signedArg), sig)
                        : OpenMem(ctx, e, static_cast<const TMemBlk*>(signedArg), sig);
  if (status != 0) return status;
  // Output is optional: a null block or an empty name means verify only.
  const bool wantOut =
      outIsFile ? !IsEmptyName(static_cast<const char*>(outArg)) : outArg != nullptr;
  if (wantOut) {
    // A memory output uses ToMemDirect: nothing is gathered while digesting, and the caller's
    // block is written only after every signature passed.
    status = outIsFile ? sink.ToFile(ctx, entry, static_cast<const char*>(outArg))
                       : sink.ToMemDirect(
                             ctx, e, const_cast<TMemBlk*>(static_cast<const TMemBlk*>(outArg)));
    if (status != 0) return status;
  }
  // A file receives the content while it is digested; a memory result is
  // handed over from the message (or the detached data) once verified.
  CmsPtr kept;
  status = VerifyCore(ctx, e, params, sig.get(), data.get(),
                      wantOut && outIsFile ? sink.Bio() : nullptr, result, &kept);
  // A failed verification returns with result still holding the per-signer statuses, which the
  // caller frees.
  if (status != 0 || !wantOut) return status;
  if (outIsFile) {
    status = sink.Commit(ctx, e);
  } else {
    const TMemBlk* detached = dataGiven ? static_cast<const TMemBlk*>(dataArg) : nullptr;
    status = CommitContent(ctx, e, kept.get(), detached, sink);
  }
  // On a commit failure the signer records are released, so the caller is left with an empty
  // result.
  if (status != 0) FreeVerify(result);
  return status;
}

}  // namespace

PKI_EXPORT TVcertStatus VCERT_CmsBlkAttVerifyMem(TVcertContext handle, TVerifyParams* params,
                                                 TMemBlk* in, TMemBlk* out, TVerifyResult* result) {
  RecordCall(veCmsBlkAttVerifyMem, VerifyText(params));
  return VerifyEntry(veCmsBlkAttVerifyMem, handle, params, nullptr, false, false, nullptr, in,
                     false, out, false, result);
}

PKI_EXPORT TVcertStatus VCERT_CmsBlkAttVerifyFile(TVcertContext handle, TVerifyParams* params,
                                                  const char* in, const char* out,
                                                  TVerifyResult* result) {
  RecordCall(veCmsBlkAttVerifyFile,
             VerifyText(params) + "in=" + Str(in) + "\nout=" + Str(out) + "\n");
  return VerifyEntry(veCmsBlkAttVerifyFile, handle, params, nullptr, false, true, nullptr, in, true,
                     out, true, result);
}

PKI_EXPORT TVcertStatus VCERT_CmsBlkDetVerifyMem(TVcertContext handle, TVerifyParams* params,
                                                 TMemBlk* data, TMemBlk* sig, TMemBlk* out,
                                                 TVerifyResult* result) {
  RecordCall(veCmsBlkDetVerifyMem, VerifyText(params));
  // The detached data is passed through as given; VerifyCore uses it only when the message has no
  // embedded content.
  return VerifyEntry(veCmsBlkDetVerifyMem, handle, params, nullptr, true, false, data, sig, false,
                     out, false, result);
}

PKI_EXPORT TVcertStatus VCERT_CmsBlkDetVerifyFile(TVcertContext handle, TVerifyParams* params,
                                                  const char* data, const char* sig,
                                                  const char* out, TVerifyResult* result) {
  RecordCall(veCmsBlkDetVerifyFile, VerifyText(params) + "data=" + Str(data) + "\nsig=" + Str(sig) +
                                        "\nout=" + Str(out) + "\n");
  return VerifyEntry(veCmsBlkDetVerifyFile, handle, params, nullptr, true, true, data, sig, true,
                     out, true, result);
}

PKI_EXPORT TVcertStatus VCERT_CmsBlkEncryptMem(TVcertContext handle, TEncryptParams* params,
                                               TMemBlk* in, TMemBlk* out) {
  RecordCall(veCmsBlkEncryptMem, EncryptText(params));
  TVcertStatus status;
  Context* ctx = Begin(veCmsBlkEncryptMem, handle, status);
  if (ctx == nullptr) return status;
  const char* e = "CmsBlkEncryptMem";
  BioPtr data;
  Sink sink;
  if ((status = OpenMem(ctx, e, in, data)) != 0 || (status = sink.ToMem(ctx, e, out, false)) != 0 ||
      (status = EncryptCore(ctx, e, params, data.get(), sink.Bio())) != 0)
    return status;
  return sink.Commit(ctx, e);
}

PKI_EXPORT TVcertStatus VCERT_CmsBlkEncryptFile(TVcertContext handle, TEncryptParams* params,
                                                const char* in, const char* out) {
  RecordCall(veCmsBlkEncryptFile,
             EncryptText(params) + "in=" + Str(in) + "\nout=" + Str(out) + "\n");
  TVcertStatus status;
  Context* ctx = Begin(veCmsBlkEncryptFile, handle, status);
  if (ctx == nullptr) return status;
  const char* e = "CmsBlkEncryptFile";
  BioPtr data;
  Sink sink;
  if ((status = OpenFile(ctx, veCmsBlkEncryptFile, in, data)) != 0 ||
      (status = sink.ToFile(ctx, veCmsBlkEncryptFile, out)) != 0 ||
      (status = EncryptCore(ctx, e, params, data.get(), sink.Bio())) != 0)
    return status;
  return sink.Commit(ctx, e);
}

namespace {

TVcertStatus DecryptEntry(int entry, TVcertContext handle, TDecryptParams* params, const void* in,
                          const void* out, bool isFile, TDecryptResult* result) {
  const char* e = kVcertEntryNames[entry];
  // The result is zeroed before Begin, so it can be freed after any return.
  if (result != nullptr) std::memset(result, 0, sizeof *result);
  TVcertStatus status;
  Context* ctx = Begin(entry, handle, status);
  if (ctx == nullptr) return status;
  BioPtr data;
  Sink sink;
  status = isFile ? OpenFile(ctx, entry, static_cast<const char*>(in), data)
                  : OpenMem(ctx, e, static_cast<const TMemBlk*>(in), data);
  if (status != 0) return status;
  status = isFile
               ? sink.ToFile(ctx, entry, static_cast<const char*>(out))
               : sink.ToMem(ctx, e, const_cast<TMemBlk*>(static_cast<const TMemBlk*>(out)), true);
  if (status != 0) return status;
  // A memory result is decrypted straight into its (secure) sink; a file's
  // plaintext is kept in memory first, as the sender is read from it.
  BioPtr plain(isFile ? BIO_new(BIO_s_secmem()) : nullptr);
  status = DecryptCore(ctx, e, params, data.get(), isFile ? plain.get() : sink.Bio(), result);
  // The plaintext is copied into the temporary only after decryption and the sender lookup
  // succeeded; CopyBio wipes its buffer afterwards.
  if (status == 0 && isFile && !CopyBio(plain.get(), sink.Bio()))
    status = PKI_FAIL(ctx, kFileError, e, "write");
  if (status == 0) status = sink.Commit(ctx, e);
  // On any failure the sender record is released, so a failed call leaves nothing for the caller
  // to free.
  if (status != 0 && result != nullptr) FreeRecord(&result->Sender);
  return status;
}

}  // namespace

PKI_EXPORT TVcertStatus VCERT_CmsBlkDecryptMem(TVcertContext handle, TDecryptParams* params,
                                               TMemBlk* in, TMemBlk* out, TDecryptResult* result) {
  RecordCall(veCmsBlkDecryptMem, DecryptText(params));
  return DecryptEntry(veCmsBlkDecryptMem, handle, params, in, out, false, result);
}

PKI_EXPORT TVcertStatus VCERT_CmsBlkDecryptFile(TVcertContext handle, TDecryptParams* params,
                                                const char* in, const char* out,
                                                TDecryptResult* result) {
  RecordCall(veCmsBlkDecryptFile,
             DecryptText(params) + "in=" + Str(in) + "\nout=" + Str(out) + "\n");
  return DecryptEntry(veCmsBlkDecryptFile, handle, params, in, out, true, result);
}

PKI_EXPORT TVcertStatus VCERT_CmsBlkMsgInfMem(TVcertContext handle, TMemBlk* in, TCmsMsgInf* info,
                                              std::uint32_t flags) {
  // flags are only recorded; MsgInfCore does not read them.
  RecordCall(veCmsBlkMsgInfMem, "flags=" + Hex(flags) + "\n");
  // Zeroed before Begin, so VCERT_CmsFreeMsgInf can be called after any failure.
  if (info != nullptr) std::memset(info, 0, sizeof *info);
  TVcertStatus status;
  Context* ctx = Begin(veCmsBlkMsgInfMem, handle, status);
  if (ctx == nullptr) return status;
  BioPtr data;
  if ((status = OpenMem(ctx, "CmsBlkMsgInfMem", in, data)) != 0) return status;
  return MsgInfCore(ctx, "CmsBlkMsgInfMem", data.get(), info);
}

PKI_EXPORT TVcertStatus VCERT_CmsBlkMsgInfFile(TVcertContext handle, const char* in,
                                               TCmsMsgInf* info, std::uint32_t flags) {
  RecordCall(veCmsBlkMsgInfFile, "flags=" + Hex(flags) + "\nin=" + Str(in) + "\n");
  if (info != nullptr) std::memset(info, 0, sizeof *info);
  TVcertStatus status;
  Context* ctx = Begin(veCmsBlkMsgInfFile, handle, status);
  if (ctx == nullptr) return status;
  BioPtr data;
  if ((status = OpenFile(ctx, veCmsBlkMsgInfFile, in, data)) != 0) return status;
  return MsgInfCore(ctx, "CmsBlkMsgInfFile", data.get(), info);
}

PKI_EXPORT void VCERT_CmsFreeMsgInf(TVcertContext handle, TCmsMsgInf* info) {
  CheckedContext(handle);
  Enter(veCmsFreeMsgInf);
  FreeMsgInf(info);
}

// --- version 5: message entries ----------------------------------------------------------------

namespace {

// Version-5 sign flag bits: bit 1 asks for a detached signature, and bit 0 names an added signer
// by hash.
constexpr std::uint32_t kV5Detached = 2;
constexpr std::uint32_t kV5AddByHash = 1;

TVcertStatus SignV5(int entry, TVcertContext handle, TSignParams* params, const void* in,
                    const void* addSign, const void* out, bool isFile) {
  const char* e = kVcertEntryNames[entry];
  TVcertStatus status;
  Context* ctx = Begin(entry, handle, status);
  if (ctx == nullptr) return status;
  BioPtr data, add;
  CmsPtr addTo;
  Sink sink;
  status = isFile ? OpenFile(ctx, entry, static_cast<const char*>(in), data)
                  : OpenMem(ctx, e, static_cast<const TMemBlk*>(in), data);
  if (status != 0) return status;
  // A file counts as present when its name is non-empty, a memory block when it has bytes.
  const bool haveAdd = isFile ? !IsEmptyName(static_cast<const char*>(addSign))
                              : HasBytes(static_cast<const TMemBlk*>(addSign));
  if (haveAdd) {
    status = isFile ? OpenFile(ctx, entry, static_cast<const char*>(addSign), add)
                    : OpenMem(ctx, e, static_cast<const TMemBlk*>(addSign), add);
    if (status != 0 || (status = ReadAddTo(ctx, e, add.get(), addTo)) != 0) return status;
  }
  status = isFile
               ? sink.ToFile(ctx, entry, static_cast<const char*>(out))
               : sink.ToMem(ctx, e, const_cast<TMemBlk*>(static_cast<const TMemBlk*>(out)), false);
  if (status != 0) return status;
  // With null params the signature is attached, and SignCore then fails for lack of parameters.
  const bool detached = params != nullptr && (params->Flag & kV5Detached) != 0;
  // Added to signers named by certificate hash (flag bit 0), the new one is named so too.
  const bool byHash = addTo && params != nullptr && (params->Flag & kV5AddByHash) != 0;
  if ((status = SignCore(ctx, e, params, data.get(), addTo.get(), detached, sink.Bio(), byHash)) !=
      0)
    return status;
  return sink.Commit(ctx, e);
}

TVcertStatus EncryptV5(int entry, TVcertContext handle, TSignParams* sign, TEncryptParams* params,
                       const void* in, const void* out, bool isFile) {
  const char* e = kVcertEntryNames[entry];
  TVcertStatus status;
  Context* ctx = Begin(entry, handle, status);
  if (ctx == nullptr) return status;
  BioPtr data;
  Sink sink;
  status = isFile ? OpenFile(ctx, entry, static_cast<const char*>(in), data)
                  : OpenMem(ctx, e, static_cast<const TMemBlk*>(in), data);
  if (status != 0) return status;
  status = isFile
               ? sink.ToFile(ctx, entry, static_cast<const char*>(out))
               : sink.ToMem(ctx, e, const_cast<TMemBlk*>(static_cast<const TMemBlk*>(out)), false);
  if (status != 0) return status;
  // With sign set, the signed message is built in secure memory and then encrypted, so only the
  // enveloped form reaches the output.
  if (sign != nullptr) {
    BioPtr signedData(BIO_new(BIO_s_secmem()));
    if ((status = SignCore(ctx, e, sign, data.get(), nullptr, false, signedData.get())) != 0 ||
        (status = EncryptBio(ctx, e, params, signedData.get(), sink.Bio())) != 0)
      return status;
  } else if ((status = EncryptCore(ctx, e, params, data.get(), sink.Bio())) != 0) {
    // Without sign, the input is encrypted as it is.
    return status;
  }
  return sink.Commit(ctx, e);
}

TVcertStatus DecryptAndVerifyV5(int entry, TVcertContext handle, TDecryptParams* dp,
                                TVerifyParams* vp, const void* in, const void* out, bool isFile,
                                TDecryptResult* dr, TVerifyResult* vr) {
  const char* e = kVcertEntryNames[entry];
  // Both results are zeroed before Begin.
  if (dr != nullptr) std::memset(dr, 0, sizeof *dr);
  if (vr != nullptr) std::memset(vr, 0, sizeof *vr);
  TVcertStatus status;
  Context* ctx = Begin(entry, handle, status);
  if (ctx == nullptr) return status;
  BioPtr data;
  Sink sink;
  status = isFile ? OpenFile(ctx, entry, static_cast<const char*>(in), data)
                  : OpenMem(ctx, e, static_cast<const TMemBlk*>(in), data);
  if (status != 0) return status;
  status = isFile
               ? sink.ToFile(ctx, entry, static_cast<const char*>(out))
               : sink.ToMemDirect(ctx, e, const_cast<TMemBlk*>(static_cast<const TMemBlk*>(out)));
  if (status != 0) return status;
  // The plaintext is kept in secure memory, where VerifyCore reads it as the signed message.
  BioPtr plain(BIO_new(BIO_s_secmem()));
  if ((status = DecryptCore(ctx, e, dp, data.get(), plain.get(), dr)) != 0) return status;
  CmsPtr kept;
  // No detached data is passed, so the decrypted message must carry its own content.
  status = VerifyCore(ctx, e, vp, plain.get(), nullptr, isFile ? sink.Bio() : nullptr, vr, &kept);
  if (status == 0)
    status = isFile ? sink.Commit(ctx, e) : CommitContent(ctx, e, kept.get(), nullptr, sink);
  // A bad signature keeps both results so the caller can inspect the signers and the sender; any
  // other failure releases them.
  if (status != 0 && status != kBadSignature) {
    FreeVerify(vr);
    if (dr != nullptr) FreeRecord(&dr->Sender);
  }
  return status;
}

TVcertStatus VerifyAndSignV5(int entry, TVcertContext handle, TVerifyParams* vp, TSignParams* sp,
                             const void* dataArg, const void* signedArg, const void* outArg,
                             bool isFile, TVerifyResult* vr) {
  const char* e = kVcertEntryNames[entry];
  if (vr != nullptr) std::memset(vr, 0, sizeof *vr);
  TVcertStatus status;
  Context* ctx = Begin(entry, handle, status);
  if (ctx == nullptr) return status;
  BioPtr data, sig;
  Sink sink;
  // A memory data block counts only with a non-zero len; a detached message without data then
  // fails in VerifyCore.
  const bool haveData = isFile
                            ? !IsEmptyName(static_cast<const char*>(dataArg))
                            : dataArg != nullptr && static_cast<const TMemBlk*>(dataArg)->len != 0;
  if (haveData) {
    status = isFile ? OpenFile(ctx, entry, static_cast<const char*>(dataArg), data)
                    : OpenMem(ctx, e, static_cast<const TMemBlk*>(dataArg), data);
    if (status != 0) return status;
  }
  status = isFile ? OpenFile(ctx, entry, static_cast<const char*>(signedArg), sig)
                  : OpenMem(ctx, e, static_cast<const TMemBlk*>(signedArg), sig);
  if (status != 0) return status;
  status =
      isFile ? sink.ToFile(ctx, entry, static_cast<const char*>(outArg))
             : sink.ToMem(ctx, e, const_cast<TMemBlk*>(static_cast<const TMemBlk*>(outArg)), false);
  if (status != 0) return status;
  CmsPtr kept;
  // kept receives the verified message, to which the new signer is added.
  status = VerifyCore(ctx, e, vp, sig.get(), data.get(), nullptr, vr, &kept);
  if (status != 0) return status;
  // No data is passed: CMS_REUSE_DIGEST takes the digest from the verified signers, so even a
  // detached message gets its new signer without its data.
  status = SignCore(ctx, e, sp, nullptr, kept.get(), false, sink.Bio());
  if (status == 0) status = sink.Commit(ctx, e);
  // On a signing or commit failure the verify result is released too.
  if (status != 0) FreeVerify(vr);
  return status;
}

}  // namespace

PKI_EXPORT TVcertStatus VCERT_SignMem(TVcertContext handle, TSignParams* params, TMemBlk* in,
                                      TMemBlk* addSign, TMemBlk* out) {
  RecordSign(veSignMem, params,
             "addsign=" + std::to_string(addSign != nullptr ? addSign->len : 0) + "\n");
  return SignV5(veSignMem, handle, params, in, addSign, out, false);
}

PKI_EXPORT TVcertStatus VCERT_SignFile(TVcertContext handle, TSignParams* params, const char* in,
                                       const char* addSign, const char* out) {
  RecordSign(veSignFile, params,
             "in=" + Str(in) + "\naddsign=" + Str(addSign) + "\nout=" + Str(out) + "\n");
  return SignV5(veSignFile, handle, params, in, addSign, out, true);
}

PKI_EXPORT TVcertStatus VCERT_EncryptMem(TVcertContext handle, TEncryptParams* params, TMemBlk* in,
                                         TMemBlk* out) {
  RecordCall(veEncryptMem, EncryptText(params));
  return EncryptV5(veEncryptMem, handle, nullptr, params, in, out, false);
}

PKI_EXPORT TVcertStatus VCERT_EncryptFile(TVcertContext handle, TEncryptParams* params,
                                          const char* in, const char* out) {
  RecordCall(veEncryptFile, EncryptText(params) + "in=" + Str(in) + "\nout=" + Str(out) + "\n");
  return EncryptV5(veEncryptFile, handle, nullptr, params, in, out, true);
}

PKI_EXPORT TVcertStatus VCERT_SignAndEncryptMem(TVcertContext handle, TSignParams* sign,
                                                TEncryptParams* params, TMemBlk* in, TMemBlk* out) {
  RecordSign(veSignAndEncryptMem, sign, EncryptText(params));
  // A null sign is rejected before Begin, because EncryptV5 would otherwise only encrypt.
  if (sign == nullptr) return kBadParameter;
  return EncryptV5(veSignAndEncryptMem, handle, sign, params, in, out, false);
}

PKI_EXPORT TVcertStatus VCERT_SignAndEncryptFile(TVcertContext handle, TSignParams* sign,
                                                 TEncryptParams* params, const char* in,
                                                 const char* out) {
  RecordSign(veSignAndEncryptFile, sign,
             EncryptText(params) + "in=" + Str(in) + "\nout=" + Str(out) + "\n");
  if (sign == nullptr) return kBadParameter;
  return EncryptV5(veSignAndEncryptFile, handle, sign, params, in, out, true);
}

PKI_EXPORT TVcertStatus VCERT_DecryptMem(TVcertContext handle, TDecryptParams* params, TMemBlk* in,
                                         TMemBlk* out, TDecryptResult* result) {
  RecordCall(veDecryptMem, DecryptText(params));
  return DecryptEntry(veDecryptMem, handle, params, in, out, false, result);
}

PKI_EXPORT TVcertStatus VCERT_DecryptFile(TVcertContext handle, TDecryptParams* params,
                                          const char* in, const char* out, TDecryptResult* result) {
  RecordCall(veDecryptFile, DecryptText(params) + "in=" + Str(in) + "\nout=" + Str(out) + "\n");
  return DecryptEntry(veDecryptFile, handle, params, in, out, true, result);
}

PKI_EXPORT TVcertStatus VCERT_DecryptAndVerifyMem(TVcertContext handle, TDecryptParams* dp,
                                                  TVerifyParams* vp, TMemBlk* in, TMemBlk* out,
                                                  TDecryptResult* dr, TVerifyResult* vr) {
  RecordCall(veDecryptAndVerifyMem, DecryptText(dp) + VerifyText(vp));
  return DecryptAndVerifyV5(veDecryptAndVerifyMem, handle, dp, vp, in, out, false, dr, vr);
}

PKI_EXPORT TVcertStatus VCERT_DecryptAndVerifyFile(TVcertContext handle, TDecryptParams* dp,
                                                   TVerifyParams* vp, const char* in,
                                                   const char* out, TDecryptResult* dr,
                                                   TVerifyResult* vr) {
  RecordCall(veDecryptAndVerifyFile,
             DecryptText(dp) + VerifyText(vp) + "in=" + Str(in) + "\nout=" + Str(out) + "\n");
  return DecryptAndVerifyV5(veDecryptAndVerifyFile, handle, dp, vp, in, out, true, dr, vr);
}

PKI_EXPORT TVcertStatus VCERT_VerifyMem(TVcertContext handle, TVerifyParams* params, TMemBlk* data,
                                        TMemBlk* sig, TMemBlk* out, TVerifyResult* result) {
  RecordCall(veVerifyMem, VerifyText(params));
  // Given data with Flag 0, the data is ignored and the message is verified as attached. With Flag
  // 2, or with null params, the data is used as the detached content.
  const bool detached = data != nullptr && (params == nullptr || (params->Flag & 2) != 0);
  return VerifyEntry(veVerifyMem, handle, params, nullptr, detached, false, data, sig, false, out,
                     false, result);
}

PKI_EXPORT TVcertStatus VCERT_VerifyFile(TVcertContext handle, TVerifyParams* params,
                                         const char* data, const char* sig, const char* out,
                                         TVerifyResult* result) {
  RecordCall(veVerifyFile, VerifyText(params) + "data=" + Str(data) + "\nsig=" + Str(sig) +
                               "\nout=" + Str(out) + "\n");
  // Detached data is used whenever a data file name is given.
  return VerifyEntry(veVerifyFile, handle, params, nullptr, !IsEmptyName(data), true, data, sig,
                     true, out, true, result);
}

PKI_EXPORT TVcertStatus VCERT_VerifyAndSignMem(TVcertContext handle, TVerifyParams* vp,
                                               TSignParams* sp, TMemBlk* data, TMemBlk* sig,
                                               TMemBlk* out, TVerifyResult* result) {
  RecordCall(veVerifyAndSignMem, VerifyText(vp) + (sp ? "flag=" + Hex(sp->Flag) + "\n" : ""));
  return VerifyAndSignV5(veVerifyAndSignMem, handle, vp, sp, data, sig, out, false, result);
}

PKI_EXPORT TVcertStatus VCERT_VerifyAndSignFile(TVcertContext handle, TVerifyParams* vp,
                                                TSignParams* sp, const char* data, const char* sig,
                                                const char* out, TVerifyResult* result) {
  RecordCall(veVerifyAndSignFile, VerifyText(vp) + (sp ? "flag=" + Hex(sp->Flag) + "\n" : "") +
                                      "data=" + Str(data) + "\nsig=" + Str(sig) +
                                      "\nout=" + Str(out) + "\n");
  return VerifyAndSignV5(veVerifyAndSignFile, handle, vp, sp, data, sig, out, true, result);
}

PKI_EXPORT TVcertStatus VCERT_HashMem(TVcertContext handle, TMemBlk* in, TMemBlk* hash) {
  TVcertStatus status;
  Context* ctx = Begin(veHashMem, handle, status);
  if (ctx == nullptr) return status;
  BioPtr bio;
  if ((status = OpenMem(ctx, "HashMem", in, bio)) != 0) return status;
  // A null algorithm makes HashCore use SHA-256.
  return HashCore(ctx, "HashMem", nullptr, bio.get(), hash);
}

PKI_EXPORT TVcertStatus VCERT_HashFile(TVcertContext handle, const char* file, TMemBlk* hash) {
  RecordCall(veHashFile, "file=" + Str(file) + "\n");
  TVcertStatus status;
  Context* ctx = Begin(veHashFile, handle, status);
  if (ctx == nullptr) return status;
  BioPtr bio;
  if ((status = OpenFile(ctx, veHashFile, file, bio)) != 0) return status;
  return HashCore(ctx, "HashFile", nullptr, bio.get(), hash);
}

PKI_EXPORT TVcertStatus VCERT_EncryptedInfoMem(TVcertContext handle, TMemBlk* in,
                                               TEncryptedInfoResult* result) {
  // The result is zeroed before Begin, so VCERT_FreeEncryptedInfoResult works after any return.
  if (result != nullptr) std::memset(result, 0, sizeof *result);
  TVcertStatus status;
  Context* ctx = Begin(veEncryptedInfoMem, handle, status);
  if (ctx == nullptr) return status;
  BioPtr bio;
  if ((status = OpenMem(ctx, "EncryptedInfoMem", in, bio)) != 0) return status;
  return EncryptedInfoCore(ctx, "EncryptedInfoMem", bio.get(), result);
}

PKI_EXPORT TVcertStatus VCERT_EncryptedInfoFile(TVcertContext handle, const char* file,
                                                TEncryptedInfoResult* result) {
  if (result != nullptr) std::memset(result, 0, sizeof *result);
  TVcertStatus status;
  Context* ctx = Begin(veEncryptedInfoFile, handle, status);
  if (ctx == nullptr) return status;
  BioPtr bio;
  if ((status = OpenFile(ctx, veEncryptedInfoFile, file, bio)) != 0) return status;
  return EncryptedInfoCore(ctx, "EncryptedInfoFile", bio.get(), result);
}

PKI_EXPORT void VCERT_FreeEncryptedInfoResult(TVcertContext handle, TEncryptedInfoResult* result) {
  CheckedContext(handle);
  Enter(veFreeEncryptedInfoResult);
  FreeEncryptedInfo(result);
}

PKI_EXPORT TVcertStatus VCERT_SignedInfoMem(TVcertContext handle, TMemBlk* in,
                                            TSignedInfoResult* result) {
  // The result is zeroed before Begin, so VCERT_FreeSignedInfoResult works after any return.
  if (result != nullptr) std::memset(result, 0, sizeof *result);
  TVcertStatus status;
  Context* ctx = Begin(veSignedInfoMem, handle, status);
  if (ctx == nullptr) return status;
  BioPtr bio;
  if ((status = OpenMem(ctx, "SignedInfoMem", in, bio)) != 0) return status;
  return SignedInfoCore(ctx, "SignedInfoMem", bio.get(), result);
}

PKI_EXPORT TVcertStatus VCERT_SignedInfoFile(TVcertContext handle, const char* file,
                                             TSignedInfoResult* result) {
  if (result != nullptr) std::memset(result, 0, sizeof *result);
  TVcertStatus status;
  Context* ctx = Begin(veSignedInfoFile, handle, status);
  if (ctx == nullptr) return status;
  BioPtr bio;
  if ((status = OpenFile(ctx, veSignedInfoFile, file, bio)) != 0) return status;
  return SignedInfoCore(ctx, "SignedInfoFile", bio.get(), result);
}

PKI_EXPORT void VCERT_FreeSignedInfoResult(TVcertContext handle, TSignedInfoResult* result) {
  CheckedContext(handle);
  Enter(veFreeSignedInfoResult);
  FreeSignedInfo(result);
}
