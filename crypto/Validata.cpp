// TValidataCryptoProvider: creation, session certificates, search and the
// provider-level operations; TValidataConnection.
#include "crypto/Validata.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "crypto/ValidataCore.h"
#include "platform/core/DateTime.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Format.h"
#include "platform/core/Text.h"
#include "platform/system/Registry.h"

namespace tarvo {

namespace {

// Upper bound on the server list of a remote provider; DoCreateRemote checks it before DoCreate
// loads anything, so a list of 101 servers throws with nothing to release.
constexpr std::size_t kMaxCryptoServers = 100;
constexpr std::uint32_t kInitNoLdap = 4;  // InitFlags bit: no directory service
// Both FindAllCertificates overloads put this bit into every TFindParams.Flag they build, and add
// the remote and UI-select bits below only when their arguments ask for them.
constexpr std::uint32_t kFindAllFlag = 0x200;
constexpr std::uint32_t kFindRemoteFlag = 4;
constexpr std::uint32_t kFindUISelectFlag = 8;
// DoFind ORs these into the flags of every search that does not pin one certificate (see its exact
// test); searches by key id, hash, or serial number with issuer go without them.
constexpr std::uint32_t kFindBroadFlags = 0x30;
// Loaded by DoCreateLocal only when an RSA start fails with a CSP error, and loaded again by
// Duplicate for the copy when the source has it.
constexpr const char* kTumarLoader = "tumldr.dll";

using Guard = std::lock_guard<std::recursive_mutex>;

}  // namespace

// --- creation ------------------------------------------------------------------

std::unique_ptr<TValidataCryptoProvider> TValidataCryptoProvider::DoCreate(
    TPkiType pkiType, bool cryptoServer, TValidataCapabilities capabilities,
    TRequestedClass requested) {
  // secconn stays empty in crypto-server mode; only the local branch names a secure-connection
  // library.
  std::string library, secconn;
  // Provisional type: the local branch picks one from the settings, and server mode replaces it
  // after the library is bound, by the API version it reports.
  TValidataLibType libType = dllZPKI;
  if (cryptoServer) {
    library = "libpki1.dll";
  } else {
    // The candidate types for pkiType come in reverse iteration order, and the first whose library
    // Available reports is chosen.
    const auto types =
        TValidataSettings::LibTypes(pkiType, TValidataSettings::TLibIteration::Reverse);
    // An empty candidate list leaves nothing to load, so it throws before any core or API object
    // exists.
    if (types.empty())
      throw EValidataError("No Validata library serves this PKI type",
                           platform::ERROR_INVALID_PARAMETER, "TValidataCryptoProvider.Create");
    // Fallback: when no listed library reports itself available, the first candidate is kept and
    // its library name is passed on regardless.
    libType = types.front();
    for (auto t : types) {
      if (TVCERTApi::Available(TValidataSettings::LibraryName(t))) {
        libType = t;
        break;
      }
    }
    library = TValidataSettings::LibraryName(libType);
    secconn = TValidataSettings::SecConnLibraryName(libType);
  }

  // The core is shared: certificates and connections take it too, so the API and context can
  // outlive the provider that made them.
  auto core = std::make_shared<TValidataProviderCore>();
  core->api = std::make_unique<TVCERTApi>(cryptoServer, library, secconn);
  const TVCERTApi& api = *core->api;

  std::unique_ptr<TValidataCryptoProvider> provider;
  // Class choice: V5 when the library lacks V6, or when it has V5 and V5 was requested; otherwise
  // V6. A library with both and TRequestedClass::Any gives V6.
  if (!api.SupportsV6() || (api.SupportsV5() && requested == TRequestedClass::V5))
    provider.reset(new TValidataCryptoProviderV5());
  else
    provider.reset(new TValidataCryptoProviderV6());

  // In server mode the type follows the bound library: dllZPKI when it supports V6, dllXPKI
  // otherwise.
  if (cryptoServer) libType = api.SupportsV6() ? dllZPKI : dllXPKI;
  // Back pointer from the core to its provider; the destructor clears it, so holders of the core
  // that outlive the provider don't see a freed object.
  core->owner = provider.get();
  core->pkiType = pkiType;
  core->localMode = !cryptoServer;
  if (api.SupportsV5()) core->extensions.Include(vexApiVersion5);
  if (api.SupportsV6()) core->extensions.Include(vexApiVersion6);
  // The secure-channel extension is only advertised for a local library without V6.
  if (!cryptoServer && !api.SupportsV6()) core->extensions.Include(vexSecureChannel);
  // The core is moved in last; the api reference above stays valid because only the owning pointer
  // moves, not the API object.
  provider->fCore = std::move(core);
  provider->fLibType = libType;
  provider->fLibraryName = library;
  provider->fWantedCapabilities = capabilities;
  return provider;
}

std::unique_ptr<TValidataCryptoProvider> TValidataCryptoProvider::CreateLocal(
    const std::string& AProfileName, std::uint32_t AInitFlags, TValidataProfileLoadEvent aOnLoad,
    TValidataLogEvent aOnLog, TValidataCapabilities aCapabilities, TValidataInitOptions aOptions) {
  // Same as DoCreateLocalProfile with no preferred class, so DoCreate picks V6 when the library
  // has it.
  return DoCreateLocalProfile(TRequestedClass::Any, AProfileName, AInitFlags, aOnLoad, aOnLog,
                              aCapabilities, aOptions);
}

std::unique_ptr<TValidataCryptoProvider> TValidataCryptoProvider::DoCreateLocalProfile(
    TRequestedClass requested, const std::string& AProfileName, std::uint32_t AInitFlags,
    const TValidataProfileLoadEvent& aOnLoad, const TValidataLogEvent& aOnLog,
    TValidataCapabilities aCapabilities, TValidataInitOptions aOptions) {
  // The library type comes from the full profile name; bareName is handed to FindoutPkiType, which
  // may rewrite it, and that text is what later matches the registry profile names.
  const TValidataLibType libType = TValidataSettings::GetLibType(AProfileName);
  std::string bareName = AProfileName;
  TValidataSettings::FindoutPkiType(bareName);
  const TPkiType pkiType = TValidataSettings::PkiTypeOf(libType);

  // The log handler goes to both the provider and the core, so lines logged through the core reach
  // the same caller.
  auto provider = DoCreate(pkiType, false, aCapabilities, requested);
  provider->fOnLog = aOnLog;
  provider->fCore->onLog = aOnLog;
  provider->fProfileName = AProfileName;

  // The profile count is logged even when it is zero; with no profiles all four paths stay empty.
  const auto profiles = TValidataSettings::GetProfiles(libType, false);
  provider->Log(platform::Format(
      "\t\tHKCU%s: %d profiles found",
      {TValidataSettings::ProfilesKey(libType), static_cast<long long>(profiles.size())}));

  // When no profile matches, these stay empty and DoCreateLocal raises VCERT_E_NO_KEY_STORE, since
  // neither a base nor a PSE path is known.
  std::string basePath, psePath, localPath, ldapPath;
  if (!profiles.empty()) {
    const std::string current = TValidataSettings::GetCurrentProfile(libType, false);
    // Unless kInitNoLdap is set, the directory path starts as the "name" value under the store key
    // with "2" appended; a matching profile's store_2 can override it.
    if ((AInitFlags & kInitNoLdap) == 0) {
      auto store = platform::RegistryKey::Open(
          platform::RegRoot::CurrentUser, std::string(TValidataSettings::StoreKey(libType)) + "2");
      if (store) ldapPath = ReadRegistryText(*store, "name");
    }
    // Only the first matching profile is read; later profiles are still logged but skipped.
    bool taken = false;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      const auto& profile = profiles[i];
      auto key = platform::RegistryKey::Open(
          platform::RegRoot::CurrentUser,
          std::string(TValidataSettings::ProfilesKey(libType)) + std::to_string(profile.Index));
      // A listed profile whose registry key cannot be opened is neither logged nor matched.
      if (!key) continue;
      provider->Log(
          platform::Format("\t\t%d. Profile=%s", {static_cast<long long>(i), profile.Name}));
      if (taken) continue;
      // A profile matches by name, ignoring case, or, with vioUseCurrentProfile and no name given,
      // when it is the non-empty current profile: bareName "" and current "Work" match a profile
      // named "work".
      const bool wanted = platform::SameText(profile.Name, bareName) ||
                          (aOptions.Contains(vioUseCurrentProfile) && bareName.empty() &&
                           platform::SameText(profile.Name, current) && !current.empty());
      if (!wanted) continue;
      taken = true;
      const auto read = [&](const char* name) { return ReadRegistryText(*key, name); };
      // The stored profile name is rebuilt from the library type's prefix and the registry name,
      // replacing the name the caller passed.
      provider->fProfileName = TValidataSettings::Prefix(libType) + profile.Name;
      basePath = read("BasePath");
      psePath = read("store_0");
      localPath = read("store_1");
      const std::string store2 = read("store_2");
      // An empty store_2 keeps the directory path read from the store key.
      if (!store2.empty()) ldapPath = store2;
    }
  }
  // The load callback runs before the library is initialized, with the profile name as rewritten
  // above, or as passed when nothing matched.
  if (aOnLoad) aOnLoad(provider.get(), provider->fProfileName);
  // DoCreateLocal may throw; the unique_ptr then destroys the half-built provider.
  provider->DoCreateLocal(basePath, psePath, localPath, ldapPath, AInitFlags, aOnLog);
  return provider;
}

std::unique_ptr<TValidataCryptoProvider> TValidataCryptoProvider::CreateLocalEx(
    TPkiType pkiType, const std::string& basePath, const std::string& ldapPath, std::uint32_t flags,
    TValidataLogEvent onLog, TValidataCapabilities capabilities) {
  // Same as DoCreateLocalEx with no preferred class.
  return DoCreateLocalEx(TRequestedClass::Any, pkiType, basePath, ldapPath, flags, onLog,
                         capabilities);
}

std::unique_ptr<TValidataCryptoProvider> TValidataCryptoProvider::DoCreateLocalEx(
    TRequestedClass requested, TPkiType pkiType, const std::string& basePath,
    const std::string& ldapPath, std::uint32_t flags, const TValidataLogEvent& onLog,
    TValidataCapabilities capabilities) {
  // No registry lookup here: the PSE and local store paths are passed empty, so DoCreateLocal
  // derives both from basePath.
  auto provider = DoCreate(pkiType, false, capabilities, requested);
  provider->fOnLog = onLog;
  provider->fCore->onLog = onLog;
  provider->DoCreateLocal(basePath, {}, {}, ldapPath, flags, onLog);
  return provider;
}

void TValidataCryptoProvider::DoCreateLocal(const std::string& basePath, const std::string& psePath,
                                            const std::string& localPath,
                                            const std::string& ldapPath, std::uint32_t flags,
                                            const TValidataLogEvent& onLog) {
  // The directory path is taken only when kInitNoLdap is clear; otherwise fLdapPath keeps its
  // earlier value.
  fInitFlags = flags;
  if ((flags & kInitNoLdap) == 0) fLdapPath = ldapPath;
  // Raise with both empty: no store location can be derived.
  if (basePath.empty() && psePath.empty())
    fCore->Raise(VCERT_E_NO_KEY_STORE,
                 platform::Format("CryptoProvider.CreateLocal('%s')", {fProfileName}));
  const std::string base =
      basePath.empty() ? std::string() : platform::IncludeTrailingPathDelimiter(basePath);
  // An explicit PSE or local path wins outright; basePath is then not used for it.
  fPSEPath = !psePath.empty() ? psePath : "pse://signed/" + base + "local.pse";
  fLocalPath = !localPath.empty() ? localPath : "file://" + base + "local.gdbm";

  // The ANSI copies must outlive the InitializeEx call because params points into their buffers.
  std::string pse8 = ToAnsi(fPSEPath), local8 = ToAnsi(fLocalPath), ldap8 = ToAnsi(fLdapPath);
  TLocalParam params{};
  params.Size = sizeof(TLocalParam);
  params.Flag = flags;
  params.pse = pse8.data();
  params.LocalStore = local8.data();
  params.Ldap = ldap8.data();
  params.PinCode = nullptr;  // the library asks for the PIN itself
  // The log shows the paths before ANSI conversion, and the PIN line is always empty.
  if (onLog) {
    onLog(platform::Format("\t\tParams.Size=%d", {params.Size}));
    onLog(platform::Format("\t\tParams.Flag=0x%x", {params.Flag}));
    onLog(platform::Format("\t\tParams.pse=%s", {fPSEPath}));
    onLog(platform::Format("\t\tParams.LocalStore=%s", {fLocalPath}));
    onLog(platform::Format("\t\tParams.Ldap=%s", {fLdapPath}));
    onLog(platform::Format("\t\tParams.PinCode=%s", {""}));
  }

  const TVCERTApi& api = *fCore->api;
  // The entry point is fetched once, so the retry below calls the same function.
  auto initialize = api.VCERT_InitializeEx();
  TVcertStatus status;
  {
    // Initialization runs under the recursive settings mutex, the same lock DoCreateRemote and
    // Duplicate take around their context calls.
    Guard guard(ValidataSettingsMutex());
    TVcertContext ctx = nullptr;
    status = initialize(VCERT_CRYPT_LOCAL, &params, &ctx);
    // A context is stored only when one comes back, so a failing call leaves fCore->ctx as it was.
    if (ctx) fCore->ctx = ctx;
    // The retry happens only for RSA, only on the two CSP start errors, and only when no context
    // was made.
    if (PkiType() == ptRsa && (status == VCERT_E_INIT_CSP || status == VCERT_E_INIT_CSP_KEY) &&
        !fCore->ctx) {
      // The RSA flavour sits on the TUMAR CSP, which must be loaded before
      // the library can start; its loader is found on the search path.
      if (fCore->tumar.Load(kTumarLoader)) {
        // The first status is logged before the retry; the final one is logged again after the
        // lock is released.
        Log(platform::Format("\t\tVCERT_InitializeEx(CRYPT_LOCAL, Params, fContext): 0x%x",
                             {status}));
        Log("\t\tInitializing TUMAR CSP and retrying...");
        ctx = nullptr;
        status = initialize(VCERT_CRYPT_LOCAL, &params, &ctx);
        if (ctx) fCore->ctx = ctx;
      } else {
        // When the loader cannot be loaded, status keeps the first error and Check below raises
        // it.
        Log(platform::Format("Trying to initialize TUMAR CSP (%s): %s",
                             {kTumarLoader, platform::SysErrorMessage(platform::GetLastError())}));
      }
    }
  }
  Log(platform::Format("\t\tVCERT_InitializeEx(CRYPT_LOCAL, Params, fContext): 0x%x", {status}));
  // Check raises on any nonzero status; localMode and the session check are reached only after a
  // successful start.
  fCore->Check(status, "VCERT_InitializeEx");
  fCore->localMode = true;
  // Finds the own certificates and verifies the session one against the wanted capabilities, so a
  // provider without a usable certificate throws from its creator.
  CheckSessionCertificate();
}

std::unique_ptr<TValidataCryptoProvider> TValidataCryptoProvider::CreateRemote(
    TPkiType pkiType, const std::vector<std::string>& servers, const std::string& alias,
    std::uint32_t timeout, TValidataCapabilities capabilities, TValidataProfileLoadEvent onLoad) {
  return DoCreateRemote(TRequestedClass::Any, pkiType, servers, alias, timeout, capabilities,
                        onLoad);
}

std::unique_ptr<TValidataCryptoProvider> TValidataCryptoProvider::CreateRemote(
    TPkiType pkiType, const std::string& servers, const std::string& alias, std::uint32_t timeout,
    TValidataCapabilities capabilities, TValidataProfileLoadEvent onLoad) {
  // The string form is split on commas into the same list form.
  return DoCreateRemote(TRequestedClass::Any, pkiType, SplitList(servers, ","), alias, timeout,
                        capabilities, onLoad);
}

std::unique_ptr<TValidataCryptoProvider> TValidataCryptoProvider::DoCreateRemote(
    TRequestedClass requested, TPkiType pkiType, const std::vector<std::string>& servers,
    const std::string& alias, std::uint32_t timeout, TValidataCapabilities capabilities,
    const TValidataProfileLoadEvent& onLoad) {
  // Checked before anything is loaded: nothing to release on this error.
  if (servers.size() > kMaxCryptoServers)
    throw EValidataError(
        platform::Format(vtext::kTooManyServers, {static_cast<long long>(kMaxCryptoServers)}), 5,
        "TValidataCryptoProvider.CreateRemote");
  // DoCreate in server mode binds the fixed server library and derives the library type from it.
  auto provider = DoCreate(pkiType, true, capabilities, requested);
  provider->fRPCTimeout = timeout;
  provider->fCryptoServers = servers;

  std::vector<std::string> addresses;
  std::vector<char*> pointers;
  addresses.reserve(servers.size());
  // Each server gets the "ncacn_ip_tcp:" prefix; the pointers are taken only after every address
  // is in place, so they do not move afterwards.
  for (const auto& s : servers) addresses.push_back("ncacn_ip_tcp:" + ToAnsi(s));
  for (auto& a : addresses) pointers.push_back(a.data());
  TCrSrvParam params{};
  params.Size = sizeof(TCrSrvParam);
  params.Flag = 0;
  params.TimeOut = timeout;
  params.Num = static_cast<std::uint32_t>(pointers.size());
  // An empty list passes Num 0 and a null server array.
  params.Servers = pointers.empty() ? nullptr : pointers.data();

  // The load callback sees only the first server, and is not called for an empty list.
  if (onLoad && !servers.empty()) onLoad(provider.get(), servers.front());

  const TVCERTApi& api = *provider->fCore->api;
  TVcertStatus status;
  {
    Guard guard(ValidataSettingsMutex());
    TVcertContext ctx = nullptr;
    status = api.VCERT_InitializeEx()(VCERT_CRYPT_SERVER, &params, &ctx);
    if (ctx) provider->fCore->ctx = ctx;
  }
  // On failure the exception leaves the function and the provider is destroyed with its core.
  provider->fCore->Check(status, "VCERT_InitializeEx");
  // The alias is set before CheckSessionCertificate, so the session search in server mode is
  // restricted by it.
  provider->fAlias = alias;
  provider->fCore->localMode = false;
  provider->CheckSessionCertificate();
  return provider;
}

// Session certificates are released first, while this provider still holds the core.
TValidataCryptoProvider::~TValidataCryptoProvider() {
  fSessionCertificate.reset();
  fSessionCertificates.reset();
  if (fCore) {
    // Certificates and connections that outlive the provider keep the core;
    // the context goes with the last of them.
    fCore->owner = nullptr;
    // If nothing else holds the core, the context goes here; otherwise with the last holder.
    fCore.reset();
  }
}

// The copy gets its own library context, made from this one under the settings mutex.
std::unique_ptr<TValidataCryptoProvider> TValidataCryptoProvider::Duplicate() {
  const TVCERTApi& api = *fCore->api;
  TVcertContext copy;
  {
    Guard guard(ValidataSettingsMutex());
    copy = api.VCERT_DuplicateContext()(fCore->ctx);
  }
  // A null copy throws before any provider is created.
  if (copy == nullptr)
    throw EValidataError(vtext::kContextCopy, VCERT_E_CONTEXT_COPY, "DuplicateContext");
  std::unique_ptr<TValidataCryptoProvider> provider;
  try {
    // DoCreate binds the library again with the same PKI type, mode, capabilities and class.
    provider = DoCreate(PkiType(), CryptoServerMode(), fWantedCapabilities, RequestedClass());
  } catch (...) {
    // The new context is ours until a provider holds it.
    Guard guard(ValidataSettingsMutex());
    // A failed release is only logged; the original exception is rethrown.
    const TVcertStatus status = api.VCERT_Uninitialize()(copy);
    if (status != 0) Log(platform::Format("VCERT_Uninitialize: 0x%x", {status}));
    throw;
  }
  // From here the new core owns the copied context and releases it with the core.
  provider->fCore->ctx = copy;
  // The copy runs on the same CSP: it keeps the TUMAR loader loaded too.
  if (fCore->tumar.IsLoaded() && !provider->fCore->tumar.Load(fCore->tumar.Path()))
    Log("The copy could not load the TUMAR loader again: " + fCore->tumar.Path());
  // Settings and paths are copied, but not the session certificates, so the copy searches for its
  // own on first use.
  provider->fCore->localMode = fCore->localMode;
  provider->fCore->onLog = fOnLog;
  provider->fOnLog = fOnLog;
  provider->fPSEPath = fPSEPath;
  provider->fLocalPath = fLocalPath;
  provider->fLdapPath = fLdapPath;
  provider->fProfileName = fProfileName;
  provider->fInitFlags = fInitFlags;
  provider->fRPCTimeout = fRPCTimeout;
  provider->fCryptoServers = fCryptoServers;
  provider->fAlias = fAlias;
  return provider;
}

// --- state --------------------------------------------------------------------

const TVCERTApi& TValidataCryptoProvider::Api() const noexcept {
  // Every accessor reads through fCore, which each creator sets via DoCreate before returning the
  // provider.
  return *fCore->api;
}
TVcertContext TValidataCryptoProvider::Context() const noexcept {
  return fCore->ctx;
}
TPkiType TValidataCryptoProvider::PkiType() const noexcept {
  return fCore->pkiType;
}
bool TValidataCryptoProvider::LocalMode() const noexcept {
  return fCore->localMode;
}
TValidataExtensions TValidataCryptoProvider::Extensions() const noexcept {
  return fCore->extensions;
}

void TValidataCryptoProvider::Log(const std::string& line) const {
  // Without a handler, log lines are dropped.
  if (fOnLog) fOnLog(line);
}

// The core's Check raises for a nonzero status.
void TValidataCryptoProvider::Check(TVcertStatus status, const std::string& sourceName) {
  fCore->Check(status, sourceName);
}

TValidataCapabilities TValidataCryptoProvider::Capabilities() {
  // Starts the session search when none has run yet.
  return SessionCertificate()->Capabilities();
}

// --- session certificates -------------------------------------------------------

TValidataCertificates& TValidataCryptoProvider::SessionCertificates() {
  // The list is built once; later calls return it even if the alias has changed since.
  if (!fSessionCertificates) {
    TFindParams params{};
    params.Flag = VCERT_FLAG_FIND_MY;
    params.Info = VCERT_ALL_FIELDS;
    TCertId aliasId{};
    std::string alias8;
    // Only server mode with an alias restricts the search to that alias; local mode and server
    // mode without one list every own certificate.
    const bool byAlias = CryptoServerMode() && !fAlias.empty();
    if (byAlias) {
      alias8 = ToAnsi(fAlias);
      aliasId.ChoiceType = ID_ALIAS;
      aliasId.alias = alias8.data();
      params.MyCert = &aliasId;
    }
    TValidataCertificateList list;
    // raiseNotFound true makes an empty result throw; checkAlgorithm false keeps this search from
    // consulting a session certificate still being found.
    DoFind(params, list, true, {}, false);
    // More than one certificate for an alias is ambiguous: it throws and the found list is
    // discarded.
    if (byAlias && list->Count() > 1)
      throw EValidataError(platform::Format(vtext::kBadAlias, {fAlias}), 2,
                           "VCERT_FindCert(FLAG_FIND_MY)");
    fSessionCertificates = std::move(list);
  }
  return *fSessionCertificates;
}

TValidataCertificatePtr TValidataCryptoProvider::SessionCertificate() {
  // An explicitly set certificate wins; otherwise the first of the list is returned but not stored
  // in fSessionCertificate.
  if (fSessionCertificate) return fSessionCertificate;
  auto& list = SessionCertificates();
  TValidataCertificatePtr cert = list[0];
  // In server mode the PKI type follows the session certificate: algorithm "RSA" gives ptRsa, any
  // other ptGost.
  if (CryptoServerMode()) fCore->pkiType = cert->Algorithm() == "RSA" ? ptRsa : ptGost;
  return cert;
}

void TValidataCryptoProvider::SetSessionCertificate(TValidataCertificatePtr cert) {
  // A null pointer clears the choice, so SessionCertificate falls back to the first of the list.
  if (!cert) {
    fSessionCertificate.reset();
    return;
  }
  // In server mode the certificate must be found by IndexOf among the session certificates (which
  // may start the search); local mode accepts any.
  if (CryptoServerMode() && SessionCertificates().IndexOf(cert.get()) < 0)
    throw EValidataError(vtext::kWrongSession, 6, "TValidataCryptoProvider.SetSessionCertificate");
  fSessionCertificate = std::move(cert);
}

TCertId* TValidataCryptoProvider::SessionId(const std::string& source) {
  // Local mode passes no session id to the library.
  if (LocalMode()) return nullptr;
  TValidataCertificate* cert = fSessionCertificate.get();
  // Only already found certificates are used; no search is started, and with none the call throws
  // kNoSession with the caller's source name.
  if (!cert && fSessionCertificates && fSessionCertificates->Count() > 0)
    cert = (*fSessionCertificates)[0].get();
  if (!cert) throw EValidataError(vtext::kNoSession, 2, source);
  // The library API takes a non-const id, hence the cast on the certificate's own record.
  return const_cast<TCertId*>(&cert->CertId());
}

void TValidataCryptoProvider::CheckSessionCertificate() {
  SessionCertificate()->Verify(0, std::string(), fWantedCapabilities);
}

// --- search ---------------------------------------------------------------------

int TValidataCryptoProvider::DoFind(const TFindParams& searchParams, TValidataCertificateList& list,
                                    bool raiseNotFound, TValidataCapabilities capabilities,
                                    bool checkAlgorithm, const TValidataCertificateFilter& filter) {
  // The search adds its own template fields and flags: on a copy, so the
  // caller's parameters never point at this call's strings.
  TFindParams params = searchParams;
  // The algorithm text must outlive the FindCert call, since the template points into it.
  std::string algorithm;
  if (checkAlgorithm) {
    // Only a session certificate already known: the search for it must not
    // start another search.
    const TValidataCertificate* session = fSessionCertificate.get();
    if (!session && fSessionCertificates && fSessionCertificates->Count() > 0)
      session = (*fSessionCertificates)[0].get();
    // A null or empty algorithm leaves the template unchanged.
    if (session && session->Certificate().Algorithm && *session->Certificate().Algorithm) {
      algorithm = session->Certificate().Algorithm;
      params.CertTemplate.Algorithm = algorithm.data();
      params.CertTemplate.Fields |= CertFieldBit(cfAlgorithm);
    }
  }
  const TCertInfo f = params.CertTemplate.Fields;
  // Exact means serial number with issuer, key id, or certificate hash. A serial number alone is
  // broad: the broad flags are added and expired certificates are dropped.
  const bool exact = ((f & CertFieldBit(cfSerialNumber)) && (f & CertFieldBit(cfIssuer))) ||
                     (f & CertFieldBit(cfKeyId)) || (f & CertFieldBit(cfCertHash));
  const bool broad = !exact;
  if (broad) params.Flag |= kFindBroadFlags;

  const TVCERTApi& api = *fCore->api;
  TFindResult result{};
  const TVcertStatus status = api.VCERT_FindCert()(fCore->ctx, &params, &result);
  // Frees the records from index from onward, then the array, and zeroes result, so a second call
  // finds no array and does nothing.
  auto releaseResult = [&](std::uint32_t from) {
    if (result.Certs == nullptr) return;
    for (std::uint32_t i = from; i < result.Num; ++i)
      api.VCERT_FreeCert()(fCore->ctx, &result.Certs[i]);
    api.VCERT_FreeMem()(fCore->ctx, result.Certs);
    result = TFindResult{};
  };
  if (status != 0) {
    releaseResult(0);
    // Not-found statuses are tolerated when raiseNotFound is false; any other error always raises.
    if (raiseNotFound || (status != VCERT_E_CERT_NOT_FOUND && status != VCERT_E_NO_CERTIFICATE))
      fCore->Raise(status, "VCERT_FindCert");
  }

  // Only a list created here is reset on errors; a caller's list keeps what it had and whatever
  // this call added.
  const bool created = !list;
  if (created) list = std::make_unique<TValidataCertificates>();
  int kept = 0;
  // Records are adopted one by one; whatever throws on the way (the library's
  // record, the caller's filter, the list) leaves the records not yet adopted
  // to be released here.
  std::uint32_t next = 0;
  try {
    while (result.Certs && next < result.Num) {
      TCertificate& record = result.Certs[next++];
      // A record without encoded certificate data is freed and skipped.
      if ((record.Fields & CertFieldBit(cfCertEncoded)) == 0) {
        api.VCERT_FreeCert()(fCore->ctx, &record);
        continue;
      }
      // Dropped certificates release their record when cert goes.
      TValidataCertificatePtr cert = TValidataCertificate::Adopt(fCore, record);
      if (broad && cert->IsExpired()) continue;
      // With capabilities given, a certificate must share at least one of them.
      if (!capabilities.Empty() && (cert->Capabilities() * capabilities).Empty()) continue;
      if (filter && !filter(*cert)) continue;
      // One serial number may be issued by several authorities.
      if (list->FindSame(*cert)) continue;
      // Only certificates that pass every test count toward kept.
      list->Add(std::move(cert));
      ++kept;
    }
  } catch (...) {
    // The record being adopted is released too unless its certificate took
    // it (an adopted or released record is zeroed, and releasing it again
    // does nothing).
    releaseResult(next == 0 ? 0 : next - 1);
    // A list the caller passed in is left as it is.
    if (created) list.reset();
    throw;
  }
  // By now every record was adopted or freed, so passing result.Num frees only the array.
  releaseResult(result.Num);
  // kept counts only this call's additions: a caller's list that already has entries still raises
  // if nothing new was added.
  if (kept == 0 && raiseNotFound) {
    if (created) list.reset();
    fCore->Raise(VCERT_E_CERT_NOT_FOUND, "VCERT_FindCert");
  }
  return kept;
}

int TValidataCryptoProvider::FindAllCertificates(TValidataCertificateList& list,
                                                 const std::string& subjectList, bool allKeyUsages,
                                                 const std::string& extKeyUsageList,
                                                 bool findRemote, bool uiSelect,
                                                 bool raiseNotFoundError, bool checkAlgorithm) {
  const char* source = "TValidataCryptoProvider.FindAllCertificates";
  // Results are limited to the session certificate's capabilities, and the filter checks the
  // extended key usages; allKeyUsages requires all listed OIDs, not just one.
  const TValidataCapabilities capabilities = SessionCertificate()->Capabilities();
  // OIDs may be separated by ";" or ",".
  const std::vector<std::string> oids = SplitList(extKeyUsageList, ";,");
  const TValidataCertificateFilter filter = [&](const TValidataCertificate& c) {
    return c.ConfirmsExtKeyUsages(oids, allKeyUsages);
  };
  const bool created = !list;
  int total = 0;
  // One search per ";"-separated subject, all into the same list; a certificate found for two
  // subjects is kept once through FindSame.
  for (const auto& subject : SplitList(subjectList, ";")) {
    std::string subject8 = ToAnsi(subject);
    TFindParams params{};
    params.Flag =
        kFindAllFlag | (findRemote ? kFindRemoteFlag : 0) | (uiSelect ? kFindUISelectFlag : 0);
    // Null in local mode; in server mode throws when no session certificate has been found yet.
    params.MyCert = SessionId(source);
    params.CertTemplate.Fields = CertFieldBit(cfSubject);
    params.CertTemplate.Subject = subject8.data();
    params.Info = VCERT_ALL_FIELDS;
    // Each subject's search tolerates no hits; the not-found error is decided once on the total.
    total += DoFind(params, list, false, capabilities, checkAlgorithm, filter);
  }
  if (raiseNotFoundError && total == 0) {
    if (created) list.reset();
    fCore->Raise(VCERT_E_CERT_NOT_FOUND, source);
  }
  return total;
}

int TValidataCryptoProvider::FindAllCertificates(TValidataCertificateList& list,
                                                 const std::vector<int>& fields,
                                                 const std::vector<std::string>& values,
                                                 bool findRemote, bool uiSelect,
                                                 bool raiseNotFoundError, bool checkAlgorithm) {
  const char* source = "TValidataCryptoProvider.FindAllCertificates";
  // Fields and values are paired by index, so their counts must match.
  if (fields.size() != values.size())
    throw EValidataError("Each search field needs one value", platform::ERROR_INVALID_PARAMETER,
                         source);
  TFindParams params{};
  params.Flag =
      kFindAllFlag | (findRemote ? kFindRemoteFlag : 0) | (uiSelect ? kFindUISelectFlag : 0);
  params.MyCert = SessionId(source);
  params.Info = VCERT_ALL_FIELDS;
  // Reserved for at most one string per field, so the vector never reallocates and the template's
  // pointers into the strings stay valid.
  std::vector<std::string> storage;
  storage.reserve(fields.size());
  std::vector<std::string> requiredOids;
  TCertificate& t = params.CertTemplate;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const int field = fields[i];
    char** target = nullptr;
    switch (field) {
      case cfSerialNumber:
        target = &t.SerialNumber;
        break;
      case cfIssuer:
        target = &t.Issuer;
        break;
      case cfSubject:
        target = &t.Subject;
        break;
      case cfIssuerUID:
        target = &t.IssuerUID;
        break;
      case cfSubjectUID:
        target = &t.SubjectUID;
        break;
      case cfKeyId:
        target = &t.KeyId;
        break;
      case cfAlgorithm:
        // An empty algorithm value is ignored rather than matched.
        if (!values[i].empty()) target = &t.Algorithm;
        break;
      case cfExtKeyUsage:
        // Extended key usages are not template fields; they become a filter that requires every
        // listed OID.
        requiredOids.push_back(values[i]);
        break;
      default:
        // Unknown field numbers are skipped silently.
        break;  // not a search field
    }
    if (target) {
      storage.push_back(ToAnsi(values[i]));
      *target = storage.back().data();
      // The field bit comes from the field number, so each accepted field is marked in the
      // template.
      t.Fields |= CertFieldBit(static_cast<TCertField>(field));
    }
  }
  const TValidataCapabilities capabilities = SessionCertificate()->Capabilities();
  TValidataCertificateFilter filter;
  if (!requiredOids.empty())
    filter = [&](const TValidataCertificate& c) {
      return c.ConfirmsExtKeyUsages(requiredOids, true);
    };
  // Not-found handling is left to DoFind, with the caller's flag.
  return DoFind(params, list, raiseNotFoundError, capabilities, checkAlgorithm, filter);
}

// --- other operations -------------------------------------------------------------

void TValidataCryptoProvider::AddCertificate(const TValidataCertificate& cert) {
  // Only certificates with DER data can be added; the encoded bytes go to the other overload.
  if (!cert.HasDer())
    throw EValidataError(vtext::kNoDer, 3, "TValidataCryptoProvider.AddCertificate");
  AddCertificate(cert.Certificate().CertEncoded);
}

void TValidataCryptoProvider::SetAuthData(const std::string& password) {
  auto setAuthData = fCore->api->VCERT_SetAuthData();
  // The ANSI copy is zeroed as soon as the block holds the bytes; the block is released after the
  // call whatever the status.
  std::string bytes = ToAnsi(password);
  TOwnedMemBlk blk(bytes);
  SecureZero(bytes.data(), bytes.size());
  const TVcertStatus status = setAuthData(fCore->ctx, &blk.Blk());
  blk.Release();
  Check(status, "VCERT_SetAuthData");
}

void TValidataCryptoProvider::Authorize(const std::string& password) {
  auto authorize = fCore->api->VCERT_Authorize();
  // In server mode this throws without a session certificate; in local mode the id is null.
  TCertId* id = SessionId("TValidataCryptoProvider.Authorize");
  std::string bytes = ToAnsi(password);
  TOwnedMemBlk blk(bytes);
  SecureZero(bytes.data(), bytes.size());
  static constexpr struct {
    TcrsrvFunction func;
    const char* source;
  } kSteps[] = {{CRSRV_FUNC_SIGN, "VCERT_Authorize(CRSRV_FUNC_SIGN)"},
                {CRSRV_FUNC_ENCRYPT, "VCERT_Authorize(CRSRV_FUNC_ENCRYPT)"},
                {CRSRV_FUNC_DECRYPT, "VCERT_Authorize(CRSRV_FUNC_DECRYPT)"}};
  // Authorized for signing, encryption and decryption in that order; the first failure releases
  // the block and throws, skipping the later steps.
  for (const auto& step : kSteps) {
    const TVcertStatus status = authorize(fCore->ctx, id, step.func, &blk.Blk());
    if (status != 0) {
      blk.Release();
      Check(status, step.source);
    }
  }
}

void TValidataCryptoProvider::GenRandom(std::uint32_t length, TMemBlk& value) {
  // The block is cleared first, so it holds nothing from an earlier use when the library fills it.
  ClearMemBlk(value);
  Check(fCore->api->VCERT_GenRandom()(fCore->ctx, length, &value), "VCERT_GenRandom");
}

void TValidataCryptoProvider::UpdateCRLs() {
  // Outside local mode no call is made: the not-available status goes through Check and raises.
  const TVcertStatus status =
      LocalMode() ? fCore->api->VCERT_UpdateCRLs()(fCore->ctx) : VCERT_E_NOT_AVAILABLE;
  Check(status, "VCERT_UpdateCRLs");
}

bool TValidataCryptoProvider::PrivateKeyExpires(int& daysLeft) {
  const auto cert = SessionCertificate();
  // UTC on both sides: the record's times are Unix times.
  const double today = std::floor(platform::NowUTC());
  // Rounded day difference: a private-key end 2.6 days after today's UTC midnight gives 3.
  daysLeft = static_cast<int>(std::nearbyint(cert->NotAfterPrivate() - today));
  const auto warnDays =
      ReadRegistryNumber(TValidataSettings::SettingsKey(fLibType), "TimeWarnExpiredCert");
  // True only when the setting exists and daysLeft is at most its value: warn 14 with 3 days left
  // gives true, and so does any negative daysLeft.
  return warnDays && static_cast<std::int64_t>(*warnDays) >= daysLeft;
}

std::string TValidataCryptoProvider::GetErrorStack() {
  return fCore->ErrorStack();
}

void TValidataCryptoProvider::FreeMem(void* p) {
  // A null pointer is ignored.
  if (p) fCore->api->VCERT_FreeMem()(fCore->ctx, p);
}

void TValidataCryptoProvider::FreeMemBlk(TMemBlk& blk) {
  FreeMem(blk.buf);
  // The block is cleared after freeing, so a second FreeMemBlk passes null and does nothing.
  ClearMemBlk(blk);
}

// --- connection ---------------------------------------------------------------------

TValidataConnection::TValidataConnection(TValidataCryptoProvider& provider, bool isClient)
    : fCore(provider.Core()), fIsClient(isClient) {
  // The role argument is 0 for a client and 1 for a server; a failing status raises from the
  // constructor.
  fCore->Check(fCore->api->VCERT_CreateConnection(fCore->ctx, isClient ? 0 : 1, fHandle),
               "VCERT_CreateConnection");
}

TValidataConnection::~TValidataConnection() {
  // The handle is freed only when one was made and the library exports the free call.
  if (fHandle && fCore->api->IsBound(veFreeConnection))
    fCore->api->VCERT_FreeConnection()(fCore->ctx, fHandle);
}

void TValidataConnection::RequireClient(const char* step) const {
  // Client-only steps throw VCERT_E_NOT_AVAILABLE on a server connection.
  if (!fIsClient)
    throw EValidataError(vtext::kClientOnly, VCERT_E_NOT_AVAILABLE,
                         std::string("TValidataConnection.") + step);
}

void TValidataConnection::RequireServer(const char* step) const {
  // Server-only steps throw VCERT_E_NOT_AVAILABLE on a client connection.
  if (fIsClient)
    throw EValidataError(vtext::kServerOnly, VCERT_E_NOT_AVAILABLE,
                         std::string("TValidataConnection.") + step);
}

// The handshake alternates: client step 1, server 2, client 3, server 4, client 5, each taking the
// other side's last message; every step clears its output block first.
void TValidataConnection::ClientStep1(const TValidataCertificate* serverCert, TMemBlk& msg1) {
  RequireClient("ClientStep1");
  ClearMemBlk(msg1);
  TCertificate record{};
  // Without a server certificate the library gets an all-empty record.
  if (serverCert) record = serverCert->Certificate();
  fCore->Check(fCore->api->VCERT_ClientStep1()(fCore->ctx, fHandle, &record, &msg1),
               "VCERT_ClientStep1");
}

void TValidataConnection::ServerStep2(TMemBlk& msg1, TMemBlk& msg2) {
  RequireServer("ServerStep2");
  ClearMemBlk(msg2);
  fCore->Check(fCore->api->VCERT_ServerStep2()(fCore->ctx, fHandle, &msg1, &msg2),
               "VCERT_ServerStep2");
}

void TValidataConnection::ClientStep3(TMemBlk& msg2, TMemBlk& msg3) {
  RequireClient("ClientStep3");
  ClearMemBlk(msg3);
  fCore->Check(fCore->api->VCERT_ClientStep3()(fCore->ctx, fHandle, &msg2, &msg3),
               "VCERT_ClientStep3");
}

void TValidataConnection::ServerStep4(TMemBlk& msg3, TMemBlk& msg4) {
  RequireServer("ServerStep4");
  ClearMemBlk(msg4);
  fCore->Check(fCore->api->VCERT_ServerStep4()(fCore->ctx, fHandle, &msg3, &msg4),
               "VCERT_ServerStep4");
}

// The last step produces no message; it only consumes the server's fourth.
void TValidataConnection::ClientStep5(TMemBlk& msg4) {
  RequireClient("ClientStep5");
  fCore->Check(fCore->api->VCERT_ClientStep5()(fCore->ctx, fHandle, &msg4), "VCERT_ClientStep5");
}

// Encrypt and Decrypt check no role, so both sides use them.
void TValidataConnection::Encrypt(TMemBlk& in, TMemBlk& out) {
  fCore->Check(fCore->api->VCERT_ConnectionEncrypt()(fCore->ctx, fHandle, &in, &out),
               "VCERT_ConnectionEncrypt");
}

void TValidataConnection::Decrypt(TMemBlk& in, TMemBlk& out) {
  fCore->Check(fCore->api->VCERT_ConnectionDecrypt()(fCore->ctx, fHandle, &in, &out),
               "VCERT_ConnectionDecrypt");
}

// The command and value go to the library unchanged; a failure is reported under this method's
// name.
void TValidataConnection::Ctrl(std::int32_t cmd, void* value) {
  fCore->Check(fCore->api->VCERT_ConnectionCtrl()(fCore->ctx, fHandle, cmd, value),
               "TValidataConnection.Ctrl");
}

}  // namespace tarvo
