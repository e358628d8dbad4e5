#pragma once

// What the peer-work layers (the hub, the remote-control registry and items,
// the session pipes and the viewer) need of the client object, and no more:
// those layers sit below the client object and reach it only through this
// interface, which the client object implements and the pump hands down (the
// viewer manager gets it from the client object at start-up).
//
// Threads: GenVNCTask, GetAuthCode, GetVNCSrvPort, SendMessage and
// OnXmppRemoteFile may be called from any thread; OnXmppRequest and
// SignallingLagged from the login thread;
// DisconnectRemoteControl from a viewer thread too. The client object
// outlives every holder: it stops the viewers and the login thread (which
// deletes the pump and the hub) before it goes.

#include <string>

namespace buzz {
class XmlElement;
}

class ClientServices {
 public:
  // A new viewer task: its id (0 when none could be made).
  virtual int GenVNCTask() = 0;
  // The local authorisation code, as stored.
  virtual void GetAuthCode(std::string& out) = 0;
  // The local VNC server's port, which the controlled side connects to.
  virtual int GetVNCSrvPort() = 0;
  // Raises a request to the application (its request callback).
  virtual void OnXmppRequest(unsigned int id, const char* uid, int type,
                             void* p0, void* p1) = 0;
  // Posts the stanza to the login thread; the element is copied.
  virtual int SendMessage(buzz::XmlElement* stanza) = 0;
  // The same for a stanza as text; -1 when it does not parse.
  virtual int SendMessage(const char* xml) = 0;
  // Reports a remote file-manager event to the application (its callback).
  virtual void OnXmppRemoteFile(unsigned int id, const char* uid, int event,
                                const char* text0, const char* text1) = 0;
  // Ends the remote-control task (its viewer closed); async posts it.
  virtual int DisconnectRemoteControl(unsigned int id, bool async) = 0;
  // Whether, within the last within_ms, the sign-in connection held input
  // the login thread had not read yet (a burst of stanzas ahead of whatever
  // a peer sent since). Without a sign-in connection: never.
  virtual bool SignallingLagged(int within_ms) {
    (void)within_ms;
    return false;
  }

 protected:
  ~ClientServices() = default;
};
