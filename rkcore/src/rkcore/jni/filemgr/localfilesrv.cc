/*
 * Serves one session's file bodies over loopback HTTP. StartWebSrv registers lfs_event_handler
 * with the instance as callback data, and the handler forwards each event through OnLFSWebSrvEvent
 * to CLFSWebProcesser::OnWebSrvEvent, which dispatches by exact URI. Get and put run PreProcess
 * (query parsing, auth), then ResolveParamPath (confinement under the machine root), then the
 * server's send_file or recv_file, and raise event 7 or 8 through the sink only for a whole file.
 * Routes run concurrently on worker threads and read only fields fixed at construction.
 */
#include "rkcore/src/rkcore/jni/filemgr/localfilesrv.h"

#include <string.h>

#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"
#include "talk/base/common.h"
#include "talk/base/ownsocket.h"
#include "talk/base/stringencode.h"

namespace {

// Any non-null return tells the server the request is claimed, so it writes nothing of its own.
const char kHandled[] = "yes";
// Prefix of every JSON reply ErrorRet writes, so the HTTP status is 200 whatever code the body
// carries.
const char kJsonHead[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\n"
    "Content-Type: text/html; charset=utf-8\r\n\r\n";

// What the web server itself looks the file up as: percent escapes decoded,
// "+" kept.
std::string FileServerDecode(const std::string& path) {
  // Decoding never lengthens text, so path.size() plus one byte for the terminator is enough; e.g.
  // "a%20b" (5 bytes) becomes "a b", and resize trims to the 3 bytes written.
  std::string out(path.size() + 1, '\0');
  size_t n = webserver::url_decode(path.data(), path.size(), &out[0],
                                   out.size(), 0);
  out.resize(n);
  return out;
}

// A path that FileServerDecode gives back unchanged.
std::string FileServerEncode(const std::string& path) {
  std::string out;
  // Only '%' needs escaping because the decoding keeps "+"; e.g. "/r/a%41" becomes "/r/a%2541",
  // which decodes back to "/r/a%41".
  for (char c : path) {
    if (c == '%')
      out += "%25";
    else
      out += c;
  }
  return out;
}

}  // namespace

CLFSWebProcesser::CLFSWebProcesser(unsigned int task_id, const char* peer,
                                   IRKFileMgrCallback* callback,
                                   RemoteFileEventSink sink)
    : m_nTaskId(task_id),
      m_strPeer(peer != nullptr ? peer : ""),
      m_lpCallback(callback),
      m_sink(std::move(sink)) {}

CLFSWebProcesser::~CLFSWebProcesser() {}

const void* CLFSWebProcesser::OnWebSrvEvent(mg_event event,
                                            mg_connection* conn,
                                            const mg_request_info* info) {
  // Other events return null, leaving error pages and logging to the server.
  if (event != MG_EV_NEW_REQUEST || info == nullptr || info->uri == nullptr)
    return nullptr;
  typedef void (CLFSWebProcesser::*Route)(mg_connection*,
                                          const mg_request_info*);
  // Matched against the URI without its query, and only by exact equality.
  static const struct {
    const char* uri;
    Route route;
  } kRoutes[] = {
      {"/file/handshake", &CLFSWebProcesser::DoHandshake},
      {"/file/terminate", &CLFSWebProcesser::DoTerminate},
      {"/file/list", &CLFSWebProcesser::DoFileList},
      {"/file/enum", &CLFSWebProcesser::DoEnumFile},
      {"/file/delete", &CLFSWebProcesser::DoDelete},
      {"/file/rename", &CLFSWebProcesser::DoRename},
      {"/file/create", &CLFSWebProcesser::DoNewFolder},
      {"/file/get", &CLFSWebProcesser::DoGetFile},
      {"/file/put", &CLFSWebProcesser::DoPutFile},
  };
  for (const auto& r : kRoutes) {
    if (strcmp(info->uri, r.uri) == 0) {
      (this->*r.route)(conn, info);
      break;
    }
  }
  // Claimed even when no route matched, so an unknown URI closes without a single byte.
  return kHandled;
}

void CLFSWebProcesser::DoHandshake(mg_connection* conn,
                                   const mg_request_info* info) {
  ParamMap params;
  // On failure PreProcess has already written the 401 reply.
  if (PreProcess(conn, info, params) == 0)
    OkRet(conn);
}

void CLFSWebProcesser::DoTerminate(mg_connection* conn,
                                   const mg_request_info*) {
  // Answers Ok without parsing the query or checking auth.
  OkRet(conn);
}

void CLFSWebProcesser::DoGetFile(mg_connection* conn,
                                 const mg_request_info* info) {
  Transfer(conn, info, false);
}

void CLFSWebProcesser::DoPutFile(mg_connection* conn,
                                 const mg_request_info* info) {
  Transfer(conn, info, true);
}

std::string CLFSWebProcesser::ResolveParamPath(const ParamMap& params,
                                               std::string* on_disk) {
  ServedFolder served;
  auto it = params.find("path");
  // The raw, still percent-encoded parameter is appended; with no `path` the result is the root
  // alone.
  std::string path = served.root() + (it != params.end() ? it->second : "");
  PathFix(path, false);
  // Both decodings the path meets (the file lookup's and the event's) are
  // checked: "%2E%2E" is as much a parent as "..".
  std::string looked_up = FileServerDecode(path);
  std::string resolved;
  // A "%00" decoding to NUL would cut the C string the file server opens, so any NUL is refused.
  if (looked_up.find('\0') != std::string::npos ||
      HasDotComponent(looked_up) ||
      HasDotComponent(talk_base::s_url_decode(path)) ||
      !served.Resolve(looked_up, ServedFolder::kFollowLast, &resolved)) {
    // Empty means refused; Transfer then answers 404.
    return std::string();
  }
  // The file server decodes what it is given once more.
  *on_disk = FileServerEncode(resolved);
  // The still-encoded path is returned; Transfer decodes it only for the event text.
  return path;
}

void CLFSWebProcesser::Transfer(mg_connection* conn,
                                const mg_request_info* info, bool put) {
  ParamMap params;
  // The 401 reply has already been written.
  if (PreProcess(conn, info, params) != 0)
    return;
  std::string on_disk;
  std::string path = ResolveParamPath(params, &on_disk);
  if (path.empty()) {
    webserver::send_http_error(conn, 404, "Not Found", "%s",
                               "File not found");
    return;
  }
  // Events 7 and 8 tell the application that a file moved: only a whole
  // one does (a refused, cut or failed transfer, or a HEAD, raises neither).
  bool whole = put ? webserver::recv_file(conn, on_disk.c_str()) == 1
                   : webserver::send_file(conn, on_disk.c_str()) == 1 &&
                         strcmp(info->method, "HEAD") != 0;
  if (!whole)
    return;
  // This decoding turns "+" into a blank, so "path=a+b.txt" serves "a+b.txt" but reports root + "a
  // b.txt".
  std::string shown = talk_base::s_url_decode(path);
  PathFix(shown, false);
  // Runs on a worker thread while other workers may call it too.
  if (m_sink)
    m_sink(m_nTaskId, m_strPeer, put ? 8 : 7, shown, std::string());
}

int CLFSWebProcesser::PreProcess(mg_connection* conn,
                                 const mg_request_info* info,
                                 ParamMap& params) {
  GetParamMap(info, params);
  // The shown AuthCheck always returns 0, so this branch is not taken.
  if (AuthCheck(params) < 0) {
    // The HTTP status is still 200; the 401 is only the body's "ret".
    ErrorRet(conn, 401, "unauthorized");
    return -1;
  }
  return 0;
}

int CLFSWebProcesser::GetParamMap(const mg_request_info* info,
                                  ParamMap& params) {
  // Null info or no query leaves params untouched and returns their current count.
  const char* query = info != nullptr ? info->query : nullptr;
  if (query == nullptr)
    return static_cast<int>(params.size());
  char data[1024];
  // A query with a "data" variable trips the assertion; the loop below then skips that name, so
  // its value is never used.
  if (mg_get_var(query, strlen(query), "data", data, sizeof(data)) > 0)
    ASSERT(0);
  std::vector<std::string> pieces;
  GetStringList(query, pieces, '&');
  for (const std::string& piece : pieces) {
    size_t eq = piece.find('=');
    // A piece without '=' gives the piece as both name and value: "path" yields path="path".
    // Values stay percent-encoded here.
    std::string name = eq == std::string::npos ? piece : piece.substr(0, eq);
    std::string value =
        eq == std::string::npos ? piece : piece.substr(eq + 1);
    if (name.empty() || name == "data")
      continue;
    params.emplace(name, value);  // the first value of a name stays
  }
  return static_cast<int>(params.size());
}

int CLFSWebProcesser::GetStringList(const char* text,
                                    std::vector<std::string>& list,
                                    char separator) {
  if (text == nullptr)
    return static_cast<int>(list.size());
  const char* start = text;
  // Empty pieces between separators are kept: "a&&b&" gives "a", "", "b"; the empty name is
  // skipped later.
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == separator) {
      list.emplace_back(start, p - start);
      start = p + 1;
    }
  }
  // A trailing separator adds no empty piece.
  if (*start != '\0')
    list.emplace_back(start);
  return static_cast<int>(list.size());
}

void CLFSWebProcesser::OkRet(mg_connection* conn) { ErrorRet(conn, 0, "Ok"); }

void CLFSWebProcesser::ErrorRet(mg_connection* conn, int code,
                                const char* text) {
  mg_printf(conn, "%s{\"ret\":%d,\"msg\":\"%s\"}", kJsonHead, code,
            text != nullptr ? text : "");
}

CLocalFileSrv::CLocalFileSrv(unsigned int task_id, const char* peer,
                             IRKFileMgrCallback* callback,
                             RemoteFileEventSink sink)
    : m_processer(task_id, peer, callback, std::move(sink)) {}

// Stopping waits for the workers, so none can reach m_processer after it is destroyed.
CLocalFileSrv::~CLocalFileSrv() { StopWebSrv(); }

namespace {

// The server hands out the user's files without the code: only this
// process's session pipe may connect, never another local program.
int OnlyThisProcess(uint32_t client_ip, int client_port, uint32_t local_ip,
                    int local_port) {
  // 1 accepts the connection, 0 makes the server close it before reading.
  return talk_base::IsSocketOfThisProcess(
             talk_base::SocketAddress(client_ip, client_port),
             talk_base::SocketAddress(local_ip, local_port))
             ? 1
             : 0;
}

}  // namespace

int CLocalFileSrv::StartWebSrv(int port, int& outPort) {
  // Already running: returns 1 without touching outPort or the server.
  if (m_lpContext != nullptr)
    return 1;
  // No srand here: ports are drawn by the caller from the runtime's seeded
  // generator, and reseeding the C library's generator would reset it for
  // the whole process.
  for (int i = 0; i < 3; ++i) {
    // Cut to 16 bits: port 65536 + p tries p, so the reported port is p too.
    int candidate = (port + i) & 0xffff;
    // Port 0 lets the system choose, so one attempt is enough.
    if (port == 0 && i > 0)
      break;
    // Loopback only: the session pipe on this host is the one client; a
    // server on every interface would hand the disk to the whole LAN.
    std::string listen = "127.0.0.1:" + std::to_string(candidate);
    const char* options[] = {"listening_ports",   listen.c_str(),
                             "num_threads",       "10",
                             "enable_keep_alive", "no",
                             "enable_directory_listing", "no",
                             nullptr};
    m_lpContext = mg_start(&CLocalFileSrv::lfs_event_handler, this, options,
                           &OnlyThisProcess);
    if (m_lpContext != nullptr) {
      // For port 0 the real port comes from the server once it is listening.
      outPort =
          candidate != 0 ? candidate : webserver::listening_port(m_lpContext);
      return 0;
    }
  }
  // All three attempts failed: outPort keeps its old value and m_lpContext stays null.
  return -1;
}

int CLocalFileSrv::StopWebSrv() {
  // Safe to repeat; a second call finds null and still returns 0.
  if (m_lpContext != nullptr) {
    mg_stop(m_lpContext);
    m_lpContext = nullptr;
  }
  return 0;
}

const void* CLocalFileSrv::OnLFSWebSrvEvent(mg_event event,
                                            mg_connection* conn,
                                            const mg_request_info* info) {
  return m_processer.OnWebSrvEvent(event, conn, info);
}

void* CLocalFileSrv::lfs_event_handler(mg_event event, mg_connection* conn,
                                       const mg_request_info* info) {
  // callback_data is the `this` handed to mg_start.
  CLocalFileSrv* self =
      info != nullptr ? static_cast<CLocalFileSrv*>(info->callback_data)
                      : nullptr;
  if (self != nullptr)
    return const_cast<void*>(self->OnLFSWebSrvEvent(event, conn, info));
  // Without an instance, a few URIs are claimed silently and everything else is left to the
  // server.
  if (event != MG_EV_NEW_REQUEST || info == nullptr || info->uri == nullptr)
    return nullptr;
  static const char* const kQuiet[] = {"/get_messages", "/send_message",
                                       "/test", "/files/get", "/files/set"};
  for (const char* uri : kQuiet) {
    if (strcmp(info->uri, uri) == 0)
      return const_cast<char*>(kHandled);
  }
  return nullptr;
}
