// TValidataCryptoProvider: the public message operations (parameter records,
// the output-block rule, receivers, signatures and senders) shared by the
// version-5 and version-6 providers.
#include <algorithm>
#include <cstring>

#include "crypto/Validata.h"
#include "crypto/ValidataCore.h"
#include "platform/core/DateTime.h"

namespace tarvo {

namespace {

// Prefix that Source joins with an operation name to form the source string for errors, e.g.
// Source("SignMem") gives "TValidataCryptoProvider.SignMem".
constexpr const char* kClass = "TValidataCryptoProvider.";
// Sign flag that SignFile and SignMem set when AddSessionCertificate is true; SignAndEncryptFile
// and SignAndEncryptMem set it whenever the vexApiVersion6 extension is absent.
constexpr std::uint32_t kSignWithSessionCert = 8;
constexpr std::uint32_t kVerifyFlag = 0x808;
// ORed into kVerifyFlag only when a signature is deleted and output is requested: 0x808 | 4 gives
// 0x80C, the same value as kDecryptAndVerifyFlag.
constexpr std::uint32_t kVerifyDeleteFlag = 4;
constexpr std::uint32_t kDecryptAndVerifyFlag = 0x80C;
constexpr TKeyUsages kVerifyKeyUsage = 1;
// Field selection asked for in decrypt and verify results, so the sender and signer records come
// back with every field.
constexpr TCertInfo kInfo = VCERT_ALL_FIELDS;
// Error codes that EValidataError carries for a rejected output block and for a rejected receiver
// list.
constexpr int kOutputBlockCode = 7;
constexpr int kReceiverCode = 4;

std::string Source(const char* operation) {
  return std::string(kClass) + operation;
}

// The output-block rule: empty (the library allocates), or a buffer of the
// caller's own with a capacity greater than inputLen (compared in signed 64
// bits, so an input length of -1 admits any buffer that has a capacity).
void CheckOutputBlock(const TMemBlk& out, std::int64_t inputLen, const char* operation) {
  // A null buffer with a nonzero length, or a non-null buffer of length zero, is neither case and
  // falls through to the throw.
  if (out.buf == nullptr && out.len == 0) return;
  // Example: an input of 100 bytes accepts a buffer of capacity 101 and rejects one of exactly
  // 100.
  if (out.buf != nullptr && out.len > 0 && static_cast<std::int64_t>(out.len) > inputLen) return;
  throw EValidataError(vtext::kBadOutputBlock, kOutputBlockCode, Source(operation));
}

// Shallow copies of the receivers' library records; the certificates stay
// alive (and own the records' contents) while the copies are in use.
struct TReceivers {
  // Holding the shared pointers keeps each certificate alive, so the data that records point into
  // stays valid until the library call returns.
  std::vector<TValidataCertificatePtr> certs;
  // Kept parallel to certs and contiguous, so data() can be handed to the library as the receiver
  // array.
  std::vector<TCertificate> records;
};

// An empty list throws kNoReceivers and any null entry throws kNoReceiver. Otherwise the order is
// kept and duplicates pass through unchanged.
TReceivers PrepareEncrypt(const std::vector<TValidataCertificatePtr>& receivers) {
  const std::string source = Source("PrepareEncrypt");
  if (receivers.empty()) throw EValidataError(vtext::kNoReceivers, kReceiverCode, source);
  TReceivers out;
  out.certs.reserve(receivers.size());
  out.records.reserve(receivers.size());
  for (const auto& cert : receivers) {
    if (!cert) throw EValidataError(vtext::kNoReceiver, kReceiverCode, source);
    out.certs.push_back(cert);
    out.records.push_back(cert->Certificate());
  }
  return out;
}

// Copies the collection into a vector so that each overload taking TValidataCertificates can
// forward to the array overload.
std::vector<TValidataCertificatePtr> AsArray(const TValidataCertificates& list) {
  return std::vector<TValidataCertificatePtr>(list.begin(), list.end());
}

// params.Receivers points into receivers.records, so receivers must outlive the library call and
// must not grow after this. Every caller keeps it as a local until its Do* call returns.
void FillReceivers(TEncryptParams& params, TReceivers& receivers) {
  params.ReceiverNum = static_cast<std::uint32_t>(receivers.records.size());
  params.Receivers = receivers.records.data();
}

// True only when the overall status is 0, at least one signature came back and every signature has
// status 0. An unsigned message therefore returns false.
bool AllValid(TVcertStatus status, const TValidataSignatures& signatures) {
  if (status != 0 || signatures.empty()) return false;
  for (const auto& s : signatures)
    if (s.Status != 0) return false;
  return true;
}

}  // namespace

// --- helpers ----------------------------------------------------------------------------

void TValidataCryptoProvider::ReleaseVerifyResult(TVerifyResult& result) noexcept {
  const TVCERTApi& api = *fCore->api;
  if (result.Signs != nullptr) {
    for (std::uint32_t i = 0; i < result.SignNum; ++i) {
      TCertificate* cert = result.Signs[i].Cert;
      if (cert == nullptr) continue;
      api.VCERT_FreeCert()(fCore->ctx, cert);
      api.VCERT_FreeMem()(fCore->ctx, cert);
    }
    api.VCERT_FreeMem()(fCore->ctx, result.Signs);
  }
  // Resetting the result makes a second call, or a later HandleVerify, find nothing to free.
  result = TVerifyResult{};
}

// Turns the library's signature entries into TValidataSignature values and takes ownership of each
// signer record. The caller's signatures are replaced only on success; on any exception they are
// left as they were and the rest of the result is released.
void TValidataCryptoProvider::HandleVerify(TVerifyResult& result, TValidataSignatures& signatures) {
  const TVCERTApi& api = *fCore->api;
  TValidataSignatures list;
  std::uint32_t next = 0;
  try {
    // The count is the library's: grow with the entries, not ahead of them.
    list.reserve(std::min<std::uint32_t>(result.SignNum, 64));
    while (result.Signs != nullptr && next < result.SignNum) {
      TSignStatus& entry = result.Signs[next++];
      TValidataSignature sig;
      sig.Status = entry.Status;
      // A time of 0 stays 0; any other value is converted from Unix time.
      sig.SignTime = entry.Time != 0 ? platform::UnixToDateTime(entry.Time) : 0;
      // Error text is looked up only for a nonzero status.
      sig.StatusStr = entry.Status == 0 ? std::string() : api.VCERT_GetErrorText(entry.Status);
      if (entry.Cert != nullptr) {
        TCertificate* record = entry.Cert;
        // Cleared before Create so the outer catch's ReleaseVerifyResult cannot free this record a
        // second time; the inner catch frees it itself instead.
        entry.Cert = nullptr;
        try {
          sig.Certificate = TValidataCertificate::Create(*this, std::move(*record));
        } catch (...) {
          api.VCERT_FreeCert()(fCore->ctx, record);  // whatever was not taken over
          api.VCERT_FreeMem()(fCore->ctx, record);
          throw;
        }
        // After a successful move only the record's own allocation remains to free.
        api.VCERT_FreeMem()(fCore->ctx, record);
      }
      list.push_back(std::move(sig));
    }
  } catch (...) {
    ReleaseVerifyResult(result);
    throw;
  }
  // Every certificate has been taken over by now, so only the array itself is freed.
  if (result.Signs != nullptr) api.VCERT_FreeMem()(fCore->ctx, result.Signs);
  result = TVerifyResult{};
  signatures = std::move(list);
}

// The sender is reset first. With no sender requested, or no sender fields in the result (Fields
// 0), the whole result is freed and zeroed. Otherwise the sender record is moved into a new
// certificate and the result is not freed here.
void TValidataCryptoProvider::HandleDecryptResult(TDecryptResult& result,
                                                  TValidataCertificatePtr* sender) {
  const TVCERTApi& api = *fCore->api;
  if (sender != nullptr) sender->reset();
  if (sender == nullptr || result.Sender.Fields == 0) {
    api.VCERT_FreeDecryptResult()(fCore->ctx, &result);
    // Zeroing leaves no pointers behind in the caller's result after it has been freed.
    std::memset(&result, 0, sizeof result);
    return;
  }
  try {
    *sender = TValidataCertificate::Create(*this, std::move(result.Sender));
  } catch (...) {
    api.VCERT_FreeDecryptResult()(fCore->ctx, &result);  // nothing when it was taken over
    std::memset(&result, 0, sizeof result);
    throw;
  }
}

// Searches by key id when one is given, and by issuer plus serial number otherwise. The template
// points into the converted locals i, s and k, which stay alive through DoFind.
TValidataCertificatePtr TValidataCryptoProvider::FindRecipient(const std::string& issuer,
                                                               const std::string& serial,
                                                               const std::string& keyId) {
  TFindParams params{};
  std::string i = ToAnsi(issuer), s = ToAnsi(serial), k = ToAnsi(keyId);
  if (!keyId.empty()) {
    params.CertTemplate.KeyId = k.data();
    params.CertTemplate.Fields = CertFieldBit(cfKeyId);
  } else {
    params.CertTemplate.Issuer = i.data();
    params.CertTemplate.SerialNumber = s.data();
    params.CertTemplate.Fields = CertFieldBit(cfIssuer) | CertFieldBit(cfSerialNumber);
  }
  params.Info = VCERT_ALL_FIELDS;
  TValidataCertificateList found;
  try {
    DoFind(params, found, true, {}, false);
  } catch (const EValidataError& e) {
    // Only the two not-found codes are absorbed; any other library error propagates.
    if (e.ErrorCode() != VCERT_E_CERT_NOT_FOUND && e.ErrorCode() != VCERT_E_NO_CERTIFICATE) throw;
    found.reset();
  }
  if (found && found->Count() > 0) return (*found)[0];
  // With no match, a detached certificate is built from the caller's unconverted strings.
  return TValidataCertificate::CreateDetached(issuer, serial, keyId);
}

// wasEmpty means the block's buffer was null before the call.
void TValidataCryptoProvider::DropFailedOutput(TMemBlk& out, bool wasEmpty) noexcept {
  // A failing call leaves a caller's buffer as it was; a library buffer it
  // allocated anyway is released, so that nothing is handed out.
  if (wasEmpty && out.buf != nullptr) FreeMemBlkSecret(out);
  // Clearing also resets a length the library may have written into an empty block.
  if (wasEmpty) ClearMemBlk(out);
}

// Zeroes the contents before freeing them. The block is cleared in every case, so a null block is
// only reset.
void TValidataCryptoProvider::FreeMemBlkSecret(TMemBlk& blk) noexcept {
  if (blk.buf != nullptr) {
    SecureZero(blk.buf, blk.len);
    fCore->api->VCERT_FreeMem()(fCore->ctx, blk.buf);
  }
  ClearMemBlk(blk);
}

// --- signing ------------------------------------------------------------------------------

void TValidataCryptoProvider::SignFile(bool, const std::string& DataFileName,
                                       const std::string& SignedFileName, bool DetachedSign,
                                       const std::string& AddSignToFile,
                                       bool AddSessionCertificate) {
  TSignParams params{};
  params.Flag = AddSessionCertificate ? kSignWithSessionCert : 0;
  params.MyCert = SessionId(Source("SignFile"));
  DoSignFile(DataFileName, SignedFileName, DetachedSign, AddSignToFile, params);
}

void TValidataCryptoProvider::SignMem(bool, const TMemBlk& InputMem, TMemBlk& SignedMem,
                                      bool DetachedSign, const TMemBlk& AddSignToMem,
                                      bool AddSessionCertificate) {
  TSignParams params{};
  params.Flag = AddSessionCertificate ? kSignWithSessionCert : 0;
  params.MyCert = SessionId(Source("SignMem"));
  // A detached signature's size does not depend on the input's: its block
  // only has to be empty or a buffer with a capacity.
  CheckOutputBlock(SignedMem, DetachedSign ? 0 : static_cast<std::int64_t>(InputMem.len),
                   "SignMem");
  DoSignMem(InputMem, SignedMem, DetachedSign, AddSignToMem, params);
}

// --- encryption ---------------------------------------------------------------------------

void TValidataCryptoProvider::EncryptFile(bool f, const std::string& SourceFileName,
                                          const std::string& EncryptedFileName,
                                          const TValidataCertificates& Receivers) {
  // Forwards through AsArray to the array overload.
  EncryptFile(f, SourceFileName, EncryptedFileName, AsArray(Receivers));
}

void TValidataCryptoProvider::EncryptFile(bool, const std::string& SourceFileName,
                                          const std::string& EncryptedFileName,
                                          const TCertificateArray& Receivers) {
  TEncryptParams params{};
  params.MyCert = SessionId(Source("EncryptFile"));
  TReceivers receivers = PrepareEncrypt(Receivers);
  FillReceivers(params, receivers);
  DoEncryptFile(SourceFileName, EncryptedFileName, params);
}

void TValidataCryptoProvider::EncryptMem(bool f, const TMemBlk& SourceMem, TMemBlk& EncryptedMem,
                                         const TValidataCertificates& Receivers) {
  EncryptMem(f, SourceMem, EncryptedMem, AsArray(Receivers));
}

void TValidataCryptoProvider::EncryptMem(bool, const TMemBlk& SourceMem, TMemBlk& EncryptedMem,
                                         const TCertificateArray& Receivers) {
  TEncryptParams params{};
  params.MyCert = SessionId(Source("EncryptMem"));
  TReceivers receivers = PrepareEncrypt(Receivers);
  FillReceivers(params, receivers);
  // Checked after the receivers, so a receiver error is reported before an output-block error.
  CheckOutputBlock(EncryptedMem, SourceMem.len, "EncryptMem");
  DoEncryptMem(SourceMem, EncryptedMem, params);
}

void TValidataCryptoProvider::SignAndEncryptFile(bool f, const std::string& SourceFileName,
                                                 const std::string& CodedFileName,
                                                 const TValidataCertificates& Receivers) {
  SignAndEncryptFile(f, SourceFileName, CodedFileName, AsArray(Receivers));
}

void TValidataCryptoProvider::SignAndEncryptFile(bool, const std::string& SourceFileName,
                                                 const std::string& CodedFileName,
                                                 const TCertificateArray& Receivers) {
  const std::string source = Source("SignAndEncryptFile");
  TSignParams sign{};
  // The caller has no choice here: the session-certificate flag is set only when the provider
  // lacks the vexApiVersion6 extension.
  sign.Flag = Extensions().Contains(vexApiVersion6) ? 0 : kSignWithSessionCert;
  sign.MyCert = SessionId(source);
  TEncryptParams encrypt{};
  encrypt.MyCert = SessionId(source);
  TReceivers receivers = PrepareEncrypt(Receivers);
  FillReceivers(encrypt, receivers);
  DoSignAndEncryptFile(SourceFileName, CodedFileName, sign, encrypt);
}

void TValidataCryptoProvider::SignAndEncryptMem(bool f, const TMemBlk& SourceMem, TMemBlk& CodedMem,
                                                const TValidataCertificates& Receivers) {
  SignAndEncryptMem(f, SourceMem, CodedMem, AsArray(Receivers));
}

void TValidataCryptoProvider::SignAndEncryptMem(bool, const TMemBlk& SourceMem, TMemBlk& CodedMem,
                                                const TCertificateArray& Receivers) {
  const std::string source = Source("SignAndEncryptMem");
  TSignParams sign{};
  sign.Flag = Extensions().Contains(vexApiVersion6) ? 0 : kSignWithSessionCert;
  sign.MyCert = SessionId(source);
  TEncryptParams encrypt{};
  encrypt.MyCert = SessionId(source);
  TReceivers receivers = PrepareEncrypt(Receivers);
  FillReceivers(encrypt, receivers);
  CheckOutputBlock(CodedMem, SourceMem.len, "SignAndEncryptMem");
  DoSignAndEncryptMem(SourceMem, CodedMem, sign, encrypt);
}

// --- decryption ---------------------------------------------------------------------------

void TValidataCryptoProvider::DecryptFile(const std::string& EncryptedFileName,
                                          const std::string& DecryptedFileName,
                                          TValidataCertificatePtr* SenderCertificate) {
  // Reset before any work, so the sender is empty if anything below throws.
  if (SenderCertificate != nullptr) SenderCertificate->reset();
  TDecryptParams params{};
  params.MyCert = SessionId(Source("DecryptFile"));
  params.Info = kInfo;
  TDecryptResult result{};
  // The result reaches HandleDecryptResult only if DoDecryptFile returns normally.
  DoDecryptFile(EncryptedFileName, DecryptedFileName, params, result);
  HandleDecryptResult(result, SenderCertificate);
}

void TValidataCryptoProvider::DecryptMem(const TMemBlk& EncryptedMem, TMemBlk& DecryptedMem,
                                         TValidataCertificatePtr* SenderCertificate) {
  if (SenderCertificate != nullptr) SenderCertificate->reset();
  TDecryptParams params{};
  params.MyCert = SessionId(Source("DecryptMem"));
  params.Info = kInfo;
  // Passing the length minus one lets a buffer the same size as the input pass: 200 encrypted
  // bytes accept a 200-byte buffer, because 200 > 199.
  CheckOutputBlock(DecryptedMem, static_cast<std::int64_t>(EncryptedMem.len) - 1, "DecryptMem");
  TDecryptResult result{};
  DoDecryptMem(EncryptedMem, DecryptedMem, params, result);
  HandleDecryptResult(result, SenderCertificate);
}

// --- verification -------------------------------------------------------------------------

namespace {

// Delete mode always sets nSignToDelete to -1, but the delete flag is added only when output is
// also requested. Deleting with output gives 0x80C; deleting without output gives 0x808.
TVerifyParams VerifyParams(TCertId* myCert, bool deleteSignature, bool withOutput) {
  TVerifyParams params{};
  params.Flag = kVerifyFlag | (deleteSignature && withOutput ? kVerifyDeleteFlag : 0);
  params.MyCert = myCert;
  params.KeyUsage = kVerifyKeyUsage;
  if (deleteSignature) params.nSignToDelete = -1;
  params.Info = kInfo;
  return params;
}

}  // namespace

bool TValidataCryptoProvider::VerifyFile(TValidataSignatures& Signatures,
                                         const std::string& SignedFileName,
                                         const std::string& UnsignedFileName,
                                         bool DeleteSignature) {
  Signatures.clear();
  TVerifyParams params =
      VerifyParams(SessionId(Source("VerifyFile")), DeleteSignature, !UnsignedFileName.empty());
  TVerifyResult result{};
  // When deleting, UnsignedFileName is the output and the data argument is empty. Otherwise
  // UnsignedFileName is passed as the data file, which is empty for an attached signature.
  const TVcertStatus status =
      DeleteSignature ? DoVerifyFile("", SignedFileName, UnsignedFileName, params, result)
                      : DoVerifyFile(UnsignedFileName, SignedFileName, "", params, result);
  // The status does not stop the signatures from being collected; it only feeds the return value.
  HandleVerify(result, Signatures);
  return AllValid(status, Signatures);
}

bool TValidataCryptoProvider::VerifyMem(TValidataSignatures& Signatures, const TMemBlk& SignedMem,
                                        TMemBlk& UnsignedMem, bool DeleteSignature) {
  Signatures.clear();
  // withOutput is always true here, so deleting always sets the delete flag.
  TVerifyParams params = VerifyParams(SessionId(Source("VerifyMem")), DeleteSignature, true);
  TVerifyResult result{};
  TVcertStatus status;
  if (DeleteSignature) {
    CheckOutputBlock(UnsignedMem, static_cast<std::int64_t>(SignedMem.len) - 1, "VerifyMem");
    status = DoVerifyMem(nullptr, SignedMem, &UnsignedMem, params, result);
  } else {
    // A non-empty UnsignedMem marks a detached signature and is then input data. Nothing is
    // written in that branch, so it gets no output-block check.
    const bool detached = UnsignedMem.len != 0 || UnsignedMem.buf != nullptr;
    status = DoVerifyMem(detached ? &UnsignedMem : nullptr, SignedMem, nullptr, params, result);
  }
  HandleVerify(result, Signatures);
  return AllValid(status, Signatures);
}

namespace {

TDecryptParams DecryptParams(TCertId* myCert) {
  TDecryptParams params{};
  params.MyCert = myCert;
  params.Info = kInfo;
  return params;
}

// Uses the fixed 0x80C flag and nSignToDelete -1 for every decrypt-and-verify call.
TVerifyParams DecryptVerifyParams(TCertId* myCert) {
  TVerifyParams params{};
  params.Flag = kDecryptAndVerifyFlag;
  params.MyCert = myCert;
  params.KeyUsage = kVerifyKeyUsage;
  params.nSignToDelete = -1;
  params.Info = kInfo;
  return params;
}

}  // namespace

bool TValidataCryptoProvider::FinishDecryptAndVerify(TVcertStatus status, const std::string& source,
                                                     TDecryptResult& dr, TVerifyResult& vr,
                                                     TValidataCertificatePtr* SenderCertificate,
                                                     TValidataSignatures& Signatures) {
  // VCERT_E_BAD_SIGNATURE is let through, so bad signatures are reported in Signatures with a
  // false return. Any other nonzero status frees both results before Check is given the status.
  if (status != 0 && status != VCERT_E_BAD_SIGNATURE) {
    // Everything the library returned is released before the error passes on.
    ReleaseVerifyResult(vr);
    HandleDecryptResult(dr, nullptr);
    Check(status, source);
  }
  try {
    HandleVerify(vr, Signatures);
  } catch (...) {
    // HandleVerify has already released the verify result, so only the decrypt result remains to
    // free.
    HandleDecryptResult(dr, nullptr);
    throw;
  }
  // The sender is taken last, once the signatures are in place.
  HandleDecryptResult(dr, SenderCertificate);
  return AllValid(status, Signatures);
}

bool TValidataCryptoProvider::DecryptAndVerifyFile(const std::string& CodedFileName,
                                                   const std::string& PlainFileName,
                                                   TValidataCertificatePtr* SenderCertificate,
                                                   TValidataSignatures& Signatures) {
  const std::string source = Source("DecryptAndVerifyFile");
  // Both outputs are cleared first, so they stay empty if anything below throws.
  Signatures.clear();
  if (SenderCertificate != nullptr) SenderCertificate->reset();
  TDecryptParams decrypt = DecryptParams(SessionId(source));
  TVerifyParams verify = DecryptVerifyParams(SessionId(source));
  TDecryptResult dr{};
  TVerifyResult vr{};
  const TVcertStatus status =
      DoDecryptAndVerifyFile(CodedFileName, PlainFileName, decrypt, verify, dr, vr);
  return FinishDecryptAndVerify(status, source, dr, vr, SenderCertificate, Signatures);
}

bool TValidataCryptoProvider::DecryptAndVerifyMem(const TMemBlk& CodedMem, TMemBlk& PlainMem,
                                                  TValidataCertificatePtr* SenderCertificate,
                                                  TValidataSignatures& Signatures) {
  const std::string source = Source("DecryptAndVerifyMem");
  Signatures.clear();
  if (SenderCertificate != nullptr) SenderCertificate->reset();
  TDecryptParams decrypt = DecryptParams(SessionId(source));
  TVerifyParams verify = DecryptVerifyParams(SessionId(source));
  // Unlike DecryptMem, the full coded length is the bound: 200 coded bytes need a capacity of at
  // least 201.
  CheckOutputBlock(PlainMem, CodedMem.len, "DecryptAndVerifyMem");
  TDecryptResult dr{};
  TVerifyResult vr{};
  // CheckOutputBlock has ensured that a null buffer also has length 0, so this marks a
  // library-allocated result.
  const bool wasEmpty = PlainMem.buf == nullptr;
  const TVcertStatus status = DoDecryptAndVerifyMem(CodedMem, PlainMem, decrypt, verify, dr, vr);
  // Any nonzero status, bad signature included, drops a library-allocated output; a caller's own
  // buffer is kept.
  if (status != 0) DropFailedOutput(PlainMem, wasEmpty);
  return FinishDecryptAndVerify(status, source, dr, vr, SenderCertificate, Signatures);
}

void TValidataCryptoProvider::VerifyAndSignFile(TValidataSignatures& Signatures, bool,
                                                const std::string& DataFileName,
                                                const std::string& OutputFileName,
                                                const std::string& DetachedSignFileName) {
  const std::string source = Source("VerifyAndSignFile");
  Signatures.clear();
  // Verification here neither deletes a signature nor writes unsigned output.
  TVerifyParams verify = VerifyParams(SessionId(source), false, false);
  TSignParams sign{};
  sign.MyCert = SessionId(source);
  TVerifyResult result{};
  // With a detached signature file, the data file goes first and the signature file second.
  // Otherwise the data file is the signed input and the data argument is empty.
  if (!DetachedSignFileName.empty())
    DoVerifyAndSignFile(DataFileName, DetachedSignFileName, OutputFileName, verify, sign, result);
  else
    DoVerifyAndSignFile("", DataFileName, OutputFileName, verify, sign, result);
  // Nothing is returned; signature validity is reported only through Signatures.
  HandleVerify(result, Signatures);
}

void TValidataCryptoProvider::VerifyAndSignMem(TValidataSignatures& Signatures, bool,
                                               const TMemBlk& SourceMem, TMemBlk& OutputMem,
                                               const TMemBlk& DetachedSignMem) {
  const std::string source = Source("VerifyAndSignMem");
  Signatures.clear();
  TVerifyParams verify = VerifyParams(SessionId(source), false, false);
  TSignParams sign{};
  sign.MyCert = SessionId(source);
  CheckOutputBlock(OutputMem, SourceMem.len, "VerifyAndSignMem");
  TVerifyResult result{};
  // A non-empty DetachedSignMem makes SourceMem the data and DetachedSignMem the signed input;
  // otherwise SourceMem is itself the signed input.
  const bool detached = DetachedSignMem.len != 0 || DetachedSignMem.buf != nullptr;
  if (detached)
    DoVerifyAndSignMem(&SourceMem, DetachedSignMem, OutputMem, verify, sign, result);
  else
    DoVerifyAndSignMem(nullptr, SourceMem, OutputMem, verify, sign, result);
  HandleVerify(result, Signatures);
}

}  // namespace tarvo
