// TValidataCryptoProviderV5: the message operations on the version-5
// message interface.
#include "crypto/Validata5.h"

#include <cstring>

#include "crypto/ValidataCore.h"
#include "platform/core/Files.h"

namespace tarvo {

namespace {

constexpr std::uint32_t kAttached = 1;
constexpr std::uint32_t kDetached = 2;
constexpr std::uint32_t kFlagCertHash = 1;  // bit 0: the first signer is known by its hash
constexpr std::uint32_t kMaxRecipients = 1000;

// Gives a non-const local TMemBlk, so API calls that take a non-const pointer even for input get
// the address of a local rather than of the caller's const argument.
TMemBlk Copy(const TMemBlk& b) {
  return b;
}

// The pointer points into s, so it is valid only while s lives unchanged; every call site uses it
// inside the same full expression.
const char* Name(const std::string& s) {
  return s.c_str();
}

// A null pointer yields an empty string, so a missing issuer, serial or key id reaches
// FindRecipient as "" instead of going to FromAnsi.
std::string Text(const char* s) {
  return s != nullptr ? FromAnsi(s) : std::string();
}

// True only when at least one signature is reported and each one has Status 0. For example,
// SignNum 2 with statuses {0, 3} gives false, and SignNum 0 also gives false.
bool ResultValid(const TVerifyResult& r) {
  if (r.SignNum == 0 || r.Signs == nullptr) return false;
  for (std::uint32_t i = 0; i < r.SignNum; ++i)
    if (r.Signs[i].Status != 0) return false;
  return true;
}

}  // namespace

// --- creation -------------------------------------------------------------------------------

std::unique_ptr<TValidataCryptoProvider> TValidataCryptoProviderV5::CreateLocal(
    const std::string& AProfileName, std::uint32_t AInitFlags, TValidataProfileLoadEvent aOnLoad,
    TValidataLogEvent aOnLog, TValidataCapabilities aCapabilities, TValidataInitOptions aOptions) {
  // Each factory forwards to a shared creation helper with TRequestedClass::V5, so the helper
  // builds the version-5 provider.
  return DoCreateLocalProfile(TRequestedClass::V5, AProfileName, AInitFlags, aOnLoad, aOnLog,
                              aCapabilities, aOptions);
}

std::unique_ptr<TValidataCryptoProvider> TValidataCryptoProviderV5::CreateLocalEx(
    TPkiType pkiType, const std::string& basePath, const std::string& ldapPath, std::uint32_t flags,
    TValidataLogEvent onLog, TValidataCapabilities capabilities) {
  return DoCreateLocalEx(TRequestedClass::V5, pkiType, basePath, ldapPath, flags, onLog,
                         capabilities);
}

std::unique_ptr<TValidataCryptoProvider> TValidataCryptoProviderV5::CreateRemote(
    TPkiType pkiType, const std::vector<std::string>& servers, const std::string& alias,
    std::uint32_t timeout, TValidataCapabilities capabilities, TValidataProfileLoadEvent onLoad) {
  return DoCreateRemote(TRequestedClass::V5, pkiType, servers, alias, timeout, capabilities,
                        onLoad);
}

// --- signing and encryption ------------------------------------------------------------

bool TValidataCryptoProviderV5::ExamineAddSignature(TVcertStatus status, TSignedInfoResult& info,
                                                    TSignParams& params) {
  // Keeps the add-signature target only when the signed-info query succeeded and reported at least
  // one signer with a non-null info array. The cert-hash bit is then set or cleared to match how
  // that first signer is identified.
  bool keep = false;
  if (status == 0 && info.SignNum > 0 && info.Infos != nullptr) {
    keep = true;
    const TCertId* first = info.Infos[0].CertId;
    if (first != nullptr && first->ChoiceType == ID_CERTHASH)
      params.Flag |= kFlagCertHash;
    else
      params.Flag &= ~kFlagCertHash;
  }
  // Runs on every path, including a failed status, so callers must pass a zero-initialized info;
  // both callers do, with {}.
  Api().VCERT_FreeSignedInfoResult()(Context(), &info);
  return keep;
}

void TValidataCryptoProviderV5::DoSignFile(const std::string& DataFileName,
                                           const std::string& SignedFileName, bool DetachedSign,
                                           const std::string& AddSignToFile, TSignParams& params) {
  // The mode bit is ORed in, so flag bits the caller already set are kept.
  params.Flag |= DetachedSign ? kDetached : kAttached;
  std::string addSign = AddSignToFile;
  // An add-signature file equal to the data file is not examined, and addSign stays as given.
  if (!addSign.empty() && addSign != DataFileName) {
    TSignedInfoResult info{};
    const TVcertStatus status = Api().VCERT_SignedInfoFile()(Context(), Name(addSign), &info);
    // A failed examination clears the name, so nullptr is passed and a fresh signed file is
    // written instead of adding to the existing one.
    if (!ExamineAddSignature(status, info, params)) addSign.clear();
  }
  Check(Api().VCERT_SignFile()(Context(), &params, Name(DataFileName),
                               addSign.empty() ? nullptr : Name(addSign), Name(SignedFileName)),
        "VCERT_SignFile");
}

void TValidataCryptoProviderV5::DoSignMem(const TMemBlk& InputMem, TMemBlk& SignedMem,
                                          bool DetachedSign, const TMemBlk& AddSignToMem,
                                          TSignParams& params) {
  params.Flag |= DetachedSign ? kDetached : kAttached;
  TMemBlk add = Copy(AddSignToMem);
  // The memory form of the file rule: an add-signature block that is not
  // empty and is not the input block itself is examined.
  if (add.buf != nullptr && add.len != 0 && add.buf != InputMem.buf) {
    TSignedInfoResult info{};
    const TVcertStatus status = Api().VCERT_SignedInfoMem()(Context(), &add, &info);
    // A rejected block is replaced by an empty one, so the API receives no existing signature to
    // add to.
    if (!ExamineAddSignature(status, info, params)) add = TMemBlk{0, nullptr};
  }
  TMemBlk in = Copy(InputMem);
  // Records whether the caller supplied no output buffer; this is captured before the call and
  // handed to DropFailedOutput after a failure.
  const bool wasEmpty = SignedMem.buf == nullptr;
  const TVcertStatus status = Api().VCERT_SignMem()(Context(), &params, &in, &add, &SignedMem);
  // The output is handled before Check, so this happens even if Check does not return.
  if (status != 0) DropFailedOutput(SignedMem, wasEmpty);
  Check(status, "VCERT_SignMem");
}

void TValidataCryptoProviderV5::DoEncryptFile(const std::string& SourceFileName,
                                              const std::string& EncryptedFileName,
                                              TEncryptParams& params) {
  // Bit 0 is ORed into the encryption flags; other bits set by the caller are kept.
  params.Flag |= 1;
  Check(
      Api().VCERT_EncryptFile()(Context(), &params, Name(SourceFileName), Name(EncryptedFileName)),
      "VCERT_EncryptFile");
}

void TValidataCryptoProviderV5::DoEncryptMem(const TMemBlk& SourceMem, TMemBlk& EncryptedMem,
                                             TEncryptParams& params) {
  params.Flag |= 1;
  TMemBlk in = Copy(SourceMem);
  const bool wasEmpty = EncryptedMem.buf == nullptr;
  const TVcertStatus status = Api().VCERT_EncryptMem()(Context(), &params, &in, &EncryptedMem);
  if (status != 0) DropFailedOutput(EncryptedMem, wasEmpty);
  Check(status, "VCERT_EncryptMem");
}

void TValidataCryptoProviderV5::DoSignAndEncryptFile(const std::string& SourceFileName,
                                                     const std::string& CodedFileName,
                                                     TSignParams& sign, TEncryptParams& encrypt) {
  // Both parameter sets get bit 0 ORed in, the same way the single-operation calls set it.
  sign.Flag |= 1;
  encrypt.Flag |= 1;
  Check(Api().VCERT_SignAndEncryptFile()(Context(), &sign, &encrypt, Name(SourceFileName),
                                         Name(CodedFileName)),
        "VCERT_SignAndEncryptFile");
}

void TValidataCryptoProviderV5::DoSignAndEncryptMem(const TMemBlk& SourceMem, TMemBlk& CodedMem,
                                                    TSignParams& sign, TEncryptParams& encrypt) {
  sign.Flag |= 1;
  encrypt.Flag |= 1;
  TMemBlk in = Copy(SourceMem);
  const bool wasEmpty = CodedMem.buf == nullptr;
  const TVcertStatus status =
      Api().VCERT_SignAndEncryptMem()(Context(), &sign, &encrypt, &in, &CodedMem);
  if (status != 0) DropFailedOutput(CodedMem, wasEmpty);
  Check(status, "VCERT_SignAndEncryptMem");
}

// --- decryption and verification -----------------------------------------------------------

void TValidataCryptoProviderV5::DoDecryptFile(const std::string& EncryptedFileName,
                                              const std::string& DecryptedFileName,
                                              TDecryptParams& params, TDecryptResult& result) {
  const TVcertStatus status = Api().VCERT_DecryptFile()(Context(), &params, Name(EncryptedFileName),
                                                        Name(DecryptedFileName), &result);
  // On failure the partly filled decrypt result goes to HandleDecryptResult before Check reports
  // the status.
  if (status != 0) HandleDecryptResult(result, nullptr);
  Check(status, "VCERT_DecryptFile");
}

void TValidataCryptoProviderV5::DoDecryptMem(const TMemBlk& EncryptedMem, TMemBlk& DecryptedMem,
                                             TDecryptParams& params, TDecryptResult& result) {
  TMemBlk in = Copy(EncryptedMem);
  const bool wasEmpty = DecryptedMem.buf == nullptr;
  const TVcertStatus status =
      Api().VCERT_DecryptMem()(Context(), &params, &in, &DecryptedMem, &result);
  if (status != 0) {
    DropFailedOutput(DecryptedMem, wasEmpty);
    HandleDecryptResult(result, nullptr);
  }
  Check(status, "VCERT_DecryptMem");
}

TVcertStatus TValidataCryptoProviderV5::DoVerifyFile(const std::string& DataFileName,
                                                     const std::string& SignedFileName,
                                                     const std::string& OutputFileName,
                                                     TVerifyParams& params, TVerifyResult& result) {
  // A data file name means a detached signature. With an empty name the signed file carries the
  // data itself, and nullptr is passed instead of the name.
  if (!DataFileName.empty()) params.Flag |= kDetached;
  const TVcertStatus status = Api().VCERT_VerifyFile()(
      Context(), &params, DataFileName.empty() ? nullptr : Name(DataFileName), Name(SignedFileName),
      OutputFileName.empty() ? nullptr : Name(OutputFileName), &result);
  // A bad-signature status is not raised. It is returned with the result intact, so the caller can
  // read the per-signer statuses; any other failure releases the result and goes to Check.
  if (status != 0 && status != VCERT_E_BAD_SIGNATURE) {
    ReleaseVerifyResult(result);
    Check(status, "VCERT_VerifyFile");
  }
  return status;
}

TVcertStatus TValidataCryptoProviderV5::DoVerifyMem(const TMemBlk* DataMem,
                                                    const TMemBlk& SignedMem, TMemBlk* OutputMem,
                                                    TVerifyParams& params, TVerifyResult& result) {
  if (DataMem != nullptr) params.Flag |= kDetached;
  TMemBlk sig = Copy(SignedMem);
  TMemBlk data = DataMem != nullptr ? Copy(*DataMem) : TMemBlk{0, nullptr};
  // Stays false when no output block is given, so an absent output is never touched.
  const bool wasEmpty = OutputMem != nullptr && OutputMem->buf == nullptr;
  const TVcertStatus status = Api().VCERT_VerifyMem()(
      Context(), &params, DataMem != nullptr ? &data : nullptr, &sig, OutputMem, &result);
  // Output is dropped on any failure, including a bad signature, even though the verify result is
  // kept in that case.
  if (status != 0 && OutputMem != nullptr) DropFailedOutput(*OutputMem, wasEmpty);
  if (status != 0 && status != VCERT_E_BAD_SIGNATURE) {
    ReleaseVerifyResult(result);
    Check(status, "VCERT_VerifyMem");
  }
  return status;
}

TVcertStatus TValidataCryptoProviderV5::DoDecryptAndVerifyFile(
    const std::string& CodedFileName, const std::string& PlainFileName, TDecryptParams& decrypt,
    TVerifyParams& verify, TDecryptResult& decryptResult, TVerifyResult& verifyResult) {
  // The combined calls return the raw status with no Check and no cleanup, so the caller handles
  // the status and both results.
  return Api().VCERT_DecryptAndVerifyFile()(Context(), &decrypt, &verify, Name(CodedFileName),
                                            Name(PlainFileName), &decryptResult, &verifyResult);
}

TVcertStatus TValidataCryptoProviderV5::DoDecryptAndVerifyMem(
    const TMemBlk& CodedMem, TMemBlk& PlainMem, TDecryptParams& decrypt, TVerifyParams& verify,
    TDecryptResult& decryptResult, TVerifyResult& verifyResult) {
  TMemBlk in = Copy(CodedMem);
  return Api().VCERT_DecryptAndVerifyMem()(Context(), &decrypt, &verify, &in, &PlainMem,
                                           &decryptResult, &verifyResult);
}

void TValidataCryptoProviderV5::DoVerifyAndSignFile(const std::string& DataFileName,
                                                    const std::string& SignedFileName,
                                                    const std::string& OutputFileName,
                                                    TVerifyParams& verify, TSignParams& sign,
                                                    TVerifyResult& result) {
  // The data file decides the mode, and the verify and sign parameters get the same bit.
  const std::uint32_t mode = DataFileName.empty() ? kAttached : kDetached;
  verify.Flag |= mode;
  sign.Flag |= mode;
  TVcertStatus status = Api().VCERT_VerifyAndSignFile()(
      Context(), &verify, &sign, DataFileName.empty() ? nullptr : Name(DataFileName),
      Name(SignedFileName), Name(OutputFileName), &result);
  // A zero status does not mean every signature verified, so ResultValid checks each signer. If
  // any signer fails, or none is reported, the output file is deleted and the status becomes bad
  // signature. Unlike DoVerifyFile, that status then goes through Check.
  if (status == 0 && !ResultValid(result)) {
    // Signed over a signature that does not verify: the output goes.
    (void)platform::DeleteFile(OutputFileName);
    status = VCERT_E_BAD_SIGNATURE;
  }
  if (status != 0) {
    ReleaseVerifyResult(result);
    Check(status, "VCERT_VerifyAndSignFile");
  }
}

void TValidataCryptoProviderV5::DoVerifyAndSignMem(const TMemBlk* DataMem, const TMemBlk& SignedMem,
                                                   TMemBlk& OutputMem, TVerifyParams& verify,
                                                   TSignParams& sign, TVerifyResult& result) {
  const std::uint32_t mode = DataMem == nullptr ? kAttached : kDetached;
  verify.Flag |= mode;
  sign.Flag |= mode;
  TMemBlk sig = Copy(SignedMem);
  TMemBlk data = DataMem != nullptr ? Copy(*DataMem) : TMemBlk{0, nullptr};
  const bool wasEmpty = OutputMem.buf == nullptr;
  // The length is captured before the call because the API may change OutputMem.len.
  const std::uint32_t capacity = OutputMem.len;
  TVcertStatus status = Api().VCERT_VerifyAndSignMem()(
      Context(), &verify, &sign, DataMem != nullptr ? &data : nullptr, &sig, &OutputMem, &result);
  if (status == 0 && !ResultValid(result)) {
    // Signed over a signature that does not verify: the output goes.
    if (!wasEmpty) {
      // A buffer the caller supplied is wiped across its original length, and that length is
      // restored, before DropFailedOutput sees it.
      SecureZero(OutputMem.buf, capacity);
      OutputMem.len = capacity;
    }
    status = VCERT_E_BAD_SIGNATURE;
  }
  // Here a bad signature also releases the result and reaches Check, unlike DoVerifyMem.
  if (status != 0) {
    DropFailedOutput(OutputMem, wasEmpty);
    ReleaseVerifyResult(result);
    Check(status, "VCERT_VerifyAndSignMem");
  }
}

// --- information, hashing, certificates -------------------------------------------------------

bool TValidataCryptoProviderV5::HandleEncryptedInfo(TVcertStatus status, TEncryptedInfoResult& info,
                                                    const char* source,
                                                    TValidataCertificatePtr* Sender,
                                                    TValidataCertificates* Receivers) {
  const TVCERTApi& api = Api();
  // The guard frees info on every exit: an early return, the normal end, or a path that leaves
  // through Check.
  struct Release {
    const TVCERTApi& api;
    TVcertContext ctx;
    TEncryptedInfoResult& info;
    ~Release() { api.VCERT_FreeEncryptedInfoResult()(ctx, &info); }
  } release{api, Context(), info};
  // The three not-encrypted codes make the method return false; any other nonzero status goes to
  // Check first.
  if (status != 0 && status != VCERT_E_NOT_ENCRYPTED_0F && status != VCERT_E_NOT_ENCRYPTED_22 &&
      status != VCERT_E_NOT_ENCRYPTED_83)
    Check(status, source);
  if (status != 0) return false;
  if (Receivers != nullptr && info.recipients != nullptr) {
    // At most kMaxRecipients entries are read, so a count of 1500 lists only the first 1000.
    const std::uint32_t n = std::min(info.recipients_num, kMaxRecipients);
    for (std::uint32_t i = 0; i < n; ++i) {
      const TCertId& id = info.recipients[i];
      // Recipients named by issuer and serial or by key id are looked up; other choice types, and
      // key ids that are null, are skipped.
      if (id.ChoiceType == ID_ISSUER_AND_SERIAL)
        Receivers->Add(FindRecipient(Text(id.ias.Issuer), Text(id.ias.SerialNumber), ""));
      else if (id.ChoiceType == ID_KEYID && id.KeyId != nullptr)
        Receivers->Add(FindRecipient("", "", Text(id.KeyId)));
    }
  }
  if (Sender != nullptr) {
    const TCertId& id = info.sender;
    TFindParams params{};
    params.Info = VCERT_ALL_FIELDS;
    bool search = false;
    // The sender is searched only when its identifying strings are non-null and non-empty;
    // otherwise *Sender stays reset.
    if (id.ChoiceType == ID_ISSUER_AND_SERIAL && id.ias.Issuer != nullptr &&
        id.ias.SerialNumber != nullptr && *id.ias.Issuer != 0 && *id.ias.SerialNumber != 0) {
      params.CertTemplate.Issuer = id.ias.Issuer;
      params.CertTemplate.SerialNumber = id.ias.SerialNumber;
      params.CertTemplate.Fields = CertFieldBit(cfIssuer) | CertFieldBit(cfSerialNumber);
      search = true;
    } else if (id.ChoiceType == ID_KEYID && id.KeyId != nullptr && *id.KeyId != 0) {
      params.CertTemplate.KeyId = id.KeyId;
      params.CertTemplate.Fields = CertFieldBit(cfKeyId);
      search = true;
    }
    if (search) {
      TValidataCertificateList found;
      DoFind(params, found, false, {}, false);
      // When several certificates match, the last one found is taken.
      if (found && found->Count() > 0) *Sender = (*found)[found->Count() - 1];
    }
  }
  return true;
}

bool TValidataCryptoProviderV5::IsEncryptedFile(const std::string& EncryptedFileName,
                                                TValidataCertificatePtr* Sender,
                                                TValidataCertificates* Receivers) {
  // Reset first, so Sender is empty whenever the input is not encrypted or no sender certificate
  // is found.
  if (Sender != nullptr) Sender->reset();
  TEncryptedInfoResult info{};
  const TVcertStatus status =
      Api().VCERT_EncryptedInfoFile()(Context(), Name(EncryptedFileName), &info);
  return HandleEncryptedInfo(status, info, "VCERT_EncryptedInfoFile", Sender, Receivers);
}

bool TValidataCryptoProviderV5::IsEncryptedMem(const TMemBlk& EncryptedMem,
                                               TValidataCertificatePtr* Sender,
                                               TValidataCertificates* Receivers) {
  if (Sender != nullptr) Sender->reset();
  TEncryptedInfoResult info{};
  TMemBlk in = Copy(EncryptedMem);
  const TVcertStatus status = Api().VCERT_EncryptedInfoMem()(Context(), &in, &info);
  return HandleEncryptedInfo(status, info, "VCERT_EncryptedInfoMem", Sender, Receivers);
}

bool TValidataCryptoProviderV5::IsSignedFile(const std::string& SignedFileName) {
  TSignedInfoResult info{};
  const TVcertStatus status = Api().VCERT_SignedInfoFile()(Context(), Name(SignedFileName), &info);
  // Freed before the status is examined, so the result is released whether the method returns
  // false, returns true or goes through Check.
  Api().VCERT_FreeSignedInfoResult()(Context(), &info);
  // Only the not-signed status means false; any other failure goes to Check, and success gives
  // true.
  if (status == VCERT_E_NOT_SIGNED) return false;
  Check(status, "VCERT_SignedInfoFile");
  return true;
}

bool TValidataCryptoProviderV5::IsSignedMem(const TMemBlk& SignedMem) {
  TSignedInfoResult info{};
  TMemBlk in = Copy(SignedMem);
  const TVcertStatus status = Api().VCERT_SignedInfoMem()(Context(), &in, &info);
  Api().VCERT_FreeSignedInfoResult()(Context(), &info);
  if (status == VCERT_E_NOT_SIGNED) return false;
  Check(status, "VCERT_SignedInfoMem");
  return true;
}

void TValidataCryptoProviderV5::HashFile(const std::string& FileName, TMemBlk& Hash) {
  // Hash is cleared first, which is why true is passed as the was-empty argument on failure.
  ClearMemBlk(Hash);
  const TVcertStatus status = Api().VCERT_HashFile()(Context(), Name(FileName), &Hash);
  if (status != 0) DropFailedOutput(Hash, true);
  Check(status, "VCERT_HashFile");
}

void TValidataCryptoProviderV5::HashMem(const TMemBlk& InData, TMemBlk& Hash) {
  ClearMemBlk(Hash);
  TMemBlk in = Copy(InData);
  const TVcertStatus status = Api().VCERT_HashMem()(Context(), &in, &Hash);
  if (status != 0) DropFailedOutput(Hash, true);
  Check(status, "VCERT_HashMem");
}

void TValidataCryptoProviderV5::AddCertificate(const TMemBlk& CertData) {
  TAddParams params{};
  params.Flag = 0;
  // The certificate is added with zero flags and a MyCert value taken from SessionId for this call
  // name.
  params.MyCert = SessionId("TValidataCryptoProvider.AddCertificate");
  // A local copy is passed because the API takes a non-const pointer.
  TMemBlk blk = CertData;
  Check(Api().VCERT_AddCertificate()(Context(), &params, &blk), "VCERT_AddCertificate");
}

}  // namespace tarvo
