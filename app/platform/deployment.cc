/*
 * Answers each deployment setting from its environment variable, falling back to a built-in value
 * when the variable gives nothing.
 */
#include "app/platform/deployment.h"

#include <stdlib.h>

namespace rkapp {
namespace {

std::string Value(const char* name, const char* builtin) {
  const char* v = getenv(name);
  // An unset variable and an empty one both give the built-in value, so an empty setting cannot
  // blank a value.
  return v != nullptr && *v != '\0' ? v : builtin;
}

}  // namespace

std::string XmppServer() { return Value("RK_APP_XMPP_SERVER", "xmpp.rokva.com:443"); }
std::string XmppDomain() { return Value("RK_APP_XMPP_DOMAIN", "rokva.com"); }
std::string RegistrationBaseUrl() { return Value("RK_APP_REG_URL", "http://reg.rokva.com"); }
std::string WebPage() { return Value("RK_APP_WEB_PAGE", "http://www.rokva.com/"); }
std::string BundleVersion() { return "1.0.0"; }

}  // namespace rkapp
