/*
 * Holds the value records that a sign-in is configured from. XmppUserSettings carries the account
 * and the authentication choices. XmppClientSettings adds where and how to connect, including
 * proxy use. Every field is stored exactly as its setter receives it and handed back by reference
 * or value, with no checks and no relation enforced between fields.
 */
#pragma once

#include <string>

#include "talk/base/cryptstring.h"
#include "talk/base/proxyinfo.h"
#include "talk/base/socketaddress.h"
#include "talk/base/protocoltype.h"
#include "talk/xmpp/xmppengine.h"

namespace buzz {

// The account part of the sign-in settings.
class XmppUserSettings {
 public:
  // By default STARTTLS is never requested and PLAIN is not allowed; every string starts empty.
  XmppUserSettings() : use_tls_(TLS_OPTION_NEVER), allow_plain_(false) {}

  void set_user(const std::string& user) { user_ = user; }
  void set_host(const std::string& host) { host_ = host; }
  // The CryptString is copied into the member, so the caller's object may go away afterwards.
  void set_pass(const talk_base::CryptString& pass) { pass_ = pass; }
  void set_auth_cookie(const std::string& cookie) { auth_cookie_ = cookie; }
  void set_resource(const std::string& resource) { resource_ = resource; }
  // No range check: any value cast to TlsOptions is kept as given.
  void set_use_tls(const TlsOptions use_tls) { use_tls_ = use_tls; }
  void set_allow_plain(bool f) { allow_plain_ = f; }
  // Stored alongside host_ with no link between the two kept here.
  void set_test_server_domain(const std::string& test_server_domain) {
    test_server_domain_ = test_server_domain;
  }
  void set_token_service(const std::string& token_service) {
    token_service_ = token_service;
  }

  const std::string& user() const { return user_; }
  const std::string& host() const { return host_; }
  const talk_base::CryptString& pass() const { return pass_; }
  const std::string& auth_cookie() const { return auth_cookie_; }
  const std::string& resource() const { return resource_; }
  TlsOptions use_tls() const { return use_tls_; }
  bool allow_plain() const { return allow_plain_; }
  const std::string& test_server_domain() const { return test_server_domain_; }
  const std::string& token_service() const { return token_service_; }

 private:
  std::string user_;
  std::string host_;
  talk_base::CryptString pass_;
  std::string auth_cookie_;
  std::string resource_;
  TlsOptions use_tls_;
  bool allow_plain_;
  std::string test_server_domain_;
  std::string token_service_;
};

// Everything a sign-in needs: the account plus where and how to connect. The
// same record configures the client and its socket.
class XmppClientSettings : public XmppUserSettings {
 public:
  // By default the connection uses TCP with no proxy, port 80 for a proxy if one is set later, and
  // no proxy authentication. The server address is default-constructed until set_server runs.
  XmppClientSettings()
      : protocol_(cricket::PROTO_TCP),
        proxy_(talk_base::PROXY_NONE),
        proxy_port_(80),
        use_proxy_auth_(false) {}

  void set_server(const talk_base::SocketAddress& server) { server_ = server; }
  void set_protocol(cricket::ProtocolType protocol) { protocol_ = protocol; }
  void set_proxy(talk_base::ProxyType f) { proxy_ = f; }
  void set_proxy_host(const std::string& host) { proxy_host_ = host; }
  // Kept as a plain int; a negative value or one above 65535 is not refused here.
  void set_proxy_port(int port) { proxy_port_ = port; }
  void set_use_proxy_auth(bool f) { use_proxy_auth_ = f; }
  void set_proxy_user(const std::string& user) { proxy_user_ = user; }
  // Copied in, like the account password.
  void set_proxy_pass(const talk_base::CryptString& pass) { proxy_pass_ = pass; }

  const talk_base::SocketAddress& server() const { return server_; }
  cricket::ProtocolType protocol() const { return protocol_; }
  talk_base::ProxyType proxy() const { return proxy_; }
  const std::string& proxy_host() const { return proxy_host_; }
  int proxy_port() const { return proxy_port_; }
  bool use_proxy_auth() const { return use_proxy_auth_; }
  const std::string& proxy_user() const { return proxy_user_; }
  const talk_base::CryptString& proxy_pass() const { return proxy_pass_; }

 private:
  // A default SocketAddress until set_server runs.
  talk_base::SocketAddress server_;
  cricket::ProtocolType protocol_;
  talk_base::ProxyType proxy_;
  std::string proxy_host_;
  int proxy_port_;
  // This flag is stored on its own; proxy_user_ and proxy_pass_ keep their values whatever it
  // says.
  bool use_proxy_auth_;
  std::string proxy_user_;
  talk_base::CryptString proxy_pass_;
};

}  // namespace buzz
