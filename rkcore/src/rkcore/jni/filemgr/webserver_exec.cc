// CGI programs, server-side includes and the forwarding proxy. They run
// programs and reach other hosts, so only the rk_webserver_exec build
// (RK_WEBSERVER_EXEC_HANDLERS) holds them; request dispatch never calls them
// elsewhere.

#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"

namespace webserver {

#ifndef RK_WEBSERVER_EXEC_HANDLERS

void handle_cgi_request(mg_connection* conn, const char*) {
  send_http_error(conn, 501, "Not Implemented", "%s", "");
}
void handle_ssi_file_request(mg_connection* conn, const char*) {
  send_http_error(conn, 501, "Not Implemented", "%s", "");
}
void handle_proxy_request(mg_connection*) {}
int parse_url(const char*, char*, int*) { return 0; }

#endif

}  // namespace webserver
