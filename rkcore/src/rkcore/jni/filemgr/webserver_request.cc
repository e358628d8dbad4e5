// The request-serving half of the server: port entries, accepting and the
// access list on the master thread; TLS, reading and parsing requests,
// mapping URIs to files, dispatch, the access log and closing on workers.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <initializer_list>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"

namespace webserver {

// Parses a listening port spec, either "port" or "a.b.c.d:port", optionally followed by 's' for
// TLS or 'p' for proxy. %n gives the number of characters consumed, and the byte after them must
// be a suffix, a comma or the end. Example: "8443s" gives any address, port 8443 and tls set,
// while "80x" is refused. Returns 1 on success and 0 otherwise; so is zeroed and fd set to -1
// either way.
int parse_port_string(const vec* vec, struct socket* so) {
  int a, b, c, d, port, len;
  memset(so, 0, sizeof(*so));
  so->fd = -1;
  if (sscanf(vec->ptr, "%d.%d.%d.%d:%d%n", &a, &b, &c, &d, &port, &len) == 5) {
    so->local_address.address.sin_addr.s_addr =
        htonl((static_cast<uint32_t>(a) << 24) |
              (static_cast<uint32_t>(b) << 16) |
              (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d));
  } else if (sscanf(vec->ptr, "%d%n", &port, &len) != 1) {
    return 0;
  } else {
    so->local_address.address.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  char next = vec->ptr[len];
  if (next != 's' && next != 'p' && next != ',' && next != '\0') return 0;
  // A proxy port forwards to any host; only the build with those handlers
  // accepts one.
  if (next == 'p' && !kExecHandlers) return 0;
  so->tls = next == 's';
  so->proxy = next == 'p';
  so->local_address.len = sizeof(so->local_address.address);
  so->local_address.address.sin_family = AF_INET;
  so->local_address.address.sin_port = htons(static_cast<uint16_t>(port));
  return 1;
}

// FD_SET on a descriptor at or above FD_SETSIZE would write outside the set. Such descriptors are
// left out and never watched.
void add_to_set(int fd, fd_set* set, int* max_fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return;  // select cannot watch it
  FD_SET(fd, set);
  if (fd > *max_fd) *max_fd = fd;
}

int isbyte(int n) { return n >= 0 && n <= 255; }

int check_acl(mg_context* ctx, const usa* usa) {
  const char* list = ctx->options[ACCESS_CONTROL_LIST];
  if (list == nullptr) return 1;
  uint32_t remote_ip = ntohl(usa->address.sin_addr.s_addr);
  int allowed = '-';
  vec vec;
  while ((list = next_option(list, &vec, nullptr)) != nullptr) {
    char flag;
    int a, b, c, d, n, mask;
    if (sscanf(vec.ptr, "%c%d.%d.%d.%d%n", &flag, &a, &b, &c, &d, &n) != 5) {
      cry(fc(ctx), "%s: subnet must be [+|-]x.x.x.x[/x]", "check_acl");
      return -1;
    }
    if (flag != '+' && flag != '-') {
      cry(fc(ctx), "%s: flag must be + or -: [%s]", "check_acl", vec.ptr);
      return -1;
    }
    if (!isbyte(a) || !isbyte(b) || !isbyte(c) || !isbyte(d)) {
      cry(fc(ctx), "%s: bad ip address: [%s]", "check_acl", vec.ptr);
      return -1;
    }
    // A missing "/bits" means the whole address must match.
    if (sscanf(vec.ptr + n, "/%d", &mask) != 1) {
      mask = 32;
    } else if (mask < 0 || mask > 32) {
      cry(fc(ctx), "%s: bad subnet mask: %d [%s]", "check_acl", mask,
          vec.ptr);
      return -1;
    }
    uint32_t acl_subnet = (static_cast<uint32_t>(a) << 24) |
                          (static_cast<uint32_t>(b) << 16) |
                          (static_cast<uint32_t>(c) << 8) |
                          static_cast<uint32_t>(d);
    // mask 0 is handled apart because shifting a 32-bit value by 32 is undefined. /24 gives
    // 0xffffff00.
    uint32_t acl_mask = mask == 0 ? 0 : 0xffffffffU << (32 - mask);
    // Only the client's address is masked, so an entry matches only when its own host bits are
    // zero or it is a /32.
    if ((remote_ip & acl_mask) == acl_subnet) allowed = flag;
  }
  return allowed == '+';
}

namespace {

// The listener's own record may hold port 0 (a port of the system's choice):
// the connection itself tells the end the client reached.
bool AcceptCheckPasses(mg_context* ctx, const struct socket& accepted) {
  const sockaddr_in& from = accepted.remote_address.address;
  sockaddr_in reached;
  memset(&reached, 0, sizeof(reached));
  socklen_t len = sizeof(reached);
  // If the local address cannot be read, zeros are passed for it rather than refusing. All values
  // reach accept_check in host byte order.
  if (getsockname(accepted.fd, reinterpret_cast<sockaddr*>(&reached), &len) !=
          0 ||
      reached.sin_family != AF_INET)
    memset(&reached, 0, sizeof(reached));
  return ctx->accept_check(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port),
                           ntohl(reached.sin_addr.s_addr),
                           ntohs(reached.sin_port)) != 0;
}

}  // namespace

// Accepts one pending client on listener and applies the access list and, if set, the accept_check
// hook. An allowed socket goes to produce_socket; a refused one is logged and closed here. A
// failed accept just returns.
void accept_new_connection(const struct socket* listener, mg_context* ctx) {
  struct socket accepted;
  memset(&accepted, 0, sizeof(accepted));
  // This is copied from the listener, so it may hold port 0. AcceptCheckPasses asks the socket
  // instead.
  accepted.local_address = listener->local_address;
  accepted.remote_address.len = sizeof(accepted.remote_address.address);
  accepted.fd = accept(listener->fd,
                       reinterpret_cast<sockaddr*>(&accepted.remote_address.address),
                       &accepted.remote_address.len);
  if (accepted.fd == -1) return;
  // Set before anything else, so a program started later cannot inherit the client socket.
  set_close_on_exec(accepted.fd);
  const sockaddr_in& from = accepted.remote_address.address;
  if (check_acl(ctx, &accepted.remote_address) == 0 ||
      (ctx->accept_check != nullptr && !AcceptCheckPasses(ctx, accepted))) {
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr));
    cry(fc(ctx), "%s: %s is not allowed to connect", "accept_new_connection",
        addr);
    close(accepted.fd);
    return;
  }
  MG_TRACE("accepted socket %d", accepted.fd);
  // TLS and proxy come from the listener, since they belong to the port the client reached.
  accepted.tls = listener->tls;
  accepted.proxy = listener->proxy;
  produce_socket(ctx, &accepted);
}

// Closes and frees each listener node, which must therefore come from malloc, and leaves the list
// empty.
void close_all_listening_sockets(mg_context* ctx) {
  struct socket* sp = ctx->listeners;
  while (sp != nullptr) {
    struct socket* next = sp->next;
    close(sp->fd);
    free(sp);
    sp = next;
  }
  ctx->listeners = nullptr;
}

// Takes the oldest entry from this thread's OpenSSL error queue, removing it, and returns "" when
// the queue is empty. ERR_error_string with nullptr writes into a static buffer, so the next such
// call overwrites the text.
const char* ssl_error() {
  unsigned long err = ERR_get_error();
  return err == 0 ? "" : ERR_error_string(err, nullptr);
}

// Creates a TLS session on the client socket and runs func, a handshake such as SSL_accept, on it.
// Returns 1 only if all three steps succeed. On failure the session may remain in
// conn->tls_session, where close_connection frees it.
int sslize(mg_connection* conn, int (*func)(SSL*)) {
  conn->tls_session = SSL_new(conn->context->tls_context);
  return conn->tls_session != nullptr &&
         SSL_set_fd(conn->tls_session, conn->client_socket.fd) == 1 &&
         func(conn->tls_session) == 1;
}

// Once the end of the request head is in buf, returns the head's length including its blank-line
// end. Otherwise it returns -1 if a control byte other than CR and LF was seen, or 0 to ask for
// more data. Bytes of 0x80 and up pass. Example: "GET / HTTP/1.0\r\n\r\n" finds "\n\r\n" at offset
// 15 and returns 18. e stops one byte short so that s[1] always lies inside the data.
int get_request_len(const char* buf, int buflen) {
  MG_TRACE("buf: %p, len: %d", static_cast<const void*>(buf), buflen);
  int len = 0;
  // A bad byte marks the head bad, but the scan still looks for its end.
  for (const char *s = buf, *e = s + buflen - 1; s < e; s++) {
    unsigned char ch = *reinterpret_cast<const unsigned char*>(s);
    if (ch < 0x80 && ch != '\r' && ch != '\n' && (ch < 0x20 || ch > 0x7e)) {
      len = -1;
    } else if (s[0] == '\n' && s[1] == '\n') {
      return static_cast<int>(s - buf) + 2;
    } else if (s[0] == '\n' && &s[1] < e && s[1] == '\r' && s[2] == '\n') {
      return static_cast<int>(s - buf) + 3;
    }
  }
  return len;
}

// Appends to buf from offset *nread and updates *nread, so bytes left from an earlier call are
// kept. Returns the head length from get_request_len, or -1 for a bad head. Returns 0 when the
// peer closed, a read failed, or bufsiz bytes arrived without an end.
int read_request(FILE* fp, int sock, SSL* ssl, char* buf, int bufsiz,
                 int* nread) {
  int request_len = 0;
  while (*nread < bufsiz && request_len == 0) {
    int n = pull(fp, sock, ssl, buf + *nread, bufsiz - *nread);
    if (n <= 0) break;
    *nread += n;
    request_len = get_request_len(buf, *nread);
  }
  return request_len;
}

// Cuts the first word off *buf at any character of delimiters. It writes NULs over the delimiter
// and any whitespace characters that follow, then moves *buf past them. With quotechar set, a
// delimiter preceded by quotechar stays in the word and the quotechar is removed. Example with
// delimiters "," and quotechar '\\': "a\\,b,c" returns "a,b" and leaves *buf at "c". At the end of
// the string *buf stays on the NUL, so later calls return empty words.
char* skip_quoted(char** buf, const char* delimiters, const char* whitespace,
                  char quotechar) {
  char* begin_word = *buf;
  char* end_word = begin_word + strcspn(begin_word, delimiters);
  if (quotechar != '\0') {
    while (end_word > begin_word && end_word[-1] == quotechar) {
      if (*end_word == '\0') {
        end_word[-1] = '\0';  // an escape before the end is cut off
        end_word--;
        break;
      }
      // The escaped delimiter joins the word; search on behind it.
      memmove(end_word - 1, end_word, strlen(end_word) + 1);
      end_word += strcspn(end_word, delimiters);
    }
  }
  if (*end_word == '\0') {
    *buf = end_word;
  } else {
    *end_word = '\0';
    char* end_whitespace = end_word + 1 + strspn(end_word + 1, whitespace);
    for (char* p = end_word; p < end_whitespace; p++) *p = '\0';
    *buf = end_whitespace;
  }
  return begin_word;
}

// The delimiters also count as whitespace, so a run of them is consumed. Example: "GET  /" gives
// "GET" and leaves *buf at "/".
char* skip(char** buf, const char* delimiters) {
  return skip_quoted(buf, delimiters, delimiters, 0);
}

// Reads "Name: value" lines until a line gives an empty name, as at the end of the head, or
// kMaxHeaders lines were read. header_count counts only non-empty names. Names and values point
// into the buffer and stay valid only while the request remains there.
void parse_http_headers(char** buf, mg_request_info* ri) {
  int i;
  for (i = 0; i < kMaxHeaders; i++) {
    // The name ends at ':' and blanks after the colon are skipped, so "Host:  x" gives the value
    // "x".
    ri->headers[i].name = skip_quoted(buf, ":", " ", 0);
    ri->headers[i].value = skip(buf, "\r\n");
    if (ri->headers[i].name[0] == '\0') break;
    ri->header_count = i + 1;
  }
}

// Any other method, OPTIONS for one, makes the request unparseable, and it gets a 400.
int is_valid_http_method(const char* method) {
  return !strcmp(method, "GET") || !strcmp(method, "POST") ||
         !strcmp(method, "HEAD") || !strcmp(method, "CONNECT") ||
         !strcmp(method, "PUT") || !strcmp(method, "DELETE");
}

int is_valid_uri(const char* uri) {
  return uri[0] == '/' || (uri[0] == '*' && uri[1] == '\0');
}

// Splits the request line in place into method, URI and version, then reads the headers. Returns 0
// for an unknown method or a version that does not start with "HTTP/". The version is left without
// that prefix, e.g. "1.1". The URI is not checked here.
int parse_http_request(char* buf, mg_request_info* ri) {
  while (*buf != '\0' && strchr(" \t\r\n\v\f", *buf) != nullptr) buf++;
  ri->method = skip(&buf, " ");
  ri->uri = skip(&buf, " ");
  ri->version = skip(&buf, "\r\n");
  if (!is_valid_http_method(ri->method) ||
      strncmp(ri->version, "HTTP/", 5) != 0) {
    return 0;
  }
  ri->version += 5;
  parse_http_headers(&buf, ri);
  return 1;
}

// Works in place: after each slash or backslash it skips further slashes and then any ".." pairs.
// So "/a///b" becomes "/a/b", and "/../x" loses its dots.
void remove_double_dots_and_double_slashes(char* s) {
  char* p = s;
  while (*s != '\0') {
    *p++ = *s++;
    if (s[-1] == '/' || s[-1] == '\\') {
      while (*s == '/' || *s == '\\') s++;
      while (s[0] == '.' && s[1] == '.') s += 2;
    }
  }
  *p = '\0';
}

// DOCUMENT_ROOT is a list. Its first item is the default root, and later "prefix=path" items map
// URIs starting with prefix to path. The first matching prefix wins, and its length is returned so
// the caller can drop it; with no match it returns 0 and the default root. Example with
// "/sd,/x=/data/x": "/x/a" gives "/data/x" and 2, and "/y" gives "/sd" and 0.
int get_document_root(const mg_connection* conn, vec* document_root) {
  const char* root = conn->context->options[DOCUMENT_ROOT];
  const char* uri = conn->request_info.uri;
  root = next_option(root, document_root, nullptr);
  if (root == nullptr) {
    document_root->ptr = "";
    document_root->len = 0;
    return 0;
  }
  vec uri_vec, path_vec;
  while ((root = next_option(root, &uri_vec, &path_vec)) != nullptr) {
    if (strncmp(uri, uri_vec.ptr, uri_vec.len) == 0) {
      *document_root = path_vec;
      return static_cast<int>(uri_vec.len);
    }
  }
  return 0;
}

// Joins the root with the URI behind the matched prefix, so "/x/a" above becomes "/data/x/a". A
// result longer than buf_len - 1 is cut and logged by mg_snprintf.
void convert_uri_to_file_name(mg_connection* conn, const char* uri,
                              char* buf, size_t buf_len) {
  vec vec;
  int match_len = get_document_root(conn, &vec);
  mg_snprintf(conn, buf, buf_len, "%.*s%s", static_cast<int>(vec.len),
              vec.ptr, uri + match_len);
  MG_TRACE("[%s] -> [%s], [%.*s]", uri, buf, static_cast<int>(vec.len),
           vec.ptr);
}

// Tests for a suffix from a comma list without regard to case; an extension as long as the whole
// path does not count. Example: ".cgi,.pl" matches "/a/run.CGI".
int match_extension(const char* path, const char* ext_list) {
  size_t path_len = strlen(path);
  vec ext_vec;
  while ((ext_list = next_option(ext_list, &ext_vec, nullptr)) != nullptr) {
    if (ext_vec.len < path_len &&
        mg_strncasecmp(path + path_len - ext_vec.len, ext_vec.ptr,
                       ext_vec.len) == 0) {
      return 1;
    }
  }
  return 0;
}

// Serves one parsed request. The branches are tried in order, and the first one that applies sends
// the answer, so moving a branch changes which rule wins.
void handle_request(mg_connection* conn) {
  mg_request_info* ri = &conn->request_info;
  char path[kPathSize];
  mgstat st;

  // The query is split off before decoding, so a "%3F" in the path stays part of the file name.
  char* q = strchr(ri->uri, '?');
  if (q != nullptr) {
    *q = '\0';
    ri->query = q + 1;
  }
  size_t uri_len = strlen(ri->uri);
  // Decoding in place works because the output never grows. It runs before the dot removal, so
  // encoded "%2e%2e" pairs are removed too.
  url_decode(ri->uri, uri_len, ri->uri, uri_len + 1, 0);
  remove_double_dots_and_double_slashes(ri->uri);
  convert_uri_to_file_name(conn, ri->uri, path, sizeof(path));
  MG_TRACE("%s", ri->uri);

  mg_context* ctx = conn->context;
  // This runs before the application's callback, so the callback sees only authorized requests.
  if (!check_authorization(conn, path)) {
    send_authorization_request(conn);
  } else if (call_user(conn, MG_EV_NEW_REQUEST) != nullptr) {
    // The application has answered.
  } else if (strstr(path, ".htpasswd") != nullptr) {
    send_http_error(conn, 403, "Forbidden", "%s", "Access Forbidden");
  } else if (ctx->options[DOCUMENT_ROOT] == nullptr ||
             ctx->options[DOCUMENT_ROOT][0] == '\0') {
    send_http_error(conn, 404, "Not Found", "%s", "Not Found");
  } else if ((!strcmp(ri->method, "PUT") || !strcmp(ri->method, "DELETE")) &&
             (ctx->options[PUT_DELETE_PASSWORDS_FILE] == nullptr ||
              !is_authorized_for_put(conn))) {
    send_authorization_request(conn);
  } else if (!strcmp(ri->method, "PUT")) {
    put_file(conn, path);
  } else if (!strcmp(ri->method, "DELETE")) {
    if (remove(path) == 0) {
      send_http_error(conn, 200, "OK", "%s", "");
    } else {
      send_http_error(conn, 500, http_500_error, "remove(%s): %s", path,
                      strerror(errno));
    }
  } else if (mg_stat(path, &st) != 0) {
    send_http_error(conn, 404, "Not Found", "%s", "File not found");
  } else if (st.is_dir && ri->uri[strlen(ri->uri) - 1] != '/') {
    mg_printf(conn, "HTTP/1.1 301 Moved Permanently\r\nLocation: %s/\r\n\r\n",
              ri->uri);
  } else if (st.is_dir && !substitute_index_file(conn, path, sizeof(path), &st)) {
    const char* listing = ctx->options[ENABLE_DIRECTORY_LISTING];
    if (listing != nullptr && !mg_strcasecmp(listing, "yes")) {
      handle_directory_request(conn, path);
    } else {
      send_http_error(conn, 403, "Directory Listing Denied", "%s",
                      "Directory listing denied");
    }
  } else if (kExecHandlers && ctx->options[CGI_EXTENSIONS] != nullptr &&
             match_extension(path, ctx->options[CGI_EXTENSIONS])) {
    // CGI is served for GET and POST only; any other method gets a 501.
    if (strcmp(ri->method, "POST") && strcmp(ri->method, "GET")) {
      send_http_error(conn, 501, "Not Implemented",
                      "Method %s is not implemented", ri->method);
    } else {
      handle_cgi_request(conn, path);
    }
  } else if (kExecHandlers && ctx->options[SSI_EXTENSIONS] != nullptr &&
             match_extension(path, ctx->options[SSI_EXTENSIONS])) {
    handle_ssi_file_request(conn, path);
  } else if (is_not_modified(conn, &st)) {
    send_http_error(conn, 304, "Not Modified", "%s", "");
  } else {
    handle_file_request(conn, path, &st);
  }
}

// Clears per-request state at the start of each request on a connection. content_len -1 means
// there was no Content-Length, which mg_read treats as no body. user_name belongs to the request
// and is freed here.
void reset_per_request_attributes(mg_connection* conn) {
  mg_request_info* ri = &conn->request_info;
  free(ri->user_name);
  ri->user_name = nullptr;
  ri->method = ri->uri = ri->version = nullptr;
  ri->query = nullptr;
  ri->header_count = 0;
  ri->status = -1;
  conn->bytes_sent = conn->consumed_content = 0;
  conn->content_len = -1;
}

// Drops the head and the part of the body that is in the buffer, moving pipelined bytes behind
// them to the front. Example: data_len 25, request_len 18 and Content-Length 3 leave 7 bytes
// behind the head, of which 3 are body. So 21 bytes are dropped and 4 remain for the next request.
void discard_current_request_from_buffer(mg_connection* conn) {
  int64_t buffered_len = conn->data_len - conn->request_len;
  if (buffered_len < 0) buffered_len = 0;
  int64_t body_len;
  if (conn->content_len <= 0) {
    body_len = 0;
  } else {
    body_len = conn->content_len < buffered_len ? conn->content_len
                                                : buffered_len;
  }
  int drop = conn->request_len + static_cast<int>(body_len);
  conn->data_len -= drop;
  memmove(conn->buffer, conn->buffer + drop, conn->data_len);
}

// Appends one line per request with the client address, the user or "-", the local time, the
// request line, the status and the bytes sent. Referer and User-Agent follow, each quoted or shown
// as "-". A missing or unopenable log file skips logging.
void log_access(const mg_connection* conn) {
  const char* file = conn->context->options[ACCESS_LOG_FILE];
  if (file == nullptr) return;
  FILE* fp = fopen(file, "a+");
  if (fp == nullptr) return;

  const mg_request_info* ri = &conn->request_info;
  char date[64];
  struct tm tm;
  localtime_r(&conn->request_time, &tm);
  strftime(date, sizeof(date), "%d/%b/%Y:%H:%M:%S %z", &tm);
  char addr[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &conn->client_socket.remote_address.address.sin_addr,
            addr, sizeof(addr));

  flockfile(fp);
  fprintf(fp, "%s - %s [%s] \"%s %s HTTP/%s\" %d %lld", addr,
          ri->user_name == nullptr ? "-" : ri->user_name, date,
          ri->method ? ri->method : "-", ri->uri ? ri->uri : "-",
          ri->version, ri->status, static_cast<long long>(conn->bytes_sent));
  for (const char* name : {"Referer", "User-Agent"}) {
    const char* value = get_header(ri, name);
    if (value != nullptr) {
      fprintf(fp, " \"%s\"", value);
    } else {
      fputs(" -", fp);
    }
  }
  fputc('\n', fp);
  fflush(fp);
  funlockfile(fp);
  fclose(fp);
}

int set_non_blocking_mode(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return 0;
}

// Shutting the write side first sends the end of the reply. The non-blocking drain then reads what
// the client already sent, since closing a TCP socket with unread data makes the kernel send a
// reset that can destroy the reply in flight.
void close_socket_gracefully(int sock) {
  shutdown(sock, SHUT_WR);
  set_non_blocking_mode(sock);
  char buf[1024];
  while (recv(sock, buf, sizeof(buf), 0) > 0) {
  }
  close(sock);
}

// Frees the TLS session before closing its socket and sets the fields to null and -1, so a second
// call does nothing.
void close_connection(mg_connection* conn) {
  if (conn->tls_session != nullptr) {
    SSL_free(conn->tls_session);
    conn->tls_session = nullptr;
  }
  if (conn->client_socket.fd != -1) {
    close_socket_gracefully(conn->client_socket.fd);
    conn->client_socket.fd = -1;
  }
}

// Serves requests on one connection until it should close. Each pass first looks for a complete
// head already in the buffer from an earlier read, and reads more only if there is none.
void process_new_connection(mg_connection* conn) {
  mg_request_info* ri = &conn->request_info;
  const char* keep = conn->context->options[ENABLE_KEEP_ALIVE];
  int keep_alive_enabled = keep != nullptr && strcmp(keep, "yes") == 0;
  conn->data_len = conn->request_len = 0;
  int keep_going;
  do {
    reset_per_request_attributes(conn);
    conn->request_len = get_request_len(conn->buffer, conn->data_len);
    if (conn->request_len == 0) {
      conn->request_len =
          read_request(nullptr, conn->client_socket.fd, conn->tls_session,
                       conn->buffer, conn->buffer_size, &conn->data_len);
    }
    // A full buffer without a head end means the head cannot fit, so the connection ends after the
    // 413.
    if (conn->request_len == 0 && conn->data_len == conn->buffer_size) {
      send_http_error(conn, 413, "Request Too Large", "%s", "");
      return;
    }
    if (conn->request_len <= 0) return;  // peer closed, or a bad head

    // Replaces the head's final '\n' with a NUL so the head parses as a C string. The body bytes
    // after it stay untouched.
    conn->buffer[conn->request_len - 1] = '\0';
    // A proxy port may carry absolute URIs, so only the other ports require a URI of '/' or '*'.
    if (!parse_http_request(conn->buffer, ri) ||
        (!conn->client_socket.proxy && !is_valid_uri(ri->uri))) {
      // Report what was received, then start the next cycle afresh.
      char copy[200];
      // Takes up to 199 bytes of what arrived and turns the NULs written by parsing back into
      // blanks, so the whole text shows.
      int n = conn->data_len < static_cast<int>(sizeof(copy)) - 1
                  ? conn->data_len
                  : static_cast<int>(sizeof(copy)) - 1;
      memcpy(copy, conn->buffer, n);
      for (int i = 0; i < n; ++i) {
        if (copy[i] == '\0') copy[i] = ' ';
      }
      ri->method = ri->uri = ri->version = nullptr;
      send_http_error(conn, 400, "Bad Request",
                      "Cannot parse HTTP request: [%.*s]", n, copy);
      // Zeroing both empties the buffer. The discard below is then skipped, since request_len is
      // 0.
      conn->data_len = conn->request_len = 0;
    } else if (strcmp(ri->version, "1.0") != 0 &&
               strcmp(ri->version, "1.1") != 0) {
      send_http_error(conn, 505, "HTTP version not supported", "%s", "");
      log_access(conn);
      conn->data_len = conn->request_len = 0;
    } else {
      const char* cl = get_header(ri, "Content-Length");
      // strtoll gives 0 for a text without digits, and an absent header gives -1.
      conn->content_len = cl == nullptr ? -1 : strtoll(cl, nullptr, 10);
      conn->request_time = time(nullptr);
      if (kExecHandlers && conn->client_socket.proxy) {
        handle_proxy_request(conn);
      } else {
        handle_request(conn);
      }
      log_access(conn);
    }
    // Decided before the buffer moves: the request's texts point into it.
    keep_going = conn->context->stop_state.load() == 0 &&
                 (conn->proxy_target != nullptr ||
                  (keep_alive_enabled && should_keep_alive(conn)));
    // Runs after keep_going is decided. A proxy connection goes on while proxy_target is set,
    // whatever keep-alive says, and a non-zero stop_state ends the loop after this request.
    if (conn->request_len > 0) discard_current_request_from_buffer(conn);
  } while (keep_going);
}

}  // namespace webserver
