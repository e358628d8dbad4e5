#pragma once

// A remote-control task whose byte path to the peer is a stream of the
// product's own peer sessions instead of a negotiated tunnel. Keeps the
// task, role, states, local listener or VNC-server connection of the tunnel
// item; replaces how the stream is attached and followed, the keep-alive (an
// info message on the peer session), the way bytes move, and the peer's
// reject and terminate (reported by the registry's messages 3 and 4).
//
// Threads: created and run on the login thread (m_RunThread). The stream
// raises its state and read signals on a channel worker thread; every state
// change and every read is handed to the run thread as a message, so the
// item's state, socket buffer and chunk queue are only touched there and
// bytes and states keep the order the stream delivered them in.
//
// Ownership: neither the stream (its tunnel owns it) nor the session; each is
// forgotten when its destroyed signal fires, and Cleanup closes the stream.
// Queued chunks are owned and freed by Cleanup.

#include <list>
#include <string>

#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessionmanager.h"
#include "rkcore/src/rkcore/jni/src/autolock.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrolitem.h"

class RKP2PRemoteControlItem : public RemoteControlItem, public tamo::lockable {
 public:
  // One queued chunk of stream bytes waiting for the local socket.
  struct TWriteToSocketBuf {
    size_t length;
    char* bytes;  // exactly length bytes, owned
  };

  enum {
    MSG_START_LOCAL = 12,
    MSG_STREAM_BYTES = 13,
    MSG_STREAM_STATE = 14,
    MSG_NO_CHANNEL = 15,
  };

  explicit RKP2PRemoteControlItem(RemoteControl* owner,
                                  ClientServices* services = nullptr);
  ~RKP2PRemoteControlItem() override;

  bool IsRKP2PRemoteItem() override { return true; }

  void SetRKP2PSession(RKP2P::RKP2PSession* session);
  using RemoteControlItem::OnSessionDestroy;
  void OnSessionDestroy(RKP2P::RKP2PSession* session);
  RKP2P::RKP2PSession* GetRKP2PSession() const { return session_; }
  bool IsRKP2PSession(RKP2P::RKP2PSession* session) const {
    return session != nullptr && session == session_;
  }

  // Attaches the stream and starts looking for channels; a second stream is
  // a fault (asserted, ignored).
  void AcceptStream(RKP2P::RKP2PStream* stream);
  void OnStreamUnavailable(RKP2P::RKP2PStream* stream);
  void OnStreamDestroy(RKP2P::RKP2PStream* stream);
  void OnStreamState(RKP2P::RKP2PStream::eRKP2PStreamState state);
  // Any thread: the state or the bytes go to the run thread in order.
  void OnStreamRead(const char* data, int length);

  using RemoteControlItem::OnPeerTerminate;
  // The peer ended (state 9) or rejected (state 8): reason and last error
  // recorded, then Cleanup.
  void OnPeerTerminate(const std::string& reason);
  void OnPeerReject(const std::string& reason);

  // Negates the task id, so lookups by the old id no longer find the item.
  void SetTaskUnvalid();
  bool IsTaskValid() const { return m_nTaskID > 0; }

  size_t QueuedChunkCount() const { return queue_.size(); }
  size_t BufferedLength() const { return bridge().to_socket_length(); }
  RKP2P::RKP2PStream* GetRKP2PStream() const { return rkp2p_stream_; }

  void OnMessage(talk_base::Message* msg) override;
  void Cleanup() override;
  void KeepAlive() override;
  // Flushes the buffer and the queue to the local socket: -1 without one
  // (every byte kept), else 0; a refused send keeps the rest and retries at
  // once through message 2.
  int WriteToSocket() override;
  // Appends stream bytes behind what is held, then flushes.
  int WriteToSocket(const char* data, int length) override;
  // Local bytes straight to the stream; a failed write loses them.
  void WriteToStream(const char* data, size_t length) override;

 private:
  struct StreamStateData : public talk_base::MessageData {
    explicit StreamStateData(int state) : state(state) {}
    int state;
  };

  void ApplyStreamState(int state);
  void OnMessageStartLocal();
  void ForgetStream();
  void ForgetSession();
  void EndByPeer(const std::string& reason, bool rejected);

  RKP2P::RKP2PStream* rkp2p_stream_;  // not owned
  RKP2P::RKP2PSession* session_;      // not owned
  std::list<TWriteToSocketBuf*> queue_;
};
