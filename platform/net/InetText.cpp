// Texts of the HTTP service: URL cracking, request targets, header names,
// HTTP dates and the proxy settings of the environment.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Errors.h"
#include "platform/core/Text.h"
#include "platform/net/Inet.h"
#include "platform/net/InetInternal.h"

namespace tarvo::platform {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Names of the info levels that are headers; empty for the others.
constexpr std::string_view kHeaderNames[] = {
    "MIME-Version",
    "Content-Type",
    "Content-Transfer-Encoding",
    "Content-ID",
    "Content-Description",
    "Content-Length",
    "Content-Language",
    "Allow",
    "Public",
    "Date",
    "Expires",
    "Last-Modified",
    "Message-ID",
    "URI",
    "Derived-From",
    "Cost",
    "Link",
    "Pragma",
    "",
    "",
    "",
    "",
    "",  // version, status code, status text, raw headers, raw headers CRLF
    "Connection",
    "Accept",
    "Accept-Charset",
    "Accept-Encoding",
    "Accept-Language",
    "Authorization",
    "Content-Encoding",
    "Forwarded",
    "From",
    "If-Modified-Since",
    "Location",
    "Orig-URI",
    "Referer",
    "Retry-After",
    "Server",
    "Title",
    "User-Agent",
    "WWW-Authenticate",
    "Proxy-Authenticate",
    "Accept-Ranges",
    "Set-Cookie",
    "Cookie",
    "",  // request method
    "Refresh",
    "Content-Disposition",
    "Age",
    "Cache-Control",
    "Content-Base",
    "Content-Location",
    "Content-MD5",
    "Content-Range",
    "ETag",
    "Host",
    "If-Match",
    "If-None-Match",
    "If-Range",
    "If-Unmodified-Since",
    "Max-Forwards",
    "Proxy-Authorization",
    "Range",
    "Transfer-Encoding",
    "Upgrade",
    "Vary",
    "Via",
    "Warning",
    "Expect",
    "Proxy-Connection",
    "Unless-Modified-Since",
    "",
    "",
    "",
    "",  // echo request, reply, headers, headers CRLF
    "Proxy-Support",
    "Authentication-Info",
    "Passport-Urls",
    "Passport-Config",
};
static_assert(std::size(kHeaderNames) == HTTP_QUERY_MAX + 1);

bool ParseUInt(std::string_view s, unsigned long max, unsigned long& out) {
  if (s.empty() || s.size() > 10) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

int MonthOf(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() < 3) return 0;
  const std::string lower = AsciiLowerCase(s.substr(0, 3));
  for (int i = 0; i < 12; ++i)
    if (lower == kMonths[i]) return i + 1;
  return 0;
}

// "scheme://user:pass@host:port/path" -> "host:port" and whether the scheme
// names a SOCKS proxy.
std::string ProxyHostPort(std::string_view value, bool& socks) {
  socks = false;
  std::string_view v = TrimView(value);
  if (const auto p = v.find("://"); p != std::string_view::npos) {
    socks = StartsTextAscii(v.substr(0, p), "socks");
    v.remove_prefix(p + 3);
  }
  if (const auto slash = v.find('/'); slash != std::string_view::npos) v = v.substr(0, slash);
  if (const auto at = v.rfind('@'); at != std::string_view::npos) v.remove_prefix(at + 1);
  return std::string(v);
}

std::string EnvValue(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v && *v) return v;
  if (upper)
    if (const char* v = std::getenv(upper); v && *v) return v;
  return {};
}

}  // namespace

std::string_view HttpQueryHeaderName(std::uint32_t level) noexcept {
  if (level > HTTP_QUERY_MAX) return {};
  return kHeaderNames[level];
}

bool InternetCrackUrl(std::string_view url, UrlComponents& c) {
  c = UrlComponents{};
  const auto fail = [] {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return false;
  };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail();
  const std::string_view scheme = url.substr(0, sep);
  if (!IsAlpha(scheme[0])) return fail();
  for (char ch : scheme)
    if (!IsAlpha(ch) && !IsDigit(ch) && ch != '+' && ch != '-' && ch != '.') return fail();

  struct Known {
    std::string_view name;
    int number;
    std::uint16_t port;
    bool needsHost;
  };
  static constexpr Known kSchemes[] = {
      {"http", INTERNET_SCHEME_HTTP, INTERNET_DEFAULT_HTTP_PORT, true},
      {"https", INTERNET_SCHEME_HTTPS, INTERNET_DEFAULT_HTTPS_PORT, true},
      {"ftp", INTERNET_SCHEME_FTP, INTERNET_DEFAULT_FTP_PORT, true},
      {"gopher", INTERNET_SCHEME_GOPHER, INTERNET_DEFAULT_GOPHER_PORT, true},
      {"file", INTERNET_SCHEME_FILE, 0, false},
      {"news", INTERNET_SCHEME_NEWS, 0, false},
      {"mailto", INTERNET_SCHEME_MAILTO, 0, false},
      {"socks", INTERNET_SCHEME_SOCKS, INTERNET_DEFAULT_SOCKS_PORT, true},
  };
  const Known* known = nullptr;
  for (const Known& k : kSchemes)
    if (SameTextAscii(k.name, scheme)) known = &k;

  std::string_view rest = url.substr(sep + 3);
  const auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  const std::string_view tail =
      authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    const auto colon = userInfo.find(':');
    c.userName = std::string(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) c.password = std::string(userInfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority, port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail();
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail();
      port = after.substr(1);
      hasPort = true;
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    hasPort = true;
  }
  if (hasPort && !port.empty()) {
    unsigned long n = 0;
    if (!ParseUInt(port, 65535, n)) return fail();
    c.nPort = static_cast<std::uint16_t>(n);
  } else if (known) {
    c.nPort = known->port;
  }
  if (host.empty() && known && known->needsHost) return fail();

  c.nScheme = known ? known->number : INTERNET_SCHEME_UNKNOWN;
  c.scheme = std::string(scheme);
  c.hostName = std::string(host);
  const auto extra = tail.find_first_of("?#");
  c.urlPath = std::string(tail.substr(0, extra));
  if (extra != std::string_view::npos) c.extraInfo = std::string(tail.substr(extra));
  return true;
}

InternetProxySettings InternetGetProxySettings() {
  InternetProxySettings s;
  bool socks = false;
  const auto add = [&](std::string entry) {
    if (entry.empty()) return;
    if (!s.proxies.empty()) s.proxies += ';';
    s.proxies += entry;
  };
  // curl reads http_proxy in lower case only (an upper-case HTTP_PROXY can be
  // set by a CGI request header), so the settings reported here do too.
  if (std::string v = EnvValue("http_proxy", nullptr); !v.empty()) {
    const std::string hp = ProxyHostPort(v, socks);
    if (!hp.empty()) add("http=" + hp);
  }
  if (std::string v = EnvValue("https_proxy", "HTTPS_PROXY"); !v.empty()) {
    const std::string hp = ProxyHostPort(v, socks);
    if (!hp.empty()) add("https=" + hp);
  }
  if (std::string v = EnvValue("all_proxy", "ALL_PROXY"); !v.empty()) {
    const std::string hp = ProxyHostPort(v, socks);
    if (!hp.empty()) add(socks ? "socks=" + hp : hp);
  }
  for (const std::string& part : SplitString(EnvValue("no_proxy", "NO_PROXY"), ',')) {
    const std::string entry = Trim(part);
    if (entry.empty()) continue;
    if (!s.bypass.empty()) s.bypass += ';';
    s.bypass += entry;
  }
  s.enabled = !s.proxies.empty();
  return s;
}

namespace inet_detail {

bool IsHttpToken(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char ch : s) {
    if (IsAlpha(ch) || IsDigit(ch)) continue;
    switch (ch) {
      case '!':
      case '#':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '*':
      case '+':
      case '-':
      case '.':
      case '^':
      case '_':
      case '`':
      case '|':
      case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string EncodeRequestTarget(std::string_view object) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(object.size() + 1);
  if (object.empty() || object.front() != '/') out += '/';
  for (std::size_t i = 0; i < object.size(); ++i) {
    const auto b = static_cast<unsigned char>(object[i]);
    const bool escape =
        b == '%' && i + 2 < object.size() && IsHex(object[i + 1]) && IsHex(object[i + 2]);
    if (escape || (b > 0x20 && b < 0x7F && b != '#' && b != '%')) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::optional<CivilTime> ParseHttpDate(std::string_view text) {
  // Tokens separated by blanks and commas; the RFC 850 date "06-Nov-94" is
  // split at its hyphens, a zone offset "+0300"/"-0500" is kept whole.
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != ',' && text[j] != '\t') ++j;
    if (j > i) {
      std::string_view tok = text.substr(i, j - i);
      const bool offset = (tok.front() == '+' || tok.front() == '-');
      if (!offset && tok.find('-') != std::string_view::npos) {
        std::size_t k = 0;
        while (k <= tok.size()) {
          const std::size_t dash = std::min(tok.find('-', k), tok.size());
          if (dash > k) tokens.push_back(tok.substr(k, dash - k));
          k = dash + 1;
        }
      } else {
        tokens.push_back(tok);
      }
    }
    i = j;
  }

  int day = -1, month = 0, year = -1, hour = -1, minute = -1, second = -1;
  int offsetMinutes = 0;
  for (std::string_view tok : tokens) {
    unsigned long n = 0;
    if (tok.find(':') != std::string_view::npos) {
      const std::vector<std::string> hms = SplitString(tok, ':');
      unsigned long h = 0, m = 0, s = 0;
      if (hms.size() != 3 || hour >= 0 || !ParseUInt(hms[0], 23, h) || !ParseUInt(hms[1], 59, m) ||
          !ParseUInt(hms[2], 60, s))
        return std::nullopt;
      hour = static_cast<int>(h);
      minute = static_cast<int>(m);
      second = static_cast<int>(s == 60 ? 59 : s);  // a leap second reads as the second before
    } else if (tok.front() == '+' || tok.front() == '-') {
      unsigned long hhmm = 0;
      if (tok.size() != 5 || !ParseUInt(tok.substr(1), 2359, hhmm) || hhmm % 100 > 59)
        return std::nullopt;
      const int minutes = static_cast<int>(hhmm / 100 * 60 + hhmm % 100);
      offsetMinutes = tok.front() == '+' ? minutes : -minutes;
    } else if (IsDigit(tok.front())) {
      if (!ParseUInt(tok, 99999, n)) return std::nullopt;
      if (tok.size() <= 2 && day < 0) {
        day = static_cast<int>(n);
      } else if (year < 0 && (tok.size() == 4 || tok.size() == 2)) {
        year = static_cast<int>(tok.size() == 2 ? (n >= 70 ? 1900 + n : 2000 + n) : n);
      } else {
        return std::nullopt;
      }
    } else if (IsAlpha(tok.front())) {
      if (const int m = MonthOf(tok); m && tok.size() == 3 && month == 0) {
        month = m;
        continue;
      }
      const std::string lower = AsciiLowerCase(tok);
      if (lower == "gmt" || lower == "utc" || lower == "ut" || lower == "z") continue;
      static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
      bool isDay = false;
      for (std::string_view d : kDays) isDay = isDay || lower.rfind(d, 0) == 0;
      if (!isDay) return std::nullopt;  // an unknown zone or word: no guessing
    } else {
      return std::nullopt;
    }
  }
  if (day < 1 || month == 0 || year < 1601 || year > 9999 || hour < 0) return std::nullopt;
  if (day > DaysInMonth(year, month)) return std::nullopt;
  CivilTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  TDateTime value = 0;
  if (!TryEncodeDateTime(t, value)) return std::nullopt;
  value -= offsetMinutes / 1440.0;
  try {
    return DecodeDateTime(value);
  } catch (const EDateTimeError&) {
    return std::nullopt;
  }
}

std::optional<std::string> UrlHostOf(std::string_view server) {
  if (server.empty()) return std::nullopt;
  const auto ipv6 = [](std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s)
      if (!IsHex(ch) && ch != ':' && ch != '.') return false;
    return true;
  };
  if (server.front() == '[') {
    if (server.size() < 3 || server.back() != ']' || !ipv6(server.substr(1, server.size() - 2)))
      return std::nullopt;
    return std::string(server);
  }
  if (server.find(':') != std::string_view::npos) {
    if (!ipv6(server)) return std::nullopt;
    return "[" + std::string(server) + "]";
  }
  for (char ch : server) {
    const auto b = static_cast<unsigned char>(ch);
    if (!(IsAlpha(ch) || IsDigit(ch) || ch == '-' || ch == '.' || ch == '_' || b >= 0x80))
      return std::nullopt;
  }
  return std::string(server);
}

}  // namespace inet_detail

}  // namespace tarvo::platform
