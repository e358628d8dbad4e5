#pragma once
// The remote file manager's registry on the hub: the controlled side's
// "rk:filemanager" IQ handler (the query for access, and the listing and
// changing requests), and the viewer sessions this client opens.
//
// The handler claims only what is addressed to this side (a query, or a
// request carrying a `request` element); the responses a viewer application
// reads go on to it as stanza text. A peer answered "authorized" is entered
// in the sign-in's AuthorizedJidGate, which the tunnel half consults before
// it accepts a "filemanager" tunnel. Login thread only; registered in
// g_rkIQFilter for its whole life.

#include <functional>
#include <map>
#include <string>

#include "rkcore/src/rkcore/jni/remoteftp/remotefilerequestprocess.h"
#include "rkcore/src/rkcore/jni/src/authorizedjidgate.h"
#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"

class PeerWorkHub;
namespace buzz {
class XmppIqTaskManager;
}

class RemoteFtp : public IIQFilter {
 public:
  enum eResponse {
    E_RESPONSE_UNAUTHORIZED = -2,
    E_RESPONSE_REFUSED = -1,
    E_RESPONSE_ACCEPT = 0,
    E_RESPONSE_AUTHORIZED = 1,
  };
  // Where answers go (stanza text); by default the client object's
  // SendMessage. Returns what that returns.
  using SendHook = std::function<int(const std::string&)>;

  explicit RemoteFtp(PeerWorkHub* hub);
  // For tests: the processor's hooks (own code, events) and the sender.
  RemoteFtp(PeerWorkHub* hub, RemoteFileRequestProcess::Hooks hooks,
            SendHook send);
  ~RemoteFtp();
  RemoteFtp(const RemoteFtp&) = delete;
  RemoteFtp& operator=(const RemoteFtp&) = delete;

  bool Filter(const buzz::XmlElement* stanza) override;
  void OnNewQuery(const std::string& id, const std::string& from,
                  const std::string& key);
  int OnReqeustResponse(const std::string& id, const std::string& to,
                        eResponse value);
  int ResponseRKIQ(const char* id, const char* to, const char* type,
                   const char* name, const char* ns,
                   const std::map<std::string, std::string>& attributes,
                   const std::map<std::string, std::string>& children);
  int OnIQResult(const std::string& id, const std::string& to,
                 const std::string& type, const std::string& data);

  // The peers answered "authorized" in this sign-in.
  AuthorizedJidGate& Gate() { return m_gate; }

  // The viewer half.
  void SetIqTaskManager(buzz::XmppIqTaskManager*) {}
  void StartRemoteFtpMgr() {}
  int NewFtpInstance(unsigned int, const char*, const char*) { return -1; }
  int DeleteFtpInstance(unsigned int) { return 0; }
  int SessionPipeOperate(unsigned int, const char*, const char*, const char*) {
    return -1;
  }
  bool FindSessionIdByTaskId(unsigned int, std::string&) { return false; }

 private:
  void Notify(unsigned int id, const std::string& peer, int event);

  PeerWorkHub* m_lpHub;  // not owned
  RemoteFileRequestProcess::Hooks m_hooks;
  SendHook m_send;
  RemoteFileRequestProcess m_processor;
  AuthorizedJidGate m_gate;
};
