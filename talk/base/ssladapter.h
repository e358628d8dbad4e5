#pragma once
// The TLS library's process-wide start-up and the TLS client adapter's
// interface. InitializeSSL runs at every sign-in; SSLAdapter::Create makes an
// adapter that turns a stream socket into a TLS client connection.

#include "talk/base/asyncsocket.h"

namespace talk_base {

// Given the library's certificate object (X509*) that its own checks
// rejected; true accepts it.
typedef bool (*VerificationCallback)(void* cert);

// Starts the TLS library and stores callback (may be null) as the custom
// verification callback that adapters consult when the library rejects a
// certificate. Safe to call again (every sign-in does); the last callback
// given wins. Must not run while another thread is inside the TLS library.
bool InitializeSSL(VerificationCallback callback = nullptr);
// Per-thread set-up of the library's locking; the library locks itself.
bool InitializeSSLThread();
// Undoes InitializeSSLThread; false when nothing was set up.
bool CleanupSSL();

// A socket adapter that can switch its connection to TLS.
class SSLAdapter : public AsyncSocketAdapter {
 public:
  // Takes ownership of socket.
  explicit SSLAdapter(AsyncSocket* socket)
      : AsyncSocketAdapter(socket), ignore_bad_cert_(false) {}

  // Accept certificates that fail the chain or host-name checks (logged).
  bool ignore_bad_cert() const { return ignore_bad_cert_; }
  void set_ignore_bad_cert(bool ignore) { ignore_bad_cert_ = ignore; }

  // Starts TLS to hostname, now or when the socket connects: 0 or an error.
  // restartable: after Close the adapter waits for the next connection and
  // starts TLS again.
  virtual int StartSSL(const char* hostname, bool restartable) = 0;

  // A new TLS adapter (no TLS yet: bytes pass through) over socket, which it
  // takes over; the caller owns the result.
  static SSLAdapter* Create(AsyncSocket* socket);

 private:
  bool ignore_bad_cert_;
};

}  // namespace talk_base
