#include <gtest/gtest.h>

#include <string>

#include "http/TarvoWinInet.h"
#include "testing/HttpTestServer.h"
#include "testing/Sandbox.h"

namespace tarvo {
namespace {

struct ParseCase {
  const char* protocol;
  const char* proxies;
  bool found;
  const char* host;
  const char* port;
};

TEST(TarvoProxy, ParseFindsTheEntryForTheProtocol) {
  const ParseCase cases[] = {
      // One host without a prefix serves every protocol, with its default port.
      {"http", "proxy", true, "proxy", "80"},
      {"https", "proxy", true, "proxy", "443"},
      {"ftp", "proxy", true, "proxy", "21"},
      {"socks", "proxy", true, "proxy", "1080"},
      {"gopher", "proxy", true, "proxy", ""},
      {"http", "proxy:8080", true, "proxy", "8080"},
      {"http", "host.example.com:3128", true, "host.example.com", "3128"},
      {"http", "10.0.0.1:8080", true, "10.0.0.1", "8080"},
      // Protocol entries.
      {"https", "http=a:8080;https=b", true, "b", "443"},
      {"ftp", "http=a:8080;https=b", false, "", ""},
      {"http", "http=a:8080;https=b", true, "a", "8080"},
      {"https", "https=secure:8443;http=plain:81", true, "secure", "8443"},
      {"http", "https=secure:8443;http=plain:81", true, "plain", "81"},
      {"socks", "socks=s:1081", true, "s", "1081"},
      {"socks", "socks=s", true, "s", "1080"},
      {"socks", "http=h:2;socks=s", true, "s", "1080"},
      {"ftp", "ftp=f", true, "f", "21"},
      {"https", "ftp=f:1;socks=s:2", false, "", ""},
      {"http", "ftp=f:21", false, "", ""},
      // Case does not matter, neither in the protocol nor in the prefix.
      {"HTTP", "http=a:1", true, "a", "1"},
      {"http", "HTTP=a:1", true, "a", "1"},
      {"HTTPS", "HttpS=A:99", true, "A", "99"},
      // The first entry that fits wins; an entry without prefix fits all.
      {"https", "http=a:1;b:2", true, "b", "2"},
      {"http", "b:2;http=a:1", true, "b", "2"},
      {"http", "socks=s:1;http=h:2", true, "h", "2"},
      // Separators.
      {"http", "http=a:1;", true, "a", "1"},
      {"https", "http=a:1;;https=b:2", true, "b", "2"},
      {"http", "", false, "", ""},
      {"http", ";", false, "", ""},
      // Entries the pattern does not take.
      {"http", "a:notanumber", false, "", ""},
      {"http", "http=a:1:2", false, "", ""},
      {"http", "a^b:1", false, "", ""},
  };
  for (const ParseCase& c : cases) {
    std::string host = "x", port = "y";
    EXPECT_EQ(TWinInetProxy::Parse(c.protocol, c.proxies, host, port), c.found)
        << c.protocol << " in " << c.proxies;
    EXPECT_EQ(host, c.host) << c.protocol << " in " << c.proxies;
    EXPECT_EQ(port, c.port) << c.protocol << " in " << c.proxies;
  }
}

TEST(TarvoProxy, InBypassComparesWholeEntriesIgnoringCase) {
  const struct {
    const char* host;
    const char* bypass;
    bool expected;
  } cases[] = {
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"example.com", "a.com;example.com", true},
      {"example.com", "example.com;", true},
      {"example.com", " example.com ; b", true},
      {"localhost", "localhost;127.0.0.1", true},
      {"127.0.0.1", "localhost;127.0.0.1", true},
      {"example.com", "a.com;b.com", false},
      {"example.com", "", false},
      {"example.com", "*.com", false},
      {"example.com", "<local>", false},
      {"www.example.com", "example.com", false},
      {"example.com", "example.com.", false},
      {"", ";;", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TWinInetProxy::InBypass(c.host, c.bypass), c.expected) << c.host << " / " << c.bypass;
}

TEST(TarvoProxy, DefaultPortByProtocolName) {
  EXPECT_EQ(TWinInetProxy::DefaultPort("http"), "80");
  EXPECT_EQ(TWinInetProxy::DefaultPort("HTTPS"), "443");
  EXPECT_EQ(TWinInetProxy::DefaultPort("ftp"), "21");
  EXPECT_EQ(TWinInetProxy::DefaultPort("Socks"), "1080");
  EXPECT_EQ(TWinInetProxy::DefaultPort("gopher"), "");
  EXPECT_EQ(TWinInetProxy::DefaultPort(""), "");
}

TEST(TarvoProxy, EnabledFollowsThePlatformSettings) {
  tarvo::testing::ProxyEnvironmentCleared cleared;
  tarvo::testing::Sandbox box;
  std::string host, port;
  EXPECT_FALSE(TWinInetProxy::Enabled("http://example.com", host, port));

  box.SetEnv("http_proxy", "http://user:secret@plain.proxy:3128/");
  box.SetEnv("HTTPS_PROXY", "secure.proxy:8443");
  box.SetEnv("no_proxy", "intranet, localhost");
  bool enabled = false;
  std::string proxies, bypass;
  TWinInetProxy::Info(enabled, proxies, bypass);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(proxies, "http=plain.proxy:3128;https=secure.proxy:8443");
  EXPECT_EQ(bypass, "intranet;localhost");

  const struct {
    const char* host;
    bool expected;
    const char* proxyHost;
    const char* proxyPort;
  } cases[] = {
      {"http://example.com", true, "plain.proxy", "3128"},
      {"example.com", true, "plain.proxy", "3128"},
      {"HTTPS://example.com", true, "secure.proxy", "8443"},
      {"http://intranet", false, "", ""},
      {"https://LOCALHOST", false, "", ""},
      {"ftp://example.com", false, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TWinInetProxy::Enabled(c.host, host, port), c.expected) << c.host;
    EXPECT_EQ(host, c.proxyHost) << c.host;
    EXPECT_EQ(port, c.proxyPort) << c.host;
  }

  // A SOCKS proxy for everything comes last, without a prefix for the
  // protocols it serves through the scheme.
  box.SetEnv("ALL_PROXY", "socks5://socks.proxy:1080");
  TWinInetProxy::Info(enabled, proxies, bypass);
  EXPECT_EQ(proxies, "http=plain.proxy:3128;https=secure.proxy:8443;socks=socks.proxy:1080");
  EXPECT_TRUE(TWinInetProxy::Enabled("socks://example.com", host, port));
  EXPECT_EQ(host, "socks.proxy");
}

}  // namespace
}  // namespace tarvo
