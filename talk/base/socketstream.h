#pragma once

#include "talk/base/asyncsocket.h"
#include "talk/base/sigslot.h"
#include "talk/base/stream.h"

namespace talk_base {

// An AsyncSocket presented as a stream: connect, read, write and close
// readiness become SE_OPEN|SE_READ|SE_WRITE, SE_READ, SE_WRITE and SE_CLOSE
// events, emitted at once on the socket's thread. Owns the socket.
class SocketStream : public StreamInterface, public sigslot::has_slots<> {
 public:
  explicit SocketStream(AsyncSocket* socket);
  virtual ~SocketStream();

  // Deletes the socket held before, then takes |socket| over.
  void Attach(AsyncSocket* socket);
  // Gives the socket back (signals disconnected) without deleting it.
  AsyncSocket* Detach();
  AsyncSocket* GetSocket() { return socket_; }

  virtual StreamState GetState() const override;
  virtual StreamResult Read(void* buffer, size_t buffer_len, size_t* read,
                            int* error) override;
  virtual StreamResult Write(const void* data, size_t data_len,
                             size_t* written, int* error) override;
  virtual void Close() override;

 private:
  void OnConnectEvent(AsyncSocket* socket);
  void OnReadEvent(AsyncSocket* socket);
  void OnWriteEvent(AsyncSocket* socket);
  void OnCloseEvent(AsyncSocket* socket, int err);

  AsyncSocket* socket_;

  DISALLOW_COPY_AND_ASSIGN(SocketStream);
};

}  // namespace talk_base
