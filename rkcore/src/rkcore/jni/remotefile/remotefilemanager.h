#pragma once

// File-share browsing: the process-wide registry of browsing sessions
// (g_remoteFileManager) and one session per peer. A session checks the
// password (its MD5_16 digest) with the far side, then sends browsing
// commands by name ("Begin", "GetComputer", "GetDisk", "GetFolder", "Del",
// "NewFolder"); every answer reaches the application's remote-file
// response callback with the session's peer text and trade id: 0 password
// accepted, -2 refused, 1 a command's answer, -3 an answer that is not an
// FRemote element, -4 an answer for another trade id.
//
// A session opened for a bare user id first probes for the peer's client;
// its peer text then becomes the full JID found, under which callers must
// address it. Login thread only; no lock.

#include <set>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/filesharetask.h"
#include "talk/base/sigslot.h"

class RemoteFileInstance : public sigslot::has_slots<>,
                           public buzz::IFileShareDataCallback {
 public:
  RemoteFileInstance(const std::string& peer, const std::string& password);
  ~RemoteFileInstance() override;

  // 32 characters are taken as a digest (characters 8 to 23 kept); any
  // other text is replaced by its MD5_16.
  void UpdatePassword(const std::string& password);
  int TradeTicks() { return ++trade_; }
  // 1 probe sent, 0 password check sent, -1 sending failed.
  int InitRemoteFile();
  // 0 sent (or a command that sends nothing), -1 unknown name or failure.
  int QueryRemoteFile(const char* name, const char* param, const char* extra);
  int UninitRemoteFile() { return -1; }
  int OnFileShareDataResponse(const std::string& data) override;

  void OnProbeQueryTimeout(buzz::XmppIqTask* task);
  void OnProbeQueryComplete(buzz::XmppIqTask* task);
  void OnRemoteFileTimeout(buzz::XmppIqTask*) {}
  void OnRemoteFileComplete(buzz::XmppIqTask*) {}
  void OnRequestDestroy(buzz::XmppIqTask* task);

  const std::string& GetPeer() const { return peer_; }
  const std::string& GetDigest() const { return digest_; }
  int GetTradeID() const { return trade_; }

 private:
  int SendCommand(int command, const char* param);

  std::string peer_;
  std::string digest_;
  int trade_;
  // Requests sent and not yet deleted by the IQ framework. They outlive a
  // closed session, so closing cuts their pointer back to it.
  std::set<buzz::XmppIqTask*> waiting_;
};

class RemoteFileManager {
 public:
  RemoteFileManager() = default;
  ~RemoteFileManager() { Clear(); }

  int InitRemoteFile(const char* peer, const char* password);
  int QueryRemoteFile(const char* peer, const char* password,
                      const char* name, const char* param, const char* extra);
  int UninitRemoteFile(const char* peer);
  int DelFileManagerInstance(const char* peer);
  bool FindFileManagerInstance(const char* peer, RemoteFileInstance** out);
  int NewFileManagerInstance(const char* peer, const char* password,
                             RemoteFileInstance** out);
  int GenFileManagerItemTradeID(const char* peer);
  void Clear();

 private:
  std::vector<RemoteFileInstance*> instances_;  // owned, creation order
};

extern RemoteFileManager g_remoteFileManager;
