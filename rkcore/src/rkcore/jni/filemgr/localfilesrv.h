#pragma once
// The controlled side's HTTP file server for one remote file-manager session:
// the viewer's application fetches ("/file/get") and stores ("/file/put")
// file bodies through the session's tunnel; both resolve the query parameter
// `path` under machine_root.
//
// Threads: CLocalFileSrv is started, stopped and destroyed on one thread (the
// login thread); the routes of CLFSWebProcesser run on the web server's ten
// workers, concurrently; they read only fixed fields and their own copy of
// machine_root (taken under its lock).
// The server listens on 127.0.0.1 only and closes, before reading a byte,
// every connection another process makes: the session pipe is its one
// client.

#include <map>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/filemgr/irkfilemgr.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver.h"

class CLFSWebProcesser {
 public:
  using ParamMap = std::map<std::string, std::string>;

  // callback is stored and never called; sink (may be empty) receives events
  // 7 and 8 on worker threads.
  CLFSWebProcesser(unsigned int task_id, const char* peer,
                   IRKFileMgrCallback* callback,
                   RemoteFileEventSink sink = nullptr);
  ~CLFSWebProcesser();

  // Claims ("yes") every new request, whatever its URI; null for any other
  // event, so the server writes its own error pages and log lines.
  const void* OnWebSrvEvent(mg_event event, mg_connection* conn,
                            const mg_request_info* info);

  void DoHandshake(mg_connection* conn, const mg_request_info* info);
  void DoTerminate(mg_connection* conn, const mg_request_info* info);
  // The listing and changing routes answer nothing: those requests travel as
  // IQs.
  void DoFileList(mg_connection*, const mg_request_info*) {}
  void DoEnumFile(mg_connection*, const mg_request_info*) {}
  void DoDelete(mg_connection*, const mg_request_info*) {}
  void DoRename(mg_connection*, const mg_request_info*) {}
  void DoNewFolder(mg_connection*, const mg_request_info*) {}
  void DoGetFile(mg_connection* conn, const mg_request_info* info);
  void DoPutFile(mg_connection* conn, const mg_request_info* info);

  int PreProcess(mg_connection* conn, const mg_request_info* info,
                 ParamMap& params);
  static int GetParamMap(const mg_request_info* info, ParamMap& params);
  static int GetStringList(const char* text, std::vector<std::string>& list,
                           char separator);
  // Every request passes: the session's tunnel is the gate.
  int AuthCheck(ParamMap&) { return 0; }
  void OkRet(mg_connection* conn);
  void ErrorRet(mg_connection* conn, int code, const char* text);
  int GetFileDesc(const char*, std::string&) { return -1; }

  // The file path a get or put request names: machine_root + `path`,
  // cleaned (what the event shows); empty when the decoded path holds a "."
  // or ".." component or leaves the root, also by a symbolic link (the route
  // then answers 404). on_disk receives the path to give the file server:
  // the decoded path with its links resolved, encoded for its decoding.
  static std::string ResolveParamPath(const ParamMap& params,
                                      std::string* on_disk);

 private:
  // Body transfer shared by get (event 7) and put (event 8); the event is
  // raised only when the whole file was sent or stored.
  void Transfer(mg_connection* conn, const mg_request_info* info, bool put);

  const unsigned int m_nTaskId;
  const std::string m_strPeer;
  // Not owned; kept as given, and never called: the events go to m_sink.
  [[maybe_unused]] IRKFileMgrCallback* const m_lpCallback;
  const RemoteFileEventSink m_sink;
};

class CLocalFileSrv {
 public:
  CLocalFileSrv(unsigned int task_id, const char* peer,
                IRKFileMgrCallback* callback,
                RemoteFileEventSink sink = nullptr);
  ~CLocalFileSrv();
  CLocalFileSrv(const CLocalFileSrv&) = delete;
  CLocalFileSrv& operator=(const CLocalFileSrv&) = delete;

  // 0 started (outPort: the port taken, of port, port + 1, port + 2, each cut
  // to 16 bits; 0 asks the system for one), -1 none could be opened, 1
  // already running (nothing changes).
  int StartWebSrv(int port, int& outPort);
  // Returns once every server thread has ended; 0.
  int StopWebSrv();
  bool Running() const { return m_lpContext != nullptr; }

  const void* OnLFSWebSrvEvent(mg_event event, mg_connection* conn,
                               const mg_request_info* info);
  static void* lfs_event_handler(mg_event event, mg_connection* conn,
                                 const mg_request_info* info);

 private:
  CLFSWebProcesser m_processer;
  mg_context* m_lpContext = nullptr;
};
