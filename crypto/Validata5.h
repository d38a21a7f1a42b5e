// The provider on the version-5 message interface of the Validata library
// (VCERT_SignFile, VCERT_VerifyMem, ...). See crypto/Validata.h for the
// operations' contracts, ownership and threads.
#pragma once

#include "crypto/Validata.h"

namespace tarvo {

// Provider class for the version-5 interface; it is used through the base-class pointer that the
// three static factories return. The base class is a friend, so it can reach the protected Do*
// steps and the private helpers below.
class TValidataCryptoProviderV5 : public TValidataCryptoProvider {
 public:
  // Creation on this class asks for the version-5 interface when the library
  // has it.
  static std::unique_ptr<TValidataCryptoProvider> CreateLocal(
      const std::string& AProfileName, std::uint32_t AInitFlags = 0,
      TValidataProfileLoadEvent aOnLoad = {}, TValidataLogEvent aOnLog = {},
      TValidataCapabilities aCapabilities = {}, TValidataInitOptions aOptions = {});
  // Factory that picks the library by PKI type and takes a base path and an LDAP path in place of
  // a profile name; flags, the log event and capabilities are optional.
  static std::unique_ptr<TValidataCryptoProvider> CreateLocalEx(
      TPkiType pkiType, const std::string& basePath, const std::string& ldapPath,
      std::uint32_t flags = 0, TValidataLogEvent onLog = {},
      TValidataCapabilities capabilities = {});
  // Factory for a provider that works through a list of servers under one alias with a timeout;
  // capabilities and the load event default to empty.
  static std::unique_ptr<TValidataCryptoProvider> CreateRemote(
      TPkiType pkiType, const std::vector<std::string>& servers, const std::string& alias,
      std::uint32_t timeout, TValidataCapabilities capabilities = {},
      TValidataProfileLoadEvent onLoad = {});

  // Run-time class name; it differs from the version-6 provider's, so the two can be told apart
  // through a base pointer.
  const char* ClassName() const override { return "TValidataCryptoProviderV5"; }

  using TValidataCryptoProvider::AddCertificate;
  // Sender and Receivers are optional outputs for the parties of an encrypted file; per
  // HandleEncryptedInfo, the library's information result is released whatever the outcome.
  bool IsEncryptedFile(const std::string& EncryptedFileName, TValidataCertificatePtr* Sender,
                       TValidataCertificates* Receivers) override;
  // Memory form of IsEncryptedFile, with the same optional outputs and the same release rule.
  bool IsEncryptedMem(const TMemBlk& EncryptedMem, TValidataCertificatePtr* Sender,
                      TValidataCertificates* Receivers) override;
  // Answers whether the file holds a signed message; the base class holds the contract.
  bool IsSignedFile(const std::string& SignedFileName) override;
  bool IsSignedMem(const TMemBlk& SignedMem) override;
  void HashFile(const std::string& FileName, TMemBlk& Hash) override;
  void HashMem(const TMemBlk& InData, TMemBlk& Hash) override;
  // Overrides only the memory-block form; the using-declaration above keeps the base class's other
  // AddCertificate overloads from being hidden by this override.
  void AddCertificate(const TMemBlk& CertData) override;

 protected:
  friend class TValidataCryptoProvider;
  // Reports TRequestedClass::V5; the version-6 class declares no such override, so it keeps the
  // base class's answer.
  TRequestedClass RequestedClass() const override { return TRequestedClass::V5; }

  // DetachedSign chooses between detached and attached signing, and AddSignToFile names a
  // signature to add to; params is passed by non-const reference to the library call.
  void DoSignFile(const std::string& DataFileName, const std::string& SignedFileName,
                  bool DetachedSign, const std::string& AddSignToFile,
                  TSignParams& params) override;
  // Memory form of DoSignFile: the signed result goes to SignedMem, and AddSignToMem plays the
  // part of AddSignToFile.
  void DoSignMem(const TMemBlk& InputMem, TMemBlk& SignedMem, bool DetachedSign,
                 const TMemBlk& AddSignToMem, TSignParams& params) override;
  void DoEncryptFile(const std::string& SourceFileName, const std::string& EncryptedFileName,
                     TEncryptParams& params) override;
  void DoEncryptMem(const TMemBlk& SourceMem, TMemBlk& EncryptedMem,
                    TEncryptParams& params) override;
  // Signs and encrypts in one step, with separate parameter blocks for each stage.
  void DoSignAndEncryptFile(const std::string& SourceFileName, const std::string& CodedFileName,
                            TSignParams& sign, TEncryptParams& encrypt) override;
  void DoSignAndEncryptMem(const TMemBlk& SourceMem, TMemBlk& CodedMem, TSignParams& sign,
                           TEncryptParams& encrypt) override;
  // Decrypts to DecryptedFileName and fills result for the caller.
  void DoDecryptFile(const std::string& EncryptedFileName, const std::string& DecryptedFileName,
                     TDecryptParams& params, TDecryptResult& result) override;
  void DoDecryptMem(const TMemBlk& EncryptedMem, TMemBlk& DecryptedMem, TDecryptParams& params,
                    TDecryptResult& result) override;
  // Returns a library status rather than void; in the version-6 class this lets a bad-signature
  // status come back to the caller with its result, while other failures raise.
  TVcertStatus DoVerifyFile(const std::string& DataFileName, const std::string& SignedFileName,
                            const std::string& OutputFileName, TVerifyParams& params,
                            TVerifyResult& result) override;
  // DataMem is a pointer so it can be null, which selects attached verification in the version-6
  // class; OutputMem may also be null when no content is wanted.
  TVcertStatus DoVerifyMem(const TMemBlk* DataMem, const TMemBlk& SignedMem, TMemBlk* OutputMem,
                           TVerifyParams& params, TVerifyResult& result) override;
  // Decrypts and then verifies, with each stage filling its own result.
  TVcertStatus DoDecryptAndVerifyFile(const std::string& CodedFileName,
                                      const std::string& PlainFileName, TDecryptParams& decrypt,
                                      TVerifyParams& verify, TDecryptResult& decryptResult,
                                      TVerifyResult& verifyResult) override;
  TVcertStatus DoDecryptAndVerifyMem(const TMemBlk& CodedMem, TMemBlk& PlainMem,
                                     TDecryptParams& decrypt, TVerifyParams& verify,
                                     TDecryptResult& decryptResult,
                                     TVerifyResult& verifyResult) override;
  // Verifies the existing signature, then signs, writing to OutputFileName; result carries the
  // verification outcome.
  void DoVerifyAndSignFile(const std::string& DataFileName, const std::string& SignedFileName,
                           const std::string& OutputFileName, TVerifyParams& verify,
                           TSignParams& sign, TVerifyResult& result) override;
  // Memory form of DoVerifyAndSignFile; DataMem is null for attached data, as in DoVerifyMem.
  void DoVerifyAndSignMem(const TMemBlk* DataMem, const TMemBlk& SignedMem, TMemBlk& OutputMem,
                          TVerifyParams& verify, TSignParams& sign, TVerifyResult& result) override;

 private:
  // Recipients (and the sender) of an encrypted-info result; the result is
  // released on every path.
  bool HandleEncryptedInfo(TVcertStatus status, TEncryptedInfoResult& info, const char* source,
                           TValidataCertificatePtr* Sender, TValidataCertificates* Receivers);
  // Sign flag bit 0 from an add-signature input's first signer; false when
  // the input is to be dropped.
  bool ExamineAddSignature(TVcertStatus status, TSignedInfoResult& info, TSignParams& params);
};

}  // namespace tarvo
