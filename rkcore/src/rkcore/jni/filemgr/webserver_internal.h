#pragma once
// The web server's shared records and the operations its parts call on each
// other. Only the server's own files and its tests include this.

#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "rkcore/src/rkcore/jni/filemgr/webserver.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace webserver {

// The CGI, SSI and proxy handlers run programs and reach other hosts; only
// the build made for them (rk_webserver_exec) has them. Elsewhere the CGI and
// SSI endings are served as plain files and a proxy port is refused.
#ifdef RK_WEBSERVER_EXEC_HANDLERS
constexpr bool kExecHandlers = true;
#else
constexpr bool kExecHandlers = false;
#endif

enum {
  CGI_EXTENSIONS,
  CGI_ENVIRONMENT,
  PUT_DELETE_PASSWORDS_FILE,
  CGI_INTERPRETER,
  PROTECT_URI,
  AUTHENTICATION_DOMAIN,
  SSI_EXTENSIONS,
  ACCESS_LOG_FILE,
  SSL_CHAIN_FILE,
  ENABLE_DIRECTORY_LISTING,
  ERROR_LOG_FILE,
  GLOBAL_PASSWORDS_FILE,
  INDEX_FILES,
  ENABLE_KEEP_ALIVE,
  ACCESS_CONTROL_LIST,
  MAX_REQUEST_SIZE,
  EXTRA_MIME_TYPES,
  LISTENING_PORTS,
  DOCUMENT_ROOT,
  SSL_CERTIFICATE,
  NUM_THREADS,
  RUN_AS_USER,
  NUM_OPTIONS
};

constexpr int kQueueSize = 20;     // accepted sockets waiting for a worker
constexpr int kMaxHeaders = 64;
constexpr int kPathSize = 1024;    // mapped paths and file names
constexpr int kListenBacklog = 20;
constexpr int kDefaultIoTimeoutMs = 30000;

extern const char* http_500_error;  // "Internal Server Error"

struct usa {
  socklen_t len;
  sockaddr_in address;
};

struct vec {
  const char* ptr;
  size_t len;
};

struct mgstat {
  int is_dir;
  int64_t size;
  time_t mtime;
};

// A listening or accepted socket.
struct socket {
  struct socket* next;
  int fd;
  usa local_address;
  usa remote_address;
  int tls;
  int proxy;
};

}  // namespace webserver

struct mg_connection {
  mg_connection* proxy_target;  // owned; see the proxy handler
  mg_request_info request_info;
  mg_context* context;
  SSL* tls_session;  // owned
  webserver::socket client_socket;
  time_t request_time;
  int64_t bytes_sent;
  int64_t content_len;  // -1 without Content-Length
  int64_t consumed_content;
  char* buffer;  // allocated with the record
  int buffer_size;
  int request_len;  // head length: >0 complete, 0 incomplete, -1 bad
  int data_len;
  int worker_index;  // the serving worker's slot in the context
};

struct mg_context {
  std::atomic<int> stop_state{0};  // 0 running, 1 stop asked, 2 master done
  SSL_CTX* tls_context = nullptr;
  char* options[webserver::NUM_OPTIONS] = {};
  mg_callback callback = nullptr;
  void* callback_data = nullptr;
  mg_accept_check accept_check = nullptr;  // null: no check
  webserver::socket* listeners = nullptr;  // owned, master's after start

  // lock guards everything below it.
  pthread_mutex_t lock;
  int num_threads = 0;  // workers running
  pthread_cond_t threads_done;
  pthread_cond_t socket_queued;
  pthread_cond_t socket_taken;
  webserver::socket queue[webserver::kQueueSize];
  int sq_head = 0;
  int sq_tail = 0;
  // Broadcast whenever the queue or producer_waiting changes (tests watch).
  pthread_cond_t queue_changed;
  int producer_waiting = 0;  // the master waits for a free queue slot
  // Client descriptor each worker serves (-1 when idle), shut down at stop so
  // that no silent client can hold a worker.
  int* busy_fds = nullptr;
  // CGI child each worker waits for (0 when none), killed at stop.
  pid_t* busy_pids = nullptr;
  int busy_count = 0;
  // Signalled when stop_state becomes 2.
  pthread_cond_t stopped;

  std::atomic<int> io_timeout_ms{webserver::kDefaultIoTimeoutMs};
  int wake_pipe[2] = {-1, -1};  // wakes the master's select at stop
  // How long the master's select waits before it looks at stop_state again
  // by itself; read anew each round (tests lengthen it to show a stop does
  // not wait for it).
  std::atomic<int> poll_ms{200};
  pthread_t master;
  bool master_started = false;
  pthread_t* workers = nullptr;  // joined by the master at stop
  int workers_started = 0;
  bool sync_ready = false;  // lock and conditions initialised

  mg_connection placeholder;  // fc(): context only, address 0.0.0.0
};

namespace webserver {

// Records, options, threads.
int get_option_index(const char* name);
void* call_user(mg_connection* conn, mg_event event);
void cry(mg_connection* conn, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
mg_connection* fc(mg_context* ctx);
int produce_socket(mg_context* ctx, const struct socket* sp);
int consume_socket(mg_context* ctx, struct socket* sp, int worker);
void trace(const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define MG_TRACE(...) ::webserver::trace(__func__, __LINE__, __VA_ARGS__)

// Connection I/O and text utilities.
int pull(FILE* fp, int sock, SSL* ssl, char* buf, int len);
int64_t push(FILE* fp, int sock, SSL* ssl, const char* buf, int64_t len);
int mg_vsnprintf(mg_connection* conn, char* buf, size_t buflen,
                 const char* fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
int mg_snprintf(mg_connection* conn, char* buf, size_t buflen,
                const char* fmt, ...) __attribute__((format(printf, 4, 5)));
const char* get_header(const mg_request_info* ri, const char* name);
size_t url_decode(const char* src, size_t src_len, char* dst, size_t dst_len,
                  int is_form_url_encoded);
int mg_strcasecmp(const char* s1, const char* s2);
int mg_strncasecmp(const char* s1, const char* s2, size_t len);
int lowercase(const char* s);
void mg_strlcpy(char* dst, const char* src, size_t n);
char* mg_strdup(const char* str);
char* mg_strndup(const char* ptr, size_t len);
const char* next_option(const char* list, vec* val, vec* eq_val);
int mg_stat(const char* path, mgstat* stp);
void set_close_on_exec(int fd);
void set_io_timeouts(int fd, int milliseconds);
// The local port of the first listening socket of ctx, 0 without one.
int listening_port(mg_context* ctx);

// Downloads and uploads.
// The reply with a file's contents (or the requested range of them), with
// a Content-disposition line when download_name is given. 1 when the head
// and every body byte it announced were written (a HEAD reply has none) and
// they are the whole file, not a part of it; 0 when the reply failed or
// broke off, or sent a range that leaves bytes of the file out.
int send_file_reply(mg_connection* conn, const char* path, const mgstat* stp,
                    const char* download_name);
int handle_file_request_2(mg_connection* conn, const char* path,
                          const mgstat* stp);
// Stores the request body at path. It is written into a temporary file
// beside path, which replaces path only once every announced byte has
// arrived; on any failure that file is removed and a file that was at path
// stays as it was. 1 when the body is stored and is the whole file (a
// Content-Range body that patched a part of the file in is not), 0
// otherwise (folders made for a path ending in "/" included); the reply has
// been sent either way. The stored file is on the disk before it takes the
// name (PlaceFile).
int put_file(mg_connection* conn, const char* path);
// What mg_send_file and mg_recv_file do, with the outcome: 1 when the whole
// file was sent or stored, 0 otherwise (a part of a file sent or stored
// through a range included).
int send_file(mg_connection* conn, const char* path);
int recv_file(mg_connection* conn, const char* path);
int put_dir(const char* path);
int parse_range_header(const char* header, int64_t* a, int64_t* b);
int forward_body_data(mg_connection* conn, FILE* fp, int sock, SSL* ssl);
// 1 when all len bytes were read and written, 0 when it stopped short.
int send_file_data(mg_connection* conn, FILE* fp, int64_t len);
void get_mime_type(mg_context* ctx, const char* path, vec* vec);
void send_http_error(mg_connection* conn, int status, const char* reason,
                     const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int should_keep_alive(const mg_connection* conn);
const char* suggest_connection_header(const mg_connection* conn);
// The download name with bytes that could end or split a header line
// (control characters, quotes) replaced by '_'.
void clean_download_name(char* name);

// Connections and requests.
int parse_port_string(const vec* vec, struct socket* so);
void add_to_set(int fd, fd_set* set, int* max_fd);
void accept_new_connection(const struct socket* listener, mg_context* ctx);
int check_acl(mg_context* ctx, const usa* usa);
int isbyte(int n);
void close_all_listening_sockets(mg_context* ctx);
int sslize(mg_connection* conn, int (*func)(SSL*));
const char* ssl_error();
void process_new_connection(mg_connection* conn);
void reset_per_request_attributes(mg_connection* conn);
int get_request_len(const char* buf, int buflen);
int read_request(FILE* fp, int sock, SSL* ssl, char* buf, int bufsiz,
                 int* nread);
int parse_http_request(char* buf, mg_request_info* ri);
void parse_http_headers(char** buf, mg_request_info* ri);
char* skip_quoted(char** buf, const char* delimiters, const char* whitespace,
                  char quotechar);
char* skip(char** buf, const char* delimiters);
int is_valid_http_method(const char* method);
int is_valid_uri(const char* uri);
void handle_request(mg_connection* conn);
void remove_double_dots_and_double_slashes(char* s);
void convert_uri_to_file_name(mg_connection* conn, const char* uri,
                              char* buf, size_t buf_len);
int get_document_root(const mg_connection* conn, vec* document_root);
int match_extension(const char* path, const char* ext_list);
void discard_current_request_from_buffer(mg_connection* conn);
void log_access(const mg_connection* conn);
void close_connection(mg_connection* conn);
void close_socket_gracefully(int sock);
int set_non_blocking_mode(int fd);

// Files, listings, authorization.
int check_authorization(mg_connection* conn, const char* path);
FILE* open_auth_file(mg_connection* conn, const char* path);
int authorize(mg_connection* conn, FILE* fp);
int check_password(const char* method, const char* ha1, const char* uri,
                   const char* nonce, const char* nc, const char* cnonce,
                   const char* qop, const char* response);
void send_authorization_request(mg_connection* conn);
int is_authorized_for_put(mg_connection* conn);
int substitute_index_file(mg_connection* conn, char* path, size_t path_len,
                          mgstat* stp);
void handle_directory_request(mg_connection* conn, const char* dir);
void url_encode(const char* src, char* dst, size_t dst_len);
int is_not_modified(const mg_connection* conn, const mgstat* stp);
time_t parse_date_string(const char* datetime);
int month_number_to_month_name(const char* s);
void handle_file_request(mg_connection* conn, const char* path, mgstat* stp);
// Applies the request's Range header to an open file of that size: the
// status, reason, length and Content-Range line of the reply (a range past
// the end is cut to it). 0 when the range cannot be satisfied: the 416 reply
// has then been sent.
int apply_range(mg_connection* conn, FILE* fp, int64_t size, int* status,
                const char** reason, int64_t* len, char* range, size_t range_len);

// CGI, SSI and proxy (rk_webserver_exec only).
void handle_cgi_request(mg_connection* conn, const char* prog);
void handle_ssi_file_request(mg_connection* conn, const char* path);
void handle_proxy_request(mg_connection* conn);
int parse_url(const char* url, char* host, int* port);

}  // namespace webserver
