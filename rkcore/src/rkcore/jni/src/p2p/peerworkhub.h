#pragma once

#include <string>

// What a peer-work manager (RKP2P, file access and transfer, stream proxy)
// may ask of the hub that owns it. The managers are libraries below the
// hub's, so they hold the hub as this interface, never as the hub itself.
// Login thread only, like the hub; the hub outlives its managers.

class ClientServices;
namespace buzz {
class XmppIqTaskManager;
}
namespace cricket {
class TunnelSessionClient;
}

class PeerWorkHub {
 public:
  // The sign-in's tunnel client; null unless the hub is started.
  virtual cricket::TunnelSessionClient* TunnelSessoinClient() = 0;
  // The IQ task manager for requests with time-outs; null unless started.
  virtual buzz::XmppIqTaskManager* GetIqTaskManager() = 0;
  // The client object's services; may be null.
  virtual ClientServices* Services() = 0;
  // Whether `code` (the stored 32-character form) that `peer` sent is this
  // client's authorisation code. Every door that lets a peer in by the code
  // asks here and nowhere else: the hub answers through its one throttle,
  // so a peer's wrong codes count together at all doors, and while it must
  // wait its codes are refused uncompared, the right one too.
  virtual bool CheckPeerCode(const std::string& peer,
                             const std::string& code) = 0;
  // Starts the network manager's updating, which a new tunnel needs for
  // its candidates.
  virtual void NetworkManagerUpdating() = 0;
  // A computer number completed with the sign-in's domain; a text with "@"
  // stays as printed.
  virtual std::string PeerJidForNumber(const std::string& uid) = 0;
  // Whether the application asked for TCP first on the task's sessions.
  virtual bool IsTaskTcpPrioritized(unsigned int task) const = 0;
  // Opens the file-transfer tunnel that fetches remote into local from jid
  // for task (token: the request's); the file-transfer manager's result, or
  // -1 when nothing was opened.
  virtual int GetFile(int task, const std::string& jid,
                      const std::string& local, const std::string& remote,
                      unsigned long size, const std::string& token) = 0;

 protected:
  ~PeerWorkHub() = default;
};
