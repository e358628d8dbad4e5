#pragma once
// TLS client over a talk_base::AsyncSocket with OpenSSL. The handshake runs
// over the wrapped socket through a BIO whose reads and writes are the
// socket's own Recv and Send; the server's certificate must carry the
// requested host name (subject alternative DNS names with "*" wildcards, or
// the common name) and pass the chain check, or be accepted by the custom
// verification callback, or the ignore flag must be set.
//
// One adapter belongs to the thread of its socket's socket server.

#include <string>

#include "talk/base/ssladapter.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace talk_base {

class OpenSSLAdapter : public SSLAdapter {
 public:
  // See InitializeSSL and friends in ssladapter.h.
  static bool InitializeSSL(VerificationCallback callback);
  static bool InitializeSSLThread();
  static bool CleanupSSL();

  // Takes ownership of socket.
  explicit OpenSSLAdapter(AsyncSocket* socket);
  ~OpenSSLAdapter() override;

  // -1 unless no TLS was started yet. Returns 0 while the socket is still
  // connecting; the handshake then starts on its connect event.
  int StartSSL(const char* hostname, bool restartable) override;
  // Before TLS: pass-through. While the handshake runs: -1 with
  // EWOULDBLOCK. After a failure: -1.
  int Send(const void* pv, size_t cb) override;
  int Recv(void* pv, size_t cb) override;
  // A restartable adapter starts TLS again on the next connection.
  int Close() override;
  // A connected socket counts as connecting until the handshake is done.
  ConnState GetState() const override;

  // Consulted when OpenSSL rejects a certificate; null unless InitializeSSL
  // was given one.
  static VerificationCallback custom_verify_callback_;

 protected:
  void OnConnectEvent(AsyncSocket* socket) override;
  void OnReadEvent(AsyncSocket* socket) override;
  void OnWriteEvent(AsyncSocket* socket) override;
  void OnCloseEvent(AsyncSocket* socket, int err) override;

 private:
  enum SSLState {
    SSL_NONE,        // no TLS: bytes pass through
    SSL_PENDING,     // waiting for the socket to connect
    SSL_CONNECTING,  // handshake running
    SSL_OPEN,        // TLS established
    SSL_FAILED,
  };

  int BeginSSL();
  int ContinueSSL();
  void Error(const char* context, int err, bool signal = true);
  void Cleanup();

  static bool VerifyServerName(SSL* ssl, const char* host,
                               bool ignore_bad_cert);
  bool SSLPostConnectionCheck(SSL* ssl, const char* host);
  static int SSLVerifyCallback(int ok, X509_STORE_CTX* store);
  static SSL_CTX* SetupSSLContext();

  SSLState state_;
  bool ssl_read_needs_write_;
  bool ssl_write_needs_read_;
  bool restartable_;
  SSL* ssl_;          // owned, null when idle
  SSL_CTX* ssl_ctx_;  // owned, made at the first handshake
  std::string ssl_host_name_;
  bool custom_verification_succeeded_;

  DISALLOW_EVIL_CONSTRUCTORS(OpenSSLAdapter);
};

}  // namespace talk_base
