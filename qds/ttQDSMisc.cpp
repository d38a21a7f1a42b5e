/*
 * Parses and renders QDS service addresses, scrambles the stored special-user password, and loads
 * and saves the web-service and QDS settings as XML. TqdsURL splits an address into a head (host,
 * optional port, root segments), an ordered list of controller name/value pairs and query
 * parameters, and RenderPath and GetAsString join them back into text. TWebServiceConfig holds
 * connection options behind setters that clamp their values, and reads and writes them through
 * fStorage's XML document, with the password passed through ScramblePassword and
 * UnscramblePassword. TQDSConfig adds view options and forbidden boards, and seeds a missing
 * settings file from a system-wide defaults document. Two process-wide atomics hold the config
 * factory and the current settings instance, which TqdsURL consults when it decides whether to
 * send a version.
 */
#include "qds/ttQDSMisc.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "platform/core/CodePage.h"
#include "platform/core/Files.h"
#include "platform/core/Format.h"
#include "platform/core/Resources.h"
#include "platform/core/Text.h"

namespace tarvo {

using platform::Format;

// --- addresses -----------------------------------------------------------------------

namespace {

// One recursive mutex shared by every TqdsURL. It is recursive so that a thread holding it through
// Lock() can still call Assign, GetOutdated or SetOutdated, which lock it again. The
// function-local static is built on first use.
std::recursive_mutex& UrlLock() {
  static std::recursive_mutex lock;
  return lock;
}

// Value of one hex digit in either case, 0 to 15, or -1 for any other character; DecodeValue and
// UnscramblePassword reject the input on -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A value made only of "%XX" groups is the bytes they give, in the system
// ANSI code page; any other value stays as it is.
std::string DecodeValue(const std::string& value) {
  // Only a length that is a multiple of 3 can be all "%XX" groups. For example "%41%42" gives two
  // bytes, while "abc" fails the '%' test on its first group and "%41x" fails the length test;
  // both come back unchanged. This check also keeps i + 1 and i + 2 inside the string.
  if (value.empty() || value.size() % 3 != 0) return value;
  std::string bytes;
  for (std::size_t i = 0; i < value.size(); i += 3) {
    const int hi = HexDigit(value[i + 1]), lo = HexDigit(value[i + 2]);
    if (value[i] != '%' || hi < 0 || lo < 0) return value;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return platform::FromCodePage(bytes);
}

// Only ASCII letters, digits and '_' count as plain; an empty value is plain because the loop
// never runs.
bool IsPlainValue(std::string_view value) {
  for (const char c : value) {
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

// Writes '%' and two uppercase hex digits, e.g. byte 0x2F gives "%2F".
void AppendPercent(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// A controller value as the path carries it.
std::string EncodeValue(const std::string& value) {
  // This name is matched without regard to case and rendered as the fixed short form, skipping all
  // encoding.
  if (platform::SameTextAscii(value, "USDEURBASKET")) return "USDEUR_BKT";
  // A value with even one non-plain character has every byte percent-encoded, letters included,
  // after conversion to the system code page. That is exactly the all-"%XX" form DecodeValue
  // accepts, so such values survive a render-and-parse round trip.
  if (IsPlainValue(value)) return value;
  std::string out;
  for (const char c : platform::ToCodePage(value))
    AppendPercent(out, static_cast<unsigned char>(c));
  return out;
}

// A parameter value as the query carries it: "&" (the separator of the
// query), "#" (which would end the address), blanks and control characters
// are percent-encoded; everything else is sent as given.
std::string EncodeParamValue(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // For example "a b&c" becomes "a%20b%26c"; '=' and '%' pass through unchanged.
    if (c == '&' || c == '#' || b <= 0x20 || b == 0x7F)
      AppendPercent(out, b);
    else
      out += c;
  }
  return out;
}

// Empty parts are skipped, so no doubled or leading "&" is produced.
void JoinTo(std::string& out, std::string_view part) {
  if (part.empty()) return;
  if (!out.empty()) out += '&';
  out += part;
}

}  // namespace

// fPort is set first so that a port written in the text overrides the one passed in.
TqdsURL::TqdsURL(std::string_view aQuerry, std::uint32_t aPort) : fPort(aPort) {
  SetQuerry(aQuerry);
}

// Each path segment is lowercased before DecodeValue runs, so hex digits arrive lowercase
// (HexDigit accepts them), while decoded bytes keep their case.
std::string TqdsURL::NormalizeCase(std::string_view Text) const {
  return platform::LowerCase(Text);
}

// Compared after NormalizeCase, so "QDS" in the text matches as well.
bool TqdsURL::RootController(std::string_view Name) const {
  return Name == "qds" || Name == "history";
}

// Resets everything parsed from the text. fPort and fSupportedVer are kept, so a port or version
// given earlier survives a new query without one.
void TqdsURL::SetQuerry(std::string_view aQuerry) {
  fQuerry.clear();
  fExtension = ".xml";
  fControllers.clear();
  fControllerValues.clear();
  fParams.clear();
  fMeta = false;
  fOnly.clear();
  fDebug = TqdsDebugMode::idmNone;

  // Head: the host up to the first "/" (kept) or ":" and a port.
  std::size_t i = 0;
  // Example "host:8080/qds/boards/tqbr?x=1": the head becomes "host/", fPort becomes 8080, and i
  // stops after the slash. Text with no '/', ':' or '?' goes wholly into the head, leaving an
  // empty path.
  const std::size_t n = aQuerry.size();
  while (i < n) {
    const char c = aQuerry[i];
    if (c == '?') break;
    if (c == '/') {
      fQuerry += c;
      ++i;
      break;
    }
    if (c == ':') {
      ++i;
      const std::size_t digits = i;
      std::uint64_t port = 0;
      // The bound is checked after each digit, so the 64-bit accumulator can never overflow,
      // however long the digit run is.
      while (i < n && aQuerry[i] >= '0' && aQuerry[i] <= '9') {
        port = port * 10 + static_cast<unsigned>(aQuerry[i] - '0');
        if (port > 65535)
          throw EQDSException(Format("Invalid port in \"%s\"", {std::string(aQuerry)}));
        ++i;
      }
      // A ':' with no digits after it leaves the earlier port in place.
      if (i > digits) fPort = static_cast<std::uint32_t>(port);
      // Only a slash right after the port joins the head; any other character is left for the
      // path.
      if (i < n && aQuerry[i] == '/') {
        fQuerry += '/';
        ++i;
      }
      break;
    }
    fQuerry += c;
    ++i;
  }

  // Path: root segments join the head; the others are controllers and values.
  const std::size_t question = aQuerry.find('?', i);
  // The path runs from the end of the head up to '?' or the end of the text.
  const std::string_view path =
      aQuerry.substr(i, question == std::string_view::npos ? std::string_view::npos : question - i);
  bool expectName = true;
  std::string name;
  // Segments alternate between name and value. For "qds/boards/tqbr/securities" the head gains
  // "qds", then boards=tqbr and securities with an empty value are added. Root names and empty
  // segments are skipped only where a name is expected; an empty value segment is kept as an empty
  // value.
  for (const std::string& raw : platform::SplitString(path, '/')) {
    std::string segment = NormalizeCase(raw);
    if (expectName) {
      if (segment.empty()) continue;
      if (RootController(segment)) {
        // Puts a separator between the head and a root segment when the head does not already end
        // in one.
        if (!fQuerry.empty() && fQuerry.back() != '/') fQuerry += '/';
        fQuerry += segment;
        continue;
      }
      name = std::move(segment);
      expectName = false;
    } else {
      AddController(name, DecodeValue(segment));
      expectName = true;
    }
  }
  // A name with no value segment after it is still added, with an empty value.
  if (!expectName) AddController(name, std::string());

  if (question == std::string_view::npos) return;
  // Parts without '=' are dropped. "qds." keys are reserved, and any one other than meta, only and
  // version throws.
  for (const std::string& part : platform::SplitString(aQuerry.substr(question + 1), '&')) {
    const std::size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = part.substr(0, eq);
    const std::string value = part.substr(eq + 1);
    if (platform::SameTextAscii(key, "qds.meta")) {
      fMeta = platform::SameTextAscii(value, "on");
    } else if (platform::SameTextAscii(key, "qds.only")) {
      fOnly = value;
    } else if (platform::SameTextAscii(key, "qds.version")) {
      // The version comes from the view's supported versions, not the template.
    } else if (platform::StartsTextAscii(key, "qds.")) {
      // The message names the key without its "qds." prefix.
      throw EQDSException(Format("Unknown QDS param: \"%s\"", {key.substr(4)}));
    } else if (platform::SameTextAscii(key, "debug")) {
      // Only "1" and "full" (any case) turn debugging on; every other value turns it off.
      fDebug = value == "1"                             ? TqdsDebugMode::idm1
               : platform::SameTextAscii(value, "full") ? TqdsDebugMode::idmFull
                                                        : TqdsDebugMode::idmNone;
    } else {
      // Other keys go through SetParam, which trims and encodes them and ignores a new key whose
      // value ends up empty.
      SetParam(key, value);
    }
  }
}

// Linear, ASCII case-insensitive search; -1 when the name is absent.
std::ptrdiff_t TqdsURL::ControllerIndex(std::string_view Name) const {
  for (std::size_t i = 0; i < fControllers.size(); ++i)
    if (platform::SameTextAscii(fControllers[i], Name)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void TqdsURL::AddController(const std::string& Name, std::string Value) {
  // The extension is taken from the first dot onward in the value, or in the name when the value
  // is empty; for example "securities.json" gives ".json". A repeated name replaces its value but
  // keeps its first position.
  const std::string& carrier = Value.empty() ? Name : Value;
  if (const std::size_t dot = carrier.find('.'); dot != std::string::npos)
    fExtension = carrier.substr(dot);
  const std::ptrdiff_t at = ControllerIndex(Name);
  if (at >= 0) {
    fControllerValues[static_cast<std::size_t>(at)] = std::move(Value);
  } else {
    fControllers.push_back(Name);
    fControllerValues.push_back(std::move(Value));
  }
}

void TqdsURL::SetCtrl(int Index, std::string_view Value) {
  // Index must lie inside ControllerNames.
  if (Index < 0 || Index >= static_cast<int>(std::size(ControllerNames)))
    throw EQDSException(Format("Unknown controller index %d", {Index}));
  const std::string name = ControllerNames[Index];
  std::ptrdiff_t at = ControllerIndex(name);
  // Boards and board groups never both stay in the path.
  if (Index == ctrlBoards || Index == ctrlBoardGroups) {
    const std::ptrdiff_t other =
        ControllerIndex(ControllerNames[Index == ctrlBoards ? ctrlBoardGroups : ctrlBoards]);
    if (other >= 0) {
      // When only the other one is present, it is renamed in place, so its position in the path is
      // kept.
      if (at < 0) {
        // The board takes the board group's place in the path, or the reverse.
        fControllers[static_cast<std::size_t>(other)] = name;
        fControllerValues[static_cast<std::size_t>(other)] = std::string(Value);
        return;
      }
      // When both are present, the other is removed; the index is looked up again because the
      // erase can shift it.
      fControllers.erase(fControllers.begin() + other);
      fControllerValues.erase(fControllerValues.begin() + other);
      at = ControllerIndex(name);
    }
  }
  if (at >= 0) {
    fControllerValues[static_cast<std::size_t>(at)] = std::string(Value);
  } else {
    fControllers.push_back(name);
    fControllerValues.emplace_back(Value);
  }
}

std::string TqdsURL::GetCtrl(int Index) const {
  if (Index < 0 || Index >= static_cast<int>(std::size(ControllerNames)))
    throw EQDSException(Format("Unknown controller index %d", {Index}));
  const std::ptrdiff_t at = ControllerIndex(ControllerNames[Index]);
  // An absent controller and one with an empty value both give an empty string.
  return at < 0 ? std::string() : fControllerValues[static_cast<std::size_t>(at)];
}

std::ptrdiff_t TqdsURL::ParamIndex(std::string_view Name) const {
  for (std::size_t i = 0; i < fParams.size(); ++i)
    if (platform::SameText(fParams[i].first, Name)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void TqdsURL::SetParam(std::string_view Name, const TQDSVariant& Value) {
  // The value is trimmed and encoded before storing. An existing entry is updated even to an empty
  // value (which GetAsString then leaves out); a new entry with an empty value is never added.
  const std::string value = EncodeParamValue(platform::Trim(VarToStr(Value)));
  const std::ptrdiff_t at = ParamIndex(Name);
  if (at >= 0)
    fParams[static_cast<std::size_t>(at)].second = value;
  else if (!value.empty())
    fParams.emplace_back(std::string(Name), value);
}

TQDSVariant TqdsURL::GetParam(std::string_view Name) const {
  const std::ptrdiff_t at = ParamIndex(Name);
  // The stored, already encoded text is returned; a missing name gives a default-constructed
  // variant.
  if (at < 0) return {};
  return fParams[static_cast<std::size_t>(at)].second;
}

std::string TqdsURL::RenderPath() const {
  std::string path;
  // lastPiece marks where the last controller's text starts, so only a dot in that piece is cut
  // before fExtension is appended. A dot inside a value is percent-encoded by EncodeValue, so the
  // cut can fall only inside the last name. Example: controllers [boards=tqbr, securities.xml]
  // render as "/boards/tqbr/securities" plus ".xml".
  std::size_t lastPiece = 0;
  for (std::size_t i = 0; i < fControllers.size(); ++i) {
    lastPiece = path.size();
    path += '/';
    path += fControllers[i];
    if (!fControllerValues[i].empty()) {
      path += '/';
      path += EncodeValue(fControllerValues[i]);
    }
  }
  // With no controllers, no extension is appended and the path is empty.
  if (fControllers.empty()) return path;
  if (const std::size_t dot = path.find('.', lastPiece); dot != std::string::npos) path.resize(dot);
  path += fExtension;
  return path;
}

std::string TqdsURL::GetAsString() const {
  std::string query;
  // Stored parameters come first, then the script parameters; "?" is added only when something is
  // left to join.
  for (const auto& [name, value] : fParams)
    if (!value.empty()) JoinTo(query, name + "=" + value);
  JoinTo(query, GetScriptParams());
  std::string s = fQuerry + RenderPath();
  if (!query.empty()) s += "?" + query;
  return s;
}

// Only the controller path, with no head and no query.
std::string TqdsURL::GetURN() const {
  return RenderPath();
}

// Order: version (when used), meta (always, on or off), only, then debug.
std::string TqdsURL::GetScriptParams() const {
  std::string out;
  JoinTo(out, GetVersionStr());
  JoinTo(out, fMeta ? "qds.meta=on" : "qds.meta=off");
  if (!fOnly.empty()) JoinTo(out, "qds.only=" + fOnly);
  if (fDebug == TqdsDebugMode::idm1) JoinTo(out, "debug=1");
  if (fDebug == TqdsDebugMode::idmFull) JoinTo(out, "debug=full");
  return out;
}

void TqdsURL::Assign(const TqdsURL& Source) {
  // Copies under the shared lock and always clears fOutdated; assigning an object to itself only
  // clears the flag.
  std::lock_guard lock(UrlLock());
  if (&Source == this) {
    fOutdated = false;
    return;
  }
  fQuerry = Source.fQuerry;
  fParams = Source.fParams;
  fControllers = Source.fControllers;
  fControllerValues = Source.fControllerValues;
  fMeta = Source.fMeta;
  fOnly = Source.fOnly;
  fPort = Source.fPort;
  fExtension = Source.fExtension;
  fSupportedVer = Source.fSupportedVer;
  fOutdated = false;
}

bool TqdsURL::GetOutdated() const {
  std::lock_guard lock(UrlLock());
  return fOutdated;
}

void TqdsURL::SetOutdated(bool Value) {
  std::lock_guard lock(UrlLock());
  fOutdated = Value;
}

bool TqdsURL::GetVersionIsUsed() const {
  // A version is sent only when one above zero is known and the current settings (if any) do not
  // ask to ignore versions.
  if (fSupportedVer.HighestCompatible <= 0) return false;
  const TWebServiceConfig* config = QDSSettingsInstance.load();
  return !config || !config->GetIgnoreVer();
}

std::string TqdsURL::GetVersionStr() const {
  return GetVersionIsUsed() ? Format("qds.version=%d", {fSupportedVer.HighestCompatible})
                            : std::string();
}

// Locks the shared mutex. Each call needs a matching Unlock on the same thread, since a
// std::recursive_mutex must be unlocked by its owner.
void TqdsURL::Lock() {
  UrlLock().lock();
}
void TqdsURL::Unlock() {
  UrlLock().unlock();
}

// --- password scrambling -------------------------------------------------------------

namespace {

std::string_view KeyTable() {
  // The key table is the "Bulk" resource of the "ttQDS" module. It needs room for an offset of up
  // to 511 plus the longest password field.
  const auto module = platform::FindModule("ttQDS");
  const auto table = module ? platform::FindResource(*module, "Bulk") : std::nullopt;
  if (!table || table->size() < SpecPasswordBytes + 512)
    throw EQDSException("The key table of the QDS library is missing");
  return *table;
}

// The XOR stream both directions share.
std::string Mask(std::string_view Host, std::string_view User, std::size_t N) {
  // Offset k is the sum of every byte of User except the last, taken modulo 512. Each mask byte is
  // key[k + i] XORed with the host byte at i modulo the host length. Example: User "ab" gives k =
  // 97 ('a' only), and Host "hq" supplies h, q, h, q over four bytes.
  const std::string_view key = KeyTable();
  // Also guards fields longer than the longest one the table was checked for.
  if (N + 512 > key.size()) throw EQDSException("Password field too long for the key table");
  unsigned k = 0;
  // The condition i + 1 < size leaves out the last character, so an empty or one-character user
  // gives offset 0.
  for (std::size_t i = 0; i + 1 < User.size(); ++i) k += static_cast<unsigned char>(User[i]);
  k %= 512;
  std::string mask(N, '\0');
  for (std::size_t i = 0; i < N; ++i) {
    unsigned char m = static_cast<unsigned char>(key[k + i]);
    // The host repeated until it is long enough; an empty host adds nothing.
    if (!Host.empty()) m ^= static_cast<unsigned char>(Host[i % Host.size()]);
    mask[i] = static_cast<char>(m);
  }
  return mask;
}

}  // namespace

std::string ScramblePassword(std::string_view Password, std::string_view Host,
                             std::string_view User, std::size_t N) {
  // The password is padded with blanks to exactly N bytes, XORed with the mask, and written as 2·N
  // uppercase hex digits; "pw" with N = 4 is scrambled as "pw" plus two blanks. The same host and
  // user must be given to unscramble, because the mask depends on both.
  if (Password.size() > N) throw EQDSException(Format("The password is longer than %u bytes", {N}));
  std::string padded(Password);
  padded.resize(N, ' ');
  const std::string mask = Mask(Host, User, N);
  std::string out;
  out.reserve(2 * N);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < N; ++i) {
    const auto b = static_cast<unsigned char>(padded[i] ^ mask[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::string> UnscramblePassword(std::string_view Stored, std::string_view Host,
                                              std::string_view User, std::size_t N) {
  // Surrounding whitespace in the stored text is ignored. Text of any length but 2·N, or with a
  // non-hex digit (either case), gives nullopt rather than a throw.
  const std::string text = platform::Trim(Stored);
  if (text.size() != 2 * N) return std::nullopt;
  const std::string mask = Mask(Host, User, N);
  std::string bytes(N, '\0');
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<char>((hi * 16 + lo) ^ static_cast<unsigned char>(mask[i]));
  }
  // Only the padding is removed: blanks at the start belong to the password.
  while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
  return SanitizeUtf8(bytes);
}

// --- service settings ----------------------------------------------------------------

TWebServiceConfig::TWebServiceConfig(std::string aFileName, std::string aRootName)
    : fStorage(std::move(aFileName), std::move(aRootName)) {
  // Defaults are applied through the setters, then fChanged is cleared so a new object does not
  // count as modified.
  ResetToDefaults();
  fChanged = false;
}

void TWebServiceConfig::ResetToDefaults() {
  // Every default goes through its setter, so the setter's clamps apply to defaults too.
  SetHost(GetDefaultHost());
  SetPort(GetDefaultPort());
  SetLogon(Default_LogonType);
  SetThreads(GetDefaultThreads());
  SetEnabled(GetDefaultEnabled());
  SetPassport(Default_Passport);
  SetSpecUser(Default_SpecUser);
  SetSpecPassw(Default_SpecPassw);
  SetIgnoreVer(false);
  SetMaxFails(GetDefaultMaxFails());
  SetInterval(GetDefaultInterval());
  SetCaching(GetDefaultCaching());
  SetSecured(true);
  SetIgnoreCertCN(false);
  SetIgnoreCertDate(false);
  SetIgnoreCertRevocation(false);
}

void TWebServiceConfig::SetEnabled(bool Value) {
  Assign(fEnabled, Value);
}

std::string TWebServiceConfig::Host() const {
  // fHost and fPort are read and written under fGuard, the same lock ProduceURL takes to read both
  // together.
  std::lock_guard lock(fGuard);
  return fHost;
}

void TWebServiceConfig::SetHost(std::string Value) {
  // A blank or whitespace-only host falls back to the default; any other value is stored
  // untrimmed.
  if (platform::Trim(Value).empty()) Value = GetDefaultHost();
  std::lock_guard lock(fGuard);
  Assign(fHost, std::move(Value));
}

std::uint32_t TWebServiceConfig::Port() const {
  std::lock_guard lock(fGuard);
  return fPort;
}

void TWebServiceConfig::SetPort(std::uint32_t Value) {
  std::lock_guard lock(fGuard);
  Assign(fPort, Value);
}

void TWebServiceConfig::SetLogon(TQDSLogon Value) {
  Assign(fLogon, Value);
}
void TWebServiceConfig::SetSpecUser(std::string Value) {
  Assign(fSpecUser, std::move(Value));
}

void TWebServiceConfig::SetSpecPassw(std::string Value) {
  if (Value.size() > SpecPasswordBytes)
    throw EQDSException(Format("The password is longer than %u bytes", {SpecPasswordBytes}));
  Assign(fSpecPassw, std::move(Value));
}

void TWebServiceConfig::SetThreads(int Value) {
  // At least one thread.
  Assign(fThreads, std::max(Value, 1));
}
void TWebServiceConfig::SetPassport(std::string Value) {
  Assign(fPassport, std::move(Value));
}

bool TWebServiceConfig::GetIgnoreVer() const {
  return fIgnoreVer.load();
}

void TWebServiceConfig::SetIgnoreVer(bool Value) {
  // The atomic exchange reports the old value, so fChanged is set only on a real change. The field
  // is atomic because GetVersionIsUsed reads it through QDSSettingsInstance.
  if (fIgnoreVer.exchange(Value) != Value) fChanged = true;
}

void TWebServiceConfig::SetMaxFails(int Value) {
  // Raised to at least 10, with no upper bound.
  Assign(fMaxFails, std::max(Value, 10));
}
void TWebServiceConfig::SetInterval(int Value) {
  // Kept within 5 to 3600; for example 1 becomes 5 and 7200 becomes 3600.
  Assign(fInterval, std::clamp(Value, 5, 3600));
}
void TWebServiceConfig::SetCaching(bool Value) {
  Assign(fCaching, Value);
}
void TWebServiceConfig::SetSecured(bool Value) {
  Assign(fSecured, Value);
}
void TWebServiceConfig::SetIgnoreCertCN(bool Value) {
  Assign(fIgnoreCertCN, Value);
}
void TWebServiceConfig::SetIgnoreCertDate(bool Value) {
  Assign(fIgnoreCertDate, Value);
}
void TWebServiceConfig::SetIgnoreCertRevocation(bool Value) {
  Assign(fIgnoreCertRevocation, Value);
}

void TWebServiceConfig::AssignTo(TWebServiceConfig& Dest) const {
  // Goes through Dest's setters, so Dest's clamps apply again; Host and Port are read under this
  // object's lock.
  Dest.SetEnabled(fEnabled);
  Dest.SetHost(Host());
  Dest.SetPort(Port());
  Dest.SetLogon(fLogon);
  Dest.SetSpecUser(fSpecUser);
  Dest.SetSpecPassw(fSpecPassw);
  Dest.SetThreads(fThreads);
  Dest.SetPassport(fPassport);
  Dest.SetIgnoreVer(fIgnoreVer.load());
  Dest.SetMaxFails(fMaxFails);
  Dest.SetInterval(fInterval);
  Dest.SetCaching(fCaching);
  Dest.SetSecured(fSecured);
  Dest.SetIgnoreCertCN(fIgnoreCertCN);
  Dest.SetIgnoreCertDate(fIgnoreCertDate);
  Dest.SetIgnoreCertRevocation(fIgnoreCertRevocation);
}

pugi::xml_node TWebServiceConfig::AuthorizationNode(pugi::xml_node) {
  // The base service has no authorization section, so Load falls back to defaults for passport,
  // user, logon and password, and Save writes none of them.
  return {};
}

namespace {

// A stored number brought into the field's range, or the default when the
// attribute is missing or not a number.
int ClampToInt(std::optional<std::int64_t> v, int fallback) {
  // Out-of-range stored numbers are pinned to the int limits, e.g. 5000000000 becomes INT_MAX; the
  // setter then clamps further.
  if (!v) return fallback;
  return static_cast<int>(std::clamp<std::int64_t>(*v, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

std::uint32_t ClampToU32(std::optional<std::int64_t> v, std::uint32_t fallback) {
  // Negative stored numbers become 0.
  if (!v) return fallback;
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(*v, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Whether text may stand as an element name: ASCII letters, digits, "_", "-"
// and "." (a letter or "_" first, not starting with "xml"); any other code is
// written as an attribute value instead.
bool IsXmlName(const std::string& text) {
  // For example "TQBR" and "_x-1.2" qualify, while "1ABC", "XmlBoard" (the prefix check ignores
  // case) and "A B" do not.
  if (text.empty() || text.size() > 256) return false;
  const auto letter = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  if (!letter(static_cast<unsigned char>(text[0]))) return false;
  if (text.size() >= 3 && platform::SameTextAscii(text.substr(0, 3), "xml")) return false;
  for (unsigned char c : text)
    if (!(letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

bool IsObsolete(const std::string& value, const char* const (&list)[2]) {
  // Matches either entry of the two-element list, ignoring ASCII case.
  return std::any_of(std::begin(list), std::end(list), [&](const char* obsolete) {
    return platform::SameTextAscii(value, obsolete);
  });
}

}  // namespace

void TWebServiceConfig::Load() {
  // fStorage.Load reports whether a document could be read; if not, ReadDocument applies defaults.
  ReadDocument(fStorage.Load());
}

void TWebServiceConfig::ReadDocument(bool Readable) {
  if (!Readable) {
    ResetToDefaults();
    return;
  }
  pugi::xml_node root = fStorage.Root();
  if (!root) {
    ResetToDefaults();
    return;
  }
  // enabled and Host are attributes of the root element itself.
  SetEnabled(ReadXmlBool(root, "enabled").value_or(GetDefaultEnabled()));
  SetHost(ReadXmlString(root, "Host").value_or(GetDefaultHost()));

  pugi::xml_node auth = AuthorizationNode(root);
  std::string passport = auth ? ReadXmlString(auth, "Passport").value_or("") : "";
  // A blank or obsolete passport is replaced by the default.
  if (platform::Trim(passport).empty() || IsObsolete(passport, Obsolete_Passport))
    passport = Default_Passport;
  SetPassport(passport);
  SetSpecUser(auth ? ReadXmlString(auth, "SpecUser").value_or(Default_SpecUser) : Default_SpecUser);
  // Only numbers from 0 through lSpecific map to a logon type; a missing or other value gives the
  // default.
  const std::int64_t logon = auth ? ReadXmlInt(auth, "Logon").value_or(-1) : -1;
  SetLogon(logon >= 0 && logon <= static_cast<std::int64_t>(TQDSLogon::lSpecific)
               ? static_cast<TQDSLogon>(logon)
               : Default_LogonType);
  // Host and fSpecUser are set above before this point, because the mask depends on both. The
  // newer attribute is preferred; the older one is read with its own field length. A password that
  // cannot be decoded gives the default.
  std::optional<std::string> password;
  if (auth) {
    if (const auto stored = ReadXmlString(auth, "SpecPassword"))
      password = UnscramblePassword(*stored, Host(), fSpecUser, SpecPasswordBytes);
    else if (const auto older = ReadXmlString(auth, "SpecPassw"))
      password = UnscramblePassword(*older, Host(), fSpecUser, SpecPasswBytes);
  }
  SetSpecPassw(password.value_or(Default_SpecPassw));

  // The Options child holds the numeric and switch settings; each missing one takes its default.
  pugi::xml_node options = root.child("Options");
  SetPort(ClampToU32(ReadXmlInt(options, "Port"), GetDefaultPort()));
  SetThreads(ClampToInt(ReadXmlInt(options, "Threads"), GetDefaultThreads()));
  SetIgnoreVer(ReadXmlBool(options, "IgnoreVer").value_or(false));
  SetMaxFails(ClampToInt(ReadXmlInt(options, "MaxFails"), GetDefaultMaxFails()));
  SetInterval(ClampToInt(ReadXmlInt(options, "Interval"), GetDefaultInterval()));
  SetCaching(ReadXmlBool(options, "Caching").value_or(GetDefaultCaching()));
  SetSecured(ReadXmlBool(options, "Secured").value_or(true));
  SetIgnoreCertCN(ReadXmlBool(options, "IgnoreCertCN").value_or(false));
  SetIgnoreCertDate(ReadXmlBool(options, "IgnoreCertDate").value_or(false));
  SetIgnoreCertRevocation(ReadXmlBool(options, "IgnoreCertRevocation").value_or(false));
}

void TWebServiceConfig::Save() {
  pugi::xml_node root = fStorage.EnsureRoot();
  WriteXmlBool(root, "enabled", fEnabled);
  WriteXmlString(root, "Host", Host());
  if (pugi::xml_node auth = AuthorizationNode(root)) {
    WriteXmlInt(auth, "Logon", static_cast<int>(fLogon));
    WriteXmlString(auth, "Passport", fPassport);
    WriteXmlString(auth, "SpecUser", fSpecUser);
    // The password is always written in the newer attribute and field length.
    WriteXmlString(auth, "SpecPassword",
                   ScramblePassword(fSpecPassw, Host(), fSpecUser, SpecPasswordBytes));
  }
  pugi::xml_node options = TSettingsStorage::Child(root, "Options");
  WriteXmlInt(options, "Port", Port());
  // Threads and MaxFails are removed when they equal the default, so reading the file back again
  // yields the current default.
  if (fThreads == GetDefaultThreads())
    options.remove_attribute("Threads");
  else
    WriteXmlInt(options, "Threads", fThreads);
  WriteXmlBool(options, "IgnoreVer", fIgnoreVer.load());
  if (fMaxFails == GetDefaultMaxFails())
    options.remove_attribute("MaxFails");
  else
    WriteXmlInt(options, "MaxFails", fMaxFails);
  WriteXmlInt(options, "Interval", fInterval);
  WriteXmlBool(options, "Caching", fCaching);
  WriteXmlBool(options, "Secured", fSecured);
  WriteXmlBool(options, "IgnoreCertCN", fIgnoreCertCN);
  WriteXmlBool(options, "IgnoreCertDate", fIgnoreCertDate);
  WriteXmlBool(options, "IgnoreCertRevocation", fIgnoreCertRevocation);
  // The document is written once, after every attribute is in place.
  fStorage.Save();
}

// --- QDS settings ----------------------------------------------------------------------

TQDSConfig::TQDSConfig(std::string aFileName, const pugi::xml_document* aGlobalsXML)
    : TWebServiceConfig(std::move(aFileName), "QDS"), fGlobalsXML(aGlobalsXML) {
  // The base constructor could only apply its own defaults.
  ResetToDefaults();
  // The base constructor's ResetToDefaults call did not reach the view settings, so they are set
  // here, and fChanged is cleared afterward.
  ResetViewDefaults();
  fChanged = false;
  const TQDSTEID engine = QDSTradeEngineID.load();
  // Board groups are used unless the trade engine is futures or commodity.
  USE_BOARDGROUPS.store(engine != TQDSTEID::eiFutures && engine != TQDSTEID::eiCommodity);
}

void TQDSConfig::ResetViewDefaults() {
  // Also restores the default forbidden boards and sets the file version to 1.
  ForbiddenBoards = DefaultForbiddenBoards();
  SetLimitBand(false);
  SetLmtValue(32);
  SetHistLimit(2000000);
  SetDefSEIndx("TARVOINDEXCF");
  SetDefTIIndx("RGBI");
  SetShowYieldsMBS(true);
  SetShowIfaxNews(true);
  fVersion = 1;
}

void TQDSConfig::SetLimitBand(bool Value) {
  Assign(fLimitBand, Value);
}
void TQDSConfig::SetLmtValue(int Value) {
  Assign(fLmtValue, Value);
}
void TQDSConfig::SetHistLimit(std::uint32_t Value) {
  // Raised to at least 1000.
  Assign(fHistLimit, std::max<std::uint32_t>(Value, 1000));
}
void TQDSConfig::SetDefSEIndx(std::string Value) {
  Assign(fDefSEIndx, std::move(Value));
}
void TQDSConfig::SetDefTIIndx(std::string Value) {
  Assign(fDefTIIndx, std::move(Value));
}
void TQDSConfig::SetShowYieldsMBS(bool Value) {
  Assign(fShowYieldsMBS, Value);
}
void TQDSConfig::SetShowIfaxNews(bool Value) {
  Assign(fShowIfaxNews, Value);
}

void TQDSConfig::AssignTo(TWebServiceConfig& Dest) const {
  TWebServiceConfig::AssignTo(Dest);
  // The five view settings set here are copied only when Dest is itself a TQDSConfig.
  if (auto* q = dynamic_cast<TQDSConfig*>(&Dest)) {
    q->SetLimitBand(fLimitBand);
    q->SetLmtValue(fLmtValue);
    q->SetHistLimit(fHistLimit);
    q->SetDefSEIndx(fDefSEIndx);
    q->SetDefTIIndx(fDefTIIndx);
  }
}

pugi::xml_node TQDSConfig::AuthorizationNode(pugi::xml_node Node) {
  // The authorization attributes live in the Authorization child of the root; a null root gives a
  // null node.
  return Node ? TSettingsStorage::Child(Node, "Authorization") : pugi::xml_node();
}

namespace {

// The element "QDS" of the system-wide defaults: the document element or one
// of its children.
pugi::xml_node GlobalsQDS(const pugi::xml_document* globals) {
  // A null document or one without an element gives a null node.
  if (!globals) return {};
  pugi::xml_node top = globals->document_element();
  if (!top) return {};
  if (std::string_view(top.name()) == "QDS") return top;
  return top.child("QDS");
}

}  // namespace

void TQDSConfig::Load() {
  pugi::xml_node defaults;
  // The system-wide defaults are used only when the settings file does not exist yet.
  if (!platform::FileExists(FileName())) defaults = GlobalsQDS(fGlobalsXML);
  if (defaults) {
    // A new settings file from the system-wide defaults. Should it not be
    // writable, the defaults still apply to this session.
    fStorage.GetDocument().reset();
    // The document is replaced by a copy of that element, which becomes its root.
    fStorage.GetDocument().append_copy(defaults);
    try {
      // An EQDSException from the write is swallowed; other exception types still propagate.
      fStorage.Save();
    } catch (const EQDSException&) {
    }
    ReadDocument(true);
  } else {
    TWebServiceConfig::Load();
  }

  // Forbidden boards are reset on each load, before the file's list is read.
  ForbiddenBoards = DefaultForbiddenBoards();
  // An obsolete host value is swapped for the current default host.
  if (IsObsolete(Host(), Obsolete_QDSHost)) SetHost(Default_QDSHost);

  pugi::xml_node root = fStorage.Root();
  if (!root) {
    ResetViewDefaults();
    return;
  }
  // A missing Version counts as 1.
  fVersion = ClampToU32(ReadXmlInt(root, "Version"), 1);
  pugi::xml_node options = root.child("Options");
  SetLimitBand(ReadXmlBool(options, "LimitBand").value_or(false));
  SetLmtValue(ClampToInt(ReadXmlInt(options, "LmtValue"), 32));
  SetHistLimit(ClampToU32(ReadXmlInt(options, "HistLimit"), 2000000));
  SetDefSEIndx(ReadXmlString(options, "DefSEIndx").value_or("TARVOINDEXCF"));
  SetDefTIIndx(ReadXmlString(options, "DefTIIndx").value_or("RGBI"));
  SetShowYieldsMBS(ReadXmlBool(options, "ShowYieldsMBS").value_or(true));
  SetShowIfaxNews(ReadXmlBool(options, "ShowIfaxNews").value_or(true));
  std::vector<std::string> boards;
  // Each element child gives one code: its Code attribute when present, otherwise its name,
  // mirroring the two forms Save writes.
  for (const pugi::xml_node child : root.child("Forbidden").children())
    if (child.type() == pugi::node_element)
      boards.emplace_back(child.attribute("Code") ? child.attribute("Code").value() : child.name());
  // An empty or missing list keeps the defaults.
  if (!boards.empty()) ForbiddenBoards = std::move(boards);
  // Files older than version 2 always get ShowIfaxNews turned on.
  if (fVersion < 2) SetShowIfaxNews(true);
}

void TQDSConfig::Save() {
  pugi::xml_node root = fStorage.EnsureRoot();
  // fVersion is raised to 2 only after the base Save, which writes the file, returns without
  // throwing.
  WriteXmlInt(root, "Version", 2);
  pugi::xml_node options = TSettingsStorage::Child(root, "Options");
  WriteXmlBool(options, "LimitBand", fLimitBand);
  WriteXmlInt(options, "LmtValue", fLmtValue);
  WriteXmlInt(options, "HistLimit", fHistLimit);
  WriteXmlString(options, "DefSEIndx", fDefSEIndx);
  WriteXmlString(options, "DefTIIndx", fDefTIIndx);
  WriteXmlBool(options, "ShowYieldsMBS", fShowYieldsMBS);
  WriteXmlBool(options, "ShowIfaxNews", fShowIfaxNews);
  pugi::xml_node forbidden = TSettingsStorage::Child(root, "Forbidden");
  while (forbidden.first_child()) forbidden.remove_child(forbidden.first_child());
  for (const std::string& board : ForbiddenBoards) {
    // A code that is an XML name is the element's name, as files have always
    // had it; any other ("1ABC", quotes, "<") would make the file unreadable,
    // so it goes into an attribute of a neutral element.
    if (IsXmlName(board)) {
      forbidden.append_child(board.c_str());
    } else {
      const std::string code(board.c_str());  // an attribute cannot hold NUL
      forbidden.append_child("Board").append_attribute("Code").set_value(code.c_str());
    }
  }
  // The base Save writes its own attributes and then writes the whole document, including the view
  // settings set above.
  TWebServiceConfig::Save();
  fVersion = 2;
}

std::unique_ptr<TqdsURL> TQDSConfig::ProduceURL(std::string_view Script,
                                                TVers SupportedVersions) const {
  std::string host;
  std::uint32_t port;
  {
    // Host and port are copied together under fGuard, so a concurrent SetHost or SetPort cannot
    // leave a mixed pair.
    std::lock_guard lock(fGuard);
    host = fHost;
    port = fPort;
  }
  // Script is appended directly to the host text and parsed as one address.
  auto url = std::make_unique<TqdsURL>(host + std::string(Script), port);
  url->SetSupportedVer(SupportedVersions);
  // Set after parsing, so ".json" replaces whatever extension the script text carried.
  url->SetExtension(".json");
  return url;
}

// --- process-wide ------------------------------------------------------------------------

namespace {
std::unique_ptr<TWebServiceConfig> CreateQDSConfig(const std::string& FileName,
                                                   const pugi::xml_document* GlobalsXML) {
  return std::make_unique<TQDSConfig>(FileName, GlobalsXML);
}
}  // namespace

// The default factory creates a TQDSConfig; the atomic lets another factory be installed.
std::atomic<TQDSConfigClass> QDSConfigClass{&CreateQDSConfig};
// Null until a settings object is installed; GetVersionIsUsed treats null as not ignoring
// versions.
std::atomic<TWebServiceConfig*> QDSSettingsInstance{nullptr};

}  // namespace tarvo
