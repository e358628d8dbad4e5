/*
 * Runs one HTTP request and response over a pooled stream, following redirects, answering
 * challenges from an HTTPS proxy, retrying failed connections and optionally serving or storing
 * answers in a disk cache. Free functions judge cacheability, freshness and validator strength,
 * and write or read the header part of a cache entry. HttpClient drives base_: start() prepares
 * the request and either answers from the cache or calls connect(), and base_ then calls back
 * onHttpHeaderComplete and onHttpComplete to move from connect to send to receive to completion.
 * cache_state_ records whether a cache entry is being read, written or validated, and it must be
 * CS_READY again before the next start(). CacheLock holds a resource lock for one scope and, when
 * asked, deletes the entry on leaving it.
 */
#include "talk/base/httpclient.h"

#include <stdlib.h>
#include <time.h>

#include <memory>

#include "talk/base/common.h"
#include "talk/base/diskcache.h"
#include "talk/base/logging.h"
#include "talk/base/socketfactory.h"
#include "talk/base/stream.h"
#include "talk/base/stringutils.h"
#include "talk/base/thread.h"

namespace talk_base {

namespace {

// The numbered resources of a cache entry.
const size_t kCacheHeader = 0;
const size_t kCacheBody = 1;

const uint32_t kStatusInternalServerError = 500;
const uint32_t kStatusSeeOther = 303;
const uint32_t kStatusNotModified = 304;
const uint32_t kStatusProxyAuthRequired = 407;

// Buffer for copying a cached body into the response document.
const size_t kCacheCopyBuffer = 65536;

// The directives of a Cache-Control value. The attribute reader keeps a
// comma that follows a bare word in its name ("no-store, no-cache"), which
// would hide the directive: it is dropped here.
void ParseCacheControl(const std::string& value, HttpAttributeList* list) {
  HttpParseAttributes(value.data(), value.size(), *list);
  for (HttpAttribute& attribute : *list) {
    while (!attribute.first.empty() && attribute.first.back() == ',')
      attribute.first.pop_back();
  }
}

}  // namespace

//////////////////////////////////////////////////////////////////////
// Cache rules
//////////////////////////////////////////////////////////////////////

bool HttpStringToInt(const std::string& str, size_t* val) {
  // Accepts only plain decimal text. "12a" fails the end check, and " 5" or "-1" fail the
  // first-digit check, even though strtoull would accept them.
  ASSERT(nullptr != val);
  if (str.empty())
    return false;
  char* eos = nullptr;
  unsigned long long value = strtoull(str.c_str(), &eos, 10);
  if (*eos != '\0' || !isdigit(static_cast<unsigned char>(str[0])))
    return false;
  *val = static_cast<size_t>(value);
  return true;
}

// Writes each header as "Name: value\r\n", followed by a blank line. Known headers that are not
// end-to-end are skipped, while names FromString cannot place are kept. With a null output nothing
// is written, but the byte count is still summed, so the function can also be used to measure the
// headers.
bool HttpWriteCacheHeaders(const HttpResponseData* response,
                           StreamInterface* output, size_t* size) {
  size_t length = 0;
  for (HttpHeaderMap::const_iterator it = response->begin();
       it != response->end(); ++it) {
    HttpHeader header;
    if (FromString(header, it->first) && !HttpHeaderIsEndToEnd(header))
      continue;
    std::string line = it->first + ": " + it->second + "\r\n";
    length += line.size();
    if (output &&
        SR_SUCCESS != output->WriteAll(line.data(), line.size(), nullptr,
                                       nullptr)) {
      return false;
    }
  }
  if (output && SR_SUCCESS != output->WriteAll("\r\n", 2, nullptr, nullptr))
    return false;
  // The two bytes of the closing blank line are counted even when nothing is written.
  length += 2;
  if (size)
    *size = length;
  return true;
}

// Reads lines until end of stream or a one-character line, the blank line that closes the headers.
// A line with no colon is logged and skipped, not treated as an error. combine decides whether a
// stored value replaces a header already present or merges with it.
bool HttpReadCacheHeaders(StreamInterface* input, HttpResponseData* response,
                          HttpData::HeaderCombine combine) {
  while (true) {
    std::string line;
    StreamResult result = input->ReadLine(&line);
    // End of stream counts as a normal end, so a header block with no closing line still loads.
    if ((SR_EOS == result) || (1 == line.size()))
      break;
    if (SR_SUCCESS != result)
      return false;
    size_t colon = line.find(':');
    if (std::string::npos == colon) {
      LOG_F(LS_WARNING) << "Malformed cache header";
      continue;
    }
    std::string name = line.substr(0, colon);
    std::string value = string_trim(line.substr(colon + 1));
    response->changeHeader(name, value, combine);
  }
  return true;
}

// The key is the verb's name, an underscore and the absolute URI. When no absolute URI can be
// built, only the verb part remains, so every such request of that verb shares one key.
std::string GetCacheID(const HttpRequestData& request) {
  std::string id(ToString(request.verb));
  id.append("_");
  std::string url;
  if (request.getAbsoluteUri(&url))
    id.append(url);
  return id;
}

// Returns HCS_NONE without a usable Date header. Otherwise it compares the lifetime with the
// current age, which is Age plus the time since Date. Example: Date 1000, now 1100 and Age 20 give
// an age of 120, so "max-age=300" is fresh and "max-age=100" is stale.
HttpCacheState HttpGetCacheState(const HttpTransaction& transaction) {
  const HttpResponseData& response = transaction.response;
  // Signed arithmetic throughout: a date in the future gives a negative age.
  long long now = static_cast<long long>(time(nullptr));

  HttpAttributeList cache_control;
  std::string text;
  if (response.hasHeader(HH_CACHE_CONTROL, &text))
    ParseCacheControl(text, &cache_control);

  time_t date;
  if (!response.hasHeader(HH_DATE, &text) || !HttpDateToSeconds(text, &date))
    return HCS_NONE;

  size_t age = 0;
  if (!response.hasHeader(HH_AGE, &text) || !HttpStringToInt(text, &age))
    age = 0;
  long long current_age =
      static_cast<long long>(age) + (now - static_cast<long long>(date));

  long long lifetime;
  time_t expires, last_modified;
  // max-age wins over Expires, which wins over the Last-Modified rule. Text atoll cannot read
  // gives 0.
  if (HttpHasAttribute(cache_control, "max-age", &text)) {
    lifetime = atoll(text.c_str());
  } else if (response.hasHeader(HH_EXPIRES, &text) &&
             HttpDateToSeconds(text, &expires)) {
    lifetime = static_cast<long long>(expires) - static_cast<long long>(date);
  } else if (response.hasHeader(HH_LAST_MODIFIED, &text)) {
    if (!HttpDateToSeconds(text, &last_modified))
      return HCS_STALE;
    // A tenth of the time since the last change.
    lifetime = (now - static_cast<long long>(last_modified)) / 10;
  } else {
    return HCS_STALE;
  }
  return (lifetime > current_age) ? HCS_FRESH : HCS_STALE;
}

// GET or HEAD only, never a partial (Content-Range) answer. A URL with a query, or a status
// HttpCodeIsCacheable rejects, is allowed only when Expires is present. Cache-Control then has the
// last word: no-store forbids caching, and otherwise public allows it even where the rules above
// said no.
bool HttpShouldCache(const HttpTransaction& transaction) {
  const HttpRequestData& request = transaction.request;
  const HttpResponseData& response = transaction.response;
  bool verb_allows_cache =
      (request.verb == VERB_GET) || (request.verb == VERB_HEAD);
  bool is_range_response = response.hasHeader(HH_CONTENT_RANGE, nullptr);
  bool has_expires = response.hasHeader(HH_EXPIRES, nullptr);
  bool request_allows_cache =
      has_expires || (std::string::npos == request.path.find('?'));
  bool response_allows_cache =
      has_expires || HttpCodeIsCacheable(response.scode);

  bool may_cache = verb_allows_cache && request_allows_cache &&
                   response_allows_cache && !is_range_response;

  std::string value;
  if (response.hasHeader(HH_CACHE_CONTROL, &value)) {
    HttpAttributeList directives;
    ParseCacheControl(value, &directives);
    if (HttpHasAttribute(directives, "no-store", nullptr))
      may_cache = false;
    else if (HttpHasAttribute(directives, "public", nullptr))
      may_cache = true;
  }
  return may_cache;
}

// Any verb other than GET, and a GET asking for a byte range, needs a strong validator, because a
// weak match cannot vouch for exact bytes.
HttpValidatorStrength HttpRequestValidatorLevel(
    const HttpRequestData& request) {
  if (VERB_GET != request.verb)
    return HVS_STRONG;
  return request.hasHeader(HH_RANGE, nullptr) ? HVS_STRONG : HVS_WEAK;
}

// An ETag beginning with "W/" (any case) is weak. A Last-Modified is strong only if it is more
// than 60 seconds older than Date: 1000 against 1061 is strong, and 1000 against 1060 is weak. A
// Last-Modified alone, or one that cannot be parsed, is weak.
HttpValidatorStrength HttpResponseValidatorLevel(
    const HttpResponseData& response) {
  std::string value;
  if (response.hasHeader(HH_ETAG, &value)) {
    bool is_weak = (ascnicmp(value.c_str(), "W/", 2) == 0);
    return is_weak ? HVS_WEAK : HVS_STRONG;
  }
  if (response.hasHeader(HH_LAST_MODIFIED, &value)) {
    time_t last_modified, date;
    if (HttpDateToSeconds(value, &last_modified) &&
        response.hasHeader(HH_DATE, &value) &&
        HttpDateToSeconds(value, &date) && (last_modified + 60 < date)) {
      return HVS_STRONG;
    }
    return HVS_WEAK;
  }
  return HVS_NONE;
}

//////////////////////////////////////////////////////////////////////
// CacheLock
//////////////////////////////////////////////////////////////////////

CacheLock::CacheLock(DiskCache* cache, const std::string& id, bool rollback)
    : cache_(cache), id_(id), rollback_(rollback) {
  // The lock may fail. locked_ records this so that the destructor releases only a lock it holds.
  locked_ = cache_->LockResource(id_);
}

CacheLock::~CacheLock() {
  if (locked_) {
    cache_->UnlockResource(id_);
    // With rollback set, a locked entry is deleted on scope exit. This is how a half-written entry
    // gets discarded.
    if (rollback_)
      cache_->DeleteResource(id_);
  }
}

//////////////////////////////////////////////////////////////////////
// HttpClient
//////////////////////////////////////////////////////////////////////

HttpClient::HttpClient(const std::string& agent, StreamPool* pool,
                       HttpTransaction* transaction)
    : agent_(agent),
      pool_(pool),
      transaction_(transaction),
      free_transaction_(false),
      retries_(1),
      attempt_(0),
      redirects_(0),
      redirect_action_(REDIRECT_DEFAULT),
      uri_form_(URI_DEFAULT),
      cache_(nullptr),
      cache_state_(CS_READY) {
  // Registers this client as base_'s callback target, so onHttpHeaderComplete, onHttpComplete and
  // onHttpClosed receive its events.
  base_.notify(this);
  // With no transaction supplied, the client makes and owns one, and deletes it in the destructor.
  if (nullptr == transaction_) {
    free_transaction_ = true;
    transaction_ = new HttpTransaction;
  }
}

HttpClient::~HttpClient() {
  // The target is cleared before the abort, so the abort does not call back into a client being
  // destroyed.
  base_.notify(nullptr);
  base_.abort(HE_SHUTDOWN);
  // A body still being written to the cache is finished or discarded before the stream is
  // released.
  if (CS_WRITING == cache_state_)
    CompleteCacheFile();
  cache_state_ = CS_READY;
  release();
  if (free_transaction_)
    delete transaction_;
}

void HttpClient::set_server(const SocketAddress& address) {
  server_ = address;
  request().setHeader(HH_HOST, HttpAddress(server_, false), true);
}

// Also zeroes the redirect count and drops any proxy auth context, so a new request starts with a
// full redirect allowance and no old credentials.
void HttpClient::reset() {
  server_.Clear();
  request().clear(true);
  response().clear(true);
  context_.reset();
  redirects_ = 0;
  base_.abort(HE_OPERATION_CANCELLED);
}

void HttpClient::prepare_get(const std::string& url) {
  // reset() comes first so that headers and server of an earlier request do not carry over.
  reset();
  Url<char> purl(url);
  set_server(SocketAddress(purl.host(), purl.port()));
  request().verb = VERB_GET;
  request().path = purl.full_path();
}

void HttpClient::prepare_post(const std::string& url,
                              const std::string& content_type,
                              StreamInterface* request_doc) {
  reset();
  Url<char> purl(url);
  set_server(SocketAddress(purl.host(), purl.port()));
  request().verb = VERB_POST;
  request().path = purl.full_path();
  request().setContent(content_type, request_doc);
}

void HttpClient::release() {
  // Gives the connected stream back to the pool for reuse. If no stream is attached, this does
  // nothing.
  if (StreamInterface* stream = base_.detach())
    pool_->ReturnConnectedStream(stream);
}

void HttpClient::start() {
  if (base_.mode() != HM_NONE) {
    // reset() is the way to abort a running transaction.
    ASSERT(false);
    return;
  }
  ASSERT(!IsCacheActive());
  // Only bodies of known length are sent.
  ASSERT(!request().hasHeader(HH_TRANSFER_ENCODING, nullptr));

  // Each new start, whether from a redirect or an auth retry, gets the full retry allowance again.
  attempt_ = 0;

  request().setHeader(HH_CONTENT_LENGTH, "0", false);
  if (!agent_.empty())
    request().setHeader(HH_USER_AGENT, agent_, false);

  UriForm uri_form = uri_form_;
  if (PROXY_HTTPS == proxy_.type) {
    // Proxies want the absolute form.
    uri_form = URI_ABSOLUTE;
    request().version = VERSION_1_0;
    request().setHeader(HH_PROXY_CONNECTION, "Keep-Alive", false);
  } else {
    request().setHeader(HH_CONNECTION, "Keep-Alive", false);
  }

  if (URI_ABSOLUTE == uri_form) {
    std::string url;
    if (request().getAbsoluteUri(&url))
      request().path = url;
    else
      LOG(LS_WARNING) << "Couldn't obtain absolute uri";
  } else if (URI_RELATIVE == uri_form) {
    std::string host, path;
    if (request().getRelativeUri(&host, &path)) {
      request().setHeader(HH_HOST, host);
      request().path = path;
    } else {
      LOG(LS_WARNING) << "Couldn't obtain relative uri";
    }
  }

  // A fresh cache hit completes the request here. A stale entry with a usable validator instead
  // adds conditional headers and falls through to connect().
  if ((nullptr != cache_) && CheckCache())
    return;

  connect();
}

void HttpClient::connect() {
  int stream_err = 0;
  // The pool may hand back a stream that is still connecting. In that case the send waits for
  // HM_CONNECT in onHttpComplete.
  StreamInterface* stream = pool_->RequestConnectedStream(server_, &stream_err);
  if (stream == nullptr) {
    ASSERT(0 != stream_err);
    LOG(LS_ERROR) << "RequestConnectedStream error: " << stream_err;
    onHttpComplete(HM_CONNECT, HE_CONNECT_FAILED);
  } else {
    base_.attach(stream);
    if (stream->GetState() == SS_OPEN)
      base_.send(&transaction_->request);
  }
}

// Gives false under REDIRECT_NEVER, for a status that is not a redirection, without Location, or
// once kMaxRedirects is reached. Otherwise a 303, a GET or a HEAD is followed, and other verbs are
// followed only under REDIRECT_ALWAYS. location may be null when only the decision is needed.
bool HttpClient::ShouldRedirect(std::string* location) const {
  std::string value;
  if ((REDIRECT_NEVER == redirect_action_) ||
      !HttpCodeIsRedirection(response().scode) ||
      !response().hasHeader(HH_LOCATION, &value) ||
      (redirects_ >= kMaxRedirects)) {
    return false;
  }
  bool result = (REDIRECT_ALWAYS == redirect_action_) ||
                (kStatusSeeOther == response().scode) ||
                (VERB_HEAD == request().verb) || (VERB_GET == request().verb);
  if (result && location)
    *location = value;
  return result;
}

bool HttpClient::BeginCacheFile() {
  ASSERT(nullptr != cache_);
  ASSERT(CS_READY == cache_state_);

  std::string id = GetCacheID(request());
  // Rollback is on, so any return before Commit deletes the partly written entry.
  CacheLock lock(cache_, id, true);
  if (!lock.IsLocked()) {
    LOG_F(LS_WARNING) << "Couldn't lock cache";
    return false;
  }

  // The headers are stored first. The body resource is opened only once they are in place.
  if (HE_NONE != WriteCacheHeaders(id))
    return false;

  std::unique_ptr<StreamInterface> stream(cache_->WriteResource(id, kCacheBody));
  if (!stream) {
    LOG_F(LS_ERROR) << "Couldn't open body cache";
    return false;
  }
  lock.Commit();

  // Every body byte that reaches the document also goes to the cache.
  StreamInterface* output = response().release_document();
  if (!output)
    output = new NullStream;
  response().set_document(new StreamTap(output, stream.release()));
  return true;
}

// Stores the transaction's current response headers, which after a validation include the merged
// ones.
HttpError HttpClient::WriteCacheHeaders(const std::string& id) {
  std::unique_ptr<StreamInterface> stream(
      cache_->WriteResource(id, kCacheHeader));
  if (!stream) {
    LOG_F(LS_ERROR) << "Couldn't open header cache";
    return HE_CACHE;
  }
  if (!HttpWriteCacheHeaders(&transaction_->response, stream.get(), nullptr)) {
    LOG_F(LS_ERROR) << "Couldn't write header cache";
    return HE_CACHE;
  }
  return HE_NONE;
}

// Reverses BeginCacheFile. The tap is taken off and the caller's document is put back. If the tap
// recorded a failure, the entry is deleted so that a truncated body is never served.
void HttpClient::CompleteCacheFile() {
  StreamTap* tap = static_cast<StreamTap*>(response().release_document());
  if (!tap) {
    // The document went with a reset: the entry is incomplete.
    LOG(LS_ERROR) << "Cache file error: " << -1;
    cache_->DeleteResource(GetCacheID(request()));
    return;
  }
  int error = 0;
  StreamResult result = tap->GetTapResult(&error);
  response().set_document(tap->Detach());
  // Deleting the tap closes the body resource.
  delete tap;
  if (SR_SUCCESS != result) {
    LOG(LS_ERROR) << "Cache file error: " << error;
    cache_->DeleteResource(GetCacheID(request()));
  }
}

// Gives true when the request was answered from the cache and completion already signalled. A
// false result sends the caller to the network, with the response cleared of stored headers,
// except that PrepareValidate clears them itself when it succeeds.
bool HttpClient::CheckCache() {
  ASSERT(nullptr != cache_);
  ASSERT(CS_READY == cache_state_);

  std::string id = GetCacheID(request());
  if (!cache_->HasResource(id))
    return false;

  // Override mode, because the response should hold exactly the stored headers before freshness is
  // judged.
  HttpError error = ReadCacheHeaders(id, true);
  if (HE_NONE == error) {
    switch (HttpGetCacheState(*transaction_)) {
      case HCS_FRESH:
        break;
      case HCS_STALE:
        if (PrepareValidate())
          return false;
        response().clear(false);
        return false;
      case HCS_NONE:
      default:
        response().clear(false);
        return false;
    }
    error = ReadCacheBody(id);
    // Reading is done and nothing comes after this synchronous path, so the state goes straight
    // back to ready.
    cache_state_ = CS_READY;
  }

  // A cache fault falls back to the network. Other errors, such as HE_OVERFLOW or HE_STREAM from
  // the body copy, are reported as the request's outcome.
  if (HE_CACHE == error) {
    LOG_F(LS_WARNING) << "Cache failure, continuing with normal request";
    response().clear(false);
    return false;
  }

  SignalHttpClientComplete(this, error);
  return true;
}

HttpError HttpClient::ReadCacheHeaders(const std::string& id, bool override) {
  std::unique_ptr<StreamInterface> stream(
      cache_->ReadResource(id, kCacheHeader));
  if (!stream)
    return HE_CACHE;

  HttpData::HeaderCombine combine =
      override ? HttpData::COMBINE_REPLACE : HttpData::COMBINE_AUTO;
  if (!HttpReadCacheHeaders(stream.get(), &transaction_->response, combine)) {
    LOG_F(LS_ERROR) << "Error reading cache headers";
    return HE_CACHE;
  }
  // Stored entries carry no status line, so every cache answer is given as 200.
  response().scode = 200;
  return HE_NONE;
}

HttpError HttpClient::ReadCacheBody(const std::string& id) {
  // Callers that go through the network reset this in onHttpComplete.
  cache_state_ = CS_READING;

  HttpError error = HE_NONE;
  size_t data_size = 0;
  std::unique_ptr<StreamInterface> stream(cache_->ReadResource(id, kCacheBody));
  if (!stream || !stream->GetAvailable(&data_size)) {
    LOG_F(LS_ERROR) << "Unavailable cache body";
    error = HE_CACHE;
  } else {
    // The stored body's size is passed on as the announced length, so the document can reserve
    // room just as for a network body.
    error = OnHeaderAvailable(false, false, data_size);
  }

  // HEAD answers, and callers without a document, get headers only.
  if ((HE_NONE == error) && (VERB_HEAD != request().verb) &&
      response().document()) {
    std::unique_ptr<char[]> buffer(new char[kCacheCopyBuffer]);
    StreamResult result = Flow(stream.get(), buffer.get(), kCacheCopyBuffer,
                               response().document());
    if (SR_SUCCESS != result)
      error = HE_STREAM;
  }
  return error;
}

// Copies the stored ETag and Last-Modified into If-None-Match and If-Modified-Since. It then
// clears the response so that the server's answer arrives into an empty one, and returns false
// when the stored validator is too weak.
bool HttpClient::PrepareValidate() {
  ASSERT(CS_READY == cache_state_);
  // A stored response is usable only with a validator as strong as the
  // request needs.
  HttpValidatorStrength vs_required = HttpRequestValidatorLevel(request());
  HttpValidatorStrength vs_available = HttpResponseValidatorLevel(response());
  if (vs_available < vs_required)
    return false;
  std::string value;
  if (response().hasHeader(HH_ETAG, &value))
    request().addHeader(HH_IF_NONE_MATCH, value);
  if (response().hasHeader(HH_LAST_MODIFIED, &value))
    request().addHeader(HH_IF_MODIFIED_SINCE, value);
  response().clear(false);
  cache_state_ = CS_VALIDATING;
  return true;
}

// Runs after a 304. The stored headers are merged under the 304's, which keep their own values
// under COMBINE_AUTO. The merged set is stored back so the entry's Date and similar fields are
// renewed, and the body is then served from the cache.
HttpError HttpClient::CompleteValidate() {
  ASSERT(CS_VALIDATING == cache_state_);

  std::string id = GetCacheID(request());

  // Merge the stored headers into the 304's.
  HttpError error = ReadCacheHeaders(id, false);
  if (HE_NONE == error) {
    CacheLock lock(cache_, id);
    error = WriteCacheHeaders(id);
  }
  if (HE_NONE == error)
    error = ReadCacheBody(id);
  return error;
}

HttpError HttpClient::OnHeaderAvailable(bool ignore_data, bool chunked,
                                        size_t data_size) {
  // Listeners learn whether a body will be delivered and its size, which is 0 when it is ignored.
  SignalHeaderAvailable(this, !ignore_data, ignore_data ? 0 : data_size);
  if (!ignore_data && !chunked && (data_size != SIZE_UNKNOWN) &&
      response().document()) {
    // Make sure there is room for the body before it arrives.
    if (!response().document()->ReserveSize(data_size))
      return HE_OVERFLOW;
  }
  return HE_NONE;
}

// data_size is a reference, so setting it to 0 tells base_ not to read a body.
HttpError HttpClient::onHttpHeaderComplete(bool chunked, size_t& data_size) {
  // HEAD answers and 1xx, 204 and 304 carry no body, whatever their length
  // says; a 304 without a length would otherwise be read until the
  // connection closes.
  if ((request().verb == VERB_HEAD) || !HttpCodeHasBody(response().scode))
    data_size = 0;

  if (CS_VALIDATING == cache_state_) {
    if (kStatusNotModified == response().scode)
      return CompleteValidate();
    // The stored entry is out of date.
    cache_state_ = CS_READY;
    // Any status other than 304 replaces the entry. The new answer may be cached again further
    // down.
    cache_->DeleteResource(GetCacheID(request()));
  }

  ASSERT(!IsCacheActive());

  if (ShouldRedirect(nullptr) ||
      ((kStatusProxyAuthRequired == response().scode) &&
       (PROXY_HTTPS == proxy_.type))) {
    // Another request follows: the body is of no use.
    base_.set_ignore_data(true);
  }

  HttpError error = OnHeaderAvailable(base_.ignore_data(), chunked, data_size);
  if (HE_NONE != error)
    return error;

  // A body that will be discarded, such as a redirect's or a 407's, is never cached.
  if ((nullptr != cache_) && !base_.ignore_data() &&
      HttpShouldCache(*transaction_)) {
    if (BeginCacheFile())
      cache_state_ = CS_WRITING;
  }
  return HE_NONE;
}

// Called by base_ at the end of each phase. A connect leads to a send, a send or a 1xx leads to a
// receive, and a final answer is checked for redirects and proxy challenges before completion is
// reported.
void HttpClient::onHttpComplete(HttpMode mode, HttpError err) {
  // A network error with the status still at 500 means no real answer arrived, so the request goes
  // again on a fresh stream while attempt_ is below retries_.
  if (((HE_DISCONNECTED == err) || (HE_CONNECT_FAILED == err) ||
       (HE_SOCKET_ERROR == err)) &&
      (kStatusInternalServerError == response().scode) &&
      (attempt_ < retries_)) {
    // The status is still the fresh record's: nothing meaningful arrived,
    // so the request may go again.
    ++attempt_;
    // A request body that cannot be rewound cannot be resent, so the failure becomes HE_STREAM.
    if (request().document() && !request().document()->Rewind()) {
      err = HE_STREAM;
    } else if (!ResponseBodyEmpty()) {
      // A real 500 whose body was cut short: its bytes are in the document
      // already, and a second answer would be appended to them.
    } else {
      // Headers of the failed attempt must not merge into the next answer.
      response().clear(false);
      release();
      connect();
      return;
    }
  } else if (err != HE_NONE) {
    // Reported below.
  } else if (mode == HM_CONNECT) {
    base_.send(&transaction_->request);
    return;
  } else if ((mode == HM_SEND) || HttpCodeIsInformational(response().scode)) {
    // Informational answers are followed by the real one.
    base_.recv(&transaction_->response);
    return;
  } else {
    // The stream is closed before it goes back to the pool, so a connection the server will not
    // keep is not reused.
    if (!HttpShouldKeepAlive(response())) {
      LOG(LS_VERBOSE) << "HttpClient: closing socket";
      base_.stream()->Close();
    }
    std::string location;
    if (ShouldRedirect(&location)) {
      Url<char> purl(location);
      if (!purl.valid() && !location.empty() && location[0] == '/') {
        // A location without scheme and host names a path on this server.
        request().path = location;
      } else {
        set_server(SocketAddress(purl.host(), purl.port()));
        request().path = purl.full_path();
      }
      // A 303 always leads to a GET without a body. The content headers and document are dropped
      // so the next start() sends an empty request.
      if (kStatusSeeOther == response().scode) {
        request().verb = VERB_GET;
        request().clearHeader(HH_CONTENT_TYPE);
        request().clearHeader(HH_CONTENT_LENGTH);
        request().set_document(nullptr);
      } else if (request().document() && !request().document()->Rewind()) {
        // Only a client told to follow every redirect gets here.
        ASSERT(REDIRECT_ALWAYS == redirect_action_);
        err = HE_STREAM;
      }
      if (err == HE_NONE) {
        ++redirects_;
        // The auth context belonged to the previous request, so it is dropped before following the
        // redirect.
        context_.reset();
        response().clear(false);
        release();
        start();
        return;
      }
    } else if ((kStatusProxyAuthRequired == response().scode) &&
               (PROXY_HTTPS == proxy_.type)) {
      std::string authorization, auth_method;
      HttpHeaderMap::const_iterator begin =
          response().begin(HH_PROXY_AUTHENTICATE);
      HttpHeaderMap::const_iterator end = response().end(HH_PROXY_AUTHENTICATE);
      // Each Proxy-Authenticate challenge is tried in turn. AUTH_SKIP moves to the next one, and
      // any other outcome ends the loop, which reports the 407 as the result.
      for (HttpHeaderMap::const_iterator it = begin; it != end; ++it) {
        HttpAuthContext* context = context_.get();
        HttpAuthOutcome outcome = HttpAuthenticate(
            it->second.data(), it->second.size(), proxy_.address,
            ToString(request().verb), request().path, proxy_.username,
            proxy_.password, context, authorization, auth_method);
        // HttpAuthenticate may replace the context pointer it is given. context_ then takes the
        // new object.
        if (context != context_.get())
          context_.reset(context);
        if (outcome == AUTH_RESPOND) {
          request().setHeader(HH_PROXY_AUTHORIZATION, authorization);
          if (request().document() && !request().document()->Rewind()) {
            err = HE_STREAM;
          } else {
            response().clear(false);
            release();
            start();
            return;
          }
        } else if (outcome == AUTH_SKIP) {
          LOG(LS_INFO) << "Ignoring Proxy-Authenticate: " << auth_method;
        } else {
          break;
        }
      }
    }
  }
  // Reached on every path that ends the request. It finishes the cache entry, puts the state back
  // to ready, returns the stream and signals.
  if (CS_WRITING == cache_state_) {
    CompleteCacheFile();
    cache_state_ = CS_READY;
  } else if (CS_READING == cache_state_) {
    cache_state_ = CS_READY;
  }
  release();
  SignalHttpClientComplete(this, err);
}

// Gives true with no document or with one still at position 0. A document whose position cannot be
// read counts as not empty, so it blocks a retry.
bool HttpClient::ResponseBodyEmpty() const {
  const StreamInterface* document = response().document();
  if (!document)
    return true;
  size_t position = 0;
  return document->GetPosition(&position) && position == 0;
}

void HttpClient::onHttpClosed(HttpError /*err*/) {
  // The client detaches its stream whenever it is idle.
  ASSERT(false);
}

//////////////////////////////////////////////////////////////////////
// HttpClientDefault
//////////////////////////////////////////////////////////////////////

HttpClientDefault::HttpClientDefault(SocketFactory* factory,
                                     const std::string& agent,
                                     HttpTransaction* transaction)
    : ReuseSocketPool(factory ? factory
                              : Thread::Current()->socketserver()),
      HttpClient(agent, nullptr, transaction) {
  // The client is its own pool. nullptr is passed above because the pool is assigned here, after
  // both bases are built. Without a factory, the current thread's socket server is used.
  set_pool(this);
}

}  // namespace talk_base
