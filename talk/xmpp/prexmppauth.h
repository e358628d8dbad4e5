#pragma once

#include <string>

#include "talk/base/cryptstring.h"
#include "talk/base/sigslot.h"
#include "talk/xmpp/saslhandler.h"

namespace talk_base {
class SocketAddress;
}

namespace buzz {

class Jid;

// What a pre-authentication path may ask of the user; nothing here fills it.
class CaptchaChallenge {
 public:
  CaptchaChallenge() : captcha_needed_(false) {}
  CaptchaChallenge(const std::string& token, const std::string& url)
      : captcha_needed_(true), captcha_token_(token), captcha_image_url_(url) {}
  CaptchaChallenge(const CaptchaChallenge&) = default;
  CaptchaChallenge& operator=(const CaptchaChallenge&) = default;

  bool captcha_needed() const { return captcha_needed_; }
  const std::string& captcha_token() const { return captcha_token_; }
  const std::string& captcha_image_url() const { return captcha_image_url_; }

 private:
  bool captcha_needed_;
  std::string captcha_token_;
  std::string captcha_image_url_;
};

// Authenticates before the stream starts and can then serve as the SASL
// handler. No implementation exists in this library; the client accepts one.
class PreXmppAuth : public SaslHandler {
 public:
  ~PreXmppAuth() override {}

  virtual void StartPreXmppAuth(const Jid& jid,
                                const talk_base::SocketAddress& server,
                                const talk_base::CryptString& pass,
                                const std::string& auth_cookie) = 0;
  virtual bool IsAuthDone() const = 0;
  virtual bool IsAuthorized() const = 0;
  virtual bool HadError() const = 0;
  virtual int GetError() const = 0;
  virtual CaptchaChallenge GetCaptchaChallenge() const = 0;
  virtual std::string GetAuthCookie() const = 0;

  sigslot::signal0<> SignalAuthDone;
};

}  // namespace buzz
