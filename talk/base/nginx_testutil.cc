/*
 * Runs a private nginx for tests. Config renders a single-process configuration that stays in the
 * foreground, with its pid file, temp paths and document root all inside a temporary folder. Start
 * writes that configuration, launches nginx on a free loopback port and waits until the port
 * accepts connections.
 */
#include "talk/base/nginx_testutil.h"

#include <sys/stat.h>

#include <fstream>
#include <vector>

namespace talk_base {

namespace {

// "/redirect/N" answers 302 to "/redirect/N-1", for N from 1 to 9.
std::string Redirects() {
  // For n=2 this emits an exact-match location "/redirect/2" answering 302 to "/redirect/1", so
  // "/redirect/3" walks 3, 2, 1, 0 and ends at "/hello.txt".
  std::string text;
  for (int n = 1; n <= 9; ++n) {
    text += "    location = /redirect/" + std::to_string(n) +
            " { return 302 /redirect/" + std::to_string(n - 1) + "; }\n";
  }
  return text;
}

std::string Config(const std::string& prefix, const std::string& root,
                   int port, bool every_address) {
  std::string p = std::to_string(port);
  // "daemon off" and "master_process off" keep nginx as the one process that was started, so
  // stopping it stops the server. The no-op sub_filter makes nginx rewrite bodies and drop
  // Content-Length, so "/chunked/" answers with chunked coding. Listening without an address binds
  // every address.
  return "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid " + prefix + "nginx.pid;\n"
         "error_log stderr warn;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " + prefix + "body;\n"
         "  proxy_temp_path " + prefix + "proxy;\n"
         "  fastcgi_temp_path " + prefix + "fastcgi;\n"
         "  uwsgi_temp_path " + prefix + "uwsgi;\n"
         "  scgi_temp_path " + prefix + "scgi;\n"
         "  default_type application/octet-stream;\n"
         "  keepalive_requests 1000;\n"
         "  server {\n"
         "    listen " + (every_address ? p : "127.0.0.1:" + p) + ";\n"
         "    server_name localhost;\n"
         "    root " + root + ";\n"
         "    location / {\n"
         "      dav_methods PUT;\n"
         "      create_full_put_path on;\n"
         "      client_max_body_size 0;\n"
         "    }\n"
         "    location /chunked/ {\n"
         "      alias " + root + "/;\n"
         "      sub_filter_types *;\n"
         "      sub_filter '@@never@@' '';\n"
         "    }\n"
         "    location /cached/ {\n"
         "      alias " + root + "/;\n"
         "      add_header Cache-Control max-age=60;\n"
         "    }\n"
         "    location = /redirect/0 { return 302 /hello.txt; }\n" +
         Redirects() +
         "    location /moved { return 303 /hello.txt; }\n"
         "    location /drop { return 444; }\n"
         "  }\n"
         "}\n";
}

}  // namespace

// Names are appended to the folder path without a separator. The result of mkdir is not checked,
// so a missing root shows up later as failed WriteFile calls.
NginxPeer::NginxPeer() : folder_("rk_nginx") {
  root_ = folder_.path() + "root";
  mkdir(root_.c_str(), 0755);
}

NginxPeer::~NginxPeer() { process_.Stop(); }

bool NginxPeer::WriteFile(const std::string& name,
                          const std::string& content) {
  // Binary mode keeps the content byte for byte; ofstream creates no directories, so a name inside
  // an absent subfolder fails.
  std::ofstream out(root_ + "/" + name, std::ios::binary);
  out << content;
  return static_cast<bool>(out);
}

bool NginxPeer::Start(bool every_address) {
  if (folder_.path().empty())
    return false;
  // Up to three tries, since a port found free can be taken before nginx binds it; a try that
  // finds no free port (0) is skipped.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = FreeLoopbackPort();
    if (!port)
      continue;
    std::string conf = folder_.path() + "nginx.conf";
    {
      std::ofstream out(conf);
      out << Config(folder_.path(), root_, port, every_address);
    }
    // A failed launch ends Start at once; only a port that never opens leads to another try, after
    // that process is stopped.
    if (!process_.Start({"nginx", "-e", "stderr", "-p", folder_.path(), "-c",
                         conf}))
      return false;
    if (process_.WaitForPort(port)) {
      port_ = port;
      return true;
    }
    process_.Stop();
  }
  return false;
}

}  // namespace talk_base
