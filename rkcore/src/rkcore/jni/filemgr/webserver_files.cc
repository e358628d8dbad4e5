// The built-in handlers of the document tree: Digest authorization against
// password files, index files, folder listings, conditional requests and
// file replies.

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"
#include "talk/base/stringencode.h"

namespace webserver {

namespace {

const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fields point into the caller's buffer, which holds a copy of the Authorization value, so they
// stay valid only while that buffer lives; a field the header lacks stays null.
struct ah {
  char* user;
  char* uri;
  char* cnonce;
  char* response;
  char* qop;
  char* nc;
  char* nonce;
};

// One listing row. conn is carried so the comparator can read the request's sort query, and
// file_name is heap-allocated and freed by handle_directory_request after the row is printed.
struct de {
  mg_connection* conn;
  char* file_name;
  mgstat st;
};

// Returns 1 only when a username was found. The text after "Digest " is copied into buf (cut to
// buf_size) and split in place into name=value pairs. As a side effect, the username replaces
// request_info.user_name.
int parse_auth_header(mg_connection* conn, char* buf, size_t buf_size, ah* ah) {
  const char* auth_header = mg_get_header(conn, "Authorization");
  if (auth_header == nullptr || mg_strncasecmp(auth_header, "Digest ", 7) != 0) {
    return 0;
  }
  mg_strlcpy(buf, auth_header + 7, buf_size);
  memset(ah, 0, sizeof(*ah));
  char* s = buf;
  for (;;) {
    while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') s++;
    // The name runs up to '='. When the copy is used up the name comes back empty, which ends the
    // loop below.
    char* name = skip_quoted(&s, "=", " ", 0);
    char* value;
    // A quoted value ends at an unescaped quote, and an optional comma after it is stepped over.
    // Unquoted values end at a comma or space.
    if (*s == '"') {
      s++;
      value = skip_quoted(&s, "\"", " ", '\\');
      if (s[0] == ',') s++;
    } else {
      value = skip_quoted(&s, ", ", " ", 0);
    }
    if (*name == '\0') break;
    // Names that are not listed here are ignored. If a name repeats, its last value wins.
    if (!strcmp(name, "username")) {
      ah->user = value;
    } else if (!strcmp(name, "cnonce")) {
      ah->cnonce = value;
    } else if (!strcmp(name, "response")) {
      ah->response = value;
    } else if (!strcmp(name, "uri")) {
      ah->uri = value;
    } else if (!strcmp(name, "qop")) {
      ah->qop = value;
    } else if (!strcmp(name, "nc")) {
      ah->nc = value;
    } else if (!strcmp(name, "nonce")) {
      ah->nonce = value;
    }
  }
  if (ah->user == nullptr) return 0;
  // The previous name is freed first, so a repeated parse on the same connection does not leak it.
  free(conn->request_info.user_name);
  conn->request_info.user_name = mg_strdup(ah->user);
  return 1;
}

// The first query letter picks the key: n for name, s for size, d for modified time. A second
// letter 'd' reverses the order, and an empty query means "na", name ascending. Folders precede
// files whatever the direction, because those returns happen before the reversal. An unknown key
// letter makes all files compare equal. For example, "?sd" lists folders first, then files by
// size, largest first.
int compare_dir_entries(const de* p1, const de* p2) {
  const char* query = p1->conn->request_info.query;
  if (query == nullptr || query[0] == '\0') query = "na";
  int cmp_result = 0;
  if (p1->st.is_dir && !p2->st.is_dir) return -1;
  if (!p1->st.is_dir && p2->st.is_dir) return 1;
  if (*query == 'n') {
    cmp_result = strcmp(p1->file_name, p2->file_name);
  } else if (*query == 's') {
    cmp_result = p1->st.size == p2->st.size ? 0
                 : p1->st.size > p2->st.size ? 1
                                            : -1;
  } else if (*query == 'd') {
    cmp_result = p1->st.mtime == p2->st.mtime ? 0
                 : p1->st.mtime > p2->st.mtime ? 1
                                              : -1;
  }
  return query[1] == 'd' ? -cmp_result : cmp_result;
}

// Text that goes into the page: names come from the disk and URIs from the
// client, and neither may open markup.
std::string Html(const char* text) {
  // Eight bytes per path byte leave room for an encoded name or URI of path length.
  char buf[kPathSize * 8];
  talk_base::html_encode(buf, sizeof(buf), text, strlen(text));
  return buf;
}

void print_dir_entry(de* de) {
  char size[64], mod[64], href[kPathSize];
  if (de->st.is_dir) {
    snprintf(size, sizeof(size), "%s", "[DIRECTORY]");
  } else if (de->st.size < 1024) {
    snprintf(size, sizeof(size), "%lu", static_cast<unsigned long>(de->st.size));
  } else if (de->st.size < 1048576) {
    snprintf(size, sizeof(size), "%.1fk", static_cast<double>(de->st.size) / 1024.0);
  } else if (de->st.size < 1073741824) {
    snprintf(size, sizeof(size), "%.1fM", static_cast<double>(de->st.size) / 1048576.0);
  } else {
    snprintf(size, sizeof(size), "%.1fG", static_cast<double>(de->st.size) / 1073741824.0);
  }
  struct tm tm;
  localtime_r(&de->st.mtime, &tm);
  strftime(mod, sizeof(mod), "%d-%b-%Y %H:%M", &tm);
  // The link is the current request URI plus the percent-encoded name, so links are relative to
  // the listing. The visible text is HTML-escaped instead. Folders get a trailing slash in both.
  url_encode(de->file_name, href, sizeof(href));
  const char* slash = de->st.is_dir ? "/" : "";
  de->conn->bytes_sent += mg_printf(
      de->conn,
      "<tr><td><a href=\"%s%s%s\">%s%s</a></td>"
      "<td>&nbsp;%s</td><td>&nbsp;&nbsp;%s</td></tr>\n",
      Html(de->conn->request_info.uri).c_str(), href, slash,
      Html(de->file_name).c_str(), slash, mod, size);
}

}  // namespace

// Digest check with qop: HA2 = MD5(method:uri), and the expected answer =
// MD5(ha1:nonce:nc:cnonce:qop:HA2). The ha1 from the password file is used as stored. The client's
// response must be 32 characters and is compared ignoring case. Any missing field except uri gives
// 0.
int check_password(const char* method, const char* ha1, const char* uri,
                   const char* nonce, const char* nc, const char* cnonce,
                   const char* qop, const char* response) {
  if (method == nullptr || nonce == nullptr || nc == nullptr ||
      cnonce == nullptr || qop == nullptr || response == nullptr) {
    return 0;
  }
  if (strlen(response) != 32) return 0;
  char ha2[33], expected[33];
  if (uri != nullptr) {
    mg_md5(ha2, method, ":", uri, nullptr);
  } else {
    mg_md5(ha2, method, ":", nullptr);
  }
  mg_md5(expected, ha1, ":", nonce, ":", nc, ":", cnonce, ":", qop, ":", ha2,
         nullptr);
  return mg_strcasecmp(response, expected) == 0;
}

// The password file holds one "user:domain:ha1" line per entry. Lines without three fields are
// skipped, and the first line matching both the user and the configured domain decides the result.
// No match, or no usable Digest header, gives 0.
int authorize(mg_connection* conn, FILE* fp) {
  char buf[1024];
  ah ah;
  if (!parse_auth_header(conn, buf, sizeof(buf), &ah)) return 0;
  const char* domain = conn->context->options[AUTHENTICATION_DOMAIN];
  // With no domain option, only lines whose domain field equals the empty string could match.
  if (domain == nullptr) domain = "";
  char line[256], f_user[256], f_domain[256], ha1[256];
  while (fgets(line, sizeof(line), fp) != nullptr) {
    if (sscanf(line, "%255[^:]:%255[^:]:%255s", f_user, f_domain, ha1) != 3) {
      continue;
    }
    if (!strcmp(ah.user, f_user) && !strcmp(domain, f_domain)) {
      return check_password(conn->request_info.method, ha1, ah.uri, ah.nonce,
                            ah.nc, ah.cnonce, ah.qop, ah.response);
    }
  }
  return 0;
}

// A configured global file always wins. If it cannot be opened, null is returned with no fallback
// to per-folder files. Otherwise ".htpasswd" is looked for in the folder itself, or in the folder
// holding the file: "/r/a/b.txt" gives "/r/a/.htpasswd".
FILE* open_auth_file(mg_connection* conn, const char* path) {
  mg_context* ctx = conn->context;
  const char* gpass = ctx->options[GLOBAL_PASSWORDS_FILE];
  FILE* fp = nullptr;
  if (gpass != nullptr) {
    fp = fopen(gpass, "r");
    if (fp == nullptr) cry(fc(ctx), "fopen(%s): %s", gpass, strerror(errno));
    return fp;
  }
  char name[kPathSize];
  mgstat st;
  if (mg_stat(path, &st) == 0 && st.is_dir) {
    mg_snprintf(conn, name, sizeof(name), "%s%c%s", path, '/', ".htpasswd");
  } else {
    const char* e = strrchr(path, '/');
    // A path with no '/' gets length 0, so the name becomes "/.htpasswd".
    int len = e == nullptr ? 0 : static_cast<int>(e - path);
    mg_snprintf(conn, name, sizeof(name), "%.*s%c%s", len, path, '/',
                ".htpasswd");
  }
  return fopen(name, "r");
}

// Returns 1 when no password file can be found at all, so unprotected trees need no setup.
// PROTECT_URI is a list of uri=file pairs; the first prefix match picks the file, and if that file
// fails to open, open_auth_file is tried instead.
int check_authorization(mg_connection* conn, const char* path) {
  FILE* fp = nullptr;
  const char* list = conn->context->options[PROTECT_URI];
  vec uri_vec, filename_vec;
  while ((list = next_option(list, &uri_vec, &filename_vec)) != nullptr) {
    // This is a plain prefix test: "/priv" also matches "/private2".
    if (strncmp(conn->request_info.uri, uri_vec.ptr, uri_vec.len) == 0) {
      char fname[kPathSize];
      // The file name is cut to fit fname and its terminator.
      size_t n = filename_vec.len < sizeof(fname) - 1 ? filename_vec.len
                                                      : sizeof(fname) - 1;
      memcpy(fname, filename_vec.ptr, n);
      fname[n] = '\0';
      fp = fopen(fname, "r");
      if (fp == nullptr) {
        cry(conn, "%s: cannot open %s: %s", "check_authorization", fname,
            strerror(errno));
      }
      break;
    }
  }
  if (fp == nullptr) fp = open_auth_file(conn, path);
  int authorized = 1;
  if (fp != nullptr) {
    authorized = authorize(conn, fp);
    fclose(fp);
  }
  return authorized;
}

void send_authorization_request(mg_connection* conn) {
  // The nonce is the current time in seconds, and the realm is the domain option, the same value
  // authorize matches against.
  conn->request_info.status = 401;
  mg_printf(conn,
            "HTTP/1.1 401 Unauthorized\r\n"
            "WWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", "
            "nonce=\"%lu\"\r\n\r\n",
            conn->context->options[AUTHENTICATION_DOMAIN],
            static_cast<unsigned long>(time(nullptr)));
}

// Unlike check_authorization, a missing option or an unopenable file refuses the request (0), so
// PUT and DELETE are off until a file is configured.
int is_authorized_for_put(mg_connection* conn) {
  const char* file = conn->context->options[PUT_DELETE_PASSWORDS_FILE];
  FILE* fp = file == nullptr ? nullptr : fopen(file, "r");
  if (fp == nullptr) return 0;
  int ret = authorize(conn, fp);
  fclose(fp);
  return ret;
}

// Trailing slashes are stripped, then each INDEX_FILES name is tried in list order. The first that
// mg_stat finds is left in path, with its stat in *stp. For example, "/r/d/" with
// "index.html,index.htm" first tries "/r/d/index.html".
int substitute_index_file(mg_connection* conn, char* path, size_t path_len,
                          mgstat* stp) {
  const char* list = conn->context->options[INDEX_FILES];
  size_t n = strlen(path);
  while (n > 0 && path[n - 1] == '/') n--;
  path[n] = '/';
  vec filename_vec;
  while ((list = next_option(list, &filename_vec, nullptr)) != nullptr) {
    // One byte for the slash and one for the terminator. A name that would not fit is skipped
    // rather than cut.
    if (n + 1 + filename_vec.len + 1 > path_len) continue;
    mg_strlcpy(path + n + 1, filename_vec.ptr, filename_vec.len + 1);
    mgstat st;
    if (mg_stat(path, &st) == 0) {
      *stp = st;
      return 1;
    }
  }
  // On failure the path is restored, but without the trailing slashes it had on entry.
  path[n] = '\0';
  return 0;
}

// Letters, digits and the listed punctuation pass through; every other byte becomes "%" plus two
// hex digits, so "a b" gives "a%20b". An escape that would not fit whole stops the output there.
// dst is always terminated, so dst_len must be at least 1.
void url_encode(const char* src, char* dst, size_t dst_len) {
  static const char* dont_escape = "._-$,;~()";
  const char* end = dst + dst_len - 1;
  for (; *src != '\0' && dst < end; src++, dst++) {
    // The unsigned value keeps isalnum in its defined range for bytes of 0x80 and above.
    unsigned char c = *reinterpret_cast<const unsigned char*>(src);
    if (isalnum(c) || strchr(dont_escape, c) != nullptr) {
      *dst = static_cast<char>(c);
    } else if (dst + 2 < end) {
      dst[0] = '%';
      dst[1] = talk_base::HEX[c >> 4];
      dst[2] = talk_base::HEX[c & 0xf];
      dst += 2;
    } else {
      break;
    }
  }
  *dst = '\0';
}

void handle_directory_request(mg_connection* conn, const char* dir) {
  DIR* dirp = opendir(dir);
  if (dirp == nullptr) {
    send_http_error(conn, 500, "Cannot open directory",
                    "Error: opendir(%s): %s", dir, strerror(errno));
    return;
  }
  // No length is sent; the listing's end is marked by closing the connection.
  mg_printf(conn, "%s",
            "HTTP/1.1 200 OK\r\nConnection: close\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n");
  const char* query = conn->request_info.query;
  // The heading links ask for the opposite of the current direction: a descending page links to
  // ascending and every other page to descending.
  char sort_direction = query != nullptr && query[0] != '\0' && query[1] == 'd'
                            ? 'a'
                            : 'd';

  de* entries = nullptr;
  int num_entries = 0, arr_size = 0;
  dirent* dp;
  while ((dp = readdir(dirp)) != nullptr) {
    // The parent entry is printed separately below, and password files are never listed.
    if (!strcmp(dp->d_name, ".") || !strcmp(dp->d_name, "..") ||
        !strcmp(dp->d_name, ".htpasswd")) {
      continue;
    }
    if (num_entries >= arr_size) {
      // Capacity starts at 256 entries and doubles each time it is full.
      arr_size = arr_size == 0 ? 256 : arr_size * 2;
      // The result goes to grown so the old array is still there to be freed if realloc fails.
      de* grown = static_cast<de*>(realloc(entries, arr_size * sizeof(de)));
      if (grown == nullptr) {
        for (int i = 0; i < num_entries; ++i) free(entries[i].file_name);
        free(entries);
        closedir(dirp);
        send_http_error(conn, 500, "Cannot open directory", "%s",
                        "Error: cannot allocate memory");
        return;
      }
      entries = grown;
    }
    char path[kPathSize];
    mg_snprintf(conn, path, sizeof(path), "%s%c%s", dir, '/', dp->d_name);
    de* e = &entries[num_entries];
    // An entry that cannot be stat'ed is kept with zeros: a file of size 0 modified at the epoch.
    if (mg_stat(path, &e->st) != 0) memset(&e->st, 0, sizeof(e->st));
    e->conn = conn;
    e->file_name = mg_strdup(dp->d_name);
    num_entries++;
  }
  closedir(dirp);

  std::string uri = Html(conn->request_info.uri);
  conn->bytes_sent += mg_printf(
      conn,
      "<html><head><title>Index of %s</title>"
      "<style>th {text-align: left;}</style></head>"
      "<body><h1>Index of %s</h1><pre><table cellpadding=\"0\">"
      "<tr><th><a href=\"?n%c\">Name</a></th>"
      "<th><a href=\"?d%c\">Modified</a></th>"
      "<th><a href=\"?s%c\">Size</a></th></tr>"
      "<tr><td colspan=\"3\"><hr></td></tr>",
      uri.c_str(), uri.c_str(), sort_direction, sort_direction,
      sort_direction);
  conn->bytes_sent += mg_printf(
      conn,
      "<tr><td><a href=\"%s%s\">%s</a></td>"
      "<td>&nbsp;%s</td><td>&nbsp;&nbsp;%s</td></tr>\n",
      uri.c_str(), "..", "Parent directory", "-", "-");
  if (entries != nullptr) {
    // The comparator's three-way result is turned into the strict "less than" std::sort needs.
    std::sort(entries, entries + num_entries, [](const de& a, const de& b) {
      return compare_dir_entries(&a, &b) < 0;
    });
    for (int i = 0; i < num_entries; i++) {
      print_dir_entry(&entries[i]);
      free(entries[i].file_name);
    }
    free(entries);
  }
  conn->bytes_sent += mg_printf(conn, "%s", "</table></body></html>");
  conn->request_info.status = 200;
}

// Despite its name, returns the month index 0 to 11 for an exact, case-sensitive three-letter
// name, or -1 otherwise.
int month_number_to_month_name(const char* s) {
  for (size_t i = 0; i < sizeof(month_names) / sizeof(month_names[0]); i++) {
    if (!strcmp(s, month_names[i])) return static_cast<int>(i);
  }
  return -1;
}

// Four layouts are tried in order: slash-separated, space-separated, the weekday-prefixed form,
// and dash-separated. The first that fills all six fields ends the search, even when its month
// name is unknown. In that case, or when nothing parses, every field stays 0, giving a time long
// past.
time_t parse_date_string(const char* datetime) {
  static const char* forms[] = {"%d/%3s/%d %d:%d:%d", "%d %3s %d %d:%d:%d",
                                "%*3s, %d %3s %d %d:%d:%d",
                                "%d-%3s-%d %d:%d:%d"};
  char month_str[32];
  int second = 0, minute = 0, hour = 0, day = 0, month = 0, year = 0;
  for (const char* form : forms) {
    int s, mi, h, d, y;
    if (sscanf(datetime, form, &d, month_str, &y, &h, &mi, &s) == 6) {
      int m = month_number_to_month_name(month_str);
      if (m != -1) {
        day = d;
        month = m;
        year = y;
        hour = h;
        minute = mi;
        second = s;
      }
      break;
    }
  }
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  // Four-digit years lose 1900 (1994 becomes 94), and two-digit years under 70 are taken as 20xx
  // (24 becomes 124). Years from 70 up to 1900 are kept, as two-digit 19xx.
  if (year > 1900) {
    year -= 1900;
  } else if (year < 70) {
    year += 100;
  }
  tm.tm_year = year;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Local time at the current offset (daylight saving as it is now). Done
  // with timegm and the offset rather than mktime, which reloads the time
  // zone on every call from every worker.
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // timegm reads the fields as UTC; subtracting the current local offset treats them as local
  // time.
  return timegm(&tm) - local.tm_gmtoff;
}

int is_not_modified(const mg_connection* conn, const mgstat* stp) {
  const char* ims = mg_get_header(conn, "If-Modified-Since");
  // The file counts as unchanged when it is no newer than the header time, compared in whole
  // seconds; a missing header always means modified.
  return ims != nullptr && stp->mtime <= parse_date_string(ims);
}

void handle_file_request(mg_connection* conn, const char* path, mgstat* stp) {
  // The file is sent whole or by the request's range, with no download name. The completeness
  // result is not used.
  send_file_reply(conn, path, stp, nullptr);
}

}  // namespace webserver
