/*
 * Works out the proxy for a URL from one of two sources, chosen by the user agent: a browser
 * profile's prefs.js, found through profiles.ini under HOME, or the proxy environment variables
 * filtered by no_proxy. Both paths fill the caller's ProxyInfo field by field. A result that asks
 * for automatic configuration is passed to AutoDetectProxySettings, which always fails here, and
 * the kind is then reset to PROXY_NONE. Text parsers turn proxy URLs and "host:port" lists into a
 * kind, an address and credentials. A bypass matcher compares a URL's host and port with list
 * items. No state is kept between calls.
 */
#include "talk/base/proxydetect.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>

#include "talk/base/common.h"
#include "talk/base/cryptstring.h"
#include "talk/base/filestream.h"
#include "talk/base/fileutils.h"
#include "talk/base/logging.h"
#include "talk/base/socketaddress.h"
#include "talk/base/stream.h"
#include "talk/base/stringutils.h"

namespace talk_base {

// GetAgent looks for these in the user agent; only an agent that contains the first one is sent to
// the browser profile.
const char kFirefoxPattern[] = "Firefox";
const char kInternetExplorerPattern[] = "MSIE";

// The first position in str of any character of delim, or null.
const char* strchr(const char* str, const char* delim) {
  // This overload takes a set of characters, so calls in this namespace that want the C
  // single-character version write ::strchr, as ParseProxy and ProxyItemMatch do.
  return ::strpbrk(str, delim);
}

namespace {

// How much a proxy kind says about the proxy; a higher rank wins.
int ProxyRank(ProxyType type) {
  // Worked order: SOCKS 3 > HTTPS 2 > UNKNOWN 1 > NONE 0, so for "A:1 https=B:2" ParseProxy
  // replaces the unknown A with B.
  switch (type) {
    case PROXY_NONE: return 0;
    case PROXY_HTTPS: return 2;
    case PROXY_SOCKS: return 3;
    case PROXY_UNKNOWN: return 1;
  }
  // Reached only for a value outside the enumeration.
  return 0;
}

bool Better(ProxyType lhs, ProxyType rhs) {
  // The comparison is strict, so an equal rank never replaces and the first of equal kinds is
  // kept.
  return ProxyRank(lhs) > ProxyRank(rhs);
}

// The environment variable in lower case, else in upper case; empty when
// neither is set.
std::string ProxyEnvironment(const char* lower) {
  const char* value = getenv(lower);
  // An empty lower-case value counts as unset, so "no_proxy=" together with a set NO_PROXY still
  // picks up NO_PROXY.
  if (!value || !*value) {
    std::string upper(lower);
    for (char& c : upper)
      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    value = getenv(upper.c_str());
  }
  return value ? std::string(value) : std::string();
}

// Reads "[scheme://][user[:password]@]host[:port][/...]". Without a scheme
// the kind is plain_type; "socks..." schemes give a SOCKS proxy and
// "http"/"https" an HTTP proxy; other schemes are refused.
bool ParseProxyUrl(const std::string& text, ProxyType plain_type,
                   ProxyInfo* proxy) {
  std::string rest = string_trim(text);
  ProxyType type = plain_type;
  size_t scheme_end = rest.find("://");
  if (scheme_end != std::string::npos) {
    std::string scheme = rest.substr(0, scheme_end);
    rest = rest.substr(scheme_end + 3);
    // Only the first five letters are compared, so any scheme that begins with socks, such as
    // socks4 or socks5, counts as SOCKS.
    if (strncasecmp(scheme.c_str(), "socks", 5) == 0) {
      type = PROXY_SOCKS;
    } else if (strcasecmp(scheme.c_str(), "http") == 0 ||
               strcasecmp(scheme.c_str(), "https") == 0) {
      type = PROXY_HTTPS;
    } else {
      LOG(LS_WARNING) << "Proxy with unknown scheme [" << scheme << "]";
      return false;
    }
  }
  // The path is cut off before '@' and ':' are searched for, so characters in it cannot be taken
  // for credentials or a port.
  size_t slash = rest.find('/');
  if (slash != std::string::npos)
    rest.erase(slash);
  std::string user, password;
  // The last '@' separates the credentials from the host, so a password may contain '@'; the user
  // name ends at the first ':', so the password may contain ':'.
  size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = userinfo.find(':');
    user = userinfo.substr(0, colon);
    if (colon != std::string::npos)
      password = userinfo.substr(colon + 1);
  }
  std::string host = rest;
  // The default when no port is written is 1080 for SOCKS and 80 otherwise.
  int port = (type == PROXY_SOCKS) ? 1080 : 80;
  // The last ':' starts the port; "p.test:" with no digits, "p.test:12x" and "p.test:99999" are
  // all refused instead of falling back to the default.
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    host = rest.substr(0, colon);
    std::string digits = rest.substr(colon + 1);
    char* end = nullptr;
    long value = strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || value < 0 || value > 65535) {
      LOG(LS_WARNING) << "Proxy with invalid port [" << text << "]";
      return false;
    }
    port = static_cast<int>(value);
  }
  // An input such as "user@:8080" leaves an empty host and is refused.
  if (host.empty())
    return false;
  proxy->type = type;
  proxy->address.SetIP(host);
  proxy->address.SetPort(port);
  // Credentials are stored only when a user name is present; a password on its own is dropped, and
  // GetEnvironmentProxySettings then asks the account store.
  if (!user.empty()) {
    proxy->username = user;
    InsecureCryptStringImpl secret;
    secret.password() = password;
    proxy->password = CryptString(secret);
    // Plain copies of the password do not outlive this call.
    std::fill(secret.password().begin(), secret.password().end(), '\0');
    std::fill(password.begin(), password.end(), '\0');
  }
  return true;
}

bool IsSocksUrl(const std::string& text) {
  // This only decides whether all_proxy is tried first; it does not check that the rest of the
  // text parses.
  return strncasecmp(string_trim(text).c_str(), "socks", 5) == 0;
}

}  // namespace

int GetAgent(const char* agent) {
  // A null agent counts as other (2), not empty (3); checking the patterns before emptiness cannot
  // change the result, since an empty string contains neither.
  if (!agent)
    return 2;
  if (::strstr(agent, kFirefoxPattern))
    return 0;
  if (::strstr(agent, kInternetExplorerPattern))
    return 1;
  if (!*agent)
    return 3;
  return 2;
}

bool GetProxySettingsForUrl(const char* agent, const char* url,
                            ProxyInfo& proxy, bool /*long_operation*/) {
  bool success;
  // Only kind 0 reads the browser profile; every other agent, including one with the second
  // pattern, reads the environment.
  if (GetAgent(agent) == 0)
    success = GetFirefoxProxySettings(url, &proxy);
  else
    success = GetSystemDefaultProxySettings(agent, url, &proxy);

  // Automatic configuration is tried only after a successful read that asked for it, through the
  // autodetect flag or an autoconfig_url.
  if (!success || (!proxy.autodetect && proxy.autoconfig_url.empty()))
    return success;

  // AutoDetectProxySettings always returns false here, so such a result ends as false with kind
  // PROXY_NONE, while the flag and the URL stay set.
  success = AutoDetectProxySettings(agent, url, &proxy);
  if (!success)
    proxy.type = PROXY_NONE;
  return success;
}

bool GetSystemDefaultProxySettings(const char* /*agent*/, const char* url,
                                   ProxyInfo* proxy) {
  std::string no_proxy = ProxyEnvironment("no_proxy");
  if (!no_proxy.empty()) {
    // bypass_list is set to no_proxy whether or not the URL matches it.
    proxy->bypass_list = no_proxy;
    Url<char> purl(url ? url : "");
    if (purl.valid() && ProxyListMatch(purl, no_proxy, ','))
      return false;
  }
  return GetEnvironmentProxySettings(proxy);
}

bool GetEnvironmentProxySettings(ProxyInfo* proxy) {
  std::string all = ProxyEnvironment("all_proxy");
  std::string https = ProxyEnvironment("https_proxy");
  std::string http = ProxyEnvironment("http_proxy");
  bool found = false;
  if (!all.empty() && IsSocksUrl(all))
    found = ParseProxyUrl(all, PROXY_SOCKS, proxy);
  if (!found && !https.empty())
    found = ParseProxyUrl(https, PROXY_HTTPS, proxy);
  if (!found && !http.empty())
    found = ParseProxyUrl(http, PROXY_HTTPS, proxy);
  // A non-SOCKS all_proxy is tried last, with kind unknown unless its scheme says http or https.
  if (!found && !all.empty())
    found = ParseProxyUrl(all, PROXY_UNKNOWN, proxy);
  if (!found)
    return false;
  // Credentials taken from the URL make the account store look-up unnecessary.
  if (!proxy->username.empty())
    return true;
  return p_putPasswordInProxyInfo(proxy);
}

bool p_putPasswordInProxyInfo(ProxyInfo* proxy) {
  // Only the three real proxy kinds are accepted; PROXY_NONE or any other value is an error.
  if (proxy->type != PROXY_SOCKS && proxy->type != PROXY_HTTPS &&
      proxy->type != PROXY_UNKNOWN) {
    LOG(LS_ERROR) << "asked for proxy password for unknown proxy type.";
    return false;
  }
  LOG(LS_INFO) << "trying to get proxy username/password";
  LOG(LS_INFO) << "...username/password info not found";
  // Nothing is filled in: the user name stays empty and true is still returned.
  return true;
}

bool AutoDetectProxySettings(const char* /*agent*/, const char* /*url*/,
                             ProxyInfo* /*proxy*/) {
  LOG(LS_WARNING) << "Proxy auto-detection not implemented for this platform";
  return false;
}

//////////////////////////////////////////////////////////////////////
// Firefox
//////////////////////////////////////////////////////////////////////

bool GetFirefoxProfilePath(Pathname* path) {
  // The profile root is HOME joined with two folders; no other source for the home folder is
  // tried.
  const char* home = getenv("HOME");
  if (!home || !*home) {
    LOG(LS_ERROR) << "HOME not set";
    return false;
  }
  path->clear();
  path->SetFolder(std::string(home));
  path->AppendFolder(".mozilla");
  path->AppendFolder("firefox");
  return true;
}

bool GetDefaultFirefoxProfile(Pathname* profile_path) {
  ASSERT(nullptr != profile_path);
  Pathname path;
  if (!GetFirefoxProfilePath(&path))
    return false;
  Pathname ini(path.pathname(), "profiles.ini");
  // A missing profiles.ini means there is no profile.
  FILE* fp = fopen(ini.pathname().c_str(), "r");
  if (!fp)
    return false;

  Pathname candidate;
  bool relative = true;
  char buffer[1024];
  // Each section starts fresh (relative, no path), and its Path= sets the candidate. A Default=
  // line other than 0 that follows a path ends the scan. Without any default mark, the last
  // section's path is kept if that section has one, e.g. b.two for sections a.one and then b.two.
  while (fgets(buffer, sizeof(buffer), fp)) {
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    if (line.empty())
      continue;
    if (line[0] == '[') {
      relative = true;
      candidate.clear();
    } else if (line.compare(0, 11, "IsRelative=") == 0 && line.size() > 11) {
      relative = (line[11] != '0');
    } else if (line.compare(0, 5, "Path=") == 0 && line.size() > 5) {
      if (relative) {
        candidate = path;
        candidate.AppendFolder(line.substr(5));
      } else {
        candidate.clear();
        candidate.SetFolder(line.substr(5));
      }
    } else if (line.compare(0, 8, "Default=") == 0 && line.size() >= 9 &&
               line[8] != '0' && !candidate.empty()) {
      break;
    }
  }
  fclose(fp);
  if (candidate.empty())
    return false;
  *profile_path = candidate;
  return true;
}

bool ReadFirefoxPrefs(const Pathname& filename, const char* prefix,
                      StringMap* settings) {
  std::unique_ptr<FileStream> fs(Filesystem::OpenFile(filename, "r"));
  if (!fs) {
    LOG(LS_ERROR) << "Failed to open file: " << filename.pathname();
    return false;
  }

  const size_t prefix_len = strlen(prefix);
  std::string line;
  while (fs->ReadLine(&line) == SR_SUCCESS) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty() || line.size() > 1024 || line[0] == '#' ||
        line.compare(0, 2, "/*") == 0 || line.compare(0, 2, " *") == 0) {
      continue;
    }
    char buffer[1024];
    strcpyn(buffer, sizeof(buffer), line.c_str());
    // The positions start at 0 because %n is not written when sscanf stops early, so vend > 0
    // means the pattern matched through the value. Example: user_pref("network.proxy.http",
    // "p.test"); gives the name network.proxy.http and the value p.test, which is stored as http
    // under the prefix network.proxy.
    int nstart = 0, nend = 0, vstart = 0, vend = 0;
    sscanf(buffer, "user_pref(\"%n%*[^\"]%n\", %n%*[^)]%n);", &nstart, &nend,
           &vstart, &vend);
    if (vend > 0) {
      char* name = buffer + nstart;
      // The name and the value are cut in place, in the copy, by writing terminators.
      name[nend - nstart] = 0;
      // Quotes are removed only when the value both starts and ends with one; numbers and
      // true/false stay as written, e.g. 3128 or true.
      if ((vend - vstart) > 1 && buffer[vstart] == '"' &&
          buffer[vend - 1] == '"') {
        ++vstart;
        --vend;
      }
      char* value = buffer + vstart;
      value[vend - vstart] = 0;
      // Names outside the prefix and empty values are dropped.
      if ((strncmp(name, prefix, prefix_len) == 0) && *value)
        settings->Add(name + prefix_len, value);
    } else {
      LOG_F(LS_WARNING) << "Unparsed pref [" << buffer << "]";
    }
  }
  fs->Close();
  return true;
}

bool GetFirefoxProxySettings(const char* url, ProxyInfo* proxy) {
  // A null URL becomes an empty one for bypass matching.
  Url<char> purl(url ? url : "");
  Pathname path;
  if (!GetDefaultFirefoxProfile(&path))
    return false;

  StringMap settings;
  path.SetFilename("prefs.js");
  if (!ReadFirefoxPrefs(path, "network.proxy.", &settings))
    return false;

  // Get returns a reference that the next Get overwrites, so the value is copied into bypass_list
  // at once. Without a no_proxies_on pref, the default list bypasses localhost and 127.0.0.1.
  proxy->bypass_list = settings.Get("no_proxies_on", "localhost, 127.0.0.1");
  // A type other than 1, 2 or 4, such as 0, leaves the proxy untouched and still returns true.
  if (settings.Get("type") == "1") {
    // Manual settings.
    if (!ProxyListMatch(purl, proxy->bypass_list, ',')) {
      // Shared settings use the http host and port with kind unknown. Otherwise the first of
      // socks, ssl and http that is set is taken. A missing port pref reads as 0 through atoi.
      if (settings.Get("share_proxy_settings") == "true") {
        proxy->type = PROXY_UNKNOWN;
        proxy->address.SetIP(settings.Get("http"));
        proxy->address.SetPort(atoi(settings.Get("http_port").c_str()));
      } else if (settings.IsSet("socks")) {
        proxy->type = PROXY_SOCKS;
        proxy->address.SetIP(settings.Get("socks"));
        proxy->address.SetPort(atoi(settings.Get("socks_port").c_str()));
      } else if (settings.IsSet("ssl")) {
        proxy->type = PROXY_HTTPS;
        proxy->address.SetIP(settings.Get("ssl"));
        proxy->address.SetPort(atoi(settings.Get("ssl_port").c_str()));
      } else if (settings.IsSet("http")) {
        proxy->type = PROXY_HTTPS;
        proxy->address.SetIP(settings.Get("http"));
        proxy->address.SetPort(atoi(settings.Get("http_port").c_str()));
      }
    }
  } else if (settings.Get("type") == "2") {
    // Configuration script.
    proxy->autoconfig_url = settings.Get("autoconfig_url");
  } else if (settings.Get("type") == "4") {
    // Auto-detection.
    proxy->autodetect = true;
  }
  return true;
}

//////////////////////////////////////////////////////////////////////
// Lists
//////////////////////////////////////////////////////////////////////

bool ProxyItemMatch(const Url<char>& url, char* item, size_t len) {
  // A ":port" suffix must name the URL's port.
  if (char* port = ::strchr(item, ':')) {
    *port++ = '\0';
    // The item is cut at its first ':' in place, so callers pass a writable copy;
    // "*.example.test:8080" matches only a URL whose port is 8080.
    if (url.port() != atol(port))
      return false;
  }

  // IPv4 address with an optional prefix length.
  int a, b, c, d, m;
  // Four or five fields are read as an IPv4 address; fewer fall through to the name rules.
  int match = sscanf(item, "%d.%d.%d.%d/%d", &a, &b, &c, &d, &m);
  if (match >= 4) {
    uint32_t ip = ((static_cast<uint32_t>(a) & 0xFF) << 24) |
                  ((static_cast<uint32_t>(b) & 0xFF) << 16) |
                  ((static_cast<uint32_t>(c) & 0xFF) << 8) |
                  (static_cast<uint32_t>(d) & 0xFF);
    // A missing prefix length, or one over 32, means an exact match; a negative one matches every
    // address.
    if ((match < 5) || (m > 32))
      m = 32;
    else if (m < 0)
      m = 0;
    uint32_t mask = (m == 0) ? 0 : (~static_cast<uint32_t>(0)) << (32 - m);
    SocketAddress addr(url.host(), 0);
    // A host name is not resolved here, so it never matches.
    return !addr.IsUnresolved() &&
           ((addr.ip() & mask) == (ip & mask));
  }

  // ".domain": a name that ends with it (and is longer).
  if (*item == '.') {
    // Example: host a.example.test matches .example.test without regard to case; example.test,
    // being no longer than the item, does not.
    size_t hostlen = url.host().length();
    size_t item_len = strlen(item);
    return (hostlen > item_len) &&
           (strcasecmp(url.host().c_str() + (hostlen - item_len), item) == 0);
  }

  // A '*' pattern against the whole host.
  (void)len;
  // An item without a '*' must equal the whole host, so localhost does not match localhost.test.
  return string_match(url.host().c_str(), item);
}

bool ProxyListMatch(const Url<char>& url, const std::string& proxy_list,
                    char sep) {
  // Items are copied into this buffer because ProxyItemMatch writes into them; an item of 256
  // characters or more is skipped and never matches.
  const size_t kBufferSize = 256;
  char buffer[kBufferSize];
  const char* list = proxy_list.c_str();
  while (*list) {
    if (isspace(static_cast<unsigned char>(*list))) {
      ++list;
      continue;
    }
    size_t len;
    const char* start = list;
    if (const char* end = ::strchr(list, sep)) {
      len = static_cast<size_t>(end - list);
      list += len + 1;
    } else {
      len = strlen(list);
      list += len;
    }
    while ((len > 0) && isspace(static_cast<unsigned char>(start[len - 1])))
      --len;
    if (len >= kBufferSize)
      continue;
    memcpy(buffer, start, len);
    buffer[len] = 0;
    if (!ProxyItemMatch(url, buffer, len))
      continue;
    // The first matching item decides; an empty list or a list with no match gives false.
    return true;
  }
  return false;
}

bool ParseProxy(const std::string& saddress, ProxyInfo* proxy) {
  // An item longer than 1023 characters is logged and skipped.
  const size_t kMaxAddressLength = 1024;
  const char* const kAddressSeparator = " ;\t";

  ProxyType ptype;
  std::string host;
  uint16_t port;

  const char* address = saddress.c_str();
  while (*address) {
    size_t len;
    const char* start = address;
    // A run of separators after an item is skipped as one. A leading separator still yields one
    // empty item, which is rejected for lacking a port.
    if (const char* sep = talk_base::strchr(address, kAddressSeparator)) {
      len = static_cast<size_t>(sep - address);
      address += len + 1;
      while (*address != '\0' && ::strchr(kAddressSeparator, *address))
        address += 1;
    } else {
      len = strlen(address);
      address += len;
    }

    if (len > kMaxAddressLength - 1) {
      LOG(LS_WARNING) << "Proxy address too long [" << start << "]";
      continue;
    }

    char buffer[kMaxAddressLength];
    memcpy(buffer, start, len);
    buffer[len] = 0;

    // The first ':' separates host and port, which also works for "socks=B:1080" because the '='
    // comes before it.
    char* colon = ::strchr(buffer, ':');
    if (!colon) {
      LOG(LS_WARNING) << "Proxy address without port [" << buffer << "]";
      continue;
    }

    *colon = 0;
    char* endptr;
    // Base 0 lets strtol read hex and octal, so "0x50" is port 80 and "010" is port 8; any
    // trailing character, as in "12x", rejects the item.
    long value = strtol(colon + 1, &endptr, 0);
    if (*endptr != 0 || value < 0 || value > 65535) {
      LOG(LS_WARNING) << "Proxy address with invalid port [" << buffer << "]";
      continue;
    }
    port = static_cast<uint16_t>(value);

    if (char* equals = ::strchr(buffer, '=')) {
      *equals = 0;
      host = equals + 1;
      // An unknown protocol name such as ftp still yields a proxy, of kind unknown.
      if (strcasecmp(buffer, "socks") == 0) {
        ptype = PROXY_SOCKS;
      } else if (strcasecmp(buffer, "https") == 0) {
        ptype = PROXY_HTTPS;
      } else {
        LOG(LS_WARNING) << "Proxy address with unknown protocol [" << buffer
                        << "]";
        ptype = PROXY_UNKNOWN;
      }
    } else {
      host = buffer;
      ptype = PROXY_UNKNOWN;
    }

    // Equal kinds keep the earlier item, so "A:1 B:2" keeps A, while "https=A:8080;socks=B:1080"
    // ends with B as SOCKS.
    if (Better(ptype, proxy->type)) {
      proxy->type = ptype;
      proxy->address.SetIP(host);
      proxy->address.SetPort(port);
    }
  }

  // The comparison starts from the kind already in proxy, so an earlier proxy is only replaced by
  // a better kind.
  return proxy->type != PROXY_NONE;
}

bool EndsWith(const std::string& a, const std::string& b) {
  // An empty b is a suffix of every string.
  if (b.size() > a.size())
    return false;
  return a.compare(a.size() - b.size(), b.size(), b) == 0;
}

}  // namespace talk_base
