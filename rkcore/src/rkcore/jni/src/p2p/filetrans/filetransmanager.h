#pragma once

// The client's registry and entry point for peer file transfer. It claims
// every iq that carries an "rk:file" rk element (the IQ handler chain
// g_rkIQFilter), keeps the pending requests (FileRequestItem) and the
// running transfers (FileTransItem) in insertion order, forwards every
// state change and progress report to the application by transfer id, and
// decides which incoming "filetrans" tunnels may serve a request.
//
// Owned by value by the hub (P2PSessionManager, seen as a PeerWorkHub),
// which forwards the
// application's file calls, hands it incoming file tunnels, opens the
// outgoing ones (GetFile, SetFile) and forwards state changes of the
// sessions of running transfers.
//
// Login thread only. The registry lock is a plain, non-recursive mutex: it
// is held only around the lists themselves, never while an item runs, since
// an item's session can come back into the manager synchronously.

#include <cstddef>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/autolock.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransitem.h"
#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"
#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/p2p/client/session.h"
#include "talk/xmpp/jid.h"

class FileRequestItem;
class FileTransClient;
class PeerWorkHub;
namespace buzz {
class XmlElement;
class XmppIqTaskManager;
}  // namespace buzz
namespace cricket {
class TunnelSessionClient;
}
namespace talk_base {
class StreamInterface;
class Thread;
}  // namespace talk_base

class FileTransManager : public tamo::lockable,
                         public sigslot::has_slots<>,
                         public IIQFilter,
                         public talk_base::MessageHandler {
 public:
  // A peer may keep this many offers waiting on this client, and all peers
  // together this many: an offer costs memory until it is answered, and any
  // user of the service can send them.
  static constexpr size_t kMaxOffersPerPeer = 16;
  static constexpr size_t kMaxOffers = 256;
  // The result of OnSetFileStreamIncoming for a tunnel no request accepts.
  static constexpr int kNoRequest = -10;

  struct PtrData : public talk_base::MessageData {
    explicit PtrData(void* p) : ptr(p) {}
    void* ptr;
  };
  enum { MSG_RELEASE_TRANS_ITEM = 0, MSG_RELEASE_REQUEST_ITEM = 1 };

  // Registers the IQ handler at once.
  FileTransManager(PeerWorkHub* hub, buzz::XmppIqTaskManager* manager);
  // Unregisters it, then deletes every item.
  ~FileTransManager() override;

  // Stores the hub and takes the calling thread as the release thread.
  void SetP2PSessionManager(PeerWorkHub* hub);
  void SetIqTaskManager(buzz::XmppIqTaskManager* manager) {
    iq_manager_ = manager;
  }
  // Own JID and reports (default: the process's client object).
  void SetClient(FileTransClient* client) { client_ = client; }
  // How an accepted offer opens its receiving tunnel; the hub's GetFile
  // when unset. (id, peer, local, remote, length, token) -> int.
  typedef int (*GetFileFunc)(void* ctx, unsigned int id, const std::string&,
                             const std::string&, const std::string&,
                             unsigned long, const std::string&);
  void SetGetFile(GetFileFunc func, void* ctx) {
    get_file_ = func;
    get_file_ctx_ = ctx;
  }

  bool Filter(const buzz::XmlElement* stanza) override;
  void OnMessage(talk_base::Message* msg) override;

  // Application operations.
  // 101 when an equal offer still waits for its answer; else SendReqeust's.
  int NewSendFileReqeust(unsigned int id, const char* jid, const char* path);
  int NewFTPFileRequest(unsigned int id, const char* jid, const char* src,
                        const char* dest, bool download,
                        unsigned long length);
  int AcceptSendFileRequest(unsigned int id, const char* path);
  int RefuseSendFileRequest(unsigned int id);
  int CancelSendFileRequest(unsigned int id);
  int TerminateFileTrans(unsigned int id, int reason);

  // Tunnels. NewStreamCreate takes the stream over: 0, or -1 when the item
  // cannot be initialised (the stream is then deleted).
  int NewStreamCreate(unsigned int id, talk_base::StreamInterface* stream,
                      cricket::Session* session, const std::string& local,
                      bool sending, unsigned long length,
                      const std::string& token);
  // An incoming tunnel that a request accepted (see AcceptableRequest);
  // the path used is the request's own, never `local`. kNoRequest when no
  // request accepts it: the session is then ended with "Token no found"
  // and the stream deleted; nothing is opened.
  int OnSetFileStreamIncoming(unsigned int id,
                              talk_base::StreamInterface* stream,
                              cricket::Session* session,
                              const std::string& token,
                              const std::string& local, bool sending,
                              unsigned long length);
  // Reads an incoming "filetrans" description (root in "rks:tamo:filetrans")
  // and accepts the tunnel for the request it names, or ends the session
  // with "Token no found". A description missing one of its five children,
  // or with another act, is left unanswered.
  void OnIncomingFileTunnel(cricket::TunnelSessionClient* client,
                            const buzz::Jid& peer,
                            const buzz::XmlElement* description,
                            cricket::Session* session);
  // The request an incoming tunnel may serve: this side's own request
  // (offer or upload for `sending`, download otherwise) with that id, made
  // with the tunnel's initiator, accepted, whose non-empty token equals
  // `token`; or an own offer still waiting for its accept whose token,
  // formed with the receiver's path `dest` (when given), equals `token`.
  // Null otherwise, and null once a tunnel serves the id (a running or
  // waiting transfer): one accepted request opens one tunnel. A peer that merely offered a file can never make this
  // side read or write a path of its choosing.
  FileRequestItem* AcceptableRequest(unsigned int id,
                                     const std::string& initiator,
                                     const std::string& token, bool sending,
                                     const std::string* dest);

  bool FindFileTransItem(talk_base::StreamInterface* stream,
                         FileTransItem** out);
  bool FindFileTransItem(unsigned int id, FileTransItem** out);
  bool FindFileTransItem(cricket::Session* session, FileTransItem** out);
  bool IsFileTransItemExists(FileTransItem* item);
  bool IsFileRequestExists(FileRequestItem* item);
  bool IsMySession(cricket::Session* session);
  void OnSessionState(cricket::Session* session,
                      cricket::BaseSession::State state);
  void OnSessionError(cricket::Session* session, int error);
  // The session is about to be destroyed: no transfer touches it again.
  void OnSessionDestroy(cricket::Session* session);
  // The sign-in ends: every transfer ends now with a failure (16, then 17)
  // and is deleted, and every tunnel waiting for its accept is ended, while
  // their sessions still exist. Requests stay until ClearItems.
  void StopTransfers();

  bool FindSendFileRequestByID(unsigned int id, FileRequestItem** out);
  bool FindSendFileRequestByToken(const std::string& token,
                                  FileRequestItem** out);
  bool FindSendFileRequest(const std::string& jid, const std::string& path,
                           FileRequestItem** out);

  void ReleaseFileTransItem(FileTransItem* item);
  void ReleaseFileRequestItem(FileRequestItem* item);
  void DelSendFileReqeust(unsigned int id);
  void ClearItems();

  size_t RequestCount();
  size_t TransferCount();

 private:
  void OnNewFileRequest(const std::string& iq_id, unsigned int id,
                        const std::string& from, const std::string& src,
                        long size);
  void OnCancelRequestItem(unsigned int id);
  FileRequestItem* Adopt(FileRequestItem* item);
  void RequestItemGetFile(FileRequestItem* item);
  void OnRequestItemDestroy(FileRequestItem* item);
  void OnRequestItemResponse(FileRequestItem* item);
  void OnRequestItemState(FileRequestItem* item, int state);
  void OnTransItemDestroy(FileTransItem* item);
  void OnTransItemProgress(FileTransItem* item, unsigned long rate,
                           unsigned long transferred, unsigned long total);
  void OnTransItemState(FileTransItem* item, int state);
  void RemoveRequest(FileRequestItem* item);
  // A tunnel already accepted for an own offer whose accept has not
  // arrived yet: it waits for that answer, and starts only when the
  // answer's token is its own.
  struct Parked {
    unsigned int id;
    talk_base::StreamInterface* stream;  // owned
    cricket::Session* session;           // not owned
    std::string token;
  };
  void DropParked(size_t index, bool terminate);
  bool IsParked(unsigned int id) const;
  void OnParkedRequestGone(unsigned int id);
  std::vector<Parked> parked_;

  std::vector<FileTransItem*> trans_items_;      // owned; under the lock
  std::vector<FileRequestItem*> request_items_;  // owned; under the lock
  PeerWorkHub* hub_;                       // not owned
  buzz::XmppIqTaskManager* iq_manager_;          // not owned
  talk_base::Thread* release_thread_;            // not owned
  FileTransClient* client_;                      // not owned
  GetFileFunc get_file_;
  void* get_file_ctx_;
};
