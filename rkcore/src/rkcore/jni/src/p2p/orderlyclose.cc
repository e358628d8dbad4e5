#include "rkcore/src/rkcore/jni/src/p2p/orderlyclose.h"

#include <utility>

#include "rkcore/src/rkcore/jni/src/p2p/mypktsocket.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "talk/base/logging.h"
#include "talk/base/socket.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"

bool CollectOwedBytes(const TunnelSocketBridge& bridge,
                      talk_base::StreamInterface* stream, uint64_t owed,
                      std::string* pending) {
  pending->assign(bridge.to_socket_data() ? bridge.to_socket_data() : "",
                  bridge.to_socket_length());
  if (pending->size() >= owed) return true;
  // The peer's count bounds nothing: the stream is read for at most
  // kMaxOwedBytes more, so an answer that is not here is not waited for.
  uint64_t missing = owed - pending->size();
  if (stream == nullptr || missing > OrderlyClose::kMaxOwedBytes) return false;
  size_t wanted = static_cast<size_t>(missing);
  size_t start = pending->size();
  pending->resize(start + wanted);
  size_t got = 0;
  while (got < wanted) {
    size_t read = 0;
    int error = 0;
    if (stream->Read(&(*pending)[start + got], wanted - got, &read, &error) !=
            talk_base::SR_SUCCESS ||
        read == 0)
      break;
    got += read;
  }
  pending->resize(start + got);
  return got == wanted;
}

namespace {

// Sends pending from *written on as far as the socket takes it; true when
// nothing is left (a socket that failed takes nothing more, so its rest
// counts as gone).
bool SendRest(MyPktSocket* socket, const std::string& pending,
              size_t* written) {
  while (*written < pending.size()) {
    int sent = socket->Send(pending.data() + *written,
                            pending.size() - *written);
    if (sent > 0) {
      *written += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && !talk_base::IsBlockingError(socket->GetError())) {
      *written = pending.size();
      break;
    }
    return false;
  }
  return true;
}

}  // namespace

void OrderlyClose::End(talk_base::Thread* thread,
                       std::unique_ptr<MyPktSocket> socket, bool whole,
                       const std::string& pending) {
  if (!socket) return;
  if (!whole) {
    socket->CloseWithReset();
    return;
  }
  size_t written = 0;
  if (SendRest(socket.get(), pending, &written)) {
    socket->Close();
    return;
  }
  LOG(LS_INFO) << "Local connection ends once it took its last "
               << pending.size() - written << " bytes";
  // Owned by itself from here: it goes once the connection ended.
  OrderlyClose* closer =
      new OrderlyClose(thread, std::move(socket), pending.substr(written));
  thread->PostDelayed(kPollMs, closer, MSG_POLL);
}

void OrderlyClose::EndAtTeardown(talk_base::Thread* thread,
                                 std::unique_ptr<MyPktSocket> socket,
                                 bool end_announced, uint64_t announced,
                                 uint64_t delivered,
                                 TunnelSocketBridge* bridge,
                                 talk_base::StreamInterface* stream) {
  uint64_t owed = announced > delivered ? announced - delivered : 0;
  std::string pending;
  bool whole =
      end_announced && CollectOwedBytes(*bridge, stream, owed, &pending);
  bridge->Reset();
  End(thread, std::move(socket), whole, pending);
}

OrderlyClose::OrderlyClose(talk_base::Thread* thread,
                           std::unique_ptr<MyPktSocket> socket,
                           std::string pending)
    : thread_(thread),
      socket_(std::move(socket)),
      pending_(std::move(pending)),
      started_(talk_base::Time()) {
  socket_->SignalReadPacket.connect(this, &OrderlyClose::OnDiscard);
  socket_->SignalClose.connect(this, &OrderlyClose::OnProgramClosed);
  thread_->SignalQueueDestroyed.connect(this, &OrderlyClose::OnThreadGone);
  socket_->UndoThrottle();
}

OrderlyClose::~OrderlyClose() {}

bool OrderlyClose::WritePending() {
  return SendRest(socket_.get(), pending_, &written_);
}

void OrderlyClose::Finish(bool reset) {
  if (finished_) return;
  finished_ = true;
  thread_->Clear(this, MSG_POLL);
  socket_->SignalReadPacket.disconnect(this);
  socket_->SignalClose.disconnect(this);
  if (reset)
    socket_->CloseWithReset();
  else
    socket_->Close();
  // Possibly inside the socket's own signal: deleted on a later turn.
  thread_->Post(this, MSG_DONE);
}

void OrderlyClose::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case MSG_POLL:
      if (WritePending()) {
        Finish(false);
      } else if (talk_base::TimeSince(started_) >= kMaxWaitMs) {
        LOG(LS_WARNING) << "Local program took no more of its last bytes; "
                           "resetting its connection";
        Finish(true);
      } else {
        thread_->PostDelayed(kPollMs, this, MSG_POLL);
      }
      break;
    case MSG_DONE:
      delete this;
      return;
    default:
      break;
  }
}

void OrderlyClose::OnDiscard(const char* /*data*/, size_t /*length*/,
                             const talk_base::SocketAddress& /*from*/,
                             talk_base::RKAsyncPacketSocket* /*socket*/) {}

void OrderlyClose::OnProgramClosed(talk_base::AsyncSocket* /*socket*/) {
  LOG(LS_INFO) << "Local program left before its last bytes";
  Finish(false);
}

void OrderlyClose::OnThreadGone() {
  // The socket goes with its socket server; bytes not taken by then are
  // lost, and the program must not read a plain end.
  if (!finished_) socket_->CloseWithReset();
  delete this;
}
