#pragma once
// A small multi-threaded HTTP server that the file manager serves file bodies
// with. One context per server; several may run in one process. A context
// has one master thread that accepts connections and a fixed pool of worker
// threads that serve them; the callback is called on those threads (and on
// the thread that calls mg_start, for start-up log lines).
//
// The records are plain structs; results are integers or pointers (null for
// failure). Nothing here throws.

#include <stddef.h>
#include <stdint.h>

struct mg_context;     // one running server (see webserver_internal.h)
struct mg_connection;  // one worker's connection, reused for every socket

struct mg_request_info {
  void* callback_data;  // mg_start's callback_data, set before each callback
  char* method;         // "GET", "PUT", ...
  char* uri;            // URL-decoded, without the query; begins with "/"
  char* version;        // "1.0" or "1.1"
  char* query;          // raw text after '?', or null
  char* user_name;      // authenticated user, or null
  char* log_text;       // the message during MG_EV_LOG, else null
  int64_t client_ip;    // IPv4 address, host byte order
  int client_port;      // host byte order
  int status;           // status of the reply being sent
  int secure;           // 1 for a TLS connection
  int header_count;
  struct mg_header {
    char* name;
    char* value;
  } headers[64];
};

enum mg_event {
  MG_EV_NEW_REQUEST = 0,  // a parsed and authorized request
  MG_EV_HTTP_ERROR = 1,   // before an error reply; status holds the code
  MG_EV_LOG = 2,          // an error-log line; log_text holds it
  MG_EV_TLS_CONTEXT = 3,  // the server TLS context (SSL_CTX*) in place of
                          // the connection
};

// A non-null result means "handled": the server does nothing more for the
// event. Called concurrently from several threads.
typedef void* (*mg_callback)(mg_event event, mg_connection* conn,
                             const mg_request_info* request_info);

// Whether an accepted client is served: non-zero serves it, 0 closes it at
// once, before a byte is read from it or written to it. Called on the master
// thread with both ends of the connection, all in host byte order: the
// client's IPv4 address and port, and the address and port it reached (the
// listener's; 0 and 0 when the system cannot tell them), after the access
// list has let the client in.
typedef int (*mg_accept_check)(uint32_t client_ip, int client_port,
                               uint32_t local_ip, int local_port);

// Starts a server. options: name, value, name, value, ..., null (or null for
// none); the texts are copied. Null when an option is unknown or has no
// value, or when a port, the certificate, the user or the access list cannot
// be set up (the reason goes to the callback's log event). accept_check
// (may be null: every client the access list lets in) is asked about every
// accepted connection.
mg_context* mg_start(mg_callback callback, void* callback_data,
                     const char** options,
                     mg_accept_check accept_check = nullptr);
// Stops the server: no new connection is taken, connections being served are
// shut down, queued ones closed; returns once every server thread has ended,
// then frees the context. Must not be called from a server thread.
void mg_stop(mg_context* ctx);
// The option's value, "" when unset, null for an unknown name.
const char* mg_get_option(const mg_context* ctx, const char* name);
// The option table: short name, name, default, ..., null.
const char** mg_get_valid_option_names();
const char* mg_version();
// Receive and send time-out of every client connection (and proxy target)
// accepted from now on; 30000 ms unless set. A client that stays silent this
// long loses its connection.
void mg_set_io_timeout(mg_context* ctx, int milliseconds);

// Connection I/O, for the callback's thread only.
int mg_read(mg_connection* conn, void* buf, size_t len);  // body bytes read
int mg_write(mg_connection* conn, const void* buf, size_t len);
// Formats into 1024 bytes (longer text is cut and logged), then writes.
int mg_printf(mg_connection* conn, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The first header of that name (any case), or null.
const char* mg_get_header(const mg_connection* conn, const char* name);
// Form variable from "a=1&b=2" data, URL-decoded into dst: its length, or -1
// when absent or when the raw value does not fit.
int mg_get_var(const char* data, size_t data_len, const char* var_name,
               char* dst, size_t dst_len);
// Cookie value: its length plus 1, 0 without a Cookie header, -1 when absent
// or too long.
int mg_get_cookie(const mg_connection* conn, const char* cookie_name,
                  char* dst, size_t dst_size);

// MD5 of the concatenated texts (list ends with null) as 32 lower-case hex
// characters.
void mg_md5(char buf[33], ...) __attribute__((sentinel));
// Sets (or, with an empty password, removes) the user's line for the domain.
// 1 on success; 0 leaves the file as it was.
int mg_modify_passwords_file(const char* passwords_file_name,
                             const char* domain, const char* user,
                             const char* password);

// Answer the current request with the file at path (URL-encoded; a name after
// a backslash becomes the download name). Always 0.
int mg_send_file(mg_connection* conn, const char* path);
// Store the body of the current PUT request at path (URL-encoded), creating
// folders; a Content-Range "bytes=N-" writes from offset N. The file at path
// changes only once the whole body has arrived: a cut or failed upload
// leaves it as it was (or absent). Always 0.
int mg_recv_file(mg_connection* conn, const char* path);
