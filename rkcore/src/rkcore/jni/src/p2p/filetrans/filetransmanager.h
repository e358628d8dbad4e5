#pragma once

// Peer file transfer, as far as the hub uses it, until file access is built:
// it holds its place in the IQ handler chain ("rk:file"), knows no request
// and no transfer, and deletes the tunnel streams it is handed (they are
// the user's; deleting one releases its tunnel). Login thread only.

#include <string>

#include "rkcore/src/rkcore/jni/src/p2p/namespaceiqfilter.h"

class PeerWorkHub;
namespace buzz {
class XmppIqTaskManager;
}
namespace talk_base {
class StreamInterface;
}

class FileTransItem {
 public:
  void OnStreamEvent(talk_base::StreamInterface*, int, int) {}
};

class FileTransManager {
 public:
  FileTransManager(PeerWorkHub* hub, buzz::XmppIqTaskManager* manager)
      : hub_(hub), manager_(manager), filter_("rk:file") {}

  void SetP2PSessionManager(PeerWorkHub* hub) { hub_ = hub; }
  void SetIqTaskManager(buzz::XmppIqTaskManager* manager) { manager_ = manager; }

  bool FindFileTransItem(talk_base::StreamInterface*, FileTransItem**) {
    return false;
  }
  bool IsMySession(cricket::Session*) { return false; }
  void OnSessionState(cricket::Session*, int) {}
  bool FindSendFileRequestByID(unsigned int, void*) { return false; }
  bool FindSendFileRequestByToken(const std::string&, void*) { return false; }

  int NewSendFileReqeust(unsigned int, const char*, const char*) { return -1; }
  int NewFTPFileRequest(unsigned int, const char*, const char*, const char*,
                        bool, int) {
    return -1;
  }
  int AcceptSendFileRequest(unsigned int, const char*) { return -1; }
  int RefuseSendFileRequest(unsigned int) { return -1; }
  int CancelSendFileRequest(unsigned int) { return -1; }
  int TerminateFileTrans(unsigned int, int) { return -1; }

  // -1: no transfer item; the stream is deleted.
  int NewStreamCreate(unsigned int task, talk_base::StreamInterface* stream,
                      cricket::Session* session, const std::string& local,
                      bool sender, unsigned long size,
                      const std::string& token);
  void OnSetFileStreamIncoming(unsigned int id,
                               talk_base::StreamInterface* stream,
                               cricket::Session* session,
                               const std::string& token,
                               const std::string& local, bool sender,
                               unsigned long size);

 private:
  PeerWorkHub* hub_;              // not owned
  buzz::XmppIqTaskManager* manager_;    // not owned
  NamespaceIQFilter filter_;
};
