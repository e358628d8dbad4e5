// Whole-file download and upload, and what they share with the built-in
// handlers: error replies, content types, ranges, body forwarding, file
// sending and the Connection header.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"
#include "talk/base/siblingfile.h"
#include "talk/placefile/placefile.h"

namespace webserver {

namespace {

struct mime_type {
  const char* extension;
  size_t ext_len;
  const char* mime_type;
  size_t mime_type_len;
};

#define MT(ext, type) {ext, sizeof(ext) - 1, type, sizeof(type) - 1}
const mime_type builtin_mime_types[] = {
    MT(".html", "text/html"),
    MT(".htm", "text/html"),
    MT(".shtm", "text/html"),
    MT(".shtml", "text/html"),
    MT(".css", "text/css"),
    MT(".js", "application/x-javascript"),
    MT(".ico", "image/x-icon"),
    MT(".gif", "image/gif"),
    MT(".jpg", "image/jpeg"),
    MT(".jpeg", "image/jpeg"),
    MT(".png", "image/png"),
    MT(".svg", "image/svg+xml"),
    MT(".torrent", "application/x-bittorrent"),
    MT(".wav", "audio/x-wav"),
    MT(".mp3", "audio/x-mp3"),
    MT(".mid", "audio/mid"),
    MT(".m3u", "audio/x-mpegurl"),
    MT(".ram", "audio/x-pn-realaudio"),
    MT(".xml", "text/xml"),
    MT(".xslt", "application/xml"),
    MT(".ra", "audio/x-pn-realaudio"),
    MT(".doc", "application/msword"),
    MT(".exe", "application/octet-stream"),
    MT(".zip", "application/x-zip-compressed"),
    MT(".xls", "application/excel"),
    MT(".tgz", "application/x-tar-gz"),
    MT(".tar", "application/x-tar"),
    MT(".gz", "application/x-gunzip"),
    MT(".arj", "application/x-arj-compressed"),
    MT(".rar", "application/x-arj-compressed"),
    MT(".rtf", "application/rtf"),
    MT(".pdf", "application/pdf"),
    MT(".swf", "application/x-shockwave-flash"),
    MT(".mpg", "video/mpeg"),
    MT(".mpeg", "video/mpeg"),
    MT(".asf", "video/x-ms-asf"),
    MT(".avi", "video/x-msvideo"),
    MT(".bmp", "image/bmp"),
};
#undef MT

void FormatHttpTime(char* buf, size_t len, time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(buf, len, "%a, %d %b %Y %H:%M:%S %Z", &tm);
}

}  // namespace

int should_keep_alive(const mg_connection* conn) {
  const char* http_version = conn->request_info.version;
  const char* header = get_header(&conn->request_info, "Connection");
  return (header == nullptr && http_version != nullptr &&
          strcmp(http_version, "1.1") == 0) ||
         (header != nullptr && mg_strcasecmp(header, "keep-alive") == 0);
}

const char* suggest_connection_header(const mg_connection* conn) {
  return should_keep_alive(conn) ? "keep-alive" : "close";
}

void send_http_error(mg_connection* conn, int status, const char* reason,
                     const char* fmt, ...) {
  conn->request_info.status = status;
  if (call_user(conn, MG_EV_HTTP_ERROR) != nullptr) return;

  char buf[1024];
  int len = 0;
  buf[0] = '\0';
  if (status > 199 && status != 204 && status != 304) {
    len = mg_snprintf(conn, buf, sizeof(buf), "Error %d: %s", status, reason);
    cry(conn, "%s", buf);
    buf[len++] = '\n';
    va_list ap;
    va_start(ap, fmt);
    len += mg_vsnprintf(conn, buf + len, sizeof(buf) - len, fmt, ap);
    va_end(ap);
  }
  MG_TRACE("[%s]", buf);
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\n"
            "Content-Length: %d\r\nConnection: %s\r\n\r\n",
            status, reason, len, suggest_connection_header(conn));
  conn->bytes_sent += mg_printf(conn, "%s", buf);
}

void get_mime_type(mg_context* ctx, const char* path, vec* vec) {
  size_t path_len = strlen(path);
  struct vec ext_vec, mime_vec;
  const char* list = ctx->options[EXTRA_MIME_TYPES];
  while ((list = next_option(list, &ext_vec, &mime_vec)) != nullptr) {
    if (ext_vec.len <= path_len &&
        mg_strncasecmp(path + path_len - ext_vec.len, ext_vec.ptr,
                       ext_vec.len) == 0) {
      *vec = mime_vec;
      return;
    }
  }
  for (const mime_type& mt : builtin_mime_types) {
    if (path_len > mt.ext_len &&
        mg_strcasecmp(path + (path_len - mt.ext_len), mt.extension) == 0) {
      vec->ptr = mt.mime_type;
      vec->len = mt.mime_type_len;
      return;
    }
  }
  vec->ptr = "text/plain";
  vec->len = 10;
}

int parse_range_header(const char* header, int64_t* a, int64_t* b) {
  long long first = 0, last = 0;
  int n = sscanf(header, "bytes=%lld-%lld", &first, &last);
  *a = first;
  *b = last;
  return n;
}

int apply_range(mg_connection* conn, FILE* fp, int64_t size, int* status,
                const char** reason, int64_t* len, char* range,
                size_t range_len) {
  range[0] = '\0';
  const char* hdr = mg_get_header(conn, "Range");
  int64_t r1 = 0, r2 = 0;
  int n;
  if (hdr == nullptr || (n = parse_range_header(hdr, &r1, &r2)) <= 0) {
    return 1;
  }
  if (n == 2 && r2 > size - 1) r2 = size - 1;
  if (r1 < 0 || r1 >= size || (n == 2 && r2 < r1)) {
    conn->request_info.status = 416;
    if (call_user(conn, MG_EV_HTTP_ERROR) == nullptr) {
      mg_printf(conn,
                "HTTP/1.1 416 Requested Range Not Satisfiable\r\n"
                "Content-Range: bytes */%lld\r\nContent-Length: 0\r\n"
                "Connection: %s\r\n\r\n",
                static_cast<long long>(size), suggest_connection_header(conn));
    }
    return 0;
  }
  *status = 206;
  *reason = "Partial Content";
  fseeko(fp, r1, SEEK_SET);
  *len = n == 2 ? r2 - r1 + 1 : size - r1;
  mg_snprintf(conn, range, range_len, "Content-Range: bytes %lld-%lld/%lld\r\n",
              static_cast<long long>(r1), static_cast<long long>(r1 + *len - 1),
              static_cast<long long>(size));
  return 1;
}

void clean_download_name(char* name) {
  for (unsigned char* p = reinterpret_cast<unsigned char*>(name); *p; ++p) {
    if (*p < 0x20 || *p == 0x7f || *p == '"') *p = '_';
  }
}

int send_file_data(mg_connection* conn, FILE* fp, int64_t len) {
  char buf[10240];
  while (len > 0) {
    size_t to_read = len < static_cast<int64_t>(sizeof(buf))
                         ? static_cast<size_t>(len)
                         : sizeof(buf);
    size_t num_read = fread(buf, 1, to_read, fp);
    if (num_read == 0) break;
    int num_written = mg_write(conn, buf, num_read);
    if (num_written <= 0) break;
    conn->bytes_sent += num_written;
    len -= num_written;
    if (static_cast<size_t>(num_written) != num_read) break;
  }
  return len <= 0 ? 1 : 0;
}

int send_file_reply(mg_connection* conn, const char* path,
                    const mgstat* stp, const char* download_name) {
  vec mime_vec;
  get_mime_type(conn->context, path, &mime_vec);
  int64_t cl = stp->size;
  int status = 200;
  const char* reason = "OK";
  char range[64];

  FILE* fp = fopen(path, "rb");
  if (fp == nullptr) {
    send_http_error(conn, 500, http_500_error, "fopen(%s): %s", path,
                    strerror(errno));
    return 0;
  }
  set_close_on_exec(fileno(fp));
  if (!apply_range(conn, fp, stp->size, &status, &reason, &cl, range,
                   sizeof(range))) {
    fclose(fp);
    return 0;
  }
  conn->request_info.status = status;

  char date[64], lm[64], etag[64];
  FormatHttpTime(date, sizeof(date), time(nullptr));
  FormatHttpTime(lm, sizeof(lm), stp->mtime);
  snprintf(etag, sizeof(etag), "%lx.%lx", static_cast<unsigned long>(stp->mtime),
           static_cast<unsigned long>(stp->size));

  // The download name line sits between Content-Length and Connection.
  char disposition[300] = "";
  if (download_name != nullptr) {
    snprintf(disposition, sizeof(disposition),
             "Content-disposition: attachment;filename=%s\r\n", download_name);
  }
  int head = mg_printf(conn,
            "HTTP/1.1 %d %s\r\nDate: %s\r\nLast-Modified: %s\r\n"
            "Etag: \"%s\"\r\nContent-Type: %.*s\r\nContent-Length: %lld\r\n"
            "%sConnection: %s\r\nAccept-Ranges: bytes\r\n%s\r\n",
            status, reason, date, lm, etag, static_cast<int>(mime_vec.len),
            mime_vec.ptr, static_cast<long long>(cl), disposition,
            suggest_connection_header(conn), range);
  int sent = head > 0;
  if (sent && strcmp(conn->request_info.method, "HEAD") != 0)
    sent = send_file_data(conn, fp, cl);
  fclose(fp);
  // A range is no whole file unless it spans every byte of it.
  return sent && cl == stp->size ? 1 : 0;
}

int handle_file_request_2(mg_connection* conn, const char* path,
                          const mgstat* stp) {
  // The download name ends up in a header line: cut to a sane length and
  // cleaned of bytes that could end the line or the quoted name.
  const char* backslash = strrchr(path, '\\');
  if (backslash == nullptr) return send_file_reply(conn, path, stp, nullptr);
  char name[256];
  mg_strlcpy(name, backslash + 1, sizeof(name));
  clean_download_name(name);
  return send_file_reply(conn, path, stp, name);
}

int put_dir(const char* path) {
  char buf[kPathSize];
  const char* s;
  for (s = path + 2; (s = strchr(s, '/')) != nullptr; ++s) {
    size_t len = s - path;
    if (len >= sizeof(buf)) return -1;
    memcpy(buf, path, len);
    buf[len] = '\0';
    mgstat st;
    if (mg_stat(buf, &st) == -1 && mkdir(buf, 0755) != 0) return -1;
    if (s[1] == '\0') return 0;
  }
  return 1;
}

int forward_body_data(mg_connection* conn, FILE* fp, int sock, SSL* ssl) {
  const char* expect = mg_get_header(conn, "Expect");
  if (conn->content_len == -1) {
    send_http_error(conn, 411, "Length Required", "%s", "");
    return 0;
  }
  if (expect != nullptr && mg_strcasecmp(expect, "100-continue") != 0) {
    send_http_error(conn, 417, "Expectation Failed", "%s", "");
    return 0;
  }
  if (expect != nullptr) mg_printf(conn, "%s", "HTTP/1.1 100 Continue\r\n\r\n");

  int success = 0;
  const char* body = conn->buffer + conn->request_len;
  int64_t buffered = conn->data_len - conn->request_len;
  bool failed = false;
  if (buffered > 0) {
    if (buffered > conn->content_len) buffered = conn->content_len;
    int64_t written = push(fp, sock, ssl, body, buffered);
    if (written < buffered) failed = true;
    conn->consumed_content += written;
  }
  // Large reads and writes: an upload costs a few system calls per
  // 128 KiB instead of one per KiB.
  const int kBodyChunk = 128 * 1024;
  std::unique_ptr<char[]> buf;
  if (!failed && conn->consumed_content < conn->content_len)
    buf.reset(new char[kBodyChunk]);
  while (!failed && conn->consumed_content < conn->content_len) {
    int64_t left = conn->content_len - conn->consumed_content;
    int to_read = left < kBodyChunk ? static_cast<int>(left) : kBodyChunk;
    int nread = pull(nullptr, conn->client_socket.fd, conn->tls_session,
                     buf.get(), to_read);
    if (nread <= 0) break;
    if (push(fp, sock, ssl, buf.get(), nread) != nread) break;
    conn->consumed_content += nread;
  }
  if (conn->consumed_content == conn->content_len) success = 1;
  if (!success) send_http_error(conn, 577, http_500_error, "%s", "");
  return success;
}

namespace {

// The file an upload is written into until its last byte has arrived: a
// new hidden file beside the target (OpenNewSiblingFile), removed on every
// path that does not end in Commit.
class UploadTemp {
 public:
  UploadTemp() {}
  ~UploadTemp() { Discard(); }
  UploadTemp(const UploadTemp&) = delete;
  UploadTemp& operator=(const UploadTemp&) = delete;

  // Creates the file beside target; false (errno set) when none could be.
  bool Create(const char* target) {
    fp_ = talk_base::OpenNewSiblingFile(target, &path_, nullptr);
    return fp_ != nullptr;
  }

  // Starts the file as a copy of source (the file a ranged upload patches),
  // with source's permission bits.
  bool CopyFrom(const char* source) {
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    bool ok = fstat(in, &st) == 0;
    std::unique_ptr<char[]> buf(new char[kCopyChunk]);
    while (ok) {
      ssize_t n = read(in, buf.get(), kCopyChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      ok = push(fp_, -1, nullptr, buf.get(), n) == n;
    }
    int saved = errno;
    if (ok) KeepModeOf(st);
    close(in);
    errno = saved;
    return ok;
  }

  // An upload over an existing file keeps that file's permission bits.
  void KeepModeOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) fchmod(fileno(fp_), st.st_mode & 07777);
  }

  // Hands the stream over (the caller closes it from then on).
  FILE* Take() {
    FILE* fp = fp_;
    fp_ = nullptr;
    return fp;
  }

  // Puts the file, written out and open as fp (still the caller's to
  // close), in place of target for good; on failure it is removed.
  bool Commit(FILE* fp, const char* target) {
    if (!talk_base::PlaceFile(fileno(fp), path_, target,
                              talk_base::kPlaceReplacing, nullptr))
      return false;
    path_.clear();
    return true;
  }

  void Discard() {
    if (fp_ != nullptr) fclose(fp_);
    fp_ = nullptr;
    if (!path_.empty()) {
      int saved = errno;
      unlink(path_.c_str());
      errno = saved;
    }
    path_.clear();
  }

 private:
  static const int kCopyChunk = 128 * 1024;
  FILE* fp_ = nullptr;
  std::string path_;
};

}  // namespace

int put_file(mg_connection* conn, const char* path) {
  mgstat st;
  bool existed = mg_stat(path, &st) == 0;
  conn->request_info.status = existed ? 200 : 201;

  int rc = put_dir(path);
  if (rc == 0) {
    mg_printf(conn, "HTTP/1.1 %d OK\r\n\r\n", conn->request_info.status);
    return 0;
  }
  if (rc == -1) {
    send_http_error(conn, 500, http_500_error, "put_dir(%s): %s", path,
                    strerror(errno));
    return 0;
  }

  // The body goes into a temporary file that replaces the target only once
  // every announced byte is in it: a cut upload leaves neither a truncated
  // file under the final name nor a damaged file that was there before.
  const char* range = mg_get_header(conn, "Content-Range");
  int64_t r1 = 0, r2 = 0;
  bool ranged = range != nullptr && parse_range_header(range, &r1, &r2) > 0;
  UploadTemp temp;
  FILE* fp = nullptr;
  errno = 0;
  if (existed && st.is_dir) {
    errno = EISDIR;
  } else if (temp.Create(path)) {
    struct stat target;
    bool have_target = existed && stat(path, &target) == 0;
    if (ranged) {
      conn->request_info.status = 206;
      // A ranged upload patches the existing content: it starts from a copy.
      if (!have_target || temp.CopyFrom(path)) fp = temp.Take();
      if (fp != nullptr && fseeko(fp, r1, SEEK_SET) != 0) {
        fclose(fp);
        fp = nullptr;
      }
    } else {
      if (have_target) temp.KeepModeOf(target);
      fp = temp.Take();
    }
  }
  if (fp == nullptr) {
    send_http_error(conn, 500, http_500_error, "fopen(%s): %s", path,
                    strerror(errno));
    return 0;
  }
  set_close_on_exec(fileno(fp));
  if (!forward_body_data(conn, fp, -1, nullptr)) {
    fclose(fp);
    return 0;
  }
  // Success only once the bytes are on the disk: a full disk shows up when
  // the buffer is written out, and must not be answered as a stored file.
  if (fflush(fp) != 0) {
    int err = errno;
    fclose(fp);
    send_http_error(conn, 500, http_500_error, "write(%s): %s", path,
                    strerror(err));
    return 0;
  }
  // A ranged body is the whole file only when it starts the file and
  // nothing of the old content is left behind it.
  struct stat stored;
  bool whole = !ranged || (r1 == 0 && fstat(fileno(fp), &stored) == 0 &&
                           stored.st_size == conn->content_len);
  bool placed = temp.Commit(fp, path);
  int err = errno;
  fclose(fp);
  if (!placed) {
    send_http_error(conn, 500, http_500_error, "rename(%s): %s", path,
                    strerror(err));
    return 0;
  }
  mg_printf(conn, "HTTP/1.1 %d OK\r\n\r\n", conn->request_info.status);
  return whole ? 1 : 0;
}

int send_file(mg_connection* conn, const char* path) {
  char file[2048];
  url_decode(path, strlen(path), file, sizeof(file), 0);
  mgstat st;
  // A folder has no body to send; it is not a file this call can answer.
  if (mg_stat(file, &st) != 0 || st.is_dir) {
    send_http_error(conn, 404, "Not Found", "%s", "File not found");
    return 0;
  }
  return handle_file_request_2(conn, file, &st);
}

int recv_file(mg_connection* conn, const char* path) {
  char file[2048];
  url_decode(path, strlen(path), file, sizeof(file), 0);
  if (strcmp(conn->request_info.method, "PUT") != 0) {
    send_http_error(conn, 501, "Not Implemented",
                    "Method %s is not implemented", conn->request_info.method);
    return 0;
  }
  return put_file(conn, file);
}

}  // namespace webserver

using namespace webserver;

int mg_send_file(mg_connection* conn, const char* path) {
  send_file(conn, path);
  return 0;
}

int mg_recv_file(mg_connection* conn, const char* path) {
  recv_file(conn, path);
  return 0;
}
