// TValidataCryptoProviderV6: the message operations on the version-6 CMS
// block interface.
#include "crypto/Validata6.h"

#include <cstring>
#include <random>

#include "crypto/ValidataCore.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"

namespace tarvo {

namespace {

// Values of the message-information type field; HandleMsgInf compares the field with one of these
// as the wanted type.
constexpr std::uint32_t kMsgSigned = 1;
constexpr std::uint32_t kMsgEnveloped = 2;
// Kinds of recipient identifier that HandleMsgInf resolves: by issuer and serial number, or by
// subject key id. Any other kind is skipped.
constexpr std::uint32_t kRecipientByIssuer = 1;
constexpr std::uint32_t kRecipientByKeyId = 2;
// Upper bound on the recipients read from one message, so a large count reported by the library
// cannot drive an equally large number of lookups.
constexpr std::uint32_t kMaxRecipients = 1000;

// A file beside a target for one step's plaintext: created exclusively with
// mode 0600 under an unpredictable name, removed when this goes (every path).
class TTempFile {
 public:
  // Builds the name from the directory of beside, then a dot, then beside's file name, then
  // ".tmp-" and 32 hex digits. For example, beside dir/a.p7 gives a hidden name in dir that starts
  // with .a.p7.tmp-. Up to 16 names are tried, and only when a name already exists.
  TTempFile(const std::string& beside, const char* source) {
    std::random_device random;
    static const char* digits = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name =
          platform::ExtractFilePath(beside) + "." + platform::ExtractFileName(beside) + ".tmp-";
      for (int i = 0; i < 4; ++i) {
        const std::uint32_t r = random();
        // Each 32-bit draw gives 8 hex digits, lowest nibble first; four draws give 32 digits.
        for (int k = 0; k < 8; ++k) name.push_back(digits[(r >> (4 * k)) & 15]);
      }
      // Creation fails when the name exists, which is the case the retry below handles.
      if (platform::CreatePrivateFile(name)) {
        fPath = name;
        return;
      }
      // Only a name clash earns another attempt; any other error ends the loop at once and is
      // reported with its code.
      if (platform::GetLastError() != platform::ERROR_FILE_EXISTS &&
          platform::GetLastError() != platform::ERROR_ALREADY_EXISTS)
        break;
    }
    // After 16 clashes the last error is an "exists" code, so the exception carries that code;
    // otherwise it carries the error that stopped the loop.
    const std::uint32_t code = platform::GetLastError();
    throw EValidataError("Cannot create a temporary file beside \"" + beside +
                             "\": " + platform::SysErrorMessage(code),
                         code, source);
  }
  // Runs on normal return and during unwinding alike; the delete result is discarded so that the
  // destructor cannot throw.
  ~TTempFile() {
    if (!fPath.empty()) (void)platform::DeleteFile(fPath);
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  // Valid only after a successful construction, because a failed constructor throws.
  const std::string& Path() const noexcept { return fPath; }

 private:
  std::string fPath;
};

// A library block of an intermediate step: wiped and released when this goes.
class TTempBlock {
 public:
  // Holds a reference, so the provider must outlive the block.
  explicit TTempBlock(TValidataCryptoProvider& provider) : fProvider(provider) {}
  // Runs on every exit, including when a step throws, so intermediate data does not stay in a
  // library block.
  ~TTempBlock() { fProvider.FreeMemBlkSecret(fBlk); }
  TTempBlock(const TTempBlock&) = delete;
  TTempBlock& operator=(const TTempBlock&) = delete;
  TMemBlk& Blk() noexcept { return fBlk; }

 private:
  TValidataCryptoProvider& fProvider;
  // Starts empty so the library allocates the intermediate output.
  TMemBlk fBlk{0, nullptr};
};

// Gives a mutable copy of the block descriptor, because the library entries here take non-const
// block pointers while the inputs are const.
TMemBlk Copy(const TMemBlk& b) {
  return b;
}

// The pointer is valid only while the string lives; each use here passes it straight into a call.
const char* Name(const std::string& s) {
  return s.c_str();
}

// A null library string becomes empty instead of reaching FromAnsi.
std::string Text(const char* s) {
  return s != nullptr ? FromAnsi(s) : std::string();
}

}  // namespace

// --- signing and encryption ------------------------------------------------------------

void TValidataCryptoProviderV6::DoSignFile(const std::string& DataFileName,
                                           const std::string& SignedFileName, bool DetachedSign,
                                           const std::string& AddSignToFile, TSignParams& params) {
  // With detached signing, an empty AddSignToFile is passed as null. Attached signing never uses
  // it.
  const TVCERTApi& api = Api();
  if (DetachedSign)
    Check(api.VCERT_CmsBlkDetSignFile()(Context(), &params, Name(DataFileName),
                                        AddSignToFile.empty() ? nullptr : Name(AddSignToFile),
                                        Name(SignedFileName)),
          "VCERT_CmsBlkDetSignFile");
  else
    Check(
        api.VCERT_CmsBlkAttSignFile()(Context(), &params, Name(DataFileName), Name(SignedFileName)),
        "VCERT_CmsBlkAttSignFile");
}

void TValidataCryptoProviderV6::DoSignMem(const TMemBlk& InputMem, TMemBlk& SignedMem,
                                          bool DetachedSign, const TMemBlk& AddSignToMem,
                                          TSignParams& params) {
  const TVCERTApi& api = Api();
  TMemBlk in = Copy(InputMem);
  // Tells DropFailedOutput whether the output block started without a buffer, as opposed to
  // holding a caller's buffer.
  const bool wasEmpty = SignedMem.buf == nullptr;
  TVcertStatus status;
  const char* entry;
  if (DetachedSign) {
    TMemBlk add = Copy(AddSignToMem);
    status = api.VCERT_CmsBlkDetSignMem()(Context(), &params, &in, &add, &SignedMem);
    entry = "VCERT_CmsBlkDetSignMem";
  } else {
    status = api.VCERT_CmsBlkAttSignMem()(Context(), &params, &in, &SignedMem);
    entry = "VCERT_CmsBlkAttSignMem";
  }
  // The output is dropped before Check, which is the step that reports the failure.
  if (status != 0) DropFailedOutput(SignedMem, wasEmpty);
  Check(status, entry);
}

void TValidataCryptoProviderV6::DoEncryptFile(const std::string& SourceFileName,
                                              const std::string& EncryptedFileName,
                                              TEncryptParams& params) {
  Check(Api().VCERT_CmsBlkEncryptFile()(Context(), &params, Name(SourceFileName),
                                        Name(EncryptedFileName)),
        "VCERT_CmsBlkEncryptFile");
}

void TValidataCryptoProviderV6::DoEncryptMem(const TMemBlk& SourceMem, TMemBlk& EncryptedMem,
                                             TEncryptParams& params) {
  TMemBlk in = Copy(SourceMem);
  const bool wasEmpty = EncryptedMem.buf == nullptr;
  const TVcertStatus status =
      Api().VCERT_CmsBlkEncryptMem()(Context(), &params, &in, &EncryptedMem);
  if (status != 0) DropFailedOutput(EncryptedMem, wasEmpty);
  Check(status, "VCERT_CmsBlkEncryptMem");
}

void TValidataCryptoProviderV6::DoSignAndEncryptFile(const std::string& SourceFileName,
                                                     const std::string& CodedFileName,
                                                     TSignParams& sign, TEncryptParams& encrypt) {
  // The signed intermediate goes to a private temporary file beside the target. temp removes it on
  // every path, whether encryption succeeds or throws.
  TTempFile temp(CodedFileName, "TValidataCryptoProvider.SignAndEncryptFile");
  Check(Api().VCERT_CmsBlkAttSignFile()(Context(), &sign, Name(SourceFileName), Name(temp.Path())),
        "VCERT_CmsBlkAttSignFile");
  // Encrypts the signed temporary file, not the source, so the coded file holds
  // signed-then-encrypted data.
  Check(
      Api().VCERT_CmsBlkEncryptFile()(Context(), &encrypt, Name(temp.Path()), Name(CodedFileName)),
      "VCERT_CmsBlkEncryptFile");
}

void TValidataCryptoProviderV6::DoSignAndEncryptMem(const TMemBlk& SourceMem, TMemBlk& CodedMem,
                                                    TSignParams& sign, TEncryptParams& encrypt) {
  // Holds the signed intermediate, which is wiped and released when the method leaves.
  TTempBlock temp(*this);
  TMemBlk in = Copy(SourceMem);
  const TVcertStatus status = Api().VCERT_CmsBlkAttSignMem()(Context(), &sign, &in, &temp.Blk());
  // true because the intermediate block started empty.
  if (status != 0) DropFailedOutput(temp.Blk(), true);
  Check(status, "VCERT_CmsBlkAttSignMem");
  // What is encrypted is the signed block, larger than the source: a caller's
  // buffer must hold more than that.
  if (CodedMem.buf != nullptr && CodedMem.len <= temp.Blk().len)
    throw EValidataError(vtext::kBadOutputBlock, 7, "TValidataCryptoProvider.SignAndEncryptMem");
  // Recorded only after the size check, so a caller's buffer that is too small never reaches the
  // library.
  const bool wasEmpty = CodedMem.buf == nullptr;
  const TVcertStatus encrypted =
      Api().VCERT_CmsBlkEncryptMem()(Context(), &encrypt, &temp.Blk(), &CodedMem);
  if (encrypted != 0) DropFailedOutput(CodedMem, wasEmpty);
  Check(encrypted, "VCERT_CmsBlkEncryptMem");
}

// --- decryption and verification -----------------------------------------------------------

void TValidataCryptoProviderV6::DoDecryptFile(const std::string& EncryptedFileName,
                                              const std::string& DecryptedFileName,
                                              TDecryptParams& params, TDecryptResult& result) {
  const TVcertStatus status = Api().VCERT_CmsBlkDecryptFile()(
      Context(), &params, Name(EncryptedFileName), Name(DecryptedFileName), &result);
  // On failure the decrypt result goes to HandleDecryptResult with no sender before Check reports
  // the status.
  if (status != 0) HandleDecryptResult(result, nullptr);
  Check(status, "VCERT_CmsBlkDecryptFile");
}

void TValidataCryptoProviderV6::DoDecryptMem(const TMemBlk& EncryptedMem, TMemBlk& DecryptedMem,
                                             TDecryptParams& params, TDecryptResult& result) {
  TMemBlk in = Copy(EncryptedMem);
  const bool wasEmpty = DecryptedMem.buf == nullptr;
  const TVcertStatus status =
      Api().VCERT_CmsBlkDecryptMem()(Context(), &params, &in, &DecryptedMem, &result);
  if (status != 0) {
    DropFailedOutput(DecryptedMem, wasEmpty);
    // The output is dropped first, then the result is handled, matching the file form.
    HandleDecryptResult(result, nullptr);
  }
  Check(status, "VCERT_CmsBlkDecryptMem");
}

TVcertStatus TValidataCryptoProviderV6::DoVerifyFile(const std::string& DataFileName,
                                                     const std::string& SignedFileName,
                                                     const std::string& OutputFileName,
                                                     TVerifyParams& params, TVerifyResult& result) {
  // An empty output name is passed as null.
  const char* out = OutputFileName.empty() ? nullptr : Name(OutputFileName);
  TVcertStatus status;
  const char* entry;
  // An empty data name selects attached verification of SignedFileName; otherwise the signature is
  // checked against the separate data file.
  if (DataFileName.empty()) {
    status =
        Api().VCERT_CmsBlkAttVerifyFile()(Context(), &params, Name(SignedFileName), out, &result);
    entry = "VCERT_CmsBlkAttVerifyFile";
  } else {
    status = Api().VCERT_CmsBlkDetVerifyFile()(Context(), &params, Name(DataFileName),
                                               Name(SignedFileName), out, &result);
    entry = "VCERT_CmsBlkDetVerifyFile";
  }
  // A bad signature is returned with its result kept, so the caller can read each signer's status.
  // Any other failure releases the result and raises.
  if (status != 0 && status != VCERT_E_BAD_SIGNATURE) {
    ReleaseVerifyResult(result);
    Check(status, entry);
  }
  return status;
}

TVcertStatus TValidataCryptoProviderV6::DoVerifyMem(const TMemBlk* DataMem,
                                                    const TMemBlk& SignedMem, TMemBlk* OutputMem,
                                                    TVerifyParams& params, TVerifyResult& result) {
  TMemBlk sig = Copy(SignedMem);
  // Matters only when an output block was given.
  const bool wasEmpty = OutputMem != nullptr && OutputMem->buf == nullptr;
  TVcertStatus status;
  const char* entry;
  if (DataMem == nullptr) {
    status = Api().VCERT_CmsBlkAttVerifyMem()(Context(), &params, &sig, OutputMem, &result);
    entry = "VCERT_CmsBlkAttVerifyMem";
  } else {
    TMemBlk data = Copy(*DataMem);
    status = Api().VCERT_CmsBlkDetVerifyMem()(Context(), &params, &data, &sig, OutputMem, &result);
    entry = "VCERT_CmsBlkDetVerifyMem";
  }
  // Any failure drops the output, a bad signature included.
  if (status != 0 && OutputMem != nullptr) DropFailedOutput(*OutputMem, wasEmpty);
  if (status != 0 && status != VCERT_E_BAD_SIGNATURE) {
    ReleaseVerifyResult(result);
    Check(status, entry);
  }
  return status;
}

TVcertStatus TValidataCryptoProviderV6::DoDecryptAndVerifyFile(
    const std::string& CodedFileName, const std::string& PlainFileName, TDecryptParams& decrypt,
    TVerifyParams& verify, TDecryptResult& decryptResult, TVerifyResult& verifyResult) {
  // Decrypted content that is not yet verified goes to a private temporary file and reaches
  // PlainFileName only through the attached-verify step. The file is removed on every return.
  TTempFile temp(PlainFileName, "TValidataCryptoProvider.DecryptAndVerifyFile");
  TVcertStatus status = Api().VCERT_CmsBlkDecryptFile()(Context(), &decrypt, Name(CodedFileName),
                                                        Name(temp.Path()), &decryptResult);
  // A decrypt failure comes back as its status without a verify attempt; this method never calls
  // Check.
  if (status != 0) return status;
  return Api().VCERT_CmsBlkAttVerifyFile()(Context(), &verify, Name(temp.Path()),
                                           Name(PlainFileName), &verifyResult);
}

TVcertStatus TValidataCryptoProviderV6::DoDecryptAndVerifyMem(
    const TMemBlk& CodedMem, TMemBlk& PlainMem, TDecryptParams& decrypt, TVerifyParams& verify,
    TDecryptResult& decryptResult, TVerifyResult& verifyResult) {
  // Holds the decrypted, unverified block between the two calls; it is wiped and released on every
  // return.
  TTempBlock temp(*this);
  TMemBlk in = Copy(CodedMem);
  TVcertStatus status =
      Api().VCERT_CmsBlkDecryptMem()(Context(), &decrypt, &in, &temp.Blk(), &decryptResult);
  if (status != 0) return status;
  // Verification extracts the content into PlainMem; its status is returned as it stands.
  return Api().VCERT_CmsBlkAttVerifyMem()(Context(), &verify, &temp.Blk(), &PlainMem,
                                          &verifyResult);
}

namespace {

// True when every signature of a verification that answered 0 is valid.
bool ResultValid(const TVerifyResult& r) {
  // Zero signatures, or a null array, count as invalid. For example, SignNum 2 with statuses 0 and
  // 5 gives false.
  if (r.SignNum == 0 || r.Signs == nullptr) return false;
  for (std::uint32_t i = 0; i < r.SignNum; ++i)
    if (r.Signs[i].Status != 0) return false;
  return true;
}

}  // namespace

void TValidataCryptoProviderV6::DoVerifyAndSignFile(const std::string& DataFileName,
                                                    const std::string& SignedFileName,
                                                    const std::string& OutputFileName,
                                                    TVerifyParams& verify, TSignParams& sign,
                                                    TVerifyResult& result) {
  // Verification writes no content here: the empty output name is passed as null.
  TVcertStatus status = DoVerifyFile(DataFileName, SignedFileName, "", verify, result);
  const char* verifyEntry =
      DataFileName.empty() ? "VCERT_CmsBlkAttVerifyFile" : "VCERT_CmsBlkDetVerifyFile";
  // A zero status whose result has a failing or missing signer becomes a bad signature, so signing
  // goes ahead only when every signer's status is 0.
  if (status == 0 && !ResultValid(result)) status = VCERT_E_BAD_SIGNATURE;
  if (status != 0) {
    // Nothing is signed over a signature that does not verify.
    ReleaseVerifyResult(result);
    // Raises with the entry name that verification used, chosen from whether a data file was
    // given.
    Check(status, verifyEntry);
  }
  try {
    // Attached: SignedFileName itself is signed again into OutputFileName. Detached: the data file
    // is signed, with SignedFileName as the signature to add to.
    if (DataFileName.empty())
      Check(Api().VCERT_CmsBlkAttSignFile()(Context(), &sign, Name(SignedFileName),
                                            Name(OutputFileName)),
            "VCERT_CmsBlkAttSignFile");
    else
      Check(Api().VCERT_CmsBlkDetSignFile()(Context(), &sign, Name(DataFileName),
                                            Name(SignedFileName), Name(OutputFileName)),
            "VCERT_CmsBlkDetSignFile");
  } catch (...) {
    // On a signing failure the verification result is freed and reset before the exception goes
    // on, so the caller is not left holding library memory.
    Api().VCERT_FreeVerifyResult()(Context(), &result);
    result = TVerifyResult{};
    throw;
  }
}

void TValidataCryptoProviderV6::DoVerifyAndSignMem(const TMemBlk* DataMem, const TMemBlk& SignedMem,
                                                   TMemBlk& OutputMem, TVerifyParams& verify,
                                                   TSignParams& sign, TVerifyResult& result) {
  // No output block is passed, so verification only checks and extracts nothing.
  TVcertStatus status = DoVerifyMem(DataMem, SignedMem, nullptr, verify, result);
  const char* verifyEntry =
      DataMem == nullptr ? "VCERT_CmsBlkAttVerifyMem" : "VCERT_CmsBlkDetVerifyMem";
  if (status == 0 && !ResultValid(result)) status = VCERT_E_BAD_SIGNATURE;
  if (status != 0) {
    ReleaseVerifyResult(result);
    Check(status, verifyEntry);
  }
  try {
    if (DataMem == nullptr) {
      // Attached: the signed block is signed again as attached data. Detached: DataMem is signed,
      // with SignedMem as the signature to add to.
      DoSignMem(SignedMem, OutputMem, false, TMemBlk{0, nullptr}, sign);
    } else {
      DoSignMem(*DataMem, OutputMem, true, SignedMem, sign);
    }
  } catch (...) {
    Api().VCERT_FreeVerifyResult()(Context(), &result);
    result = TVerifyResult{};
    throw;
  }
}

// --- information, hashing, certificates -------------------------------------------------------

bool TValidataCryptoProviderV6::HandleMsgInf(TVcertStatus status, TCmsMsgInf& info,
                                             const char* source, std::uint32_t wantedType,
                                             TValidataCertificates* Receivers) {
  const TVCERTApi& api = Api();
  // Frees the message information when HandleMsgInf leaves, whether by return or because Check
  // throws.
  struct Release {
    const TVCERTApi& api;
    TVcertContext ctx;
    TCmsMsgInf& info;
    ~Release() { api.VCERT_CmsFreeMsgInf()(ctx, &info); }
  } release{api, Context(), info};
  // This status answers false instead of raising.
  if (status == VCERT_E_NOT_ENCRYPTED_0F) return false;
  Check(status, source);
  // A message of another type answers false; for example, a signed message queried with
  // kMsgEnveloped.
  if (info._type != wantedType) return false;
  // Recipients are gathered only for an enveloped query that supplies a list, and only when the
  // library gave a recipient array.
  if (wantedType == kMsgEnveloped && Receivers != nullptr && info.env.Recipients != nullptr) {
    // The count is capped; a message that reports 5000 recipients leads to 1000 lookups.
    const std::uint32_t n = std::min(info.env.RecipientNum, kMaxRecipients);
    for (std::uint32_t i = 0; i < n; ++i) {
      const TCmsCertID& id = info.env.Recipients[i].RecipientId;
      // Issuer-and-serial identifiers look up by those two values, key-id identifiers by the key
      // id alone. Null results are dropped by Add.
      if (id._type == kRecipientByIssuer)
        Receivers->Add(FindRecipient(Text(id.ias.Issuer), Text(id.ias.SerialNumber), ""));
      else if (id._type == kRecipientByKeyId && id.SubjKeyId != nullptr)
        Receivers->Add(FindRecipient("", "", Text(id.SubjKeyId)));
    }
  }
  return true;
}

bool TValidataCryptoProviderV6::IsEncryptedFile(const std::string& EncryptedFileName,
                                                TValidataCertificatePtr* Sender,
                                                TValidataCertificates* Receivers) {
  // Sender is cleared and never set here; only Receivers are filled.
  if (Sender != nullptr) Sender->reset();
  TCmsMsgInf info{};
  const TVcertStatus status =
      Api().VCERT_CmsBlkMsgInfFile()(Context(), Name(EncryptedFileName), &info, 0);
  return HandleMsgInf(status, info, "VCERT_CmsBlkMsgInfFile", kMsgEnveloped, Receivers);
}

bool TValidataCryptoProviderV6::IsEncryptedMem(const TMemBlk& EncryptedMem,
                                               TValidataCertificatePtr* Sender,
                                               TValidataCertificates* Receivers) {
  if (Sender != nullptr) Sender->reset();
  TCmsMsgInf info{};
  TMemBlk in = Copy(EncryptedMem);
  const TVcertStatus status = Api().VCERT_CmsBlkMsgInfMem()(Context(), &in, &info, 0);
  return HandleMsgInf(status, info, "VCERT_CmsBlkMsgInfMem", kMsgEnveloped, Receivers);
}

bool TValidataCryptoProviderV6::IsSignedFile(const std::string& SignedFileName) {
  TCmsMsgInf info{};
  const TVcertStatus status =
      Api().VCERT_CmsBlkMsgInfFile()(Context(), Name(SignedFileName), &info, 0);
  return HandleMsgInf(status, info, "VCERT_CmsBlkMsgInfFile", kMsgSigned, nullptr);
}

bool TValidataCryptoProviderV6::IsSignedMem(const TMemBlk& SignedMem) {
  TCmsMsgInf info{};
  TMemBlk in = Copy(SignedMem);
  const TVcertStatus status = Api().VCERT_CmsBlkMsgInfMem()(Context(), &in, &info, 0);
  return HandleMsgInf(status, info, "VCERT_CmsBlkMsgInfMem", kMsgSigned, nullptr);
}

void TValidataCryptoProviderV6::HashFile(const std::string& FileName, TMemBlk& Hash) {
  // Hash is cleared first, so true is the right started-empty flag for DropFailedOutput below.
  ClearMemBlk(Hash);
  const TVcertStatus status = Api().VCERT_BlkHashFile()(Context(), "", Name(FileName), &Hash);
  if (status != 0) DropFailedOutput(Hash, true);
  Check(status, "VCERT_BlkHashFile");
}

void TValidataCryptoProviderV6::HashMem(const TMemBlk& InData, TMemBlk& Hash) {
  ClearMemBlk(Hash);
  TMemBlk in = Copy(InData);
  const TVcertStatus status = Api().VCERT_BlkHashMem()(Context(), "", &in, &Hash);
  if (status != 0) DropFailedOutput(Hash, true);
  Check(status, "VCERT_BlkHashMem");
}

void TValidataCryptoProviderV6::AddCertificate(const TMemBlk& CertData) {
  TImportParams params{};
  params.Flag = 2;
  // Gets the session's certificate id through SessionId, which may throw.
  params.MyCert = SessionId("TValidataCryptoProvider.AddCertificate");
  // A copy, because VCERT_ImportMem takes a non-const block.
  TMemBlk blk = CertData;
  Check(Api().VCERT_ImportMem()(Context(), &params, &blk), "VCERT_ImportMem");
}

}  // namespace tarvo
