/*
 * Wraps an AsyncSocket in an OpenSSL TLS client. StartSSL records the host name, then either waits
 * for the socket's connect event in SSL_PENDING or calls BeginSSL. BeginSSL builds the context, a
 * BIO that reads and writes through the wrapped socket, and the SSL object. ContinueSSL then
 * drives SSL_connect again on each read or write event until it completes, runs the certificate
 * checks and raises SignalConnectEvent. Once the adapter is open, Send and Recv go through
 * SSL_write and SSL_read, with flags that let the opposite readiness event resume an operation
 * that needs it; before StartSSL, data and events pass through unchanged.
 */
#include "talk/base/openssladapter.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "talk/base/logging.h"
#include "talk/base/stringutils.h"

namespace talk_base {

// ---------------------------------------------------------------------------
// Library start-up

VerificationCallback OpenSSLAdapter::custom_verify_callback_ = nullptr;

namespace {

// OpenSSL 3 locks itself: the lock callbacks of older releases are gone, so
// thread set-up only records that it ran, for CleanupSSL to report.
std::atomic<bool> g_ssl_thread_setup(false);

}  // namespace

// Thread set-up runs first, and a failure of OPENSSL_init_ssl returns false before the callback is
// stored. The callback is static and shared by every adapter; each successful call replaces it.
bool OpenSSLAdapter::InitializeSSL(VerificationCallback callback) {
  if (!InitializeSSLThread())
    return false;
  const uint64_t opts = OPENSSL_INIT_LOAD_SSL_STRINGS |
                        OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                        OPENSSL_INIT_ADD_ALL_CIPHERS |
                        OPENSSL_INIT_ADD_ALL_DIGESTS;
  if (OPENSSL_init_ssl(opts, nullptr) != 1)
    return false;
  RAND_poll();
  custom_verify_callback_ = callback;
  return true;
}

// Always succeeds.
bool OpenSSLAdapter::InitializeSSLThread() {
  g_ssl_thread_setup = true;
  return true;
}

// True only for the first call after a set-up; exchange clears the flag, so a second call returns
// false.
bool OpenSSLAdapter::CleanupSSL() {
  return g_ssl_thread_setup.exchange(false);
}

// ---------------------------------------------------------------------------
// A BIO over a talk_base::AsyncSocket: the handshake and the records travel
// through the socket's own Send and Recv, so the socket server's readiness
// signals drive OpenSSL.

namespace {

// The socket pointer stored by BIO_new_socket; it is null between socket_new and that call.
AsyncSocket* BioSocket(BIO* b) { return static_cast<AsyncSocket*>(BIO_get_data(b)); }

int socket_write(BIO* b, const char* in, int inl) {
  if (!in)
    return -1;
  AsyncSocket* socket = BioSocket(b);
  // Cleared first, so retry flags left by an earlier call cannot turn this call's failure into a
  // retry.
  BIO_clear_retry_flags(b);
  int result = socket->Send(in, inl);
  if (result > 0)
    return result;
  // Marks the write as retryable when the socket reports IsBlocking, so SSL_get_error gives
  // SSL_ERROR_WANT_WRITE instead of a hard error.
  if (socket->IsBlocking())
    BIO_set_retry_write(b);
  return -1;
}

int socket_read(BIO* b, char* out, int outl) {
  if (!out)
    return -1;
  AsyncSocket* socket = BioSocket(b);
  BIO_clear_retry_flags(b);
  int result = socket->Recv(out, outl);
  if (result > 0)
    return result;
  // A zero-byte Recv means the peer closed; the EOF flag is set, and socket_ctrl reports it for
  // BIO_CTRL_EOF.
  if (result == 0)
    BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  else if (socket->IsBlocking())
    BIO_set_retry_read(b);
  return -1;
}

int socket_puts(BIO* b, const char* str) {
  return socket_write(b, str, static_cast<int>(strlen(str)));
}

// Nothing is buffered inside this BIO, so the pending counts are 0 and a flush succeeds at once;
// unknown commands answer 0.
long socket_ctrl(BIO* b, int cmd, long /* num */, void* /* ptr */) {
  switch (cmd) {
    case BIO_CTRL_RESET:
      return 0;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) ? 1 : 0;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int socket_new(BIO* b) {
  // With shutdown 0, freeing the BIO never closes the socket; init 1 makes the BIO usable at once,
  // and data stays null until BIO_new_socket sets it.
  BIO_set_shutdown(b, 0);
  BIO_set_init(b, 1);
  BIO_set_data(b, nullptr);
  return 1;
}

// The socket belongs to the adapter, not to the BIO.
int socket_free(BIO* b) { return b ? 1 : 0; }

BIO_METHOD* BIO_s_socket2() {
  // Built once on first use and never freed. If BIO_meth_new fails, the null is kept, so every
  // later BIO_new_socket returns null.
  static BIO_METHOD* method = [] {
    // A fresh type index marked source/sink, for a BIO at the end of the chain.
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
    if (m) {
      BIO_meth_set_write(m, socket_write);
      BIO_meth_set_read(m, socket_read);
      BIO_meth_set_puts(m, socket_puts);
      BIO_meth_set_ctrl(m, socket_ctrl);
      BIO_meth_set_create(m, socket_new);
      BIO_meth_set_destroy(m, socket_free);
    }
    return m;
  }();
  return method;
}

// Returns null when the method or the BIO cannot be made; the socket is borrowed, not owned.
BIO* BIO_new_socket(AsyncSocket* socket) {
  BIO_METHOD* method = BIO_s_socket2();
  if (!method)
    return nullptr;
  BIO* b = BIO_new(method);
  if (!b)
    return nullptr;
  BIO_set_data(b, socket);
  return b;
}

// The one root of trust the adapter was built with expired on 22 August 2018
// and can no longer anchor any chain, so the store starts empty: servers pass
// through the custom verification callback or the ignore flag only.
bool LoadBuiltInRoots(SSL_CTX* /* ctx */) { return true; }

// Logs the handshake's progress, taking the role from the connect or accept bit of where. For
// alerts, ret holds the alert; on exit, 0 means failure, a negative value an error, and a positive
// value is not logged.
void SSLInfoCallback(const SSL* s, int where, int ret) {
  const char* role = "undefined";
  if (where & SSL_ST_CONNECT)
    role = "SSL_connect";
  else if (where & SSL_ST_ACCEPT)
    role = "SSL_accept";

  if (where & SSL_CB_LOOP) {
    LOG(LS_INFO) << role << ":" << SSL_state_string_long(s);
  } else if (where & SSL_CB_ALERT) {
    LOG(LS_INFO) << "SSL3 alert " << ((where & SSL_CB_READ) ? "read" : "write")
                 << ":" << SSL_alert_type_string_long(ret) << ":"
                 << SSL_alert_desc_string_long(ret);
  } else if (where & SSL_CB_EXIT) {
    if (ret == 0) {
      LOG(LS_INFO) << role << ":failed in " << SSL_state_string_long(s);
    } else if (ret < 0) {
      LOG(LS_INFO) << role << ":error in " << SSL_state_string_long(s);
    }
  }
}

// Names longer than the buffer are cut to fit, with the terminator kept.
std::string NameText(X509_NAME* name) {
  char buffer[512];
  X509_NAME_oneline(name, buffer, sizeof(buffer));
  return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------
// OpenSSLAdapter

OpenSSLAdapter::OpenSSLAdapter(AsyncSocket* socket)
    : SSLAdapter(socket),
      state_(SSL_NONE),
      ssl_read_needs_write_(false),
      ssl_write_needs_read_(false),
      restartable_(false),
      ssl_(nullptr),
      ssl_ctx_(nullptr),
      custom_verification_succeeded_(false) {}

// Cleanup frees the SSL object, and the BIO with it, but not the socket.
OpenSSLAdapter::~OpenSSLAdapter() { Cleanup(); }

int OpenSSLAdapter::StartSSL(const char* hostname, bool restartable) {
  // A second StartSSL while pending, connecting, open or failed is refused with -1.
  if (state_ != SSL_NONE)
    return -1;

  // A null host name is kept as empty, which makes VerifyServerName fail, also when bad
  // certificates are ignored.
  ssl_host_name_ = hostname ? hostname : "";
  restartable_ = restartable;

  // The socket is not yet connected, so the handshake starts from OnConnectEvent.
  if (socket_->GetState() != Socket::CS_CONNECTED) {
    state_ = SSL_PENDING;
    return 0;
  }

  state_ = SSL_CONNECTING;
  if (int err = BeginSSL()) {
    // No close signal here: the caller learns of the failure from the return value.
    Error("BeginSSL", err, false);
    return err;
  }
  return 0;
}

int OpenSSLAdapter::BeginSSL() {
  LOG(LS_INFO) << "BeginSSL: " << ssl_host_name_;

  int err = 0;
  BIO* bio = nullptr;

  // A context left from an earlier attempt is reused; Cleanup frees it, so after a failure or a
  // Close a new one is built.
  if (!ssl_ctx_)
    ssl_ctx_ = SetupSSLContext();
  if (!ssl_ctx_) {
    err = -1;
    goto ssl_error;
  }

  bio = BIO_new_socket(socket_);
  if (!bio) {
    err = -1;
    goto ssl_error;
  }

  ssl_ = SSL_new(ssl_ctx_);
  if (!ssl_) {
    err = -1;
    goto ssl_error;
  }

  SSL_set_app_data(ssl_, this);
  SSL_set_bio(ssl_, bio, bio);
  // Clearing the pointer keeps ssl_error from freeing the BIO a second time after SSL_free has
  // freed it.
  bio = nullptr;  // the SSL object owns it now
  // Partial writes let SSL_write return after sending part of the buffer, and the moving-buffer
  // mode lets a retried write pass the same data from another address.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE |
                         SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Servers that host several names pick the certificate by this name.
  if (!ssl_host_name_.empty())
    SSL_set_tlsext_host_name(ssl_, ssl_host_name_.c_str());

  // A handshake that is waiting for the network still returns 0 here.
  err = ContinueSSL();
  if (err != 0)
    goto ssl_error;
  return err;

ssl_error:
  // Cleanup puts state_ back to SSL_NONE; the callers then mark the adapter failed through Error.
  Cleanup();
  if (bio)
    BIO_free(bio);
  return err;
}

int OpenSSLAdapter::ContinueSSL() {
  LOG(LS_INFO) << "ContinueSSL";

  // Called once from BeginSSL and again from every read or write event while connecting; WANT_READ
  // and WANT_WRITE return 0, so the next event resumes the handshake.
  int code = SSL_connect(ssl_);
  switch (SSL_get_error(ssl_, code)) {
    case SSL_ERROR_NONE:
      LOG(LS_INFO) << " -- success";
      if (!SSLPostConnectionCheck(ssl_, ssl_host_name_.c_str())) {
        LOG(LS_ERROR) << "TLS post connection check failed";
        // A failed check drops the TLS state and returns -1, so the caller's Error marks the
        // adapter failed.
        Cleanup();
        return -1;
      }
      state_ = SSL_OPEN;
      SignalConnectEvent(this);
      break;

    case SSL_ERROR_WANT_READ:
      LOG(LS_INFO) << " -- error want read";
      break;

    case SSL_ERROR_WANT_WRITE:
      LOG(LS_INFO) << " -- error want write";
      break;

    case SSL_ERROR_ZERO_RETURN:
    default:
      LOG(LS_INFO) << " -- error " << code;
      // Any other outcome returns non-zero, using -1 when SSL_connect returned 0, so callers can
      // always tell a failure from waiting.
      return (code != 0) ? code : -1;
  }
  return 0;
}

void OpenSSLAdapter::Error(const char* context, int err, bool signal) {
  LOG(LS_WARNING) << "OpenSSLAdapter::Error(" << context << ", " << err
                  << ")";
  // From here on, Send and Recv return -1 and events are swallowed until Close.
  state_ = SSL_FAILED;
  SetError(err);
  if (signal)
    SignalCloseEvent(this, err);
}

void OpenSSLAdapter::Cleanup() {
  LOG(LS_INFO) << "Cleanup";

  // Back to SSL_NONE, so data passes through unencrypted unless Close then sets SSL_PENDING;
  // ssl_host_name_ and restartable_ are kept.
  state_ = SSL_NONE;
  ssl_read_needs_write_ = false;
  ssl_write_needs_read_ = false;
  custom_verification_succeeded_ = false;

  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ssl_ctx_) {
    SSL_CTX_free(ssl_ctx_);
    ssl_ctx_ = nullptr;
  }
}

int OpenSSLAdapter::Send(const void* pv, size_t cb) {
  switch (state_) {
    case SSL_NONE:
      return AsyncSocketAdapter::Send(pv, cb);
    // Until the handshake completes, callers see a would-block error and can wait for the write
    // event.
    case SSL_PENDING:
    case SSL_CONNECTING:
      SetError(EWOULDBLOCK);
      return -1;
    case SSL_OPEN:
      break;
    case SSL_FAILED:
    default:
      return -1;
  }

  // An empty write returns 0 without calling SSL_write.
  if (cb == 0)
    return 0;

  ssl_write_needs_read_ = false;
  int code = SSL_write(ssl_, pv, static_cast<int>(cb));
  switch (SSL_get_error(ssl_, code)) {
    case SSL_ERROR_NONE:
      return code;
    // The record layer needs incoming data first; OnReadEvent checks this flag and raises a write
    // event so the caller tries again.
    case SSL_ERROR_WANT_READ:
      ssl_write_needs_read_ = true;
      SetError(EWOULDBLOCK);
      break;
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_ZERO_RETURN:
      SetError(EWOULDBLOCK);
      break;
    default:
      // A hard error marks the adapter failed without a close signal; the caller gets -1 now and
      // on every later call.
      Error("SSL_write", (code ? code : -1), false);
      break;
  }
  return -1;
}

int OpenSSLAdapter::Recv(void* pv, size_t cb) {
  switch (state_) {
    case SSL_NONE:
      return AsyncSocketAdapter::Recv(pv, cb);
    case SSL_PENDING:
    case SSL_CONNECTING:
      SetError(EWOULDBLOCK);
      return -1;
    case SSL_OPEN:
      break;
    case SSL_FAILED:
    default:
      return -1;
  }

  if (cb == 0)
    return 0;

  ssl_read_needs_write_ = false;
  int code = SSL_read(ssl_, pv, static_cast<int>(cb));
  switch (SSL_get_error(ssl_, code)) {
    case SSL_ERROR_NONE:
      return code;
    case SSL_ERROR_WANT_READ:
    // A TLS close from the peer is also reported as would-block, not as end of stream.
    case SSL_ERROR_ZERO_RETURN:
      SetError(EWOULDBLOCK);
      break;
    case SSL_ERROR_WANT_WRITE:
      // The read needs to send first; OnWriteEvent then raises a read event.
      ssl_read_needs_write_ = true;
      SetError(EWOULDBLOCK);
      break;
    default:
      Error("SSL_read", (code ? code : -1), false);
      break;
  }
  return -1;
}

int OpenSSLAdapter::Close() {
  Cleanup();
  // A restartable adapter goes back to waiting, so the next connect event starts TLS again with
  // the same host name.
  state_ = restartable_ ? SSL_PENDING : SSL_NONE;
  return AsyncSocketAdapter::Close();
}

Socket::ConnState OpenSSLAdapter::GetState() const {
  ConnState state = socket_->GetState();
  // While TLS is pending or handshaking, a connected socket is reported as connecting, matching
  // the SignalConnectEvent that only comes later.
  if ((state == CS_CONNECTED) &&
      ((state_ == SSL_PENDING) || (state_ == SSL_CONNECTING)))
    state = CS_CONNECTING;
  return state;
}

void OpenSSLAdapter::OnConnectEvent(AsyncSocket* socket) {
  LOG(LS_INFO) << "OpenSSLAdapter::OnConnectEvent";
  // Outside SSL_PENDING the connect event passes through; when pending, users get their connect
  // event only from ContinueSSL once the handshake is done.
  if (state_ != SSL_PENDING) {
    AsyncSocketAdapter::OnConnectEvent(socket);
    return;
  }

  state_ = SSL_CONNECTING;
  if (int err = BeginSSL())
    Error("BeginSSL", err);
}

void OpenSSLAdapter::OnReadEvent(AsyncSocket* socket) {
  if (state_ == SSL_NONE) {
    AsyncSocketAdapter::OnReadEvent(socket);
    return;
  }

  // During the handshake, readiness only drives SSL_connect and is not passed on.
  if (state_ == SSL_CONNECTING) {
    if (int err = ContinueSSL())
      Error("ContinueSSL", err);
    return;
  }

  // A pending or failed adapter swallows the event.
  if (state_ != SSL_OPEN)
    return;

  // A write that waited for incoming records can go on now.
  if (ssl_write_needs_read_)
    AsyncSocketAdapter::OnWriteEvent(socket);
  AsyncSocketAdapter::OnReadEvent(socket);
}

void OpenSSLAdapter::OnWriteEvent(AsyncSocket* socket) {
  if (state_ == SSL_NONE) {
    AsyncSocketAdapter::OnWriteEvent(socket);
    return;
  }

  // As in OnReadEvent, the handshake takes the write readiness for itself.
  if (state_ == SSL_CONNECTING) {
    if (int err = ContinueSSL())
      Error("ContinueSSL", err);
    return;
  }

  if (state_ != SSL_OPEN)
    return;

  // A read that waited for room to send (renegotiation) can go on now.
  if (ssl_read_needs_write_)
    AsyncSocketAdapter::OnReadEvent(socket);
  AsyncSocketAdapter::OnWriteEvent(socket);
}

void OpenSSLAdapter::OnCloseEvent(AsyncSocket* socket, int err) {
  LOG(LS_INFO) << "OpenSSLAdapter::OnCloseEvent(" << err << ")";
  AsyncSocketAdapter::OnCloseEvent(socket, err);
}

// ---------------------------------------------------------------------------
// Certificate checks

bool OpenSSLAdapter::VerifyServerName(SSL* ssl, const char* host,
                                      bool ignore_bad_cert) {
  // An empty or missing host fails, also when bad certificates are ignored.
  if (!host || !*host)
    return false;

  // The get1 call takes a reference, released by X509_free below; no certificate means failure
  // before the ignore flag is consulted.
  X509* certificate = SSL_get1_peer_certificate(ssl);
  if (!certificate)
    return false;

  // The certificate and cipher are printed only when info logging is enabled.
  if (LOG_CHECK_LEVEL(LS_INFO)) {
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem) {
      X509_print_ex(mem, certificate, XN_FLAG_SEP_CPLUS_SPC,
                    X509_FLAG_NO_HEADER);
      // The appended NUL makes the memory BIO's data a C string for the log.
      BIO_write(mem, "\0", 1);
      char* text = nullptr;
      BIO_get_mem_data(mem, &text);
      LOG(LS_INFO) << "Certificate from server:\n" << text;
      BIO_free(mem);
    }
    char description[256];
    SSL_CIPHER_description(SSL_get_current_cipher(ssl), description,
                           sizeof(description));
    LOG(LS_INFO) << "Cipher: " << description;
  }

  bool ok = false;
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    // Only the DNS entries of the subject alternative names count, and the loop stops at the first
    // match.
    for (int i = 0; !ok && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_DNS)
        continue;
      const char* pattern = reinterpret_cast<const char*>(
          ASN1_STRING_get0_data(name->d.dNSName));
      size_t length = ASN1_STRING_length(name->d.dNSName);
      // A name with an embedded NUL would match as its prefix; and a pattern
      // with many wildcards costs matching time exponential in their number.
      if (strlen(pattern) != length)
        continue;
      if (std::count(pattern, pattern + length, '*') > 1)
        continue;
      ok = string_match(host, pattern);
    }
    GENERAL_NAMES_free(names);
  }

  // The subject's common name is checked only when no alternative name matched. The match is exact
  // and case-insensitive, and the name is rejected when its reported length differs from strlen,
  // as with an embedded NUL; a missing name gives -1 and fails.
  char common_name[256];
  X509_NAME* subject = X509_get_subject_name(certificate);
  if (!ok && subject) {
    int length = X509_NAME_get_text_by_NID(subject, NID_commonName,
                                           common_name, sizeof(common_name));
    if (length > 0 && static_cast<size_t>(length) == strlen(common_name) &&
        strcasecmp(common_name, host) == 0)
      ok = true;
  }

  X509_free(certificate);

  if (!ok && ignore_bad_cert) {
    LOG(LS_WARNING) << "TLS certificate check FAILED.  "
                    << "Allowing connection anyway.";
    ok = true;
  }
  return ok;
}

bool OpenSSLAdapter::SSLPostConnectionCheck(SSL* ssl, const char* host) {
  // Both the name and the chain must pass. A chain that OpenSSL rejected still counts when the
  // custom callback accepted a certificate during verification.
  bool ok = VerifyServerName(ssl, host, ignore_bad_cert());
  if (ok) {
    ok = (SSL_get_verify_result(ssl) == X509_V_OK) ||
         custom_verification_succeeded_;
  }
  // With bad certificates ignored, the connection is accepted whatever failed.
  if (!ok && ignore_bad_cert()) {
    LOG(LS_INFO) << "Other TLS post connection checks failed.";
    ok = true;
  }
  return ok;
}

// Called by OpenSSL for each certificate in the chain, with OpenSSL's own verdict in ok; returning
// 0 aborts the handshake.
int OpenSSLAdapter::SSLVerifyCallback(int ok, X509_STORE_CTX* store) {
  if (!ok && LOG_CHECK_LEVEL(LS_INFO)) {
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    int depth = X509_STORE_CTX_get_error_depth(store);
    int err = X509_STORE_CTX_get_error(store);
    LOG(LS_INFO) << "Error with certificate at depth: " << depth;
    if (cert) {
      LOG(LS_INFO) << "  issuer  = " << NameText(X509_get_issuer_name(cert));
      LOG(LS_INFO) << "  subject = " << NameText(X509_get_subject_name(cert));
    }
    LOG(LS_INFO) << "  err     = " << err << ":"
                 << X509_verify_cert_error_string(err);
  }

  // The adapter is found through the SSL object's app data, set in BeginSSL.
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(
      store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  OpenSSLAdapter* stream =
      static_cast<OpenSSLAdapter*>(SSL_get_app_data(ssl));

  // The custom callback is asked only about certificates OpenSSL rejected and receives the current
  // certificate as an untyped pointer; an acceptance is remembered for SSLPostConnectionCheck.
  if (!ok && custom_verify_callback_) {
    void* cert = X509_STORE_CTX_get_current_cert(store);
    if (custom_verify_callback_(cert)) {
      stream->custom_verification_succeeded_ = true;
      LOG(LS_INFO) << "validated certificate using custom callback";
      ok = 1;
    }
  }

  if (!ok && stream->ignore_bad_cert()) {
    LOG(LS_WARNING) << "Ignoring cert error while verifying cert chain";
    ok = 1;
  }
  return ok;
}

SSL_CTX* OpenSSLAdapter::SetupSSLContext() {
  // The general client method negotiates the strongest version both sides
  // have: a TLS 1.0-only client fails on today's default security level.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx)
    return nullptr;

  if (!LoadBuiltInRoots(ctx)) {
    SSL_CTX_free(ctx);
    return nullptr;
  }

  SSL_CTX_set_info_callback(ctx, SSLInfoCallback);
  // SSL_VERIFY_PEER routes every chain through SSLVerifyCallback; the chain depth is limited to 4.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, SSLVerifyCallback);
  SSL_CTX_set_verify_depth(ctx, 4);
  // Excludes anonymous DH, low-strength, export and MD5 suites, and orders the rest by strength.
  SSL_CTX_set_cipher_list(ctx, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
  return ctx;
}

}  // namespace talk_base
