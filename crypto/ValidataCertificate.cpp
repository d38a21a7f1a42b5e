// Certificates, their lists, and the shared provider core.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "crypto/ValidataCore.h"
#include "platform/core/CodePage.h"
#include "platform/core/DateTime.h"
#include "platform/core/Errors.h"
#include "platform/core/Format.h"
#include "platform/core/Text.h"

namespace tarvo {

namespace {

// Lines read from the library's error stack at most: a library that never
// says "exhausted" must not hang us.
constexpr int kMaxErrorLines = 64;
// Buffer for one error-stack line; a longer text is cut at this size.
constexpr std::size_t kErrorTextSize = 1024;
// Extended key usages checked for certificates issued after this day (UTC).
const TValidataDateTime kExtKeyUsageCutoff = platform::EncodeDate(2020, 7, 1);
// Most extended key usages one policy check accepts; Verify rejects longer lists.
constexpr std::size_t kMaxVerifyOids = 100;

// A null or zero-length block gives an empty string without calling MemBlkToStr.
std::string BlkText(const TMemBlk& blk) {
  if (blk.buf == nullptr || blk.len == 0) return {};
  return MemBlkToStr(blk);
}

// Record times are Unix seconds; this widens them to 64 bits before conversion.
TValidataDateTime FromUnix(TUnixTime t) {
  return platform::UnixToDateTime(static_cast<std::int64_t>(t));
}

}  // namespace

// --- core -----------------------------------------------------------------------

TValidataProviderCore::~TValidataProviderCore() {
  // Uninitialise needs both the API and the context; the API is reset and the other library
  // unloaded only afterwards, because the entries are needed until then.
  if (api && ctx) {
    try {
      TVcertStatus status;
      {
        // Uninitialise runs under the settings mutex, the same lock as other settings work; the
        // lock is held for that call only.
        std::lock_guard<std::recursive_mutex> guard(ValidataSettingsMutex());
        status = api->VCERT_Uninitialize()(ctx);
      }
      // A failing uninitialise is only logged; the destructor still goes on to unload.
      if (status != 0)
        Log(platform::Format("VCERT_Uninitialize: 0x%x %s",
                             {status, api->VCERT_GetErrorText(status)}));
    } catch (const std::exception& e) {
      // Releasing never raises: note why and unload all the same.
      try {
        Log(std::string("VCERT_Uninitialize: ") + e.what());
      } catch (...) {
      }
    }
    // Cleared so that no later step uses a context that has been uninitialised.
    ctx = nullptr;
  }
  api.reset();
  tumar.Unload();
}

std::string TValidataProviderCore::ErrorStack() const {
  // Empty when there is no API, or when the extended error-line entry is not bound.
  if (!api || !api->IsBound(veGetErrorLineEx)) return {};
  auto getLine = api->VCERT_GetErrorLineEx();
  std::string stack;
  // Stops at the first non-zero answer, or after kMaxErrorLines lines.
  for (int n = 0; n < kMaxErrorLines; ++n) {
    char text[kErrorTextSize];
    text[0] = '\0';
    TMemBlk file{0, nullptr}, extra{0, nullptr};
    std::uint32_t line = 0;
    if (getLine(ctx, text, sizeof(text), &file, &line, &extra) != 0) break;
    // A text that fills the buffer without a terminator is cut at the buffer.
    const std::string message =
        platform::FromCodePage(std::string_view(text, strnlen(text, sizeof(text))));
    std::string entry =
        platform::Format("%s(%d): %s", {BlkText(file), static_cast<long long>(line), message});
    const std::string extraText = BlkText(extra);
    if (!extraText.empty()) entry += " " + extraText;
    // Entries are joined with CR LF and have no trailing separator.
    if (!stack.empty()) stack += "\r\n";
    stack += entry;
  }
  return stack;
}

void RaiseValidataError(const TVCERTApi* api, TVcertStatus error, const std::string& sourceName,
                        const std::string& stackTrace) {
  std::string message = api ? api->VCERT_GetErrorText(error) : std::string();
  // Fallback when there is no API or its text is empty; for example, status 26 gives "Validata
  // error 0x1a".
  if (message.empty()) message = platform::Format("Validata error 0x%x", {error});
  throw EValidataError(message, error, sourceName, stackTrace);
}

void TValidataProviderCore::Raise(TVcertStatus status, const std::string& sourceName) const {
  // The error stack is read before the exception is built, while the library still holds it.
  RaiseValidataError(api.get(), status, sourceName, ErrorStack());
}

TCertId* TValidataProviderCore::SessionId(const std::string& source) const {
  // The owning provider answers when there is one; without an owner, local mode gives null and any
  // other mode throws.
  if (owner) return owner->SessionId(source);
  if (localMode) return nullptr;
  throw EValidataError(vtext::kNoSession, 2, source);
}

// --- certificate -------------------------------------------------------------------

TValidataCertificatePtr TValidataCertificate::Adopt(std::shared_ptr<TValidataProviderCore> core,
                                                    TCertificate& record) {
  // Takes over the record's pointers and zeroes the caller's copy, so each pointer is released
  // once, by this certificate.
  TValidataCertificatePtr cert(new TValidataCertificate());
  cert->fCore = std::move(core);
  cert->fRecord = record;
  std::memset(&record, 0, sizeof(record));  // the certificate owns the contents now
  const TCertInfo f = cert->fRecord.Fields;
  // The identifier is chosen in this order: certificate hash, then key id, then issuer with serial
  // number, which need both fields. Its pointers refer into fRecord.
  if (f & CertFieldBit(cfCertHash)) {
    cert->fId.ChoiceType = ID_CERTHASH;
    cert->fId.CertHash = cert->fRecord.CertHash;
  } else if (f & CertFieldBit(cfKeyId)) {
    cert->fId.ChoiceType = ID_KEYID;
    cert->fId.KeyId = cert->fRecord.KeyId;
  } else if ((f & CertFieldBit(cfSerialNumber)) && (f & CertFieldBit(cfIssuer))) {
    cert->fId.ChoiceType = ID_ISSUER_AND_SERIAL;
    cert->fId.ias.Issuer = cert->fRecord.Issuer;
    cert->fId.ias.SerialNumber = cert->fRecord.SerialNumber;
  } else {
    // cert's destructor releases the record.
    throw EValidataError(vtext::kNoIdentity, 1, "TValidataCertificate.Create");
  }
  return cert;
}

TValidataCertificatePtr TValidataCertificate::Create(TValidataCryptoProvider& provider,
                                                     TCertificate&& record) {
  // Rvalue form: the caller's record is emptied by Adopt.
  return Adopt(provider.Core(), record);
}

TValidataCertificatePtr TValidataCertificate::Create(TValidataCryptoProvider& provider,
                                                     const TMemBlk& encoded) {
  const auto& core = provider.Core();
  TCertificate record{};
  TMemBlk blk = encoded;
  const TVcertStatus status =
      core->api->VCERT_ParseCert()(core->ctx, &blk, VCERT_ALL_FIELDS, &record);
  if (status != 0) {
    core->api->VCERT_FreeCert()(core->ctx, &record);  // whatever a failing parse left
    core->Raise(status, "VCERT_ParseCert");
  }
  // Reached only on success, because Raise always throws.
  return Adopt(core, record);
}

TValidataCertificatePtr TValidataCertificate::Create(TValidataCryptoProvider& provider,
                                                     const std::string& fileName) {
  // The loaded block stays alive until the parse inside Create has finished.
  TOwnedMemBlk blk = LoadMemBlk(fileName);
  return Create(provider, blk.Blk());
}

TValidataCertificatePtr TValidataCertificate::CreateDetached(const std::string& issuer,
                                                             const std::string& serialNumber,
                                                             const std::string& keyId) {
  // A certificate with no core: its strings come from strdup, and the destructor frees them with
  // free. It is identified by issuer and serial number unless a key id is given, which then takes
  // over.
  TValidataCertificatePtr cert(new TValidataCertificate());
  const std::string i = ToAnsi(issuer), s = ToAnsi(serialNumber);
  cert->fRecord.Issuer = strdup(i.c_str());
  cert->fRecord.SerialNumber = strdup(s.c_str());
  // Throws after a failed copy; the destructor frees whatever was copied, since free ignores null.
  if (!cert->fRecord.Issuer || !cert->fRecord.SerialNumber) throw std::bad_alloc();
  cert->fRecord.Fields = CertFieldBit(cfIssuer) | CertFieldBit(cfSerialNumber);
  cert->fId.ChoiceType = ID_ISSUER_AND_SERIAL;
  cert->fId.ias.Issuer = cert->fRecord.Issuer;
  cert->fId.ias.SerialNumber = cert->fRecord.SerialNumber;
  if (!keyId.empty()) {
    cert->fRecord.KeyId = strdup(ToAnsi(keyId).c_str());
    if (!cert->fRecord.KeyId) throw std::bad_alloc();
    cert->fRecord.Fields |= CertFieldBit(cfKeyId);
    cert->fId.ChoiceType = ID_KEYID;
    cert->fId.KeyId = cert->fRecord.KeyId;
  }
  return cert;
}

TValidataCertificate::~TValidataCertificate() {
  // With a core, the library frees the record, but only if the free entry is bound. Without a
  // core, only the three strdup strings are freed.
  if (fCore) {
    if (fCore->api && fCore->api->IsBound(veFreeCert))
      fCore->api->VCERT_FreeCert()(fCore->ctx, &fRecord);
  } else {
    std::free(fRecord.Issuer);
    std::free(fRecord.SerialNumber);
    std::free(fRecord.KeyId);
  }
}

TValidataCryptoProvider* TValidataCertificate::CryptoProvider() const {
  // Null for a certificate with no core, or when the core has no owner.
  return fCore ? fCore->owner : nullptr;
}

std::string TValidataCertificate::Issuer() const {
  return FromAnsi(fRecord.Issuer);
}
std::string TValidataCertificate::SerialNumber() const {
  return FromAnsi(fRecord.SerialNumber);
}
std::string TValidataCertificate::Subject() const {
  return FromAnsi(fRecord.Subject);
}
std::string TValidataCertificate::Algorithm() const {
  return FromAnsi(fRecord.Algorithm);
}
std::string TValidataCertificate::IssuerUID() const {
  return FromAnsi(fRecord.IssuerUID);
}
std::string TValidataCertificate::SubjectUID() const {
  return FromAnsi(fRecord.SubjectUID);
}
std::string TValidataCertificate::KeyId() const {
  return FromAnsi(fRecord.KeyId);
}

// Null OID entries are skipped, so the result can be shorter than ExtKeyUsageNum.
std::vector<std::string> TValidataCertificate::ExtKeyUsage() const {
  std::vector<std::string> oids;
  if (fRecord.ExtKeyUsage == nullptr) return oids;
  for (std::uint32_t i = 0; i < fRecord.ExtKeyUsageNum; ++i)
    if (fRecord.ExtKeyUsage[i].OID) oids.emplace_back(fRecord.ExtKeyUsage[i].OID);
  return oids;
}

std::string TValidataCertificate::CertEncoded() const {
  // The DER bytes as a binary string; empty when there is no encoding.
  return fRecord.CertEncoded.buf
             ? std::string(reinterpret_cast<const char*>(fRecord.CertEncoded.buf),
                           fRecord.CertEncoded.len)
             : std::string();
}

std::string TValidataCertificate::CertHash() const {
  return fRecord.CertHash.buf ? std::string(reinterpret_cast<const char*>(fRecord.CertHash.buf),
                                            fRecord.CertHash.len)
                              : std::string();
}

TValidataDateTime TValidataCertificate::NotBefore() const {
  return FromUnix(fRecord.NotBefore);
}
TValidataDateTime TValidataCertificate::NotAfter() const {
  return FromUnix(fRecord.NotAfter);
}
TValidataDateTime TValidataCertificate::NotBeforePrivate() const {
  // A zero private-key time falls back to the certificate's own validity bound.
  return fRecord.NotBeforePrivate ? FromUnix(fRecord.NotBeforePrivate) : NotBefore();
}
TValidataDateTime TValidataCertificate::NotAfterPrivate() const {
  return fRecord.NotAfterPrivate ? FromUnix(fRecord.NotAfterPrivate) : NotAfter();
}

TPkiType TValidataCertificate::PkiType() const {
  // ptNone for a certificate with no core.
  return fCore ? fCore->pkiType : ptNone;
}

TValidataAlgorithmFamily TValidataCertificate::AlgorithmFamily() const {
  if (PkiType() != ptRsa) return vafValidata;
  // Under RSA PKI, an algorithm name that starts with "GOST RK" gives vafTumar and any other name
  // gives vafRsa; every other PKI gives vafValidata.
  return Algorithm().compare(0, 7, "GOST RK") == 0 ? vafTumar : vafRsa;
}

TValidataCapabilities TValidataCertificate::Capabilities() const {
  TValidataCapabilities caps;
  const bool signing = (fRecord.KeyUsage & kuDigitalSignature) != 0;
  if (signing) caps.Include(vcpSigning);
  // Any encryption key usage grants encryption, except for a vafTumar key that also signs. For
  // example, a vafTumar key with both usages gets signing only.
  if ((fRecord.KeyUsage & kuEncryptionMask) != 0 && !(AlgorithmFamily() == vafTumar && signing))
    caps.Include(vcpEncryption);
  return caps;
}

bool TValidataCertificate::IsExpired() const {
  // Both sides are UTC: the record's Unix times and the clock.
  const TValidataDateTime now = platform::NowUTC();
  // Expired outside the private-key window; the bounds themselves still count as valid.
  return now < NotBeforePrivate() || now > NotAfterPrivate();
}

void TValidataCertificate::RequireDer(const char* source) const {
  // A missing encoding is reported before a missing session.
  if (!HasDer()) throw EValidataError(vtext::kNoDer, 3, source);
  if (!fCore) throw EValidataError(vtext::kNoSession, 2, source);
}

TValidataCertificatePtr TValidataCertificate::Duplicate() const {
  RequireDer("TValidataCertificate.Duplicate");
  // Parses this certificate's own encoding again into a fresh record, so the copy owns its own
  // library memory.
  const auto& core = fCore;
  TCertificate record{};
  TMemBlk blk = fRecord.CertEncoded;
  const TVcertStatus status =
      core->api->VCERT_ParseCert()(core->ctx, &blk, VCERT_ALL_FIELDS, &record);
  if (status != 0) {
    core->api->VCERT_FreeCert()(core->ctx, &record);
    core->Raise(status, "VCERT_ParseCert");
  }
  return Adopt(core, record);
}

bool TValidataCertificate::Show() const {
  RequireDer("TValidataCertificate.Show");
  // Only local mode calls the viewer; in any other mode, Check receives the not-available status.
  TVcertStatus status = VCERT_E_NOT_AVAILABLE;
  if (fCore->localMode) {
    TMemBlk blk = fRecord.CertEncoded;
    status = fCore->api->VCERT_ShowCertificate()(fCore->ctx, &blk);
  }
  // Closing the window answers false instead of raising.
  if (status == VCERT_E_WINDOW_CLOSED) return false;
  fCore->Check(status, "VCERT_ShowCertificate");
  return true;
}

void TValidataCertificate::Verify(TValidataDateTime checkTime, const std::string& extKeyUsageList,
                                  TValidataCapabilities capabilities) const {
  RequireDer("TValidataCertificate.Verify");
  TVerifyPolicyParams params{};
  // size is 0 for a provider that is not local and lacks the version-6 extension, and the full
  // structure size otherwise.
  params.size = (!fCore->localMode && !fCore->extensions.Contains(vexApiVersion6))
                    ? 0
                    : static_cast<std::uint32_t>(sizeof(TVerifyPolicyParams));
  params.flag = 0;
  params.mycert = fCore->SessionId("TValidataCertificate.Verify");
  // A zero checkTime leaves check_time at 0 from the zeroed params.
  if (checkTime != 0)
    params.check_time = static_cast<TUnixTime>(platform::DateTimeToUnix(checkTime));
  params.keyusage = capabilities.Contains(vcpSigning) ? 1 : 0;
  std::vector<std::string> oids;
  std::vector<char*> oidPtrs;
  // Extended key usages are checked only when asked for and only for certificates issued after the
  // cutoff.
  if (!extKeyUsageList.empty() && ShouldCheckExtKeyUsage()) {
    const std::vector<std::string> wanted = SplitList(extKeyUsageList, ";");
    // The library takes up to 100 usages; checking only the first 100 would
    // pass a certificate that lacks a later one.
    if (wanted.size() > kMaxVerifyOids)
      throw EValidataError("Too many extended key usages to check (at most 100)",
                           platform::ERROR_INVALID_PARAMETER, "TValidataCertificate.Verify");
    for (auto& oid : wanted) oids.push_back(ToAnsi(oid));
    // The pointers point into oids, which is complete by now and is not grown again, so they stay
    // valid through the library call.
    for (auto& oid : oids) oidPtrs.push_back(oid.data());
    params.eku_num = static_cast<std::uint32_t>(oidPtrs.size());
    params.extkeyusages = oidPtrs.empty() ? nullptr : oidPtrs.data();
  }
  TMemBlk blk = fRecord.CertEncoded;
  fCore->Check(fCore->api->VCERT_VerifyCertificatePolicy()(fCore->ctx, &params, &blk),
               "VCERT_VerifyCertificatePolicy");
  // When encryption is requested, raises if Capabilities() * capabilities is empty.
  if (capabilities.Contains(vcpEncryption) && (Capabilities() * capabilities).Empty())
    fCore->Raise(VCERT_E_NO_CAPABILITY, "TValidataCertificate.Verify");
}

bool TValidataCertificate::IsRevoked() const {
  RequireDer("TValidataCertificate.IsRevoked");
  TVerifyParams params{};
  params.MyCert = fCore->SessionId("TValidataCertificate.IsRevoked");
  params.Info = 4;
  TMemBlk blk = fRecord.CertEncoded;
  TCertificate out{};
  // out is zero-initialised, so the free below has a defined record even when the call fails
  // early.
  const TVcertStatus status = fCore->api->VCERT_VerifyCert()(fCore->ctx, &params, &blk, &out);
  // Whatever the library put into the record is released, success or not.
  fCore->api->VCERT_FreeCert()(fCore->ctx, &out);
  // Any non-zero status gives true.
  return status != 0;
}

bool TValidataCertificate::ShouldCheckExtKeyUsage() const {
  // Strictly after the cutoff; a certificate valid from exactly the cutoff day is not checked.
  return NotBefore() > kExtKeyUsageCutoff;
}

bool TValidataCertificate::ConfirmsExtKeyUsage(const std::string& oid) const {
  // A certificate from before the cutoff confirms any usage.
  if (!ShouldCheckExtKeyUsage()) return true;
  const std::string wanted = ToAnsi(oid);
  for (const auto& own : ExtKeyUsage())
    if (own == wanted) return true;
  return false;
}

bool TValidataCertificate::ConfirmsExtKeyUsages(const std::vector<std::string>& oids,
                                                bool confirmAll) const {
  // An empty list confirms in both modes.
  if (oids.empty()) return true;
  // With confirmAll, the first miss gives false; otherwise the first hit gives true. For example,
  // {a, b} with only b held gives false for all and true for any.
  for (const auto& oid : oids) {
    const bool ok = ConfirmsExtKeyUsage(oid);
    if (confirmAll && !ok) return false;
    if (!confirmAll && ok) return true;
  }
  // After the loop, all hits give true under confirmAll, and no hit gives false otherwise.
  return confirmAll;
}

bool TValidataCertificate::ConfirmsExtKeyUsages(const std::string& text, bool confirmAll) const {
  // Splits on ';' or ','; Verify splits its list on ';' only.
  return ConfirmsExtKeyUsages(SplitList(text, ";,"), confirmAll);
}

bool TValidataCertificate::ConfirmsExtKeyUsages(const TValidataCertificate& other,
                                                bool confirmAll) const {
  return ConfirmsExtKeyUsages(other.ExtKeyUsage(), confirmAll);
}

std::string TValidataCertificate::OIDs(std::string_view separator) const {
  return TValidataSettings::GetExtKeyUsages(PkiType(), ExtKeyUsage(), separator, false);
}

bool TValidataCertificate::Matches(const std::string& value, const std::string& pattern) const {
  const TPkiType pki = PkiType();
  // Only GOST and RSA PKI can match.
  if (pki != ptGost && pki != ptRsa) return false;
  // INN and SNILS must compare equal under SameText, and two empty values count as equal.
  for (const char* id : {"INN=", "SNILS="})
    if (!platform::SameText(NameSubstr(value, id), NameSubstr(pattern, id))) return false;
  for (const char* id : {"CN=", "O="}) {
    const std::string want = NameSubstr(pattern, id);
    // CN and O are compared only when the pattern has them.
    if (!want.empty() && !platform::SameText(NameSubstr(value, id), want)) return false;
  }
  return true;
}

bool TValidataCertificate::MatchesSubject(const std::string& pattern) const {
  return Matches(Subject(), pattern);
}

bool TValidataCertificate::MatchesAlgorithm(const std::string& value) const {
  // An exact name match is true; otherwise the answer is true when both names, or neither, are in
  // the GOST set below.
  const std::string own = Algorithm();
  if (own == value) return true;
  auto isGost = [](const std::string& a) {
    return a == "GOST R 34.10-2001" || a == "GOST R 34.10-2012" ||
           a == "GOST R 34.10-2012 (256 bit)";
  };
  return isGost(own) == isGost(value);
}

std::string TValidataCertificate::ShortSubject() const {
  const TPkiType pki = PkiType();
  // Other PKI types return the subject unshortened.
  if (pki != ptGost && pki != ptRsa) return Subject();
  return TValidataSettings::GetShortSubject(Subject());
}

std::string TValidataCertificate::CertificateID(std::string_view separator) const {
  const std::string keyId = KeyId();
  // The key id is preferred; for example, separator "=" and key id AB give key="AB", and without a
  // key id the serial number is used.
  if (!keyId.empty()) return "key" + std::string(separator) + "\"" + keyId + "\"";
  return "serial" + std::string(separator) + "\"" + SerialNumber() + "\"";
}

// --- lists -----------------------------------------------------------------------

void TValidataCertificates::Add(TValidataCertificatePtr cert) {
  // A null pointer is ignored, so lookups that find nothing can be added directly.
  if (cert) fItems.push_back(std::move(cert));
}

bool TValidataCertificates::Remove(const TValidataCertificate* cert) {
  const int i = IndexOf(cert);
  if (i < 0) return false;
  Delete(i);
  return true;
}

void TValidataCertificates::Delete(int index) {
  // Rejects negative indexes and indexes at or beyond Count() by throwing std::out_of_range.
  if (index < 0 || index >= Count()) throw std::out_of_range("certificate index out of range");
  fItems.erase(fItems.begin() + index);
}

int TValidataCertificates::IndexOf(const TValidataCertificate* cert) const {
  for (std::size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].get() == cert) return static_cast<int>(i);
  return -1;
}

TValidataCertificatePtr TValidataCertificates::Find(const TValidataCertificate& cert) const {
  // Matches by serial number alone and returns the first hit; FindSame also requires the issuer to
  // match.
  const std::string serial = cert.SerialNumber();
  for (const auto& c : fItems)
    if (c->SerialNumber() == serial) return c;
  return nullptr;
}

TValidataCertificatePtr TValidataCertificates::FindSame(const TValidataCertificate& cert) const {
  const std::string serial = cert.SerialNumber(), issuer = cert.Issuer();
  for (const auto& c : fItems)
    if (c->SerialNumber() == serial && c->Issuer() == issuer) return c;
  return nullptr;
}

}  // namespace tarvo
