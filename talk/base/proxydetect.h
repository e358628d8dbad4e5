#pragma once
// Finds which proxy a connection to a URL should use: from the user's
// environment (https_proxy, http_proxy, all_proxy, no_proxy), or from the
// default Firefox profile's preferences when the user agent names Firefox.
// Also parses proxy lists written as text and matches URLs against bypass
// lists. The functions keep no state; they block on file access and run on
// the calling thread.

#include <map>
#include <string>

#include "talk/base/httpcommon.h"
#include "talk/base/pathutils.h"
#include "talk/base/proxyinfo.h"

namespace talk_base {

// Names and values, both text.
class StringMap {
 public:
  // Inserts or replaces.
  void Add(const std::string& name, const std::string& value) {
    map_[name] = value;
  }
  // The value, or def when absent; the reference stays valid until the
  // next Get.
  const std::string& Get(const std::string& name,
                         const std::string& def = "") const {
    std::map<std::string, std::string>::const_iterator it = map_.find(name);
    if (it != map_.end())
      return it->second;
    def_ = def;
    return def_;
  }
  bool IsSet(const std::string& name) const {
    return map_.find(name) != map_.end();
  }

 private:
  std::map<std::string, std::string> map_;
  mutable std::string def_;
};

// User-agent patterns that choose where settings are read.
extern const char kFirefoxPattern[];
extern const char kInternetExplorerPattern[];

// The browser kind of an agent: 0 Firefox, 1 Internet Explorer, 2 other,
// 3 empty.
int GetAgent(const char* agent);

// True when settings were found. The last flag is not used.
bool GetProxySettingsForUrl(const char* agent, const char* url,
                            ProxyInfo& proxy, bool long_operation = false);
// The user's own settings (the environment); a URL that matches no_proxy
// gets no proxy.
bool GetSystemDefaultProxySettings(const char* agent, const char* url,
                                   ProxyInfo* proxy);
// The environment's proxies: a SOCKS proxy in all_proxy first, then
// https_proxy, then http_proxy (both HTTP proxies), then a plain all_proxy
// (kind unknown). Credentials in the proxy URL are taken; otherwise the
// account store is asked (it answers "not found" here).
bool GetEnvironmentProxySettings(ProxyInfo* proxy);
// The account store look-up for the proxy's user name. Linux keeps no such
// store for proxies: "not found", which is not a failure.
bool p_putPasswordInProxyInfo(ProxyInfo* proxy);

// Firefox (default profile under ~/.mozilla/firefox).
bool GetFirefoxProxySettings(const char* url, ProxyInfo* proxy);
bool GetDefaultFirefoxProfile(Pathname* profile_path);
bool GetFirefoxProfilePath(Pathname* path);
// Reads the user_pref lines of a prefs file whose names start with prefix
// (the prefix is cut off); false when the file cannot be opened.
bool ReadFirefoxPrefs(const Pathname& filename, const char* prefix,
                      StringMap* settings);

// Always false: no automatic configuration here.
bool AutoDetectProxySettings(const char* agent, const char* url,
                             ProxyInfo* proxy);

// Reads "host:port" items, optionally "protocol=host:port" (socks, https),
// separated by blanks, ';' or tabs; keeps the best kind. True when a proxy
// was found.
bool ParseProxy(const std::string& saddress, ProxyInfo* proxy);
// True when an item of the list (separated by sep) matches the URL: IPv4
// address with prefix length, ".domain" suffix, or a '*' pattern, each with
// an optional ":port".
bool ProxyListMatch(const Url<char>& url, const std::string& proxy_list,
                    char sep);
bool ProxyItemMatch(const Url<char>& url, char* item, size_t len);
bool EndsWith(const std::string& a, const std::string& b);

}  // namespace talk_base
