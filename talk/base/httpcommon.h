#pragma once
// The vocabulary of the HTTP stack: versions, verbs, known headers and their
// rules, message records with their first lines, URLs and HTTP dates; beside
// them header attribute lists and the answers to authentication challenges
// (basic and RFC 2617 digest with MD5). The free functions are pure (any
// thread); a message record belongs to the thread that fills it.

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "talk/base/stringutils.h"

namespace talk_base {

class CryptString;
class SocketAddress;
class StreamInterface;

// The outcome of an HTTP exchange (and of the steps around it).
enum HttpError {
  HE_NONE = 0,
  HE_PROTOCOL = 1,             // malformed message
  HE_DISCONNECTED = 2,         // closed cleanly before the message ended
  HE_OVERFLOW = 3,             // a line longer than the buffer; or no room
  HE_CONNECT_FAILED = 4,       // closed with an error while connecting
  HE_SOCKET_ERROR = 5,         // closed with any other error
  HE_SHUTDOWN = 6,             // the client is being destroyed
  HE_OPERATION_CANCELLED = 7,  // the client was reset
  HE_AUTH = 8,                 // closed with EACCES
  HE_CERTIFICATE_EXPIRED = 9,
  HE_STREAM = 10,              // a document failed or could not be replayed
  HE_CACHE = 11,               // a disk-cache operation failed
  HE_DEFAULT = 12,             // no outcome known yet
};

// A length that is not known.
const size_t SIZE_UNKNOWN = static_cast<size_t>(-1);

enum HttpVersion { VERSION_1_0, VERSION_1_1, VERSION_UNKNOWN };
enum HttpVerb {
  VERB_GET,
  VERB_POST,
  VERB_PUT,
  VERB_DELETE,
  VERB_CONNECT,
  VERB_HEAD,
};
enum HttpHeader {
  HH_AGE,
  HH_CACHE_CONTROL,
  HH_CONNECTION,
  HH_CONTENT_DISPOSITION,
  HH_CONTENT_LENGTH,
  HH_CONTENT_RANGE,
  HH_CONTENT_TYPE,
  HH_COOKIE,
  HH_DATE,
  HH_ETAG,
  HH_EXPIRES,
  HH_HOST,
  HH_IF_MODIFIED_SINCE,
  HH_IF_NONE_MATCH,
  HH_KEEP_ALIVE,
  HH_LAST_MODIFIED,
  HH_LOCATION,
  HH_PROXY_AUTHENTICATE,
  HH_PROXY_AUTHORIZATION,
  HH_PROXY_CONNECTION,
  HH_RANGE,
  HH_SET_COOKIE,
  HH_TE,
  HH_TRAILERS,
  HH_TRANSFER_ENCODING,
  HH_UPGRADE,
  HH_USER_AGENT,
  HH_WWW_AUTHENTICATE,
};

// The text table of an enumeration: ToString indexes it, FromString
// searches it without regard to case and sets the value on a hit.
template <class E>
struct Enum {
  static const char** Names;
  static size_t Size;
  static const char* Name(E val) { return Names[val]; }
  static bool Parse(E& val, const std::string& name) {
    for (size_t i = 0; i < Size; ++i) {
      if (ascnicmp(name.c_str(), Names[i], SIZE_UNKNOWN) == 0) {
        val = static_cast<E>(i);
        return true;
      }
    }
    return false;
  }
};

// The tables live in httpcommon.cc.
template <>
const char** Enum<HttpVersion>::Names;
template <>
size_t Enum<HttpVersion>::Size;
template <>
const char** Enum<HttpVerb>::Names;
template <>
size_t Enum<HttpVerb>::Size;
template <>
const char** Enum<HttpHeader>::Names;
template <>
size_t Enum<HttpHeader>::Size;

inline const char* ToString(HttpVersion v) { return Enum<HttpVersion>::Name(v); }
inline bool FromString(HttpVersion& v, const std::string& s) {
  return Enum<HttpVersion>::Parse(v, s);
}
inline const char* ToString(HttpVerb v) { return Enum<HttpVerb>::Name(v); }
inline bool FromString(HttpVerb& v, const std::string& s) {
  return Enum<HttpVerb>::Parse(v, s);
}
inline const char* ToString(HttpHeader v) { return Enum<HttpHeader>::Name(v); }
inline bool FromString(HttpHeader& v, const std::string& s) {
  return Enum<HttpHeader>::Parse(v, s);
}

inline bool HttpCodeIsInformational(uint32_t code) { return code / 100 == 1; }
inline bool HttpCodeHasBody(uint32_t code) {
  return !HttpCodeIsInformational(code) && code != 204 && code != 304;
}
inline bool HttpCodeIsRedirection(uint32_t code) { return code / 100 == 3; }
bool HttpCodeIsCacheable(uint32_t code);
bool HttpHeaderIsEndToEnd(HttpHeader header);
bool HttpHeaderIsCollapsible(HttpHeader header);

class HttpData;
// Keep-alive by Proxy-Connection, else Connection, else the version (only
// HTTP/1.0 closes by default).
bool HttpShouldKeepAlive(const HttpData& data);

inline uint16_t HttpDefaultPort(bool secure) { return secure ? 443 : 80; }
// The host alone on the default port for secure, else host and port.
std::string HttpAddress(const SocketAddress& address, bool secure);

// Reads an RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT", also with a
// numeric zone "+0100" or an old zone name) into seconds since 1970.
bool HttpDateToSeconds(const std::string& date, time_t* seconds);

// Headers ordered by name without regard to case; entries of one name keep
// their insertion order.
typedef std::multimap<std::string, std::string, iless> HttpHeaderMap;

// One HTTP message: version, headers and an owned body (the document).
class HttpData {
 public:
  enum HeaderCombine {
    COMBINE_JOIN,       // append ",value" to the first entry of the name
    COMBINE_ADD,        // always another entry
    COMBINE_AUTO,       // ADD for the non-collapsible headers, else JOIN
    COMBINE_REPLACE,    // drop every entry of the name, then add
    COMBINE_IF_ABSENT,  // add only when the name is not there yet
  };

  HttpData();
  virtual ~HttpData();

  // Writes the first line (without CR LF); returns its length. Truncated to
  // the buffer.
  virtual size_t formatLeader(char* buffer, size_t size) const = 0;
  virtual HttpError parseLeader(const char* line, size_t len) = 0;

  // Drops the headers; with release also the document.
  void clear(bool release_document);
  // Copies the headers only.
  void copy(const HttpData& src);

  void changeHeader(const std::string& name, const std::string& value,
                    HeaderCombine combine);
  void setHeader(const std::string& name, const std::string& value,
                 bool overwrite = true) {
    changeHeader(name, value, overwrite ? COMBINE_REPLACE : COMBINE_IF_ABSENT);
  }
  void setHeader(HttpHeader header, const std::string& value,
                 bool overwrite = true) {
    setHeader(ToString(header), value, overwrite);
  }
  void addHeader(const std::string& name, const std::string& value,
                 bool append = true) {
    changeHeader(name, value, append ? COMBINE_AUTO : COMBINE_ADD);
  }
  void addHeader(HttpHeader header, const std::string& value,
                 bool append = true) {
    addHeader(ToString(header), value, append);
  }
  // The first entry of the name; its value goes to value when given.
  bool hasHeader(const std::string& name, std::string* value) const;
  bool hasHeader(HttpHeader header, std::string* value) const {
    return hasHeader(ToString(header), value);
  }
  void clearHeader(const std::string& name);
  void clearHeader(HttpHeader header) { clearHeader(ToString(header)); }
  HttpHeaderMap::iterator clearHeader(HttpHeaderMap::iterator header);

  HttpHeaderMap::const_iterator begin() const { return headers_.begin(); }
  HttpHeaderMap::const_iterator end() const { return headers_.end(); }
  HttpHeaderMap::iterator begin() { return headers_.begin(); }
  HttpHeaderMap::iterator end() { return headers_.end(); }
  HttpHeaderMap::const_iterator begin(const std::string& name) const {
    return headers_.lower_bound(name);
  }
  HttpHeaderMap::const_iterator end(const std::string& name) const {
    return headers_.upper_bound(name);
  }
  HttpHeaderMap::const_iterator begin(HttpHeader header) const {
    return begin(std::string(ToString(header)));
  }
  HttpHeaderMap::const_iterator end(HttpHeader header) const {
    return end(std::string(ToString(header)));
  }

  // Content-Type (replacing), then setDocumentAndLength.
  void setContent(const std::string& content_type, StreamInterface* document);
  // Takes the document over (deleting any earlier one) and announces its
  // length, or chunked transfer when the length is unknown. The message
  // must not have a length or transfer coding yet; document not null.
  void setDocumentAndLength(StreamInterface* document);

  StreamInterface* document() { return document_; }
  const StreamInterface* document() const { return document_; }
  // Takes the document over without touching the headers; deletes the old
  // one. Null drops it.
  void set_document(StreamInterface* document);
  // Gives the document up without deleting it.
  StreamInterface* release_document();

  HttpVersion version;

 private:
  HttpHeaderMap headers_;
  StreamInterface* document_;

  HttpData(const HttpData&) = delete;
  HttpData& operator=(const HttpData&) = delete;
};

class HttpRequestData : public HttpData {
 public:
  HttpRequestData() : verb(VERB_GET) {}

  void clear(bool release_document);
  void copy(const HttpRequestData& src);

  // "<verb> <path> HTTP/<version>"; path without blanks.
  size_t formatLeader(char* buffer, size_t size) const override;
  HttpError parseLeader(const char* line, size_t len) override;

  // The absolute URI from the path or Host and path; false for CONNECT.
  bool getAbsoluteUri(std::string* uri) const;
  // Host and path from an absolute path or the Host header.
  bool getRelativeUri(std::string* host, std::string* path) const;

  HttpVerb verb;
  std::string path;
};

class HttpResponseData : public HttpData {
 public:
  // 500 until a status arrives: the client reads it as "nothing received".
  HttpResponseData() : scode(500) {}

  void clear(bool release_document);
  void copy(const HttpResponseData& src);

  void set_success(uint32_t scode = 200);
  void set_success(const std::string& content_type,
                   StreamInterface* document, uint32_t scode = 200);
  void set_redirect(const std::string& location, uint32_t scode = 302);
  void set_error(uint32_t scode);

  // "HTTP/<version> <status>[ <message>]".
  size_t formatLeader(char* buffer, size_t size) const override;
  HttpError parseLeader(const char* line, size_t len) override;

  uint32_t scode;
  std::string message;
};

// A request and its response, owned together.
struct HttpTransaction {
  HttpRequestData request;
  HttpResponseData response;
};

// An http or https URL: host, port, path ("/" at least) and query (with its
// '?').
template <class CTYPE>
class Url {
 public:
  typedef typename Traits<CTYPE>::string string;

  Url(const string& url) { do_set_url(url.c_str(), url.size()); }
  Url(const string& path, const string& host, uint16_t port = 80)
      : host_(host), port_(port), secure_(port == 443) {
    set_full_path(path);
  }

  bool valid() const { return !host_.empty(); }
  void clear() {
    host_.clear();
    port_ = HttpDefaultPort(false);
    secure_ = false;
    path_.assign(1, '/');
    query_.clear();
  }

  void set_url(const string& val) { do_set_url(val.c_str(), val.size()); }
  string url() const {
    string val;
    do_get_url(&val);
    return val;
  }
  void set_address(const string& val) {
    do_set_address(val.c_str(), val.size());
  }
  string address() const {
    string val;
    do_get_address(&val);
    return val;
  }
  void set_full_path(const string& val) {
    do_set_full_path(val.c_str(), val.size());
  }
  string full_path() const { return path_ + query_; }

  void set_host(const string& val) { host_ = val; }
  const string& host() const { return host_; }
  void set_port(uint16_t val) { port_ = val; }
  uint16_t port() const { return port_; }
  void set_secure(bool val) { secure_ = val; }
  bool secure() const { return secure_; }
  void set_path(const string& val) {
    if (val.empty())
      path_.assign(1, '/');
    else
      path_ = val;
  }
  const string& path() const { return path_; }
  void set_query(const string& val) { query_ = val; }
  const string& query() const { return query_; }

 private:
  void do_set_url(const CTYPE* val, size_t len);
  void do_set_address(const CTYPE* val, size_t len);
  void do_set_full_path(const CTYPE* val, size_t len);
  void do_get_url(string* val) const;
  void do_get_address(string* val) const;

  string host_, path_, query_;
  uint16_t port_;
  bool secure_;
};

// (name, value) pairs in header order; a bare word has an empty value.
typedef std::pair<std::string, std::string> HttpAttribute;
typedef std::vector<HttpAttribute> HttpAttributeList;

// Appends the attributes of data[0, len) to attributes. Quoted values are
// unquoted and unescaped.
void HttpParseAttributes(const char* data, size_t len,
                         HttpAttributeList& attributes);

// The first attribute named exactly name (case-sensitive); its value goes to
// value when given.
bool HttpHasAttribute(const HttpAttributeList& attributes,
                      const std::string& name, std::string* value);

// The attribute at index, if any; name and value may be null.
bool HttpHasNthAttribute(HttpAttributeList& attributes, size_t index,
                         std::string* name, std::string* value);

// Writes the list back as text: separator and a blank between attributes,
// non-empty values quoted and escaped. Replaces composed.
void HttpComposeAttributes(const HttpAttributeList& attributes,
                           char separator, std::string* composed);

// str in double quotes, with a backslash before every '"' and '\'.
std::string quote(const std::string& str);

// What one connection has answered so far. Created by HttpAuthenticate,
// owned and deleted by the caller when it gives the connection up.
class HttpAuthContext {
 public:
  explicit HttpAuthContext(const std::string& auth) : auth_method(auth) {}
  virtual ~HttpAuthContext() {}

  std::string auth_method;  // the scheme as the server wrote it
};

enum HttpAuthOutcome {
  AUTH_RESPOND = 0,         // response holds the credentials value
  AUTH_SKIP = 1,            // not a scheme we answer (or not this one)
  AUTH_NO_CREDENTIALS = 2,  // no user name, or already answered once
  AUTH_FAILED = 3,          // the scheme's own processing failed
};

// Answers one challenge (the header value after "Proxy-Authenticate:" or
// "WWW-Authenticate:"). On the first answer *context is set to a new context
// that the caller owns; a later challenge of the same scheme on that context
// gets AUTH_NO_CREDENTIALS, so refused credentials are never sent twice, and
// one of another scheme AUTH_SKIP. auth_method gets the challenge's scheme.
// The password leaves its CryptString only into buffers wiped before they
// are freed. server is not used by the two schemes.
HttpAuthOutcome HttpAuthenticate(const char* challenge, size_t len,
                                 const SocketAddress& server,
                                 const std::string& method,
                                 const std::string& uri,
                                 const std::string& username,
                                 const CryptString& password,
                                 HttpAuthContext*& context,
                                 std::string& response,
                                 std::string& auth_method);

}  // namespace talk_base
