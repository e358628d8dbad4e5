// Feeds arbitrary bytes to the web server's request reading and parsing: the
// head scan, the request line and headers, URI decoding and normalisation,
// ranges, variables, dates and port and access-list entries.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"

using namespace webserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::vector<char> buf(data, data + size);
  buf.push_back('\0');
  int len = get_request_len(buf.data(), static_cast<int>(size));
  if (len > 0) {
    buf[len - 1] = '\0';
    mg_request_info ri;
    memset(&ri, 0, sizeof(ri));
    if (parse_http_request(buf.data(), &ri)) {
      char* q = strchr(ri.uri, '?');
      if (q != nullptr) {
        *q = '\0';
        ri.query = q + 1;
        char value[64];
        mg_get_var(ri.query, strlen(ri.query), "path", value, sizeof(value));
      }
      size_t uri_len = strlen(ri.uri);
      url_decode(ri.uri, uri_len, ri.uri, uri_len + 1, 0);
      remove_double_dots_and_double_slashes(ri.uri);
      // Nothing climbs above the root: no ".." right behind a separator.
      for (const char* p = ri.uri; *p != '\0'; ++p) {
        if ((*p == '/' || *p == '\\') && p[1] == '.' && p[2] == '.') {
          __builtin_trap();
        }
      }
      int64_t a, b;
      const char* range = get_header(&ri, "Range");
      if (range != nullptr) parse_range_header(range, &a, &b);
      const char* since = get_header(&ri, "If-Modified-Since");
      if (since != nullptr) parse_date_string(since);
      const char* length = get_header(&ri, "Content-Length");
      if (length != nullptr) strtoll(length, nullptr, 10);
    }
  }
  // The same bytes as option texts.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  vec entry;
  const char* list = text.c_str();
  while ((list = next_option(list, &entry, nullptr)) != nullptr) {
    struct socket so;
    parse_port_string(&entry, &so);
  }
  mg_context ctx;
  memset(&ctx.placeholder, 0, sizeof(ctx.placeholder));
  ctx.placeholder.context = &ctx;
  ctx.options[ACCESS_CONTROL_LIST] = const_cast<char*>(text.c_str());
  usa client;
  memset(&client, 0, sizeof(client));
  check_acl(&ctx, &client);
  ctx.options[ACCESS_CONTROL_LIST] = nullptr;
  return 0;
}
