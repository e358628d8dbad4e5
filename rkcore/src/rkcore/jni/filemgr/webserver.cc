// Starting and stopping a server: options, the master and worker threads, the
// socket queue, the callback and the error log.

#include "rkcore/src/rkcore/jni/filemgr/webserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"

namespace webserver {

const char* http_500_error = "Internal Server Error";

namespace {

// A placeholder domain; servers that use Digest set their own.
const char* config_options[] = {
    "C", "cgi_extensions", ".cgi,.pl,.php",
    "E", "cgi_environment", nullptr,
    "G", "put_delete_passwords_file", nullptr,
    "I", "cgi_interpreter", nullptr,
    "P", "protect_uri", nullptr,
    "R", "authentication_domain", "example.com",
    "S", "ssi_extensions", ".shtml,.shtm",
    "a", "access_log_file", nullptr,
    "c", "ssl_chain_file", nullptr,
    "d", "enable_directory_listing", "yes",
    "e", "error_log_file", nullptr,
    "g", "global_passwords_file", nullptr,
    "i", "index_files", "index.html,index.htm,index.cgi",
    "k", "enable_keep_alive", "no",
    "l", "access_control_list", nullptr,
    "M", "max_request_size", "16384",
    "m", "extra_mime_types", nullptr,
    "p", "listening_ports", "8080",
    "r", "document_root", ".",
    "s", "ssl_certificate", nullptr,
    "t", "num_threads", "10",
    "u", "run_as_user", nullptr,
    nullptr};
// Each option takes three entries: short name, long name, default (nullptr for none). An option's
// index into ctx->options is its triple's position divided by three: "M" sits at entries 45 to 47,
// so max_request_size is option 15.
constexpr int ENTRIES_PER_CONFIG_OPTION = 3;

// The environment is read once, on the first call; a variable set or cleared later changes
// nothing.
bool TraceEnabled() {
  static const bool enabled = getenv("RK_WEBSERVER_TRACE") != nullptr;
  return enabled;
}

// Tears down a context at any stage of mg_start: primitives are destroyed only once sync_ready is
// set, pipe ends only when not -1, and free() of a buffer never allocated is a no-op. Every
// failing start and the end of mg_stop come through here.
void free_context(mg_context* ctx) {
  for (int i = 0; i < NUM_OPTIONS; ++i) free(ctx->options[i]);
  if (ctx->tls_context != nullptr) SSL_CTX_free(ctx->tls_context);
  if (ctx->sync_ready) {
    pthread_mutex_destroy(&ctx->lock);
    pthread_cond_destroy(&ctx->threads_done);
    pthread_cond_destroy(&ctx->socket_queued);
    pthread_cond_destroy(&ctx->socket_taken);
    pthread_cond_destroy(&ctx->queue_changed);
    pthread_cond_destroy(&ctx->stopped);
  }
  for (int fd : ctx->wake_pipe) {
    if (fd != -1) close(fd);
  }
  free(ctx->busy_fds);
  free(ctx->busy_pids);
  free(ctx->workers);
  delete ctx;
}

// 1 when no global passwords file is set or it can be stat'ed; 0 fails the start.
int set_gpass_option(mg_context* ctx) {
  mgstat mgstat;
  const char* path = ctx->options[GLOBAL_PASSWORDS_FILE];
  return path == nullptr || mg_stat(path, &mgstat) == 0;
}

// Runs before set_ports_option because only a context stored in ctx->tls_context lets a TLS port
// be opened. With no certificate option the result is 1 and no TLS.
int set_ssl_option(mg_context* ctx) {
  const char* pem = ctx->options[SSL_CERTIFICATE];
  if (pem == nullptr) return 1;
  // OpenSSL 3 initialises itself and locks internally; no lock callbacks.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  if (tls == nullptr) {
    cry(fc(ctx), "SSL_CTX_new error: %s", ssl_error());
    return 1;  // the start goes on without TLS
  }
  // The callback gets the SSL_CTX itself, cast to a connection, before any certificate is loaded,
  // so it can adjust the context first.
  if (ctx->callback != nullptr) {
    mg_request_info info;
    memset(&info, 0, sizeof(info));
    info.callback_data = ctx->callback_data;
    ctx->callback(MG_EV_TLS_CONTEXT, reinterpret_cast<mg_connection*>(tls),
                  &info);
  }
  // Certificate and private key are both read from the one PEM file.
  if (SSL_CTX_use_certificate_file(tls, pem, SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls, pem, SSL_FILETYPE_PEM) != 1) {
    cry(fc(ctx), "%s: cannot open %s: %s", "set_ssl_option", pem,
        ssl_error());
    SSL_CTX_free(tls);
    return 0;
  }
  const char* chain = ctx->options[SSL_CHAIN_FILE];
  if (chain != nullptr &&
      SSL_CTX_use_certificate_chain_file(tls, chain) != 1) {
    cry(fc(ctx), "%s: cannot open %s: %s", "set_ssl_option", chain,
        ssl_error());
    SSL_CTX_free(tls);
    return 0;
  }
  ctx->tls_context = tls;
  return 1;
}

// Opens one listener per listening_ports entry and stops at the first bad one, then closes every
// listener already opened so no partial set survives. Listeners are pushed at the head:
// "8080,9090" gives the list 9090 then 8080.
int set_ports_option(mg_context* ctx) {
  const char* list = ctx->options[LISTENING_PORTS];
  vec entry;
  int success = 1;
  while (success && (list = next_option(list, &entry, nullptr)) != nullptr) {
    struct socket so;
    int on = 1;
    if (!parse_port_string(&entry, &so)) {
      cry(fc(ctx), "%s: %.*s: invalid port spec. Expecting list of: %s",
          "set_ports_option", static_cast<int>(entry.len), entry.ptr,
          "[IP_ADDRESS:]PORT[s|p]");
      success = 0;
    } else if (so.tls && ctx->tls_context == nullptr) {
      cry(fc(ctx), "Cannot add SSL socket, is -ssl_cert option set?");
      success = 0;
    } else if ((so.fd = ::socket(PF_INET, SOCK_STREAM, 6)) == -1 ||
               setsockopt(so.fd, SOL_SOCKET, SO_REUSEADDR, &on,
                          sizeof(on)) != 0 ||
               bind(so.fd, reinterpret_cast<sockaddr*>(&so.local_address.address),
                    so.local_address.len) != 0 ||
               listen(so.fd, kListenBacklog) != 0) {
      // errno is saved first because close() may overwrite it.
      int err = errno;
      if (so.fd != -1) close(so.fd);
      cry(fc(ctx), "%s: cannot bind to %.*s: %s", "set_ports_option",
          static_cast<int>(entry.len), entry.ptr, strerror(err));
      success = 0;
    } else {
      struct socket* listener =
          static_cast<struct socket*>(calloc(1, sizeof(struct socket)));
      if (listener == nullptr) {
        close(so.fd);
        cry(fc(ctx), "%s: %s", "set_ports_option", strerror(ENOMEM));
        success = 0;
      } else {
        *listener = so;
        set_close_on_exec(so.fd);
        listener->next = ctx->listeners;
        ctx->listeners = listener;
      }
    }
  }
  if (!success) close_all_listening_sockets(ctx);
  return success;
}

// The group is dropped before the user: once setuid succeeds the process may no longer change its
// group. Unknown user or either failure gives 0.
int set_uid_option(mg_context* ctx) {
  const char* uid = ctx->options[RUN_AS_USER];
  if (uid == nullptr) return 1;
  struct passwd* pw = getpwnam(uid);
  if (pw == nullptr) {
    cry(fc(ctx), "%s: unknown user [%s]", "set_uid_option", uid);
  } else if (setgid(pw->pw_gid) == -1) {
    cry(fc(ctx), "%s: setgid(%s): %s", "set_uid_option", uid,
        strerror(errno));
  } else if (setuid(pw->pw_uid) == -1) {
    cry(fc(ctx), "%s: setuid(%s): %s", "set_uid_option", uid,
        strerror(errno));
  } else {
    return 1;
  }
  return 0;
}

// check_acl runs against an all-zero address only as a probe of the list; a result of -1 fails the
// start.
int set_acl_option(mg_context* ctx) {
  usa fake;
  memset(&fake, 0, sizeof(fake));
  return check_acl(ctx, &fake) != -1;
}

// shutdown() rather than close() leaves the descriptor number with the worker, which closes it
// itself; the blocked read or write returns at once.
void ShutDownBusyClients(mg_context* ctx) {
  // Under ctx->lock: a worker clears its slot under the lock before it closes
  // the descriptor, so no reused descriptor is shut down by mistake.
  for (int i = 0; i < ctx->busy_count; ++i) {
    if (ctx->busy_fds[i] != -1) shutdown(ctx->busy_fds[i], SHUT_RDWR);
    if (ctx->busy_pids[i] > 0) kill(ctx->busy_pids[i], SIGKILL);
  }
}

void* worker_thread(void* arg);

// Allocated per worker by mg_start; the worker deletes it on entry, mg_start deletes it when
// pthread_create fails.
struct WorkerArg {
  mg_context* ctx;
  int index;
};

// Waits in select on the wake pipe and every listener, with poll_ms as timeout so stop_state is
// rechecked even without traffic. poll_ms 1500 gives 1 s and 500000 µs. stop_state goes 0 running,
// 1 stopping, 2 stopped.
void* master_thread(void* arg) {
  mg_context* ctx = static_cast<mg_context*>(arg);
  while (ctx->stop_state.load() == 0) {
    fd_set read_set;
    FD_ZERO(&read_set);
    int max_fd = -1;
    add_to_set(ctx->wake_pipe[0], &read_set, &max_fd);
    for (struct socket* sp = ctx->listeners; sp != nullptr; sp = sp->next) {
      add_to_set(sp->fd, &read_set, &max_fd);
    }
    const int poll_ms = ctx->poll_ms.load();
    timeval tv;
    tv.tv_sec = poll_ms / 1000;
    tv.tv_usec = (poll_ms % 1000) * 1000;
    // A failed select, such as one interrupted by a signal, simply loops back to the stop check.
    if (select(max_fd + 1, &read_set, nullptr, nullptr, &tv) < 0) continue;
    for (struct socket* sp = ctx->listeners; sp != nullptr; sp = sp->next) {
      // Rechecked per listener so no connection is accepted once stopping has begun.
      if (ctx->stop_state.load() == 0 && FD_ISSET(sp->fd, &read_set)) {
        accept_new_connection(sp, ctx);
      }
    }
  }
  MG_TRACE("stopping workers");
  close_all_listening_sockets(ctx);

  // The broadcast wakes idle workers in consume_socket, which then see stop_state and return 0.
  pthread_mutex_lock(&ctx->lock);
  pthread_cond_broadcast(&ctx->socket_queued);
  while (ctx->num_threads > 0) {
    pthread_cond_wait(&ctx->threads_done, &ctx->lock);
  }
  // Sockets nobody took: close them rather than leave clients hanging.
  while (ctx->sq_tail < ctx->sq_head) {
    close(ctx->queue[ctx->sq_tail % kQueueSize].fd);
    ctx->sq_tail++;
  }
  pthread_mutex_unlock(&ctx->lock);
  // Only workers that were actually created are joined; workers_started counts them.
  for (int i = 0; i < ctx->workers_started; ++i) {
    pthread_join(ctx->workers[i], nullptr);
  }

  MG_TRACE("exiting");
  pthread_mutex_lock(&ctx->lock);
  // Set under the lock so mg_stop, waiting on stopped, cannot miss the change.
  ctx->stop_state.store(2);
  pthread_cond_broadcast(&ctx->stopped);
  pthread_mutex_unlock(&ctx->lock);
  return nullptr;
}

// One connection block per worker, with the request buffer placed right after the struct (buffer =
// conn + 1) and reused for every client. max_request_size 16384 allocates sizeof(mg_connection) +
// 16384. A size that is not positive leaves conn null: the thread only decrements num_threads and
// exits.
void* worker_thread(void* arg) {
  WorkerArg* wa = static_cast<WorkerArg*>(arg);
  mg_context* ctx = wa->ctx;
  int index = wa->index;
  delete wa;

  int buf_size = atoi(ctx->options[MAX_REQUEST_SIZE]);
  mg_connection* conn = static_cast<mg_connection*>(
      buf_size > 0 ? calloc(1, sizeof(mg_connection) + buf_size) : nullptr);
  if (conn != nullptr) {
    conn->buffer_size = buf_size;
    conn->buffer = reinterpret_cast<char*>(conn + 1);
    while (ctx->stop_state.load() == 0 &&
           consume_socket(ctx, &conn->client_socket, index)) {
      conn->request_time = time(nullptr);
      conn->context = ctx;
      conn->worker_index = index;
      conn->request_info.client_port =
          ntohs(conn->client_socket.remote_address.address.sin_port);
      conn->request_info.client_ip =
          ntohl(conn->client_socket.remote_address.address.sin_addr.s_addr);
      conn->request_info.secure = conn->client_socket.tls;
      set_io_timeouts(conn->client_socket.fd, ctx->io_timeout_ms.load());
      // A failed TLS handshake skips the request, but the socket is still closed below.
      if (!conn->client_socket.tls || sslize(conn, SSL_accept)) {
        process_new_connection(conn);
      }
      // The busy slot is cleared under the lock before closing, the order ShutDownBusyClients
      // relies on.
      pthread_mutex_lock(&ctx->lock);
      ctx->busy_fds[index] = -1;
      pthread_mutex_unlock(&ctx->lock);
      close_connection(conn);
      // A kept proxy target belongs to this client alone.
      if (conn->proxy_target != nullptr) {
        close_connection(conn->proxy_target);
        free(conn->proxy_target);
        conn->proxy_target = nullptr;
      }
    }
    free(conn->request_info.user_name);
    free(conn);
  }

  // The master waits on threads_done until num_threads reaches zero.
  pthread_mutex_lock(&ctx->lock);
  ctx->num_threads--;
  pthread_cond_signal(&ctx->threads_done);
  pthread_mutex_unlock(&ctx->lock);
  MG_TRACE("exiting");
  return nullptr;
}

// pthread_create returns the error number itself rather than setting errno, hence
// strerror(result).
int start_thread(mg_context* ctx, void* (*func)(void*), void* param,
                 pthread_t* id) {
  int result = pthread_create(id, nullptr, func, param);
  if (result != 0) {
    cry(fc(ctx), "%s: %s", "start_thread", strerror(result));
  }
  return result;
}

}  // namespace

// Matches either the short or the long name: "p" and "listening_ports" (entries 51 and 52) both
// give 17. Unknown names give -1.
int get_option_index(const char* name) {
  for (int i = 0; config_options[i] != nullptr;
       i += ENTRIES_PER_CONFIG_OPTION) {
    if (strcmp(config_options[i], name) == 0 ||
        strcmp(config_options[i + 1], name) == 0) {
      return i / ENTRIES_PER_CONFIG_OPTION;
    }
  }
  return -1;
}

// callback_data is refreshed on every call. nullptr with no callback, which cry reads as "not
// handled".
void* call_user(mg_connection* conn, mg_event event) {
  mg_context* ctx = conn->context;
  conn->request_info.callback_data = ctx->callback_data;
  return ctx->callback == nullptr
             ? nullptr
             : ctx->callback(event, conn, &conn->request_info);
}

// The context's own connection, used for logging where no client connection exists.
mg_connection* fc(mg_context* ctx) { return &ctx->placeholder; }

// The message is cut at 1023 characters and offered to the callback as MG_EV_LOG. Only when that
// returns nullptr and an error log file is set is a line appended to the file. log_text points
// into this stack buffer, so it is valid only during the callback.
void cry(mg_connection* conn, const char* fmt, ...) {
  // The placeholder is shared by every thread: log through a copy of it.
  mg_connection placeholder_copy;
  if (conn == fc(conn->context)) {
    placeholder_copy = *conn;
    conn = &placeholder_copy;
  }
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);

  conn->request_info.log_text = buf;
  if (call_user(conn, MG_EV_LOG) == nullptr &&
      conn->context->options[ERROR_LOG_FILE] != nullptr) {
    FILE* fp = fopen(conn->context->options[ERROR_LOG_FILE], "a+");
    if (fp != nullptr) {
      flockfile(fp);
      char addr[INET_ADDRSTRLEN] = "0.0.0.0";
      inet_ntop(AF_INET,
                &conn->client_socket.remote_address.address.sin_addr, addr,
                sizeof(addr));
      fprintf(fp, "[%010lu] [error] [client %s] ",
              static_cast<unsigned long>(time(nullptr)), addr);
      if (conn->request_info.method != nullptr) {
        fprintf(fp, "%s %s: ", conn->request_info.method,
                conn->request_info.uri);
      }
      fprintf(fp, "%s\n", buf);
      fflush(fp);
      funlockfile(fp);
      fclose(fp);
    }
  }
  conn->request_info.log_text = nullptr;
}

// Prints only when RK_WEBSERVER_TRACE is set. Holding stdout's lock keeps each trace line whole
// among threads.
void trace(const char* func, int line, const char* fmt, ...) {
  if (!TraceEnabled()) return;
  flockfile(stdout);
  printf("*** %lu.%p.%s.%d: ", static_cast<unsigned long>(time(nullptr)),
         reinterpret_cast<void*>(pthread_self()), func, line);
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
  funlockfile(stdout);
}

// Ring of kQueueSize sockets. sq_head and sq_tail only grow (until consume_socket rebases them);
// head minus tail is the fill, and the slot is the counter mod kQueueSize. Blocks while full
// unless stopping. A socket refused during stop is closed here and 0 is returned, so the caller
// must not touch it.
int produce_socket(mg_context* ctx, const struct socket* sp) {
  pthread_mutex_lock(&ctx->lock);
  while (ctx->sq_head - ctx->sq_tail >= kQueueSize &&
         ctx->stop_state.load() == 0) {
    ctx->producer_waiting = 1;
    pthread_cond_broadcast(&ctx->queue_changed);
    pthread_cond_wait(&ctx->socket_taken, &ctx->lock);
  }
  ctx->producer_waiting = 0;
  int queued = ctx->stop_state.load() == 0;
  if (queued) {
    ctx->queue[ctx->sq_head % kQueueSize] = *sp;
    ctx->sq_head++;
    MG_TRACE("queued socket %d", sp->fd);
    pthread_cond_signal(&ctx->socket_queued);
  }
  pthread_cond_broadcast(&ctx->queue_changed);
  pthread_mutex_unlock(&ctx->lock);
  if (!queued) close(sp->fd);
  return queued;
}

// Waits until a socket is queued or stopping begins. On stop it returns 0 and leaves queued
// sockets for the master to close. The fd is recorded in the worker's busy slot so mg_stop can
// shut it down.
int consume_socket(mg_context* ctx, struct socket* sp, int worker) {
  pthread_mutex_lock(&ctx->lock);
  MG_TRACE("going idle");
  while (ctx->sq_head == ctx->sq_tail && ctx->stop_state.load() == 0) {
    pthread_cond_wait(&ctx->socket_queued, &ctx->lock);
  }
  if (ctx->stop_state.load() != 0) {
    pthread_mutex_unlock(&ctx->lock);
    return 0;
  }
  *sp = ctx->queue[ctx->sq_tail % kQueueSize];
  ctx->sq_tail++;
  ctx->busy_fds[worker] = sp->fd;
  MG_TRACE("grabbed socket %d, going busy", sp->fd);
  // Both counters drop together once tail passes kQueueSize, keeping the fill and slot mapping:
  // tail kQueueSize+3, head kQueueSize+5 become 3 and 5, same slots.
  while (ctx->sq_tail > kQueueSize) {
    ctx->sq_tail -= kQueueSize;
    ctx->sq_head -= kQueueSize;
  }
  // Wakes a producer blocked on a full queue.
  pthread_cond_signal(&ctx->socket_taken);
  pthread_cond_broadcast(&ctx->queue_changed);
  pthread_mutex_unlock(&ctx->lock);
  return 1;
}

// Port of the head listener, the last one listed in the option. 0 when there is none or
// getsockname fails.
int listening_port(mg_context* ctx) {
  if (ctx->listeners == nullptr) return 0;
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (getsockname(ctx->listeners->fd, reinterpret_cast<sockaddr*>(&addr),
                  &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

}  // namespace webserver

using namespace webserver;

const char* mg_version() { return "3.0"; }

// The triple table, ended by nullptr; callers step through it by three.
const char** mg_get_valid_option_names() { return config_options; }

// nullptr for an unknown name; "" for a known option with no value and no default.
const char* mg_get_option(const mg_context* ctx, const char* name) {
  int i = get_option_index(name);
  if (i == -1) return nullptr;
  return ctx->options[i] == nullptr ? "" : ctx->options[i];
}

// Applied when a worker takes a connection, so a change affects only connections taken afterwards.
void mg_set_io_timeout(mg_context* ctx, int milliseconds) {
  ctx->io_timeout_ms.store(milliseconds);
}

// Options are name/value pairs up to a null name, and a repeated name replaces the earlier value.
// Defaults then fill what is unset. Validation runs in order: ssl before ports, and ports before
// dropping the user so privileged ports can still be bound.
mg_context* mg_start(mg_callback callback, void* callback_data,
                     const char** options, mg_accept_check accept_check) {
  mg_context* ctx = new mg_context;
  memset(&ctx->placeholder, 0, sizeof(ctx->placeholder));
  ctx->placeholder.context = ctx;
  ctx->placeholder.client_socket.fd = -1;
  ctx->callback = callback;
  ctx->callback_data = callback_data;
  ctx->accept_check = accept_check;

  while (options != nullptr && options[0] != nullptr) {
    const char* name = options[0];
    const char* value = options[1];
    options += 2;
    int i = get_option_index(name);
    if (i == -1) {
      cry(fc(ctx), "Invalid option: %s", name);
      free_context(ctx);
      return nullptr;
    }
    if (value == nullptr) {
      cry(fc(ctx), "%s: option value cannot be NULL", name);
      free_context(ctx);
      return nullptr;
    }
    free(ctx->options[i]);
    ctx->options[i] = mg_strdup(value);
    MG_TRACE("[%s] -> [%s]", name, value);
  }
  for (int i = 0; config_options[i * ENTRIES_PER_CONFIG_OPTION] != nullptr;
       ++i) {
    const char* def = config_options[i * ENTRIES_PER_CONFIG_OPTION + 2];
    if (ctx->options[i] == nullptr && def != nullptr) {
      ctx->options[i] = mg_strdup(def);
      MG_TRACE("Setting default: [%s] -> [%s]",
               config_options[i * ENTRIES_PER_CONFIG_OPTION + 1], def);
    }
  }

  if (!set_gpass_option(ctx) || !set_ssl_option(ctx) ||
      !set_ports_option(ctx) || !set_uid_option(ctx) || !set_acl_option(ctx)) {
    close_all_listening_sockets(ctx);
    free_context(ctx);
    return nullptr;
  }

  // With SIGPIPE ignored, writing to a closed socket returns EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Load the time zone here, before any worker formats a date.
  tzset();

  // A non-numeric num_threads makes atoi return 0, so no workers start.
  int workers = atoi(ctx->options[NUM_THREADS]);
  if (workers < 0) workers = 0;
  if (pipe(ctx->wake_pipe) != 0) {
    cry(fc(ctx), "%s: %s", "mg_start", strerror(errno));
    close_all_listening_sockets(ctx);
    free_context(ctx);
    return nullptr;
  }
  set_close_on_exec(ctx->wake_pipe[0]);
  set_close_on_exec(ctx->wake_pipe[1]);
  // Sized workers + 1 so calloc never gets a zero count. busy_pids stay 0, which
  // ShutDownBusyClients skips.
  ctx->busy_fds = static_cast<int*>(calloc(workers + 1, sizeof(int)));
  ctx->busy_pids = static_cast<pid_t*>(calloc(workers + 1, sizeof(pid_t)));
  ctx->workers = static_cast<pthread_t*>(calloc(workers + 1, sizeof(pthread_t)));
  for (int i = 0; i < workers; ++i) ctx->busy_fds[i] = -1;
  ctx->busy_count = workers;

  pthread_mutex_init(&ctx->lock, nullptr);
  pthread_cond_init(&ctx->threads_done, nullptr);
  pthread_cond_init(&ctx->socket_queued, nullptr);
  pthread_cond_init(&ctx->socket_taken, nullptr);
  pthread_cond_init(&ctx->queue_changed, nullptr);
  pthread_cond_init(&ctx->stopped, nullptr);
  // Tells free_context the primitives now exist and must be destroyed.
  ctx->sync_ready = true;

  if (start_thread(ctx, master_thread, ctx, &ctx->master) != 0) {
    close_all_listening_sockets(ctx);
    free_context(ctx);
    return nullptr;
  }
  ctx->master_started = true;

  for (int i = 0; i < workers; ++i) {
    WorkerArg* wa = new WorkerArg{ctx, i};
    // num_threads is raised before the thread runs: the master may be asked
    // to stop at once and must then wait for this worker too.
    pthread_mutex_lock(&ctx->lock);
    ctx->num_threads++;
    pthread_mutex_unlock(&ctx->lock);
    // Threads are stored densely by workers_started, while the busy slot is i, so after a failed
    // creation the two indexes differ. A failure is logged and the start still succeeds with fewer
    // workers.
    int err = pthread_create(&ctx->workers[ctx->workers_started], nullptr,
                             worker_thread, wa);
    if (err != 0) {
      delete wa;
      pthread_mutex_lock(&ctx->lock);
      ctx->num_threads--;
      pthread_mutex_unlock(&ctx->lock);
      cry(fc(ctx), "Cannot start worker thread: %d", err);
    } else {
      ctx->workers_started++;
    }
  }
  return ctx;
}

// A null context is ignored. Under the lock: stop_state 1, wake idle workers and a blocked
// producer, shut busy clients down. The pipe byte then ends the master's select at once; if the
// write fails, the poll timeout still lets the master see the stop. Returns after stop_state
// reaches 2 and the master is joined, then frees the context.
void mg_stop(mg_context* ctx) {
  if (ctx == nullptr) return;
  pthread_mutex_lock(&ctx->lock);
  ctx->stop_state.store(1);
  pthread_cond_broadcast(&ctx->socket_queued);
  pthread_cond_broadcast(&ctx->socket_taken);
  ShutDownBusyClients(ctx);
  pthread_mutex_unlock(&ctx->lock);
  char byte = 1;
  ssize_t n = write(ctx->wake_pipe[1], &byte, 1);
  (void)n;

  pthread_mutex_lock(&ctx->lock);
  while (ctx->stop_state.load() != 2) {
    pthread_cond_wait(&ctx->stopped, &ctx->lock);
  }
  pthread_mutex_unlock(&ctx->lock);
  pthread_join(ctx->master, nullptr);
  free_context(ctx);
}
