// Proxy discovery from the environment and from Firefox profile fixtures
// under a temporary home, and the proxy list and bypass rules.
#include "talk/base/proxydetect.h"
#include "talk/base/proxydetect_testutil.h"
#include "testsupport/tempfolder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>


namespace talk_base {
namespace {

// Sets the proxy variables (and HOME) for one test and restores them.
class ProxyEnvironmentTest : public testing::Test {
 protected:
  void Set(const std::map<std::string, std::string>& values) {
    // Every proxy variable is cleared first, so each row sees only its own values; HOME stays as
    // the fixture set it.
    ScopedProxyEnvironment::Clear();
    for (const auto& v : values)
      setenv(v.first.c_str(), v.second.c_str(), 1);
  }
  // Writes a file under the temporary home, making folders.
  void WriteHome(const std::string& relative, const std::string& content) {
    // The relative path is appended without a separator, as the expected paths below also are.
    // mkdir on an existing folder fails and the failure is ignored, so rows can rewrite files.
    std::string path = home_.path();
    size_t from = 0;
    while (true) {
      size_t slash = relative.find('/', from);
      if (slash == std::string::npos)
        break;
      mkdir((path + relative.substr(0, slash)).c_str(), 0755);
      from = slash + 1;
    }
    std::ofstream out(path + relative);
    out << content;
  }

  rktest::TempFolder home_;
  // Declared after home_, so it is built after the folder and can take its path, and it is
  // destroyed before the folder.
  ScopedProxyEnvironment environment_{home_.path()};
};

// Each row runs under three agents that all lack the first pattern (empty, the second pattern,
// other), so every one must take the environment path and give the same result.
TEST_F(ProxyEnvironmentTest, EnvironmentTable) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    bool found;
    ProxyType type;
    const char* host;
    int port;
    const char* user;
  } rows[] = {
      {"http_proxy", {{"http_proxy", "http://proxy.test:3128/"}},
       "http://dest.test/", true, PROXY_HTTPS, "proxy.test", 3128, ""},
      {"https before http",
       {{"http_proxy", "http://p1.test:1"}, {"https_proxy", "https://p2.test:2"}},
       "https://dest.test/", true, PROXY_HTTPS, "p2.test", 2, ""},
      {"socks in all_proxy first",
       {{"https_proxy", "p2.test:2"},
        {"all_proxy", "socks5://dave:pw@sox.test:1081"}},
       "https://dest.test/", true, PROXY_SOCKS, "sox.test", 1081, "dave"},
      {"plain all_proxy: kind unknown", {{"all_proxy", "any.test:8000"}},
       "http://dest.test/", true, PROXY_UNKNOWN, "any.test", 8000, ""},
      {"upper case", {{"HTTP_PROXY", "up.test:81"}}, "http://dest.test/", true,
       PROXY_HTTPS, "up.test", 81, ""},
      {"default socks port", {{"all_proxy", "socks://s.test"}},
       "http://dest.test/", true, PROXY_SOCKS, "s.test", 1080, ""},
      {"bypassed by no_proxy",
       {{"http_proxy", "p.test:1"}, {"no_proxy", ".local, 10.0.0.0/8"}},
       "http://10.1.2.3/", false, PROXY_NONE, "", 0, ""},
      {"suffix bypass",
       {{"http_proxy", "p.test:1"}, {"no_proxy", ".local, 10.0.0.0/8"}},
       "http://printer.local/", false, PROXY_NONE, "", 0, ""},
      {"not bypassed",
       {{"http_proxy", "p.test:1"}, {"no_proxy", ".local, 10.0.0.0/8"}},
       "http://dest.test/", true, PROXY_HTTPS, "p.test", 1, ""},
      {"bad port", {{"http_proxy", "p.test:99999"}}, "http://dest.test/",
       false, PROXY_NONE, "", 0, ""},
      {"unknown scheme", {{"http_proxy", "ftp://p.test:21"}},
       "http://dest.test/", false, PROXY_NONE, "", 0, ""},
      {"nothing set", {}, "http://dest.test/", false, PROXY_NONE, "", 0, ""},
  };
  // Notable rows: https_proxy beats http_proxy; a SOCKS all_proxy beats https_proxy and brings its
  // user name; port 99999 and an ftp scheme both fail without falling back; a bypass leaves the
  // kind at PROXY_NONE.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Set(row.env);
    for (const char* agent : {"", "Mozilla/4.0 (compatible; MSIE 6.0)",
                              "rokva/1.0"}) {
      // A fresh ProxyInfo for each agent, so a kind left by one call cannot carry over into the
      // next.
      ProxyInfo proxy;
      EXPECT_EQ(row.found, GetProxySettingsForUrl(agent, row.url, proxy));
      EXPECT_EQ(row.type, proxy.type);
      if (row.found) {
        EXPECT_EQ(row.host, proxy.address.hostname());
        EXPECT_EQ(row.port, proxy.address.port());
        EXPECT_EQ(row.user, proxy.username);
      }
    }
  }
}

// Two profiles, and only the second is marked default; the first gets a prefs.js naming
// wrong.test, so choosing the wrong profile shows up as a wrong host.
const char kProfiles[] =
    "[General]\n"
    "StartWithLastProfile=1\n"
    "\n"
    "[Profile0]\n"
    "Name=other\n"
    "IsRelative=1\n"
    "Path=other.profile\n"
    "\n"
    "[Profile1]\n"
    "Name=default\n"
    "IsRelative=1\n"
    "Path=main.default\n"
    "Default=1\n";

TEST_F(ProxyEnvironmentTest, FirefoxProfiles) {
  struct Row {
    const char* name;
    std::string prefs;
    const char* url;
    bool found;
    ProxyType type;
    const char* host;
    int port;
    bool autodetect;
  } rows[] = {
      {"shared settings",
       "# Mozilla User Preferences\n"
       "/* comment */\n"
       "user_pref(\"network.proxy.type\", 1);\n"
       "user_pref(\"network.proxy.share_proxy_settings\", true);\n"
       "user_pref(\"network.proxy.http\", \"p.test\");\n"
       "user_pref(\"network.proxy.http_port\", 3128);\n"
       "user_pref(\"browser.other\", \"x\");\n"
       "garbage line\n",
       "http://dest.test/", true, PROXY_UNKNOWN, "p.test", 3128, false},
      {"socks wins over http",
       "user_pref(\"network.proxy.type\", 1);\n"
       "user_pref(\"network.proxy.http\", \"h.test\");\n"
       "user_pref(\"network.proxy.http_port\", 80);\n"
       "user_pref(\"network.proxy.socks\", \"s.test\");\n"
       "user_pref(\"network.proxy.socks_port\", 1080);\n",
       "http://dest.test/", true, PROXY_SOCKS, "s.test", 1080, false},
      {"ssl", 
       "user_pref(\"network.proxy.type\", 1);\n"
       "user_pref(\"network.proxy.ssl\", \"t.test\");\n"
       "user_pref(\"network.proxy.ssl_port\", 443);\n",
       "https://dest.test/", true, PROXY_HTTPS, "t.test", 443, false},
      {"default bypass",
       "user_pref(\"network.proxy.type\", 1);\n"
       "user_pref(\"network.proxy.http\", \"h.test\");\n"
       "user_pref(\"network.proxy.http_port\", 80);\n",
       "http://127.0.0.1/", true, PROXY_NONE, "", 0, false},
      {"auto-detect gives none",
       "user_pref(\"network.proxy.type\", 4);\n",
       "http://dest.test/", false, PROXY_NONE, "", 0, true},
      {"direct", "user_pref(\"network.proxy.type\", 0);\n",
       "http://dest.test/", true, PROXY_NONE, "", 0, false},
  };
  WriteHome(".mozilla/firefox/profiles.ini", kProfiles);
  WriteHome(".mozilla/firefox/other.profile/prefs.js",
            "user_pref(\"network.proxy.type\", 1);\n"
            "user_pref(\"network.proxy.http\", \"wrong.test\");\n");
  // The environment is not read for Firefox.
  Set({{"http_proxy", "env.test:1"}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the default profile's prefs.js changes between rows; profiles.ini stays the same.
    WriteHome(".mozilla/firefox/main.default/prefs.js", row.prefs);
    ProxyInfo proxy;
    EXPECT_EQ(row.found, GetProxySettingsForUrl(
                             "Mozilla/5.0 Gecko Firefox/115.0", row.url, proxy));
    EXPECT_EQ(row.type, proxy.type);
    EXPECT_EQ(row.autodetect, proxy.autodetect);
    // Host and port are checked only when a proxy kind was set.
    if (row.type != PROXY_NONE) {
      EXPECT_EQ(row.host, proxy.address.hostname());
      EXPECT_EQ(row.port, proxy.address.port());
    }
  }
}

TEST_F(ProxyEnvironmentTest, FirefoxProfileChoice) {
  Pathname profile;
  // No profiles.ini exists yet under the new home, so no profile is found.
  EXPECT_FALSE(GetDefaultFirefoxProfile(&profile));
  // Without a default mark, the last section with a path.
  WriteHome(".mozilla/firefox/profiles.ini",
            "[Profile0]\nPath=a.one\n[Profile1]\nPath=b.two\n");
  ASSERT_TRUE(GetDefaultFirefoxProfile(&profile));
  // The chosen folder is reported with a trailing '/'.
  EXPECT_EQ(home_.path() + ".mozilla/firefox/b.two/", profile.pathname());
  // An absolute path.
  WriteHome(".mozilla/firefox/profiles.ini",
            "[Profile0]\nIsRelative=0\nPath=/opt/ff/p\nDefault=1\n"
            "[Profile1]\nPath=b.two\n");
  // Default=1 in the first section ends the scan, so the later relative section is never read;
  // IsRelative=0 makes the path absolute.
  ASSERT_TRUE(GetDefaultFirefoxProfile(&profile));
  EXPECT_EQ("/opt/ff/p/", profile.pathname());
  // A profile without prefs.js: nothing found.
  ProxyInfo proxy;
  // The chosen folder has no prefs.js, so reading the preferences fails before the proxy is
  // touched.
  EXPECT_FALSE(GetFirefoxProxySettings("http://dest.test/", &proxy));
}

// Each row is checked alone and also as the second item of a list with blanks around it and a
// non-matching first item, so splitting and trimming must not change the answer.
TEST(ProxyLists, ItemMatchTable) {
  struct Row {
    const char* url;
    const char* item;
    bool match;
  } rows[] = {
      {"http://10.1.2.3/", "10.0.0.0/8", true},
      {"http://11.1.2.3/", "10.0.0.0/8", false},
      {"http://ten.test/", "10.0.0.0/8", false},
      {"http://10.1.2.3/", "10.1.2.3", true},
      {"http://10.1.2.4/", "10.1.2.3", false},
      {"http://10.1.2.4/", "0.0.0.0/0", true},
      {"http://a.example.test/", ".example.test", true},
      {"http://A.EXAMPLE.test/", ".example.test", true},
      {"http://example.test/", ".example.test", false},
      {"http://a.example.test:8080/", "*.example.test:8080", true},
      {"http://a.example.test/", "*.example.test:8080", false},
      {"http://localhost/", "localhost", true},
      {"http://localhost.test/", "localhost", false},
  };
  // Notable rows: a host name never matches an address range because it is not resolved; /0
  // matches every address; a domain suffix needs a longer host and ignores case; a port suffix
  // must equal the URL's port.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.url) + " " + row.item);
    Url<char> url(row.url);
    std::string item = row.item;
    // item is a writable copy because ProxyItemMatch cuts it at ':'.
    EXPECT_EQ(row.match, ProxyItemMatch(url, &item[0], item.size()));
    EXPECT_EQ(row.match, ProxyListMatch(url, std::string(" x.nowhere , ") +
                                                 row.item + " ",
                                        ','));
  }
  // Items of 256 characters or more never match.
  std::string long_item(300, '*');
  EXPECT_FALSE(ProxyListMatch(Url<char>("http://a.test/"), long_item, ','));
  // A single '*' matches, so only the length rule rejects the longer pattern.
  EXPECT_TRUE(ProxyListMatch(Url<char>("http://a.test/"), "*", ','));
}

TEST(ProxyLists, ParseProxyTable) {
  struct Row {
    const char* text;
    bool found;
    ProxyType type;
    const char* host;
    int port;
  } rows[] = {
      {"https=A:8080;socks=B:1080", true, PROXY_SOCKS, "B", 1080},
      {"A:1 B:2", true, PROXY_UNKNOWN, "A", 1},
      {"A:1 https=B:2", true, PROXY_HTTPS, "B", 2},
      {"HTTPS=h:0x50", true, PROXY_HTTPS, "h", 80},
      {"h:010", true, PROXY_UNKNOWN, "h", 8},
      {"noport; h:12x", false, PROXY_NONE, "", 0},
      {"ftp=f:21", true, PROXY_UNKNOWN, "f", 21},
      {"", false, PROXY_NONE, "", 0},
      {";;\t ;", false, PROXY_NONE, "", 0},
  };
  // Notable rows: SOCKS outranks HTTPS whatever the order; of two unknown kinds the first stays;
  // strtol base 0 reads 0x50 as 80 and 010 as 8; ftp= still gives a proxy of kind unknown;
  // separators alone give nothing.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ProxyInfo proxy;
    EXPECT_EQ(row.found, ParseProxy(row.text, &proxy));
    EXPECT_EQ(row.type, proxy.type);
    if (row.found) {
      EXPECT_EQ(row.host, proxy.address.hostname());
      EXPECT_EQ(row.port, proxy.address.port());
    }
  }
  ProxyInfo proxy;
  // An item of 2002 characters is over the 1023-character limit and is skipped, leaving no proxy.
  EXPECT_FALSE(ParseProxy(std::string(2000, 'a') + ":1", &proxy));
  EXPECT_TRUE(EndsWith("name.test", ".test"));
  EXPECT_FALSE(EndsWith("test", "a.test"));
  EXPECT_EQ(0, GetAgent("x Firefox/1"));
  EXPECT_EQ(1, GetAgent("MSIE 6"));
  // A null agent counts as other, not as empty.
  EXPECT_EQ(2, GetAgent(nullptr));
  EXPECT_EQ(3, GetAgent(""));
}

}  // namespace
}  // namespace talk_base
