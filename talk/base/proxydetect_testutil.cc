/*
 * Saves the proxy variables and HOME that are set at construction, then unsets the proxy
 * variables; HOME is replaced only when a non-empty home is given. Destruction restores the saved
 * values.
 */
#include "talk/base/proxydetect_testutil.h"

#include <stdlib.h>

namespace talk_base {

namespace {

const char* const kProxyVariables[] = {
    "all_proxy", "https_proxy", "http_proxy", "no_proxy",
    "ALL_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"};

}  // namespace

ScopedProxyEnvironment::ScopedProxyEnvironment(const std::string& home) {
  for (const char* name : kProxyVariables) {
    if (const char* value = getenv(name))
      saved_[name] = value;
  }
  if (const char* value = getenv("HOME"))
    saved_["HOME"] = value;
  Clear();
  if (!home.empty())
    setenv("HOME", home.c_str(), 1);
}

ScopedProxyEnvironment::~ScopedProxyEnvironment() {
  Clear();
  // HOME is unset first, so a test's HOME does not survive when none was saved; variables that
  // were unset at construction stay unset.
  unsetenv("HOME");
  for (const auto& v : saved_)
    setenv(v.first.c_str(), v.second.c_str(), 1);
}

void ScopedProxyEnvironment::Clear() {
  for (const char* name : kProxyVariables)
    unsetenv(name);
}

}  // namespace talk_base
