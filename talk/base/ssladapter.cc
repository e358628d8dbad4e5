/*
 * Binds the TLS entry points to OpenSSLAdapter: Create builds one over the given socket, and the
 * start-up and clean-up functions forward to its statics.
 */
#include "talk/base/ssladapter.h"

#include "talk/base/openssladapter.h"

namespace talk_base {

SSLAdapter* SSLAdapter::Create(AsyncSocket* socket) {
  return new OpenSSLAdapter(socket);
}

bool InitializeSSL(VerificationCallback callback) {
  return OpenSSLAdapter::InitializeSSL(callback);
}

bool InitializeSSLThread() { return OpenSSLAdapter::InitializeSSLThread(); }

bool CleanupSSL() { return OpenSSLAdapter::CleanupSSL(); }

}  // namespace talk_base
