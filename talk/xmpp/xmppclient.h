#pragma once

#include <memory>
#include <string>

#include "talk/base/sigslot.h"
#include "talk/base/task.h"
#include "talk/xmpp/asyncsocket.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "talk/xmpp/xmppengine.h"
#include "talk/xmpp/xmpptask.h"

namespace buzz {

class CaptchaChallenge;
class PreXmppAuth;

// The signed-in XMPP connection: a task in the driver's runner and the root
// of every XMPP task tree. Owns the engine and the socket, wires the socket's
// events to the engine and the engine's output to the socket, and reports the
// engine's states through SignalStateChange (2 opening, 3 open, 4 closed,
// the closed state exactly once).
//
// Driver contract: create with the runner as parent, connect to
// SignalStateChange, Connect(), then Start(). Disconnect() to sign out; the
// runner deletes the task once the stream has closed. Login thread only.
class XmppClient : public XmppTaskParentInterface,
                   public XmppClientInterface,
                   public sigslot::has_slots<> {
 public:
  explicit XmppClient(talk_base::TaskParent* parent);
  ~XmppClient() override;

  // Takes ownership of `socket` and `preauth` on success. Returns
  // ENGINE_RESULT_BAD_ARGUMENT for a null socket, ENGINE_RESULT_BAD_STATE
  // when already connected.
  int Connect(const XmppClientSettings& settings, const std::string& lang,
              AsyncSocket* socket, PreXmppAuth* preauth);

  XmppTaskParentInterface* GetParent() { return this; }
  XmppClientInterface* GetClient() override { return this; }

  // XmppClientInterface.
  XmppEngine::State GetState() const override;
  const Jid& jid() const override;
  std::string NextId() override;
  int SendStanza(const XmlElement* stanza) override;
  int SendStanzaError(const XmlElement* pelOriginal, XmppStanzaError code,
                      const std::string& text) override;
  void AddXmppTask(XmppTask* task, XmppEngine::HandlerLevel level) override;
  void RemoveXmppTask(XmppTask* task) override;

  int SendRaw(const std::string& text);
  int Disconnect();

  XmppEngine::Error GetError(int* subcode);
  // The engine's kept stream error (owned by the engine), or null.
  const XmlElement* GetStreamError();
  CaptchaChallenge GetCaptchaChallenge();
  std::string GetAuthCookie();
  // Null before Connect.
  XmppEngine* engine();

  sigslot::signal1<XmppEngine::State> SignalStateChange;
  sigslot::signal2<const char*, int> SignalLogInput;
  sigslot::signal2<const char*, int> SignalLogOutput;

 protected:
  std::string GetStateName(int state) const override;
  int Process(int state) override;
  int ProcessStart() override;
  int ProcessResponse() override;

 private:
  enum {
    STATE_PRE_XMPP_LOGIN = 5,
    STATE_START_XMPP_LOGIN = 6,
  };

  bool HasEngine() const;
  int ProcessCookieLogin();
  int ProcessStartXmppLogin();
  void EnsureClosed();
  void OnAuthDone();

  class Private;
  friend class Private;
  std::unique_ptr<Private> d_;

  bool delivering_signal_;
  bool valid_;
};

}  // namespace buzz
