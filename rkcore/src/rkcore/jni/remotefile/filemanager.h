#pragma once
// The controlled side's file-manager sessions: each "filemanager" tunnel
// from a peer that this sign-in answered "authorized" becomes a
// FileManagerItem, a serving session pipe with its own local file server
// (CLocalFileSrv on 127.0.0.1). Whenever the viewer's pipe announces a
// connection, the item connects it to that server. A tunnel from any other
// peer is declined: holding the code is what opens the disk, not knowing
// the tunnel's format.
//
// Threads: login thread for every call, signal and message; the items' web
// servers run their own threads (stopped, and waited for, when an item is
// deleted). Items are deleted by message 0 posted to the login thread,
// never inside their own notifications nor under the list lock.

#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/filemgr/irkfilemgr.h"
#include "rkcore/src/rkcore/jni/src/autolock.h"
#include "rkcore/src/rkcore/jni/src/p2p/basesessionpipe.h"
#include "rkcore/src/rkcore/jni/src/p2p/ownedtunnelstream.h"
#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/xmpp/jid.h"

class AuthorizedJidGate;
class CLocalFileSrv;
class PeerWorkHub;
namespace cricket {
class Session;
class TunnelSessionClient;
}  // namespace cricket

// Owns the accepted tunnel's stream (OwnedTunnelStream); the session stays
// the tunnel client's.
class FileManagerItem : private OwnedTunnelStream, public BaseSessionPipe {
 public:
  FileManagerItem(talk_base::Thread* signalling_thread, const std::string& peer,
                  unsigned int task_id, cricket::Session* session,
                  talk_base::StreamInterface* stream,
                  RemoteFileEventSink sink = nullptr);
  ~FileManagerItem() override;

  // Starts the item's web server on 30000 plus a random number below 10000
  // (or one of the next two ports); true when it runs. Once per item.
  bool InitWebSrv(const char* peer, const char* token);
  void UninitWebSrv();
  bool ConnectToInnerWebSrv();
  unsigned int TaskID() const { return m_nTaskId; }
  const std::string& Jid() const { return m_strPeer; }
  int WebSrvPort() const { return m_nWebSrvPort; }
  bool WebSrvRunning() const;

  sigslot::signal1<FileManagerItem*> SignalDestroy;
  sigslot::signal1<FileManagerItem*> SignalSessionAccept;
  sigslot::signal1<FileManagerItem*> SignalSessionEstablished;
  sigslot::signal1<FileManagerItem*> SignalSessionTerminate;

 protected:
  void OnDestroy() override {}
  void OnSessionAccetp() override { SignalSessionAccept(this); }
  void OnSessionEstabish() override { SignalSessionEstablished(this); }
  void OnSessionTerminate() override { SignalSessionTerminate(this); }
  void OnPeerViewerConnected() override { ConnectToInnerWebSrv(); }

 private:
  std::string m_strPeer;
  unsigned int m_nTaskId;
  int m_nWebSrvPort = 0;
  RemoteFileEventSink m_sink;  // events 7 and 8, on web-server threads
  std::unique_ptr<CLocalFileSrv> m_lpLocalFileSrv;
};

struct FileMgrItemData : public talk_base::MessageData {
  explicit FileMgrItemData(FileManagerItem* item) : item(item) {}
  FileManagerItem* item;
};

class FileManager : public sigslot::has_slots<>,
                    public IRKFileMgr,
                    public talk_base::MessageHandler,
                    public tamo::lockable {
 public:
  // Each item runs a web server with its own threads: an authorised peer
  // may hold this many at once, and all peers together this many.
  static constexpr size_t kMaxItemsPerPeer = 4;
  static constexpr size_t kMaxItems = 16;

  explicit FileManager(PeerWorkHub* hub);
  ~FileManager() override;

  int InitFileManager(const std::string& jid);
  void UninitFileManager();
  void SetFileMgrCallback(IRKFileMgrCallback* callback) override;
  // The sign-in's authorised peers; without a gate every tunnel is
  // declined. Not owned.
  void SetAuthorizedGate(AuthorizedJidGate* gate) { m_lpGate = gate; }

  // 1 when the description is a "filemanager" element (the tunnel is then
  // this component's: served or declined), 0 otherwise. Only the session
  // form (a `token` child) from a peer the gate holds, within the caps, is
  // served; everything else is declined rather than left pending.
  int OnIncomingTunnel(cricket::TunnelSessionClient* client, buzz::Jid jid,
                       std::string description, cricket::Session* session);
  void OnNewStreamAccept(const char* id, const buzz::Jid& initiator,
                         const char* token, talk_base::StreamInterface* stream,
                         cricket::Session* session);

  FileManagerItem* FindManagerItemByTaskID(unsigned int task_id);
  bool ItemExists(FileManagerItem* item);
  size_t ItemCount();
  // Deletes every item (the sign-in ends); each one reports its end as a
  // closed session does (callback event 1, remote-file event 9).
  void ClearItems();
  void OnMessage(talk_base::Message* msg) override;

  void OnItemDestroy(FileManagerItem* item);
  void OnItemSessionTerminate(FileManagerItem* item);
  void OnItemSessionEstabish(FileManagerItem* item);

 private:
  // Callback event 1 and remote-file event 9 for a session that ended.
  void ReportItemEnded(unsigned int task_id, const std::string& peer);
  // Whether one more item for peer stays within the caps.
  bool RoomFor(const std::string& peer);

  buzz::Jid m_ownJid;
  PeerWorkHub* m_lpHub;  // not owned
  talk_base::Thread* m_lpDeleteThread = nullptr;
  std::vector<FileManagerItem*> m_items;
  IRKFileMgrCallback* m_lpCallback = nullptr;
  AuthorizedJidGate* m_lpGate = nullptr;
};

// The FileManager of the current sign-in's hub, or null.
extern FileManager* g_lpFileManager;
IRKFileMgr* GetRKFileMgr();
