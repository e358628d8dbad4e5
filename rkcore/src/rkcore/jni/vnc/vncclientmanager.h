#pragma once

// The process-wide registry of RFB viewers (g_vncClientManager): hands out
// viewer ids, creates viewers, finds a viewer by id for the exported viewer
// calls and the remote-control registry, keeps the default encoding and
// quality of task viewers and the library's log lines, and deletes viewers on
// a thread of its own, so a viewer is never deleted from inside its own thread
// or by the caller that stopped it.
//
// Any thread. The manager's lock (non-recursive) guards the list, the ids,
// the defaults and the log lines; it is held only for the look-up or change
// of the list and is never held while a viewer is started, stopped, joined or
// deleted, nor while a callback runs.

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/autolock.h"
#include "rkcore/src/rkcore/jni/src/jnibaseclass.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotetaskid.h"
#include "rkcore/src/rkcore/jni/vnc/vncclient.h"
#include "talk/base/basictypes.h"
#include "talk/base/messagehandler.h"
#include "talk/base/messagequeue.h"

class ClientServices;
namespace talk_base {
class Thread;
}

// The payload of the manager's only message (id 0): delete this viewer.
class DeleteVNCClientData : public talk_base::MessageData {
 public:
  explicit DeleteVNCClientData(RemoteTaskId id) : client_id(id) {}
  RemoteTaskId client_id;
};

class VNCClientManager : public JNIBaseClass,
                         public talk_base::MessageHandler,
                         public tamo::lockable {
 public:
  VNCClientManager();
  ~VNCClientManager() override;

  // Starts the deletion thread (client core initialisation); a second call
  // keeps the running one.
  void InitManager();
  // Stops and deletes it; later deletion requests are dropped.
  void UninitManager();
  // Defaults for later QueryVNCClient calls.
  void SetVNCConfig(JNI::eVNCEncoding encoding, JNI::eVNCQuality quality);
  // A new id: random below 110000, never 0 and never the id of a viewer that
  // still exists.
  RemoteTaskId QueryNewVNCClientID();
  // Registers an idle viewer with the defaults; answers its id.
  RemoteTaskId QueryVNCClient();
  int NewVNCClient(const char* host, const char* password);
  // Registers a viewer and starts it against host; its id, or -1 (nothing
  // registered) when its thread could not start.
  int NewVNCClient(const char* host, const char* password,
                   JNI::eVNCEncoding encoding, JNI::eVNCQuality quality);
  // The first listed viewer with that id: true and *out set to it with one
  // reference that the caller owns and gives back with Release(). False when
  // there is none or out is null.
  bool FindVNCClient(RemoteTaskId id, VNCClient** out);
  void PostDeleteClient(RemoteTaskId id);
  // Removes the first listed viewer with that id, asks its thread to stop and
  // drops the list's reference.
  void DeleteVNCClient(RemoteTaskId id);
  void OnMessage(talk_base::Message* msg) override;
  // Stops every viewer, waiting for its thread, and drops it; then waits (at
  // most 5 s) until no viewer object is left, so that a viewer thread that
  // holds the last reference is done before the process goes on (or exits).
  // True when none is left; false when the bound passed first (a reference
  // somebody still holds).
  bool ClearClients();

  int ClientGetServerPassword(RemoteTaskId id, char* buffer, int& length);
  int ClientUpdateClipboard(RemoteTaskId id, const char* text, int length);
  int ClientUpdateFrame(RemoteTaskId id, int x, int y, int w, int h, int a,
                        int b);
  int OnVNCStateChange(RemoteTaskId id, JNI::eVNCState state, int first,
                       int second);
  void OnVNCEvent(RemoteTaskId id, JNI::eVNCCallbackEvent event, int msg,
                  int first, int second);

  // Prints the line, keeps it among the error or log lines (the newest
  // kMaxKeptLines of each; a line's index stays its number in the process),
  // and raises event 3 or 2 with client id 0 (which no viewer has).
  int UpdateLog(const char* text, bool isError);
  // Line index into buffer: -1 no such line (or one no longer kept), -2
  // length too small (buffer untouched), else 0 with the line and its NUL
  // copied and length set.
  int GetVNCErr(int index, char* buffer, int& length);
  int GetVNCLog(int index, char* buffer, int& length);

  // The client object's services, through which a viewer whose task ended
  // ends the task's remote control; null (the default) ends nothing. The
  // client object sets it when it comes and clears it before it goes.
  void SetClientServices(ClientServices* services) { m_services = services; }
  ClientServices* GetClientServices() const { return m_services; }

  // A viewer object was destroyed; its id is free again (viewers call it).
  void OnClientDestroyed(RemoteTaskId id);
  // A server can make the library log a line per cheap message for as long
  // as it likes; the lines kept are bounded.
  static const size_t kMaxKeptLines = 1000;

  // Listed viewers (tests).
  size_t ClientCount();

 private:
  RemoteTaskId QueryNewVNCClientIDLocked();
  // The newest lines of one kind, numbered from the process's first: line
  // i sits at i % kMaxKeptLines once the ring is full.
  struct KeptLines {
    std::vector<std::string> ring;
    int first = 0;  // the index of the oldest line kept
    int Add(const char* text);
  };
  static int GetLine(const KeptLines& kept, int index, char* buffer,
                     int& length);

  std::vector<VNCClient*> m_clients;  // one reference each
  RemoteTaskId m_nLastId;
  KeptLines m_logLines;
  KeptLines m_errLines;
  JNI::eVNCEncoding m_nEncoding;
  JNI::eVNCQuality m_nQuality;
  std::unique_ptr<talk_base::Thread> m_lpThread;
  // Ids of viewer objects that exist, listed or not; signalled when one goes.
  std::multiset<RemoteTaskId> m_liveIds;
  pthread_cond_t m_gone;
  std::atomic<ClientServices*> m_services{nullptr};  // not owned
};

extern VNCClientManager g_vncClientManager;

// The viewer with an id, found in a manager and held for the holder's scope
// (null when there is none).
class ScopedVNCClient {
 public:
  ScopedVNCClient(VNCClientManager* manager, RemoteTaskId id)
      : viewer_(nullptr) {
    manager->FindVNCClient(id, &viewer_);
  }
  ~ScopedVNCClient() {
    if (viewer_ != nullptr)
      viewer_->Release();
  }
  ScopedVNCClient(const ScopedVNCClient&) = delete;
  ScopedVNCClient& operator=(const ScopedVNCClient&) = delete;

  VNCClient* get() const { return viewer_; }
  VNCClient* operator->() const { return viewer_; }

 private:
  VNCClient* viewer_;
};
