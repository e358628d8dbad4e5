// Connection I/O, header, variable and cookie access, text and file
// utilities, MD5 texts and the password-file editor.

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"
#include "talk/base/md5.h"
#include "talk/base/stringencode.h"
#include "talk/placefile/placefile.h"

namespace webserver {

// Reads at most len bytes from one source, chosen in this order: the TLS session if set, else the
// stream's descriptor, else the socket. Returns the byte count, 0 at end of input, or a negative
// value on error.
int pull(FILE* fp, int sock, SSL* ssl, char* buf, int len) {
  int nread;
  if (ssl != nullptr) {
    nread = SSL_read(ssl, buf, len);
  } else if (fp != nullptr) {
    // A pipe read may return what is there; fread would wait for len bytes.
    // A signal landing on this worker (a CGI child ending, a profiler) must
    // not cut the body short: only a real error or the end stops a read.
    do {
      nread = static_cast<int>(read(fileno(fp), buf, len));
    } while (nread < 0 && errno == EINTR);
    if (ferror(fp)) nread = -1;
  } else {
    do {
      nread = static_cast<int>(recv(sock, buf, len, 0));
    } while (nread < 0 && errno == EINTR);
  }
  return nread;
}

// Writes all len bytes unless a call fails, and returns how many went out, so a result below len
// means an error stopped it. Each call takes an int length, hence chunks of at most INT32_MAX
// bytes. A short write loops on from the new offset.
int64_t push(FILE* fp, int sock, SSL* ssl, const char* buf, int64_t len) {
  int64_t sent = 0;
  while (sent < len) {
    int64_t left = len - sent;
    int k = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    int n;
    if (ssl != nullptr) {
      n = SSL_write(ssl, buf + sent, k);
    } else if (fp != nullptr) {
      // Straight to the descriptor: the stream's buffer would only add a
      // copy. Nothing else writes through the stream before the body.
      n = static_cast<int>(write(fileno(fp), buf + sent, k));
      if (n < 0 && errno == EINTR) continue;
    } else {
      // MSG_NOSIGNAL keeps a write to a peer that has closed from raising SIGPIPE. The call fails
      // with EPIPE instead, and the loop below stops.
      n = static_cast<int>(send(sock, buf + sent, k, MSG_NOSIGNAL));
      if (n < 0 && errno == EINTR) continue;
    }
    if (n < 0) break;
    sent += n;
  }
  return sent;
}

// Formats into buf, always leaves it NUL-terminated, and returns the length actually stored, never
// more than buflen - 1. Example: a 2000-character result in a 1024-byte buffer logs its first 200
// characters and returns 1023. ap is consumed, so a caller that needs it twice must copy it.
int mg_vsnprintf(mg_connection* conn, char* buf, size_t buflen,
                 const char* fmt, va_list ap) {
  if (buflen == 0) return 0;
  int n = vsnprintf(buf, buflen, fmt, ap);
  if (n < 0) {
    cry(conn, "vsnprintf error");
    n = 0;
  } else if (n >= static_cast<int>(buflen)) {
    cry(conn, "truncating vsnprintf buffer: [%.*s]", n > 200 ? 200 : n, buf);
    n = static_cast<int>(buflen) - 1;
  }
  // Needed on the error branch, where buf may hold nothing terminated. On the other branches
  // vsnprintf has already put a NUL here.
  buf[n] = '\0';
  return n;
}

int mg_snprintf(mg_connection* conn, char* buf, size_t buflen,
                const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = mg_vsnprintf(conn, buf, buflen, fmt, ap);
  va_end(ap);
  return n;
}

// Scans the headers in their order with a case-blind name compare. The first match wins, and
// nullptr means there is no such header.
const char* get_header(const mg_request_info* ri, const char* name) {
  for (int i = 0; i < ri->header_count; ++i) {
    if (mg_strcasecmp(name, ri->headers[i].name) == 0) {
      return ri->headers[i].value;
    }
  }
  return nullptr;
}

// Decodes %XX escapes, and also '+' to a blank when is_form_url_encoded is set. Writes at most
// dst_len - 1 bytes plus a NUL and returns the bytes written, so dst_len must be at least 1. A '%'
// without two hex digits behind it is copied as it stands, so "100%" stays "100%". The output is
// never longer than the input, which lets a caller decode in place with dst equal to src.
size_t url_decode(const char* src, size_t src_len, char* dst, size_t dst_len,
                  int is_form_url_encoded) {
  size_t i, j;
  for (i = j = 0; i < src_len && j + 1 < dst_len; ++i, ++j) {
    unsigned char c = src[i];
    unsigned char hi, lo;
    // i + 2 < src_len makes sure both hex digits lie inside the source before they are read.
    if (c == '%' && i + 2 < src_len && talk_base::hex_decode(src[i + 1], &hi) &&
        talk_base::hex_decode(src[i + 2], &lo)) {
      dst[j] = static_cast<char>((hi << 4) | lo);
      i += 2;
    } else if (is_form_url_encoded && c == '+') {
      dst[j] = ' ';
    } else {
      dst[j] = static_cast<char>(c);
    }
  }
  dst[j] = '\0';
  return j;
}

int lowercase(const char* s) {
  // The cast to unsigned char keeps bytes of 0x80 and up from reaching tolower as negative values,
  // which it does not accept.
  return tolower(*reinterpret_cast<const unsigned char*>(s));
}

// Compares at most len characters without regard to case. Stops at the first difference or once a
// NUL in s1 has been compared, and len 0 gives 0. Example: "DIGEST x" and "digest y" with len 7
// compare equal.
int mg_strncasecmp(const char* s1, const char* s2, size_t len) {
  int diff = 0;
  if (len > 0) {
    do {
      diff = lowercase(s1++) - lowercase(s2++);
    } while (diff == 0 && s1[-1] != '\0' && --len > 0);
  }
  return diff;
}

int mg_strcasecmp(const char* s1, const char* s2) {
  int diff;
  do {
    diff = lowercase(s1++) - lowercase(s2++);
  } while (diff == 0 && s1[-1] != '\0');
  return diff;
}

// Copies at most n - 1 characters and always writes a NUL, so n must be at least 1. Example:
// "abcdef" with n 4 gives "abc".
void mg_strlcpy(char* dst, const char* src, size_t n) {
  for (; *src != '\0' && n > 1; n--) *dst++ = *src++;
  *dst = '\0';
}

// Allocates len + 1 bytes and copies up to len characters, stopping early at a NUL in ptr. The
// caller frees the result with free. Returns nullptr if malloc fails.
char* mg_strndup(const char* ptr, size_t len) {
  char* p = static_cast<char*>(malloc(len + 1));
  if (p != nullptr) mg_strlcpy(p, ptr, len + 1);
  return p;
}

char* mg_strdup(const char* str) { return mg_strndup(str, strlen(str)); }

// Splits a comma-separated list, one item per call. val points into list and is not
// NUL-terminated. When eq_val is given, an item "k=v" is split into val "k" and eq_val "v", and an
// item without '=' leaves eq_val with length 0. Returns where the next call should start, or
// nullptr once the list is used up. Example: "a=1,bb" gives "a"/"1", then "bb", then nullptr.
const char* next_option(const char* list, vec* val, vec* eq_val) {
  if (list == nullptr || *list == '\0') return nullptr;
  val->ptr = list;
  const char* comma = strchr(list, ',');
  if (comma == nullptr) {
    // The last item has no comma, so list is moved onto the NUL. The next call then sees an empty
    // list and returns nullptr.
    list += strlen(list);
    val->len = list - val->ptr;
  } else {
    val->len = comma - val->ptr;
    list = comma + 1;
  }
  if (eq_val != nullptr) {
    eq_val->len = 0;
    eq_val->ptr = static_cast<const char*>(memchr(val->ptr, '=', val->len));
    if (eq_val->ptr != nullptr) {
      eq_val->ptr++;
      eq_val->len = val->ptr + val->len - eq_val->ptr;
      val->len = (eq_val->ptr - val->ptr) - 1;
    }
  }
  return list;
}

// Uses stat, so a symbolic link reports what it points to. Returns -1 on failure, with errno set
// by stat and stp untouched.
int mg_stat(const char* path, mgstat* stp) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  stp->size = st.st_size;
  stp->mtime = st.st_mtime;
  stp->is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
  return 0;
}

// Keeps the descriptor from being inherited by programs the process starts; the fcntl result is
// ignored.
void set_close_on_exec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Sets one timeout for both receive and send, so a blocked recv or send fails after that time
// instead of waiting forever. Example: 2500 ms becomes 2 s and 500000 us. Errors from setsockopt
// are ignored.
void set_io_timeouts(int fd, int milliseconds) {
  timeval tv;
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace webserver

using namespace webserver;

// Reads the request body, never past Content-Length. It first hands out the body bytes that
// arrived with the head and still sit in conn->buffer. It then reads from the socket until the
// request is met or a read returns 0 or fails. With no Content-Length, content_len is -1 and it
// returns 0 at once. consumed_content holds the position, so repeated calls continue where the
// last one stopped.
int mg_read(mg_connection* conn, void* buf, size_t len) {
  MG_TRACE("%p %zu %lld %lld", buf, len,
           static_cast<long long>(conn->content_len),
           static_cast<long long>(conn->consumed_content));
  if (conn->consumed_content >= conn->content_len) return 0;
  int64_t to_read = conn->content_len - conn->consumed_content;
  if (to_read < static_cast<int64_t>(len)) len = static_cast<size_t>(to_read);
  if (len > INT32_MAX) len = INT32_MAX;

  char* out = static_cast<char*>(buf);
  int nread = 0;
  const char* body = conn->buffer + conn->request_len + conn->consumed_content;
  // These are the bytes behind the head that are already in the buffer but not yet handed out.
  // request_len > 0 makes sure a head was parsed, so the offset means something.
  int64_t buffered = conn->data_len - conn->request_len - conn->consumed_content;
  if (buffered > 0 && conn->request_len > 0) {
    int n = buffered < static_cast<int64_t>(len) ? static_cast<int>(buffered)
                                                 : static_cast<int>(len);
    memcpy(out, body, n);
    len -= n;
    out += n;
    nread += n;
    conn->consumed_content += n;
  }
  while (len > 0) {
    int n = pull(nullptr, conn->client_socket.fd, conn->tls_session, out,
                 static_cast<int>(len));
    if (n <= 0) break;
    out += n;
    len -= n;
    nread += n;
    conn->consumed_content += n;
  }
  return nread;
}

int mg_write(mg_connection* conn, const void* buf, size_t len) {
  return static_cast<int>(push(nullptr, conn->client_socket.fd,
                               conn->tls_session,
                               static_cast<const char*>(buf),
                               static_cast<int64_t>(len)));
}

// The fixed buffer limits output to 1023 bytes; mg_vsnprintf cuts and logs a longer text. Returns
// what mg_write sent.
int mg_printf(mg_connection* conn, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int len = mg_vsnprintf(conn, buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return mg_write(conn, buf, static_cast<size_t>(len));
}

const char* mg_get_header(const mg_connection* conn, const char* name) {
  return get_header(&conn->request_info, name);
}

// Looks up name in a query-style string "k=v&k2=v2". A name matches without regard to case, must
// start the data or follow '&', and must be followed by '='; the first match wins. The raw value
// must be shorter than dst_len; it is then form-decoded and its decoded length returned. A missing
// name or a value that is too long gives -1, with dst left empty.
int mg_get_var(const char* data, size_t data_len, const char* name,
               char* dst, size_t dst_len) {
  if (dst == nullptr || dst_len == 0) return -1;
  dst[0] = '\0';
  if (data == nullptr) return -1;
  size_t name_len = strlen(name);
  const char* e = data + data_len;
  // p + name_len < e keeps the read of p[name_len] inside the data.
  for (const char* p = data; p + name_len < e; ++p) {
    if ((p == data || p[-1] == '&') && p[name_len] == '=' &&
        mg_strncasecmp(name, p, name_len) == 0) {
      p += name_len + 1;
      const char* s = static_cast<const char*>(memchr(p, '&', e - p));
      if (s == nullptr) s = e;
      if (static_cast<size_t>(s - p) < dst_len) {
        return static_cast<int>(url_decode(p, s - p, dst, dst_len, 1));
      }
      return -1;
    }
  }
  return -1;
}

// Returns 0 when there is no Cookie header, and -1 when name is absent or its value does not fit.
// Otherwise returns the value's length plus one. The value ends at the first blank, loses a
// trailing ';', and loses its quotes when quoted at both ends. Example: "a=1; b=2" for "a" stops
// at the blank after ';', drops the ';', and returns 2 with "1".
int mg_get_cookie(const mg_connection* conn, const char* name, char* dst,
                  size_t dst_size) {
  if (dst == nullptr || dst_size == 0) return -1;
  dst[0] = '\0';
  const char* s = mg_get_header(conn, "Cookie");
  if (s == nullptr) return 0;
  size_t name_len = strlen(name);
  const char* end = s + strlen(s);
  // strstr finds name anywhere in the header, including as the end of a longer cookie name. Only a
  // hit followed by '=' is taken.
  for (; (s = strstr(s, name)) != nullptr; s += name_len) {
    if (s[name_len] != '=') continue;
    s += name_len + 1;
    const char* p = strchr(s, ' ');
    if (p == nullptr) p = end;
    if (p > s && p[-1] == ';') p--;
    if (*s == '"' && p - s > 1 && p[-1] == '"') {
      s++;
      p--;
    }
    if (static_cast<size_t>(p - s) >= dst_size) return -1;
    mg_strlcpy(dst, s, (p - s) + 1);
    return static_cast<int>(p - s) + 1;
  }
  return -1;
}

// Hashes the concatenation of the C strings after buf, read up to a nullptr argument, and writes
// the digest as 32 hex digits plus a NUL. The list must end with nullptr passed as a pointer, or
// va_arg reads past the arguments. Example: mg_md5(h, "a", "b", nullptr) gives the MD5 of "ab".
void mg_md5(char buf[33], ...) {
  talk_base::MD5Context ctx;
  talk_base::MD5Init(&ctx);
  va_list ap;
  va_start(ap, buf);
  const char* p;
  while ((p = va_arg(ap, const char*)) != nullptr) {
    talk_base::MD5Update(&ctx, reinterpret_cast<const uint8*>(p),
                         static_cast<uint32>(strlen(p)));
  }
  va_end(ap);
  unsigned char hash[16];
  talk_base::MD5Final(hash, &ctx);
  talk_base::hex_encode(buf, 33, reinterpret_cast<const char*>(hash), 16);
}

// Rewrites a digest password file whose lines are "user:domain:hash", where hash is the MD5 of
// "user:domain:pass". Each line for user and domain is replaced by a fresh one, or dropped when
// pass is null or empty. Other lines are copied if they begin with two colon-ended fields and
// dropped otherwise. A missing entry is appended. Returns 1 on success and 0 on any failure.
int mg_modify_passwords_file(const char* fname, const char* domain,
                             const char* user, const char* pass) {
  if (pass != nullptr && pass[0] == '\0') pass = nullptr;
  char tmp[1024];
  int n = snprintf(tmp, sizeof(tmp), "%s.tmp", fname);
  if (n < 0 || n >= static_cast<int>(sizeof(tmp))) return 0;

  // Opening with "a+" creates a missing file, so the read below finds an empty file rather than
  // failing.
  FILE* fp = fopen(fname, "a+");
  if (fp != nullptr) fclose(fp);
  fp = fopen(fname, "r");
  if (fp == nullptr) return 0;
  FILE* fp2 = fopen(tmp, "w+");
  if (fp2 == nullptr) {
    fclose(fp);
    return 0;
  }

  char line[512], u[512], d[512], ha1[33];
  int found = 0;
  while (fgets(line, sizeof(line), fp) != nullptr) {
    // sscanf returns 2 only when the line starts with two colon-ended fields. A blank line or a
    // line without colons yields fewer, so it is skipped and left out of the copy.
    if (sscanf(line, "%511[^:]:%511[^:]:%*s", u, d) != 2) continue;
    if (strcmp(u, user) == 0 && strcmp(d, domain) == 0) {
      found++;
      if (pass != nullptr) {
        mg_md5(ha1, user, ":", domain, ":", pass, nullptr);
        fprintf(fp2, "%s:%s:%s\n", user, domain, ha1);
      }
    } else {
      fprintf(fp2, "%s", line);
    }
  }
  // A line is appended only when none matched. Removing an absent user copies the other lines
  // unchanged.
  if (!found && pass != nullptr) {
    mg_md5(ha1, user, ":", domain, ":", pass, nullptr);
    fprintf(fp2, "%s:%s:%s\n", user, domain, ha1);
  }
  int read_failed = ferror(fp);
  fclose(fp);
  // The old file stays unless the whole copy reached the disk: a full disk
  // must not cost the other users their lines.
  bool placed = !read_failed && fflush(fp2) == 0 && !ferror(fp2) &&
                talk_base::PlaceFile(fileno(fp2), tmp, fname,
                                     talk_base::kPlaceReplacing, nullptr);
  fclose(fp2);
  // On failure the temporary copy is unlinked and 0 is returned.
  if (!placed) {
    unlink(tmp);
    return 0;
  }
  return 1;
}
