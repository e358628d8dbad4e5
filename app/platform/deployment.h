#pragma once

// The service's deployment values, in one place. Each has a built-in value
// and can be replaced from the environment (the local-service scripts and the
// tests point them at 127.0.0.1):
//   RK_APP_XMPP_SERVER  the XMPP server, host:port  ("xmpp.rokva.com:443")
//   RK_APP_XMPP_DOMAIN  the XMPP domain            ("rokva.com")
//   RK_APP_REG_URL      registration base address  ("http://reg.rokva.com")
//   RK_APP_WEB_PAGE     the service's web page      ("http://www.rokva.com/")
// Read at each call, so tests may change them with setenv.

#include <string>

namespace rkapp {

std::string XmppServer();
std::string XmppDomain();
std::string RegistrationBaseUrl();
std::string WebPage();
// The build version sent with a registration.
std::string BundleVersion();

}  // namespace rkapp
