#pragma once
// The controlled side's processor of remote file-manager requests: a request
// type and its JSON payload (taken from an "rk:filemanager" IQ) in, the JSON
// reply text out, with the operation carried out on the file system under
// machine_root.
//
// Stateless apart from its two hooks, which are fixed at construction: it
// runs on the login thread, one request at a time. Every path and name a
// peer sends is checked before it reaches the file system: a "." or ".."
// component, a path outside the root, or one that a symbolic link leads out
// of the root (ServedFolder), is refused with 501; a listing leaves such
// links out.

#include <functional>
#include <string>

#include <json/value.h>

#include "rkcore/src/rkcore/jni/filemgr/irkfilemgr.h"

class RemoteFileRequestProcess {
 public:
  // Whether the "auth" text a peer sent is this client's code (the hub's
  // throttled check, shared with every other door; none: nobody is let
  // in), and where events 4, 5, 6 and 9 go.
  struct Hooks {
    std::function<bool(const std::string& peer, const std::string& code)>
        check_code;
    RemoteFileEventSink notify;
  };
  explicit RemoteFileRequestProcess(Hooks hooks);

  // 0 when the type is handled (reply set, possibly empty); -1 for a mode
  // other than 0 or a type that is not handled (reply untouched).
  int OnWebSrvEvent(unsigned int task_id, const std::string& peer,
                    unsigned int mode, const std::string& type,
                    const std::string& payload, std::string& reply);

  void DoHandshake(unsigned int id, const std::string& peer,
                   const std::string& payload, std::string& reply);
  void DoTerminate(unsigned int id, const std::string& peer,
                   const std::string& payload, std::string& reply);
  void DoFileList(unsigned int id, const std::string& peer,
                  const std::string& payload, std::string& reply);
  void DoEnumFile(unsigned int id, const std::string& peer,
                  const std::string& payload, std::string& reply);
  void DoDelete(unsigned int id, const std::string& peer,
                const std::string& payload, std::string& reply);
  void DoRename(unsigned int id, const std::string& peer,
                const std::string& payload, std::string& reply);
  void DoNewFolder(unsigned int id, const std::string& peer,
                   const std::string& payload, std::string& reply);
  // File bodies travel over HTTP: these answer nothing.
  void DoGetFile(unsigned int, const std::string&, const std::string&,
                 std::string& reply) {
    reply.clear();
  }
  void DoPutFile(unsigned int, const std::string&, const std::string&,
                 std::string& reply) {
    reply.clear();
  }

  // 0 when peer is authorised; -1 after writing the 401 reply.
  int PreProcess(const std::string& peer, const std::string& payload,
                 std::string& reply, Json::Value& value);
  static bool GetParamMap(const std::string& payload, Json::Value& value);
  // 0 when the check hook accepts peer's "auth" text; a member that cannot
  // be read as text authorises nobody and is no guess of the code.
  int AuthCheck(const std::string& peer, const Json::Value& value);
  static void OkRet(std::string& reply);
  static void ErrorRet(int code, const char* message, std::string& reply);
  static int BuildMachineRoot(std::string& reply);
  static int BuildFolderRoot(std::string& reply, const std::string& folder,
                             bool disk, bool unused);
  static int BuildDiskRoot(std::string& reply, const std::string& folder,
                           bool flag) {
    return BuildFolderRoot(reply, folder, true, flag);
  }
  static int BuildDriveItem(Json::Value&, const std::string&, int) {
    return 0;
  }

  // A member read as text: absent or null "", a boolean "true"/"false", a
  // string itself. False for any other type and for a string holding a NUL
  // (or a root that is no object: then every member is absent, which reads
  // as "").
  static bool TextMember(const Json::Value& value, const char* name,
                         std::string& out);

 private:
  void Notify(unsigned int id, const std::string& peer, int event,
              const std::string& text0, const std::string& text1);

  Hooks m_hooks;
};
