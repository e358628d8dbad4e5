#pragma once

#include "talk/base/asyncpacketsocket.h"
#include "talk/base/asyncsocket.h"
#include "talk/base/scoped_ptr.h"

namespace talk_base {

// Packets over a TCP connection, each framed by its length as 2 big-endian
// bytes (0 to 65535), or a listener that hands out one new AsyncTCPSocket
// per accepted connection. Owns its stream socket.
//
// Sending: one frame is written at a time. A packet sent while an earlier
// frame is still partly unwritten is dropped and reported as sent; the rest
// of a partly written frame goes out as soon as the socket can take it.
class AsyncTCPSocket : public AsyncPacketSocket {
 public:
  // Binds and connects |socket| (taken over); NULL (socket deleted) when
  // either fails at once.
  static AsyncTCPSocket* Create(AsyncSocket* socket,
                                const SocketAddress& bind_address,
                                const SocketAddress& remote_address);

  // Takes |socket| over; with |listen| it listens (backlog 5).
  AsyncTCPSocket(AsyncSocket* socket, bool listen);
  virtual ~AsyncTCPSocket();

  virtual SocketAddress GetLocalAddress() const override;
  virtual SocketAddress GetRemoteAddress() const override;
  // -1 with EMSGSIZE above 65535 bytes; else the length (also when the
  // packet was dropped or only partly written), or the socket's result
  // when nothing could be written (the frame is then dropped).
  virtual int Send(const void* pv, size_t cb) override;
  // The address is ignored: the connected peer gets it.
  virtual int SendTo(const void* pv, size_t cb, const SocketAddress& addr) override;
  // Bytes without a frame header.
  int SendRaw(const void* pv, size_t cb);
  virtual int Close() override;
  virtual State GetState() const override;
  virtual int GetOption(Socket::Option opt, int* value) override;
  virtual int SetOption(Socket::Option opt, int value) override;
  virtual int GetError() const override;
  virtual void SetError(int error) override;

 protected:
  // Emits every complete frame at the start of |data| and moves the
  // incomplete rest to the front; |len| becomes the rest's length.
  virtual void ProcessInput(char* data, size_t& len);

 private:
  int Flush();

  void OnConnectEvent(AsyncSocket* socket);
  void OnReadEvent(AsyncSocket* socket);
  void OnWriteEvent(AsyncSocket* socket);
  void OnCloseEvent(AsyncSocket* socket, int error);

  scoped_ptr<AsyncSocket> socket_;
  bool listen_;
  char* inbuf_;
  char* outbuf_;
  size_t insize_;
  size_t inpos_;
  size_t outsize_;
  size_t outpos_;
};

}  // namespace talk_base
