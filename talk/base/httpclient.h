#pragma once
// HttpClient runs HTTP transactions (one request and its final response)
// over streams borrowed from a StreamPool, with one retry after a failed
// connection, redirects, HTTP-proxy authentication, keep-alive and an
// optional disk cache (fresh entries served without traffic, stale ones
// revalidated with a conditional request).
//
// Single-threaded: the client, its pool, streams, cache and signals belong to
// one thread; nothing locks.

#include <stddef.h>

#include <memory>
#include <string>

#include "talk/base/httpbase.h"
#include "talk/base/httpcommon.h"
#include "talk/base/proxyinfo.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"
#include "talk/base/socketpool.h"

namespace talk_base {

class DiskCache;
class HttpAuthContext;
class SocketFactory;

// Freshness of a stored response.
enum HttpCacheState { HCS_FRESH, HCS_STALE, HCS_NONE };
// Strength of a validator a request needs or a stored response offers.
enum HttpValidatorStrength { HVS_NONE, HVS_WEAK, HVS_STRONG };

// The header block of a cache entry: "name: value" lines without the
// hop-by-hop headers, then an empty line. *size gets its length.
bool HttpWriteCacheHeaders(const HttpResponseData* response,
                           StreamInterface* output, size_t* size);
// Reads such a block into response; false only when a read fails.
bool HttpReadCacheHeaders(StreamInterface* input, HttpResponseData* response,
                          HttpData::HeaderCombine combine);
// "<verb>_<absolute URI>".
std::string GetCacheID(const HttpRequestData& request);
HttpCacheState HttpGetCacheState(const HttpTransaction& transaction);
bool HttpShouldCache(const HttpTransaction& transaction);
HttpValidatorStrength HttpRequestValidatorLevel(const HttpRequestData& request);
HttpValidatorStrength HttpResponseValidatorLevel(
    const HttpResponseData& response);
// A whole decimal number.
bool HttpStringToInt(const std::string& str, size_t* val);

// Holds a cache entry's write lock for a scope; unless committed, the entry
// is deleted when the lock goes.
class CacheLock {
 public:
  CacheLock(DiskCache* cache, const std::string& id, bool rollback = false);
  ~CacheLock();
  void Commit() { rollback_ = false; }
  bool IsLocked() const { return locked_; }

 private:
  DiskCache* cache_;
  std::string id_;
  bool rollback_;
  bool locked_;
};

class HttpClient : public IHttpNotify {
 public:
  enum RedirectAction { REDIRECT_DEFAULT, REDIRECT_ALWAYS, REDIRECT_NEVER };
  enum UriForm { URI_DEFAULT, URI_ABSOLUTE, URI_RELATIVE };

  // pool is not owned; a null transaction makes the client own a new one.
  HttpClient(const std::string& agent, StreamPool* pool,
             HttpTransaction* transaction = nullptr);
  // Ends a running transaction without signalling it.
  ~HttpClient() override;

  void set_pool(StreamPool* pool) { pool_ = pool; }
  void set_agent(const std::string& agent) { agent_ = agent; }
  const std::string& agent() const { return agent_; }
  void set_proxy(const ProxyInfo& proxy) { proxy_ = proxy; }
  const ProxyInfo& proxy() const { return proxy_; }
  // Redirects are not followed (whatever the argument).
  void set_fail_redirect(bool /*fail_redirect*/) {
    redirect_action_ = REDIRECT_NEVER;
  }
  void set_redirect_action(RedirectAction action) { redirect_action_ = action; }
  RedirectAction redirect_action() const { return redirect_action_; }
  void set_uri_form(UriForm form) { uri_form_ = form; }
  // The cache (not owned; null: none) must outlive the client.
  void set_cache(DiskCache* cache) { cache_ = cache; }
  bool cache_enabled() const { return cache_ != nullptr; }
  size_t redirects() const { return redirects_; }

  // Also sets the request's Host header.
  void set_server(const SocketAddress& address);
  const SocketAddress& server() const { return server_; }

  HttpTransaction* transaction() { return transaction_; }
  HttpRequestData& request() { return transaction_->request; }
  const HttpRequestData& request() const { return transaction_->request; }
  HttpResponseData& response() { return transaction_->response; }
  const HttpResponseData& response() const { return transaction_->response; }

  // Clears everything; a running transaction ends with
  // HE_OPERATION_CANCELLED.
  void reset();
  void prepare_get(const std::string& url);
  void prepare_post(const std::string& url, const std::string& content_type,
                    StreamInterface* request_doc);
  // Exactly one SignalHttpClientComplete follows, possibly from inside.
  void start();
  // Returns the stream of the idle client to the pool.
  void release();

  // Pull the response body (see HttpBase::GetDocumentStream).
  StreamInterface* GetDocumentStream() { return base_.GetDocumentStream(); }

  bool IsCacheActive() const { return cache_state_ != CS_READY; }

  // (client, has body, body size): the response headers are complete.
  sigslot::signal3<HttpClient*, bool, size_t> SignalHeaderAvailable;
  // (client, HttpError).
  sigslot::signal2<HttpClient*, int> SignalHttpClientComplete;

 protected:
  void connect();
  bool ShouldRedirect(std::string* location) const;
  // No body byte of the current answer has reached the response document
  // (a document that cannot tell counts as written to).
  bool ResponseBodyEmpty() const;

  bool BeginCacheFile();
  HttpError WriteCacheHeaders(const std::string& id);
  void CompleteCacheFile();
  bool CheckCache();
  HttpError ReadCacheHeaders(const std::string& id, bool override);
  HttpError ReadCacheBody(const std::string& id);
  bool PrepareValidate();
  HttpError CompleteValidate();
  HttpError OnHeaderAvailable(bool ignore_data, bool chunked,
                              size_t data_size);

  // IHttpNotify
  HttpError onHttpHeaderComplete(bool chunked, size_t& data_size) override;
  void onHttpComplete(HttpMode mode, HttpError err) override;
  void onHttpClosed(HttpError err) override;

 private:
  enum CacheState { CS_READY, CS_WRITING, CS_READING, CS_VALIDATING };
  // Redirects followed since the last reset, at most.
  static const size_t kMaxRedirects = 5;

  std::string agent_;
  StreamPool* pool_;
  HttpBase base_;
  SocketAddress server_;
  ProxyInfo proxy_;
  HttpTransaction* transaction_;
  bool free_transaction_;
  size_t retries_, attempt_, redirects_;
  RedirectAction redirect_action_;
  UriForm uri_form_;
  std::unique_ptr<HttpAuthContext> context_;
  DiskCache* cache_;
  CacheState cache_state_;

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
};

// A client that is its own pool: one connection, reused.
class HttpClientDefault : public ReuseSocketPool, public HttpClient {
 public:
  // A null factory means the current thread's socket server.
  HttpClientDefault(SocketFactory* factory, const std::string& agent,
                    HttpTransaction* transaction = nullptr);
};

}  // namespace talk_base
