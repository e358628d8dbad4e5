#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/rkp2premotecontrolitem.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "rkcore/src/rkcore/jni/src/p2p/mypktsocket.h"
#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"

RKP2PRemoteControlItem::RKP2PRemoteControlItem(RemoteControl* owner,
                                               ClientServices* services)
    : RemoteControlItem(owner, services), rkp2p_stream_(nullptr), session_(nullptr) {}

RKP2PRemoteControlItem::~RKP2PRemoteControlItem() {
  ForgetStream();
  ForgetSession();
  LOG(LS_INFO) << "RKP2PRemoteControlItem::~RKP2PRemoteControlItem";
  // The base destructor runs Cleanup, which this class no longer is by then:
  // free what the queue still holds here.
  for (TWriteToSocketBuf* chunk : queue_) {
    delete[] chunk->bytes;
    delete chunk;
  }
  queue_.clear();
}

void RKP2PRemoteControlItem::SetRKP2PSession(RKP2P::RKP2PSession* session) {
  ForgetSession();
  session_ = session;
  if (session_ != nullptr)
    session_->SignalSessionDestroy.connect(
        this, &RKP2PRemoteControlItem::OnSessionDestroy);
}

void RKP2PRemoteControlItem::OnSessionDestroy(RKP2P::RKP2PSession* session) {
  if (session == session_)
    ForgetSession();
}

void RKP2PRemoteControlItem::ForgetSession() {
  if (session_ != nullptr)
    session_->SignalSessionDestroy.disconnect(this);
  session_ = nullptr;
}

void RKP2PRemoteControlItem::ForgetStream() {
  if (rkp2p_stream_ == nullptr)
    return;
  rkp2p_stream_->SignalStreamUnavailable.disconnect(this);
  rkp2p_stream_->SignalStreamDestroy.disconnect(this);
  rkp2p_stream_->SignalStreamState.disconnect(this);
  rkp2p_stream_->SignalStreamRead.disconnect(this);
  rkp2p_stream_ = nullptr;
}

void RKP2PRemoteControlItem::AcceptStream(RKP2P::RKP2PStream* stream) {
  ASSERT(rkp2p_stream_ == NULL);
  if (rkp2p_stream_ != nullptr || stream == nullptr)
    return;
  rkp2p_stream_ = stream;
  stream->SignalStreamUnavailable.connect(
      this, &RKP2PRemoteControlItem::OnStreamUnavailable);
  stream->SignalStreamDestroy.connect(this,
                                      &RKP2PRemoteControlItem::OnStreamDestroy);
  stream->SignalStreamState.connect(this,
                                    &RKP2PRemoteControlItem::OnStreamState);
  stream->SignalStreamRead.connect(this, &RKP2PRemoteControlItem::OnStreamRead);
  stream->Connect();
}

void RKP2PRemoteControlItem::OnStreamUnavailable(RKP2P::RKP2PStream*) {
  if (m_RunThread != nullptr)
    m_RunThread->Post(this, MSG_NO_CHANNEL);
  else
    SetState(kStateNoChannel, true);
}

void RKP2PRemoteControlItem::OnStreamDestroy(RKP2P::RKP2PStream* stream) {
  if (stream == rkp2p_stream_)
    ForgetStream();
}

void RKP2PRemoteControlItem::OnStreamState(
    RKP2P::RKP2PStream::eRKP2PStreamState state) {
  // Raised on a channel's worker thread: the state is the run thread's, so
  // the change goes there, in order with the reads around it.
  if (m_RunThread != nullptr)
    m_RunThread->Post(this, MSG_STREAM_STATE, new StreamStateData(state));
  else
    ApplyStreamState(state);
}

void RKP2PRemoteControlItem::ApplyStreamState(int state) {
  if (state == RKP2P::RKP2PStream::E_STATE_ESTABISH) {
    // Queued before the peer's end or a clean-up that ran first: the task
    // stays ended.
    if (HasEnded())
      return;
    SetState(kStatePeerUp, true);
    if (m_RunThread != nullptr)
      m_RunThread->Post(this, MSG_START_LOCAL);
    else
      OnMessageStartLocal();
  } else if (state == RKP2P::RKP2PStream::E_STATE_DISCONNECT) {
    SetState(E_STATE_DISCONNECT, true);
  }
}

void RKP2PRemoteControlItem::OnStreamRead(const char* data, int length) {
  if (data == nullptr || length <= 0)
    return;
  if (m_RunThread == nullptr) {
    WriteToSocket(data, length);
    return;
  }
  m_RunThread->Post(this, MSG_STREAM_BYTES,
                    new WriteToStreamData(data, static_cast<size_t>(length)));
}

void RKP2PRemoteControlItem::EndByPeer(const std::string& reason,
                                       bool rejected) {
  m_strReason = reason;
  TerminateReasonToErrorCode();
  m_bRejected = rejected;
  SetState(rejected ? static_cast<int32>(E_STATE_REJECT) : kStatePeerGone,
           true);
  Cleanup();
}

void RKP2PRemoteControlItem::OnPeerTerminate(const std::string& reason) {
  EndByPeer(reason, false);
}

void RKP2PRemoteControlItem::OnPeerReject(const std::string& reason) {
  EndByPeer(reason, true);
}

void RKP2PRemoteControlItem::SetTaskUnvalid() { m_nTaskID = -m_nTaskID; }

void RKP2PRemoteControlItem::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case MSG_START_LOCAL:
      OnMessageStartLocal();
      return;
    case MSG_STREAM_STATE: {
      std::unique_ptr<talk_base::MessageData> owned(msg->pdata);
      msg->pdata = nullptr;
      if (owned != nullptr)
        ApplyStreamState(static_cast<StreamStateData*>(owned.get())->state);
      return;
    }
    case MSG_NO_CHANNEL:
      SetState(kStateNoChannel, true);
      return;
    case MSG_CLIENT_CONNECTED: {
      // Accepted just before the end (the stream's disconnect or a clean-up
      // queued ahead of this): the task stays ended; the bytes the stream
      // delivered are still the viewer's.
      const bool ended = HasEnded();
      if (!ended) SetState(E_STATE_ESTABISHED, true);
      WriteToSocket();
      if (!ended) KeepAlive();
      return;
    }
    case MSG_STREAM_BYTES: {
      std::unique_ptr<talk_base::MessageData> owned(msg->pdata);
      msg->pdata = nullptr;
      WriteToStreamData* d = static_cast<WriteToStreamData*>(owned.get());
      if (d != nullptr && d->data != nullptr)
        WriteToSocket(d->data, static_cast<int>(d->length));
      return;
    }
    default:
      RemoteControlItem::OnMessage(msg);
      return;
  }
}

void RKP2PRemoteControlItem::OnMessageStartLocal() {
  // Queued when the stream came up; the task may have ended since (the
  // peer's end, the stream's disconnect, a clean-up). No listener for a
  // viewer, no connection to the desktop for nobody.
  if (HasEnded())
    return;
  if (m_bServer) {
    SetState(E_STATE_ESTABISHED, true);
    ConnectToInnerServer();
  } else {
    StartInnerServer();
  }
}

void RKP2PRemoteControlItem::KeepAlive() {
  if (session_ != nullptr)
    session_->SendInfoMessage("viewerticks");
  if (m_RunThread != nullptr) {
    m_RunThread->Clear(this, MSG_KEEPALIVE);  // one chain, as the base item
    m_RunThread->PostDelayed(kKeepAliveMs, this, MSG_KEEPALIVE);
  }
}

int RKP2PRemoteControlItem::WriteToSocket(const char* data, int length) {
  if (data == nullptr || length <= 0)
    return WriteToSocket();
  const size_t n = static_cast<size_t>(length);
  const size_t capacity = kBufferSize;
  if (queue_.empty() && n < bridge().to_socket_free()) {
    bridge().AppendToSocket(data, n);
  } else {
    for (size_t off = 0; off < n; off += capacity) {
      TWriteToSocketBuf* chunk = new TWriteToSocketBuf;
      chunk->length = std::min(capacity, n - off);
      chunk->bytes = new char[chunk->length];
      memcpy(chunk->bytes, data + off, chunk->length);
      queue_.push_back(chunk);
    }
  }
  return WriteToSocket();
}

int RKP2PRemoteControlItem::WriteToSocket() {
  if (m_LocalSocket == nullptr || bridge().released())
    return -1;
  while (bridge().to_socket_length() > 0 || !queue_.empty()) {
    if (bridge().to_socket_length() == 0) {
      TWriteToSocketBuf* chunk = queue_.front();
      queue_.pop_front();
      bridge().AppendToSocket(chunk->bytes, chunk->length);
      delete[] chunk->bytes;
      delete chunk;
    }
    // A socket that takes nothing now is retried later, never spun on.
    bool all = bridge().SendToSocket(
        [this](const char* bytes, size_t length) {
          return m_LocalSocket->Send(bytes, length);
        },
        [](size_t) {});
    if (!all) {
      if (m_RunThread != nullptr)
        m_RunThread->Post(this, MSG_WRITE_TO_SOCKET);
      return 0;
    }
  }
  return 0;
}

void RKP2PRemoteControlItem::WriteToStream(const char* data, size_t length) {
  ASSERT(m_nState == RemoteControlItem::E_STATE_ESTABISHED);
  if (rkp2p_stream_ != nullptr && data != nullptr && length > 0)
    rkp2p_stream_->Write(data, static_cast<int>(length));
}

void RKP2PRemoteControlItem::Cleanup() {
  if (rkp2p_stream_ != nullptr) {
    RKP2P::RKP2PStream* stream = rkp2p_stream_;
    ForgetStream();
    stream->Close();
  }
  ForgetSession();
  RemoteControlItem::Cleanup();
  for (TWriteToSocketBuf* chunk : queue_) {
    delete[] chunk->bytes;
    delete chunk;
  }
  queue_.clear();
}
