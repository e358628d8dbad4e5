#pragma once

// How a session pipe ends the local connection it holds when the pipe or
// its tunnel goes (sign-out, the item deleted, the tunnel lost): a
// connection whose far end finished (the peer announced its end with the
// byte count, and every byte it announced is in this process) ends like
// the far program's close, with every byte and then a plain end of stream;
// any other is reset, so that the local program cannot take the cut for a
// whole answer.
//
// The bytes still owed to the local program may sit in three places: the
// socket's kernel send queue (a plain close delivers them), the pipe's
// to-socket buffer, and the tunnel stream's receive buffer (about 60 KB for
// pseudo-TCP). CollectOwedBytes takes the last two; when the socket does
// not take them at once, an OrderlyClose keeps the connection until it has,
// then closes it in order. A program that has not taken them kMaxWaitMs
// after the teardown gets the reset after all (its answer is not whole at
// its end).
//
// Ownership: an OrderlyClose owns the packet socket and the owed bytes, and
// itself: it goes once the connection ended, or with its thread. Thread
// rule: the thread whose socket server owns the socket, for every call and
// event; no lock.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "talk/base/basictypes.h"
#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"

class MyPktSocket;
class TunnelSocketBridge;

namespace talk_base {
class AsyncSocket;
class RKAsyncPacketSocket;
class StreamInterface;
class Thread;
}  // namespace talk_base

// The bytes owed to a local program at a teardown: every byte `bridge`
// holds for the socket, then what `stream` (may be null) still holds, read
// until `owed` bytes are together. Bounded: at most kMaxOwedBytes are read
// from the stream, a peer's count notwithstanding. True, with the bytes in
// *pending, when all `owed` bytes are here.
bool CollectOwedBytes(const TunnelSocketBridge& bridge,
                      talk_base::StreamInterface* stream, uint64_t owed,
                      std::string* pending);

class OrderlyClose : public sigslot::has_slots<>,
                     public talk_base::MessageHandler {
 public:
  // More than a pseudo-TCP receive buffer ever holds.
  static constexpr size_t kMaxOwedBytes = 256 * 1024;
  static constexpr int kPollMs = 100;
  static constexpr int kMaxWaitMs = 30000;

  // Ends `socket` (its owner's slots already disconnected). whole: the far
  // end finished and `pending` holds the rest of its bytes; they are
  // written, on `thread` as the socket takes them, then the socket is
  // closed in order. Otherwise the socket is reset at once.
  static void End(talk_base::Thread* thread,
                  std::unique_ptr<MyPktSocket> socket, bool whole,
                  const std::string& pending);
  // A pipe's teardown: whole when the peer announced the end (`announced`
  // bytes in all, `delivered` of them written to the socket) and the rest
  // is here (CollectOwedBytes over `bridge` and `stream`, which may be
  // null). The bridge is emptied: its bytes went with the socket.
  static void EndAtTeardown(talk_base::Thread* thread,
                            std::unique_ptr<MyPktSocket> socket,
                            bool end_announced, uint64_t announced,
                            uint64_t delivered, TunnelSocketBridge* bridge,
                            talk_base::StreamInterface* stream);

 private:
  enum { MSG_POLL = 1, MSG_DONE = 2 };

  OrderlyClose(talk_base::Thread* thread, std::unique_ptr<MyPktSocket> socket,
               std::string pending);
  ~OrderlyClose() override;

  // Writes what the socket takes; true when nothing is left.
  bool WritePending();
  // Closes (in order, or with a reset) and goes on a later turn.
  void Finish(bool reset);
  void OnMessage(talk_base::Message* msg) override;
  // The program's own bytes have nowhere to go any more; read so that its
  // writes cannot stall it before it reads its answer.
  void OnDiscard(const char* data, size_t length,
                 const talk_base::SocketAddress& from,
                 talk_base::RKAsyncPacketSocket* socket);
  void OnProgramClosed(talk_base::AsyncSocket* socket);
  void OnThreadGone();

  talk_base::Thread* thread_;  // not owned
  std::unique_ptr<MyPktSocket> socket_;
  std::string pending_;
  size_t written_ = 0;
  uint32 started_;  // talk_base::Time() at the start of the wait
  bool finished_ = false;
};
