// The provider on the version-6 CMS interface of the Validata library
// (VCERT_CmsBlkAttSignFile, VCERT_CmsBlkDetVerifyMem, ...). See crypto/Validata.h for the
// operations' contracts, ownership and threads.
#pragma once

#include "crypto/Validata.h"

namespace tarvo {

// Provider class on the version-6 CMS block entries; the base class is a friend, so it can reach
// the protected Do* steps and HandleMsgInf.
class TValidataCryptoProviderV6 : public TValidataCryptoProvider {
 public:
  // Run-time class name; it differs from the version-5 provider's.
  const char* ClassName() const override { return "TValidataCryptoProviderV6"; }

  using TValidataCryptoProvider::AddCertificate;
  // The implementation only clears Sender; Receivers gets the recipients looked up from the
  // message, capped at kMaxRecipients.
  bool IsEncryptedFile(const std::string& EncryptedFileName, TValidataCertificatePtr* Sender,
                       TValidataCertificates* Receivers) override;
  bool IsEncryptedMem(const TMemBlk& EncryptedMem, TValidataCertificatePtr* Sender,
                      TValidataCertificates* Receivers) override;
  // True only when the library reads the file as a signed message.
  bool IsSignedFile(const std::string& SignedFileName) override;
  bool IsSignedMem(const TMemBlk& SignedMem) override;
  // Clears Hash first, so any earlier contents are gone even if hashing fails.
  void HashFile(const std::string& FileName, TMemBlk& Hash) override;
  void HashMem(const TMemBlk& InData, TMemBlk& Hash) override;
  // Imports the encoded certificate into the library under the session's certificate id.
  void AddCertificate(const TMemBlk& CertData) override;

 protected:
  friend class TValidataCryptoProvider;

  // Detached signing passes AddSignToFile, or null when it is empty; attached signing ignores it.
  void DoSignFile(const std::string& DataFileName, const std::string& SignedFileName,
                  bool DetachedSign, const std::string& AddSignToFile,
                  TSignParams& params) override;
  // A null buffer in SignedMem lets the library allocate; on failure the output is dropped before
  // the error is raised.
  void DoSignMem(const TMemBlk& InputMem, TMemBlk& SignedMem, bool DetachedSign,
                 const TMemBlk& AddSignToMem, TSignParams& params) override;
  void DoEncryptFile(const std::string& SourceFileName, const std::string& EncryptedFileName,
                     TEncryptParams& params) override;
  void DoEncryptMem(const TMemBlk& SourceMem, TMemBlk& EncryptedMem,
                    TEncryptParams& params) override;
  // Signs into a private temporary file beside CodedFileName, then encrypts that file into
  // CodedFileName.
  void DoSignAndEncryptFile(const std::string& SourceFileName, const std::string& CodedFileName,
                            TSignParams& sign, TEncryptParams& encrypt) override;
  // If CodedMem has a buffer, it must be longer than the signed intermediate block, or an error is
  // thrown before encryption.
  void DoSignAndEncryptMem(const TMemBlk& SourceMem, TMemBlk& CodedMem, TSignParams& sign,
                           TEncryptParams& encrypt) override;
  void DoDecryptFile(const std::string& EncryptedFileName, const std::string& DecryptedFileName,
                     TDecryptParams& params, TDecryptResult& result) override;
  // On failure the output is dropped and the result handed to HandleDecryptResult before the error
  // is raised.
  void DoDecryptMem(const TMemBlk& EncryptedMem, TMemBlk& DecryptedMem, TDecryptParams& params,
                    TDecryptResult& result) override;
  // Returns 0 or the bad-signature status; any other failure releases result and raises.
  TVcertStatus DoVerifyFile(const std::string& DataFileName, const std::string& SignedFileName,
                            const std::string& OutputFileName, TVerifyParams& params,
                            TVerifyResult& result) override;
  TVcertStatus DoVerifyMem(const TMemBlk* DataMem, const TMemBlk& SignedMem, TMemBlk* OutputMem,
                           TVerifyParams& params, TVerifyResult& result) override;
  // Returns the status of whichever step stopped and raises nothing itself; verification runs only
  // after a successful decrypt.
  TVcertStatus DoDecryptAndVerifyFile(const std::string& CodedFileName,
                                      const std::string& PlainFileName, TDecryptParams& decrypt,
                                      TVerifyParams& verify, TDecryptResult& decryptResult,
                                      TVerifyResult& verifyResult) override;
  TVcertStatus DoDecryptAndVerifyMem(const TMemBlk& CodedMem, TMemBlk& PlainMem,
                                     TDecryptParams& decrypt, TVerifyParams& verify,
                                     TDecryptResult& decryptResult,
                                     TVerifyResult& verifyResult) override;
  // Signs only when verification returns 0 and every signer's status is 0; otherwise it releases
  // result and raises.
  void DoVerifyAndSignFile(const std::string& DataFileName, const std::string& SignedFileName,
                           const std::string& OutputFileName, TVerifyParams& verify,
                           TSignParams& sign, TVerifyResult& result) override;
  // With a null DataMem, SignedMem is signed again as attached data; otherwise DataMem is signed
  // as detached data onto SignedMem.
  void DoVerifyAndSignMem(const TMemBlk* DataMem, const TMemBlk& SignedMem, TMemBlk& OutputMem,
                          TVerifyParams& verify, TSignParams& sign, TVerifyResult& result) override;

 private:
  // Message information: true when the status is 0 and the type is wanted;
  // recipients appended to Receivers; the information released on every path.
  bool HandleMsgInf(TVcertStatus status, TCmsMsgInf& info, const char* source,
                    std::uint32_t wantedType, TValidataCertificates* Receivers);
};

}  // namespace tarvo
