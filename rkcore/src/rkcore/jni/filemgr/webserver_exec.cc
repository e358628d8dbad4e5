// CGI programs, server-side includes and the forwarding proxy. They run
// programs and reach other hosts, so only the rk_webserver_exec build
// (RK_WEBSERVER_EXEC_HANDLERS) holds them; request dispatch never calls them
// elsewhere.

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

#include <openssl/ssl.h>

#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"

namespace webserver {

#ifndef RK_WEBSERVER_EXEC_HANDLERS

// Without RK_WEBSERVER_EXEC_HANDLERS, CGI and SSI requests get a 501 reply, a proxy request gets
// no reply at all, and parse_url reports 0 bytes consumed, which callers treat as an unparsable
// URL.
void handle_cgi_request(mg_connection* conn, const char*) {
  send_http_error(conn, 501, "Not Implemented", "%s", "");
}
void handle_ssi_file_request(mg_connection* conn, const char*) {
  send_http_error(conn, 501, "Not Implemented", "%s", "");
}
void handle_proxy_request(mg_connection*) {}
int parse_url(const char*, char*, int*) { return 0; }

#else  // RK_WEBSERVER_EXEC_HANDLERS

namespace {

// Holds the environment handed to a CGI child; prepare_cgi_environment fills it and spawn_process
// passes vars to execle.
struct cgi_env_block {
  mg_connection* conn;
  char buf[4096];  // name=value texts, each NUL-terminated, then one NUL
  // Bytes of buf in use, including each text's terminating NUL.
  int len;
  char* vars[64];  // the texts, then a null pointer
  // Texts stored in vars so far; the closing null pointer is counted too once it is added.
  int nvars;
};
// At most 62 texts are kept, so the closing null at vars[nvars] always fits in the 64 slots.
constexpr int kMaxCgiVars = 62;

char* addenv(cgi_env_block* block, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Formats one name=value text at the end of buf and keeps it only if it fits and fewer than 62 are
// stored. Otherwise the text is written but not recorded, and the next call overwrites it. The
// write position is returned either way, so callers compare it with vars[nvars-1] to learn whether
// it was kept.
char* addenv(cgi_env_block* block, const char* fmt, ...) {
  // Two bytes are held back: the text's NUL and the block's closing NUL. Example: len 4000 gives
  // space 94, so a text is kept only if n is at most 92, leaving len at most 4093 before the final
  // NUL.
  int space = static_cast<int>(sizeof(block->buf)) - block->len - 2;
  if (space <= 0) return nullptr;
  char* added = block->buf + block->len;
  va_list ap;
  va_start(ap, fmt);
  int n = mg_vsnprintf(block->conn, added, static_cast<size_t>(space), fmt, ap);
  va_end(ap);
  // An empty text (n of 0) is never recorded.
  if (n > 0 && n < space - 1 && block->nvars < kMaxCgiVars) {
    block->vars[block->nvars++] = added;
    block->len += n + 1;
  }
  return added;
}

// Builds the CGI/1.1 variables in a fixed order: server and request values first, then one HTTP_
// variable per request header, then the cgi_environment option's entries. When the block fills,
// the later ones are dropped.
void prepare_cgi_environment(mg_connection* conn, const char* prog,
                             cgi_env_block* blk) {
  mg_request_info* ri = &conn->request_info;
  mg_context* ctx = conn->context;
  blk->len = blk->nvars = 0;
  blk->conn = conn;

  vec root;
  get_document_root(conn, &root);
  addenv(blk, "SERVER_NAME=%s", ctx->options[AUTHENTICATION_DOMAIN]);
  addenv(blk, "SERVER_ROOT=%.*s", static_cast<int>(root.len), root.ptr);
  addenv(blk, "DOCUMENT_ROOT=%.*s", static_cast<int>(root.len), root.ptr);
  addenv(blk, "%s", "GATEWAY_INTERFACE=CGI/1.1");
  addenv(blk, "%s", "SERVER_PROTOCOL=HTTP/1.1");
  addenv(blk, "%s", "REDIRECT_STATUS=200");
  addenv(blk, "SERVER_PORT=%d",
         ntohs(conn->client_socket.local_address.address.sin_port));
  addenv(blk, "REQUEST_METHOD=%s", ri->method);
  char addr[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &conn->client_socket.remote_address.address.sin_addr,
            addr, sizeof(addr));
  addenv(blk, "REMOTE_ADDR=%s", addr);
  addenv(blk, "REMOTE_PORT=%d", ri->client_port);
  addenv(blk, "REQUEST_URI=%s", ri->uri);

  const char* uri_slash = strrchr(ri->uri, '/');
  const char* prog_slash = strrchr(prog, '/');
  // Joins the URI's folder with the program's last path part. Example: uri "/sub/env.cgi" and prog
  // "/www/sub/env.cgi" give "/sub" + "/env.cgi".
  addenv(blk, "SCRIPT_NAME=%.*s%s",
         static_cast<int>(uri_slash == nullptr ? 0 : uri_slash - ri->uri),
         ri->uri, prog_slash == nullptr ? prog : prog_slash);
  addenv(blk, "SCRIPT_FILENAME=%s", prog);
  addenv(blk, "PATH_TRANSLATED=%s", prog);
  addenv(blk, "HTTPS=%s", conn->tls_session == nullptr ? "off" : "on");

  const char* s;
  if ((s = get_header(ri, "Content-Type")) != nullptr) {
    addenv(blk, "CONTENT_TYPE=%s", s);
  }
  if (ri->query != nullptr) addenv(blk, "QUERY_STRING=%s", ri->query);
  if ((s = get_header(ri, "Content-Length")) != nullptr) {
    addenv(blk, "CONTENT_LENGTH=%s", s);
  }
  if ((s = getenv("PATH")) != nullptr) addenv(blk, "PATH=%s", s);
  if ((s = getenv("LD_LIBRARY_PATH")) != nullptr) {
    addenv(blk, "LD_LIBRARY_PATH=%s", s);
  }
  if ((s = getenv("PERLLIB")) != nullptr) addenv(blk, "PERLLIB=%s", s);
  if (ri->user_name != nullptr) {
    addenv(blk, "REMOTE_USER=%s", ri->user_name);
    addenv(blk, "%s", "AUTH_TYPE=Digest");
  }
  // Each header becomes HTTP_ plus its name upper-cased with '-' turned to '_', so X-Forwarded-For
  // becomes HTTP_X_FORWARDED_FOR. The loop stops at '=', so the value keeps its case.
  for (int i = 0; i < ri->header_count; i++) {
    char* p = addenv(blk, "HTTP_%s=%s", ri->headers[i].name,
                     ri->headers[i].value);
    // Only a text that addenv actually recorded is rewritten in place.
    if (p == nullptr || blk->nvars == 0 || blk->vars[blk->nvars - 1] != p) {
      continue;  // not stored
    }
    for (; *p != '\0' && *p != '='; p++) {
      if (*p == '-') *p = '_';
      *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    }
  }
  // Each entry of the cgi_environment option is added verbatim, for example "EXTRA=yes".
  const char* list = ctx->options[CGI_ENVIRONMENT];
  vec var;
  while ((list = next_option(list, &var, nullptr)) != nullptr) {
    addenv(blk, "%.*s", static_cast<int>(var.len), var.ptr);
  }
  blk->vars[blk->nvars++] = nullptr;
  blk->buf[blk->len++] = '\0';
}

// Writes a failure of the child where the reply would come from; the child
// of a threaded process must not call into the server (locks, callbacks).
void ChildFailed(int fd, const char* what, const char* name) {
  // The message goes to the descriptor the server reads the program's output from.
  char msg[1200];
  int n = snprintf(msg, sizeof(msg), "spawn_process: %s(%s): %s\n", what, name,
                   strerror(errno));
  if (n > 0 && write(fd, msg, n) < 0) {
    // Nothing more to do in a failing child.
  }
  // _exit, so the child runs no exit handlers and flushes no stdio buffers copied from the server
  // process.
  _exit(EXIT_FAILURE);
}

// Forks a child that runs prog (or the interpreter with prog as its one argument) in dir, with its
// stdin and stdout on the given pipe ends and envp as its whole environment. Returns the child's
// pid, or -1 after sending a 500 reply.
pid_t spawn_process(mg_connection* conn, const char* prog, char* envblk,
                    char* envp[], int fd_stdin, int fd_stdout,
                    const char* dir) {
  (void)envblk;
  const char* interp = conn->context->options[CGI_INTERPRETER];
  pid_t pid = fork();
  if (pid == -1) {
    send_http_error(conn, 500, http_500_error, "fork(): %s", strerror(errno));
  } else if (pid == 0) {
    // prog is a bare file name, so the child must be in its folder before the exec.
    if (chdir(dir) != 0) ChildFailed(fd_stdout, "chdir", dir);
    if (dup2(fd_stdin, 0) == -1) ChildFailed(fd_stdout, "dup2", "stdin");
    if (dup2(fd_stdout, 1) == -1) ChildFailed(fd_stdout, "dup2", "stdout");
    // stderr goes to the same pipe as stdout, so whatever the program writes there becomes part of
    // the reply.
    dup2(fd_stdout, 2);
    close(fd_stdin);
    close(fd_stdout);
    // If execle of the interpreter fails, ChildFailed exits the child, so prog is never run
    // directly as a fallback.
    if (interp != nullptr) {
      execle(interp, interp, prog, static_cast<char*>(nullptr), envp);
      ChildFailed(1, "execle", interp);
    }
    execle(prog, prog, static_cast<char*>(nullptr), envp);
    ChildFailed(1, "execle", prog);
  }
  // Runs in the parent for every fork result, -1 included, so the caller must not close these ends
  // again.
  close(fd_stdin);
  close(fd_stdout);
  return pid;
}

void do_ssi_include(mg_connection* conn, const char* ssi, char* tag,
                    int include_level);
void do_ssi_exec(mg_connection* conn, char* tag);

// Copies the file to the client while scanning for "<!--#...>" tags. Text is buffered in buf and
// flushed when it fills or a '<' starts a possible tag. A tag that is not a command, like "<b>",
// is written out unchanged; include and exec tags are replaced by their output.
void send_ssi_file(mg_connection* conn, const char* path, FILE* fp,
                   int include_level) {
  // Levels 0 to 10 are served, so at most 11 files nest; a deeper include is logged and yields
  // nothing.
  if (include_level > 10) {
    cry(conn, "SSI #include level is too deep (%s)", path);
    return;
  }
  char buf[1024];
  int len = 0;
  bool in_ssi_tag = false;
  int ch;
  while ((ch = fgetc(fp)) != EOF) {
    if (in_ssi_tag && ch == '>') {
      in_ssi_tag = false;
      buf[len++] = static_cast<char>(ch);
      buf[len] = '\0';
      // Fewer than 6 bytes, or no "<!--#" prefix, means a plain tag such as "<b>", which passes
      // through.
      if (len < 6 || memcmp(buf, "<!--#", 5) != 0) {
        mg_write(conn, buf, len);
      } else if (!memcmp(buf + 5, "include", 7)) {
        // "<!--#include" is 12 bytes and "<!--#exec" is 9, so the tag's arguments start right
        // after them.
        do_ssi_include(conn, path, buf + 12, include_level);
      } else if (!memcmp(buf + 5, "exec", 4)) {
        do_ssi_exec(conn, buf + 9);
      } else {
        cry(conn, "%s: unknown SSI command: \"%s\"", path, buf);
      }
      len = 0;
    } else if (in_ssi_tag) {
      // Once 5 bytes are held without the "<!--#" prefix, as in "< bcd", the bytes stay in buf as
      // plain text and the scan goes on.
      if (len == 5 && memcmp(buf, "<!--#", 5) != 0) {
        in_ssi_tag = false;  // not a command: plain text again
      } else if (len == static_cast<int>(sizeof(buf)) - 2) {
        cry(conn, "%s: SSI tag is too large", path);
        len = 0;
      }
      buf[len++] = static_cast<char>(ch);
    } else if (ch == '<') {
      in_ssi_tag = true;
      if (len > 0) mg_write(conn, buf, len);
      len = 0;
      buf[len++] = static_cast<char>(ch);
    } else {
      buf[len++] = static_cast<char>(ch);
      if (len == static_cast<int>(sizeof(buf))) {
        mg_write(conn, buf, len);
        len = 0;
      }
    }
  }
  if (len > 0) mg_write(conn, buf, len);
}

// Resolves the three include forms. virtual="x" is relative to the document root, file="x" is used
// as given, and a bare "x" is relative to the including file's folder. For example, ssi
// "/srv/www/page.shtml" with "inc.txt" gives "/srv/www/inc.txt".
void do_ssi_include(mg_connection* conn, const char* ssi, char* tag,
                    int include_level) {
  char file_name[kPathSize], path[kPathSize];
  if (sscanf(tag, " virtual=\"%1023[^\"]\"", file_name) == 1) {
    vec root;
    get_document_root(conn, &root);
    mg_snprintf(conn, path, sizeof(path), "%.*s%c%s",
                static_cast<int>(root.len), root.ptr, '/', file_name);
  } else if (sscanf(tag, " file=\"%1023[^\"]\"", file_name) == 1) {
    mg_snprintf(conn, path, sizeof(path), "%s", file_name);
  } else if (sscanf(tag, " \"%1023[^\"]\"", file_name) == 1) {
    mg_snprintf(conn, path, sizeof(path), "%s", ssi);
    char* p = strrchr(path, '/');
    if (p != nullptr) p[1] = '\0';
    size_t used = strlen(path);
    mg_snprintf(conn, path + used, sizeof(path) - used, "%s", file_name);
  } else {
    cry(conn, "Bad SSI #include: [%s]", tag);
    return;
  }
  FILE* fp = fopen(path, "rb");
  if (fp == nullptr) {
    cry(conn, "Cannot open SSI #include: [%s]: fopen(%s): %s", tag, path,
        strerror(errno));
    return;
  }
  // The descriptor is close-on-exec, so CGI and exec children started meanwhile do not inherit it.
  set_close_on_exec(fileno(fp));
  // Included files with an SSI extension are parsed one level deeper; any other file is copied as
  // is.
  if (match_extension(path, conn->context->options[SSI_EXTENSIONS])) {
    send_ssi_file(conn, path, fp, include_level + 1);
  } else {
    send_file_data(conn, fp, INT64_MAX);
  }
  fclose(fp);
}

// Runs the quoted command through popen, which uses the shell, and copies its standard output into
// the page.
void do_ssi_exec(mg_connection* conn, char* tag) {
  char cmd[kPathSize];
  if (sscanf(tag, " \"%1023[^\"]\"", cmd) != 1) {
    cry(conn, "Bad SSI #exec: [%s]", tag);
    return;
  }
  FILE* fp = popen(cmd, "r");
  if (fp == nullptr) {
    cry(conn, "Cannot SSI #exec: [%s]: %s", cmd, strerror(errno));
    return;
  }
  send_file_data(conn, fp, INT64_MAX);
  pclose(fp);
}

// Opens an outgoing TCP connection, over TLS when use_ssl is set. Only the first IPv4 address
// found is tried. On success the caller owns the returned calloc'd connection and releases it with
// close_connection and free; on failure the result is null and the reason is logged.
mg_connection* mg_connect(mg_connection* conn, const char* host, int port,
                          int use_ssl) {
  mg_context* ctx = conn->context;
  if (use_ssl && ctx->tls_context == nullptr) {
    cry(conn, "%s: SSL is not initialized", "mg_connect");
    return nullptr;
  }
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    cry(conn, "%s: gethostbyname(%s): %s", "mg_connect", host,
        gai_strerror(rc));
    return nullptr;
  }
  sockaddr_in sin = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  freeaddrinfo(found);
  sin.sin_port = htons(static_cast<uint16_t>(port));

  // Protocol 6 is TCP.
  int sock = ::socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC, 6);
  if (sock == -1) {
    cry(conn, "%s: socket: %s", "mg_connect", strerror(errno));
    return nullptr;
  }
  // The server's I/O time-out also bounds reads and writes to the target.
  set_io_timeouts(sock, ctx->io_timeout_ms.load());
  if (connect(sock, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    cry(conn, "%s: connect(%s:%d): %s", "mg_connect", host, port,
        strerror(errno));
    close(sock);
    return nullptr;
  }
  mg_connection* target =
      static_cast<mg_connection*>(calloc(1, sizeof(mg_connection)));
  if (target == nullptr) {
    cry(conn, "%s: calloc: %s", "mg_connect", strerror(ENOMEM));
    close(sock);
    return nullptr;
  }
  target->client_socket.fd = sock;
  target->client_socket.remote_address.address = sin;
  target->client_socket.remote_address.len = sizeof(sin);
  target->context = ctx;
  if (use_ssl) sslize(target, SSL_connect);  // a failure shows in the reads
  return target;
}

// Registers the worker's CGI child (0: none), so that a stop kills a
// program that never ends instead of waiting for it.
void WatchChild(mg_connection* conn, pid_t pid) {
  // Runs under ctx->lock so it cannot interleave with a stop. A child registered after the stop
  // began is killed at once. The broadcast wakes any thread waiting on busy_pids.
  mg_context* ctx = conn->context;
  pthread_mutex_lock(&ctx->lock);
  if (pid > 0 && ctx->stop_state.load() != 0) kill(pid, SIGKILL);
  ctx->busy_pids[conn->worker_index] = pid;
  pthread_cond_broadcast(&ctx->queue_changed);
  pthread_mutex_unlock(&ctx->lock);
}

}  // namespace

int parse_url(const char* url, char* host, int* port) {
  int len = 0;
  if (sscanf(url, "%*[htps]://%1024[^:]:%d%n", host, port, &len) == 2 ||
      sscanf(url, "%1024[^:]:%d%n", host, port, &len) == 2) {
  } else if (sscanf(url, "%*[htps]://%1024[^/]%n", host, &len) == 1 ||
             sscanf(url, "%1024[^/]%n", host, &len) == 1) {
    *port = 80;
  } else {
    // 0 means nothing was parsed, and callers give up on it.
    len = 0;
  }
  MG_TRACE("Host:%s, port:%d", host, *port);
  return len;
}

// Runs prog as a CGI program. The request body (POST only) goes to its input, and its header block
// is read, rewritten as the status line and headers. The rest of its output is then copied to the
// client. Every path ends at done, which kills and reaps the child and releases every pipe, stream
// and the block.
void handle_cgi_request(mg_connection* conn, const char* prog) {
  cgi_env_block* blk = new cgi_env_block;
  prepare_cgi_environment(conn, prog, blk);

  char dir[kPathSize];
  mg_snprintf(conn, dir, sizeof(dir), "%s", prog);
  const char* name;
  // Example: "/www/sub/plain.cgi" gives dir "/www/sub" and name "plain.cgi"; a name without '/'
  // runs in ".".
  char* slash = strrchr(dir, '/');
  if (slash != nullptr) {
    *slash = '\0';
    name = slash + 1;
  } else {
    name = prog;
    dir[0] = '.';
    dir[1] = '\0';
  }

  // [0] is each pipe's read end and [1] its write end: the child reads fd_stdin[0] and writes
  // fd_stdout[1].
  int fd_stdin[2] = {-1, -1}, fd_stdout[2] = {-1, -1};
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
  char buf[1024];
  int data_len = 0, headers_len;
  mg_request_info ri;

  // Close-on-exec: CGI programs started by other workers must not hold these
  // pipes open, or their ends would never see the end of the output.
  if (pipe2(fd_stdin, O_CLOEXEC) != 0 || pipe2(fd_stdout, O_CLOEXEC) != 0) {
    send_http_error(conn, 500, http_500_error, "Cannot create CGI pipe: %s",
                    strerror(errno));
    goto done;
  }
  pid = spawn_process(conn, name, blk->buf, blk->vars, fd_stdin[0],
                      fd_stdout[1], dir);
  fd_stdin[0] = fd_stdout[1] = -1;  // the child's ends, closed by now
  if (pid == -1) goto done;
  // Registered only after a successful fork, so a stop from now on can kill the child.
  WatchChild(conn, pid);

  if ((in = fdopen(fd_stdin[1], "wb")) == nullptr ||
      (out = fdopen(fd_stdout[0], "rb")) == nullptr) {
    send_http_error(conn, 500, http_500_error, "fopen: %s", strerror(errno));
    goto done;
  }
  fd_stdin[1] = fd_stdout[0] = -1;  // owned by the streams now
  // Unbuffered, so the body reaches the program as it is forwarded.
  setbuf(in, nullptr);
  setbuf(out, nullptr);

  if (!strcmp(conn->request_info.method, "POST") &&
      !forward_body_data(conn, in, -1, nullptr)) {
    goto done;
  }
  // The program sees the end of its input.
  fclose(in);
  in = nullptr;

  // Reads into buf until the header block ends. headers_len is the block's length with its blank
  // line, and data_len is all bytes read. Output of 1024 bytes without a blank line, or no output
  // at all, gives a non-positive headers_len.
  headers_len = read_request(out, -1, nullptr, buf, sizeof(buf), &data_len);
  if (headers_len <= 0) {
    send_http_error(conn, 500, http_500_error,
                    "CGI program sent malformed HTTP headers: [%.*s]",
                    data_len, buf);
    goto done;
  }
  {
    char* pbuf = buf;
    // Cuts buf at the block's end so the header parser stops there.
    buf[headers_len - 1] = '\0';
    memset(&ri, 0, sizeof(ri));
    parse_http_headers(&pbuf, &ri);
    const char* status = get_header(&ri, "Status");
    // atoi takes the leading number, so "Status: 404 Not Found" gives 404; the reason phrase is
    // always "OK".
    conn->request_info.status = status == nullptr ? 200 : atoi(status);
    mg_printf(conn, "HTTP/1.1 %d OK\r\n", conn->request_info.status);
    for (int i = 0; i < ri.header_count; i++) {
      mg_printf(conn, "%s: %s\r\n", ri.headers[i].name, ri.headers[i].value);
    }
    mg_write(conn, "\r\n", 2);
    // Body bytes that arrived with the headers go out before the rest of the output is copied.
    conn->bytes_sent += mg_write(conn, buf + headers_len, data_len - headers_len);
    send_file_data(conn, out, INT64_MAX);
  }

done:
  // The child is unregistered first, so a stop no longer targets it. It is then killed, since it
  // may still be running, and reaped.
  if (pid != -1) {
    WatchChild(conn, 0);
    kill(pid, SIGKILL);
    // Only this request's child: other children of the process (other
    // requests', or the host program's own) are not ours to reap.
    waitpid(pid, nullptr, 0);
  }
  for (int fd : {fd_stdin[0], fd_stdin[1], fd_stdout[0], fd_stdout[1]}) {
    if (fd != -1) close(fd);
  }
  if (in != nullptr) fclose(in);
  if (out != nullptr) fclose(out);
  delete blk;
}

// Serves an SSI page as text/html; a file that cannot be opened gets a 500 reply.
void handle_ssi_file_request(mg_connection* conn, const char* path) {
  FILE* fp = fopen(path, "rb");
  if (fp == nullptr) {
    send_http_error(conn, 500, http_500_error, "fopen(%s): %s", path,
                    strerror(errno));
    return;
  }
  set_close_on_exec(fileno(fp));
  mg_printf(conn,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: %s\r\n\r\n",
            suggest_connection_header(conn));
  send_ssi_file(conn, path, fp, 0);
  fclose(fp);
}

// Forwards a request whose URI is absolute, or for CONNECT a host:port, and relays the target's
// answer to the client. A URI starting with '/' or one parse_url cannot read gets no answer.
void handle_proxy_request(mg_connection* conn) {
  mg_request_info* ri = &conn->request_info;
  MG_TRACE("URL: %s", ri->uri);
  if (ri->uri[0] == '/') return;

  char host[1025];
  int port = 0;
  int n = parse_url(ri->uri, host, &port);
  if (n == 0) return;
  int is_connect = !strcmp(ri->method, "CONNECT");
  // A connection kept from an earlier CONNECT is reused; otherwise a new target is opened, over
  // TLS for CONNECT.
  if (conn->proxy_target == nullptr) {
    conn->proxy_target = mg_connect(conn, host, port, is_connect);
    if (conn->proxy_target == nullptr) return;
    conn->proxy_target->client_socket.tls = is_connect;
  }
  mg_connection* target = conn->proxy_target;

  mg_printf(target, "%s %s HTTP/%s\r\n", ri->method, ri->uri + n, ri->version);
  for (int i = 0; i < ri->header_count; i++) {
    mg_printf(target, "%s: %s\r\n", ri->headers[i].name, ri->headers[i].value);
  }
  mg_write(target, "\r\n", 2);
  if (!strcmp(ri->method, "POST")) {
    forward_body_data(conn, nullptr, target->client_socket.fd,
                      target->tls_session);
  }
  char buf[1024];
  int nread;
  // Copies until the target ends, fails or times out, or until a write to the client falls short.
  while ((nread = pull(nullptr, target->client_socket.fd, target->tls_session,
                       buf, sizeof(buf))) > 0) {
    if (mg_write(conn, buf, static_cast<size_t>(nread)) < nread) break;
  }
  // Only a TLS (CONNECT) target is kept on the connection; any other target is closed and freed
  // after each request.
  if (!target->client_socket.tls) {
    close_connection(target);
    free(target);
    conn->proxy_target = nullptr;
  }
}

#endif  // RK_WEBSERVER_EXEC_HANDLERS

}  // namespace webserver
