/*
 * Serves a peer's file requests: OnWebSrvEvent dispatches on the request type to one Do* handler,
 * and every handler writes a JSON reply. Most handlers first call PreProcess, which parses the
 * payload and asks the check_code hook about its "auth" member, then read members with TextMember.
 * A peer path is joined to the ServedFolder root, checked by Refused and resolved through
 * ServedFolder before any file-system call. Listings come from BuildMachineRoot or BuildFolderRoot
 * via AddEntries. When a notify hook is set, it hears of list, delete, rename and terminate
 * requests before they act.
 */
#include "rkcore/src/rkcore/jni/remoteftp/remotefilerequestprocess.h"

#include <stdio.h>
#include <time.h>

#include <memory>

#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"
#include "rkcore/src/rkcore/jni/json/json_reader.h"
#include "rkcore/src/rkcore/jni/json/json_writer.h"
#include "talk/base/fileutils.h"
#include "talk/base/pathutils.h"

namespace {

// Fixed message texts that ErrorRet places in error replies.
const char kInvalid[] = "invalid request";
const char kInternal[] = "internal server error";
const char kMissing[] = "path dose not exists";

// The writer's compact text without its final line feed.
std::string WriteCompact(const Json::Value& value) {
  RKJson::FastWriter writer;
  std::string text = writer.write(value);
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// Replaces each non-overlapping occurrence, left to right, resuming after each replacement. So
// Replaced("a//b///c", "//", "/") gives "a/b//c": the third slash of "///" is left over.
std::string Replaced(const std::string& text, const std::string& from,
                     const std::string& to) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(from, start);
    if (at == std::string::npos)
      break;
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

// Formats a file time as local "YYYY/MM/DD HH:MM:SS". An unreadable time counts as 0, the epoch in
// local time; a failed conversion gives empty text.
std::string TimeText(const std::string& path, talk_base::FileTimeType which) {
  int64_t value = 0;
  if (!talk_base::Filesystem::GetFileTime(talk_base::Pathname(path), which,
                                          &value)) {
    value = 0;
  }
  time_t t = static_cast<time_t>(value);
  struct tm parts;
  // Nineteen characters plus the terminator fill the buffer exactly.
  char buf[20] = "";
  if (localtime_r(&t, &parts) != nullptr)
    strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &parts);
  return buf;
}

// Adds the entries of folder (resolved, ending in "/") to object: false when
// the folder cannot be opened. A link leading out of the served folder is
// left out: its times and size are the outside's.
bool AddEntries(const ServedFolder& served, const std::string& folder,
                Json::Value& object) {
  std::unique_ptr<talk_base::DirectoryIterator> it(
      talk_base::Filesystem::IterateDirectory());
  // With no iterator, or a folder that cannot be opened, object is left untouched.
  if (!it || !it->Iterate(talk_base::Pathname(folder)))
    return false;
  Json::Value folders(Json::arrayValue), files(Json::arrayValue);
  do {
    if (it->IsDots())
      continue;
    std::string name = it->Name();
    std::string path = folder + name;
    if (!served.Keeps(path))
      continue;
    Json::Value entry(Json::objectValue);
    entry["name"] = name;
    entry["mt"] = TimeText(path, talk_base::FTT_MODIFIED);
    entry["ct"] = TimeText(path, talk_base::FTT_CREATED);
    // Folders get the name and two times only; files also get a size and a type.
    if (it->IsDirectory()) {
      folders.append(entry);
    } else {
      uint64_t size = 0;
      // A file gone since the directory read shows size 0.
      if (!talk_base::Filesystem::GetFileSize(talk_base::Pathname(path),
                                              &size)) {
        size = 0;
      }
      // The size is sent as decimal text, not as a JSON number.
      char digits[24];
      snprintf(digits, sizeof(digits), "%lu",
               static_cast<unsigned long>(size));
      entry["size"] = digits;
      entry["type"] = "file";
      files.append(entry);
    }
  } while (it->Next());
  object["folder"] = folders;
  object["file"] = files;
  return true;
}

// A peer path with a "." or ".." component, or one that cleaned does not lie
// under the root, is not handed to the file system.
bool Refused(const ServedFolder& served, const std::string& peer_text,
             const std::string& cleaned) {
  // The dot check looks at the peer's own text, while containment is judged on the joined path.
  return HasDotComponent(peer_text) || !served.Contains(cleaned);
}

}  // namespace

RemoteFileRequestProcess::RemoteFileRequestProcess(Hooks hooks)
    : m_hooks(std::move(hooks)) {}

void RemoteFileRequestProcess::Notify(unsigned int id, const std::string& peer,
                                      int event, const std::string& text0,
                                      const std::string& text1) {
  // Without a notify hook, events are dropped.
  if (m_hooks.notify)
    m_hooks.notify(id, peer, event, text0, text1);
}

int RemoteFileRequestProcess::OnWebSrvEvent(unsigned int task_id,
                                            const std::string& peer,
                                            unsigned int mode,
                                            const std::string& type,
                                            const std::string& payload,
                                            std::string& reply) {
  // Only mode 0 is served; any other mode returns -1 and leaves reply untouched.
  if (mode != 0)
    return -1;
  typedef void (RemoteFileRequestProcess::*Op)(unsigned int,
                                               const std::string&,
                                               const std::string&,
                                               std::string&);
  static const struct {
    const char* type;
    Op op;
  } kOps[] = {
      {"handshake", &RemoteFileRequestProcess::DoHandshake},
      {"terminate", &RemoteFileRequestProcess::DoTerminate},
      {"list", &RemoteFileRequestProcess::DoFileList},
      {"enum", &RemoteFileRequestProcess::DoEnumFile},
      {"delete", &RemoteFileRequestProcess::DoDelete},
      {"rename", &RemoteFileRequestProcess::DoRename},
      {"create", &RemoteFileRequestProcess::DoNewFolder},
      {"get", &RemoteFileRequestProcess::DoGetFile},
      {"put", &RemoteFileRequestProcess::DoPutFile},
  };
  // A known type runs its handler and returns 0; the handler's outcome shows only in reply.
  for (const auto& o : kOps) {
    if (type == o.type) {
      (this->*o.op)(task_id, peer, payload, reply);
      return 0;
    }
  }
  // These types are accepted with an empty reply and do nothing else.
  if (type == "send_message" || type == "test" || type == "set") {
    reply.clear();
    return 0;
  }
  // An unknown type returns -1 and leaves reply as it was.
  return -1;
}

bool RemoteFileRequestProcess::GetParamMap(const std::string& payload,
                                           Json::Value& value) {
  RKJson::Reader reader;
  // value is reset first, so a failed parse cannot leave a previous request's members behind.
  value = Json::Value();
  return reader.parse(payload, value, true);
}

bool RemoteFileRequestProcess::TextMember(const Json::Value& value,
                                          const char* name,
                                          std::string& out) {
  // A non-object value, a missing member and JSON null all give empty text and true. Booleans
  // become "true" or "false". Numbers, arrays and objects give false.
  out.clear();
  if (!value.isObject())
    return true;
  const Json::Value& member = value[name];
  if (member.isNull())
    return true;
  if (member.isBool()) {
    out = member.asBool() ? "true" : "false";
    return true;
  }
  if (member.isString()) {
    // No file name holds a NUL; one in a path would cut it short where the
    // file system reads it, so "root/\0x" would name the root itself.
    out = member.asString();
    return out.find('\0') == std::string::npos;
  }
  return false;
}

int RemoteFileRequestProcess::AuthCheck(const std::string& peer,
                                        const Json::Value& value) {
  std::string auth;
  // With no check_code hook every request is refused, as is a non-text auth member.
  if (!m_hooks.check_code || !TextMember(value, "auth", auth))
    return -1;
  return m_hooks.check_code(peer, auth) ? 0 : -1;
}

int RemoteFileRequestProcess::PreProcess(const std::string& peer,
                                         const std::string& payload,
                                         std::string& reply,
                                         Json::Value& value) {
  GetParamMap(payload, value);  // unparsable: no "auth", refused below
  if (AuthCheck(peer, value) != 0) {
    // The handler only sees -1 and returns, so nothing is read from the payload after a refusal.
    ErrorRet(401, "unauthorized", reply);
    return -1;
  }
  return 0;
}

void RemoteFileRequestProcess::OkRet(std::string& reply) {
  ErrorRet(0, "Ok", reply);
}

void RemoteFileRequestProcess::ErrorRet(int code, const char* message,
                                        std::string& reply) {
  char buf[256];
  // The message goes in unescaped; every message passed here is a fixed text without quotes.
  snprintf(buf, sizeof(buf), "{\"ret\":%d,\"msg\":\"%s\"}", code,
           message != nullptr ? message : "");
  reply = buf;
}

void RemoteFileRequestProcess::DoHandshake(unsigned int,
                                           const std::string& peer,
                                           const std::string& payload,
                                           std::string& reply) {
  Json::Value value;
  if (PreProcess(peer, payload, reply, value) == 0)
    OkRet(reply);
}

void RemoteFileRequestProcess::DoTerminate(unsigned int id,
                                           const std::string& peer,
                                           const std::string&,
                                           std::string& reply) {
  // Terminate needs no auth check; it always notifies and replies Ok.
  Notify(id, peer, 9, "", "");
  OkRet(reply);
}

void RemoteFileRequestProcess::DoFileList(unsigned int id,
                                          const std::string& peer,
                                          const std::string& payload,
                                          std::string& reply) {
  Json::Value value;
  if (PreProcess(peer, payload, reply, value) != 0)
    return;
  std::string path;
  // A missing, empty or non-text path is refused as invalid.
  if (!TextMember(value, "path", path) || path.empty()) {
    ErrorRet(501, kInvalid, reply);
    return;
  }
  // Backslashes become slashes before the checks, so "C:\a" and "C:/a" are the same request here.
  path = Replaced(path, "\\", "/");
  ServedFolder served;
  if (Refused(served, path, served.root() + path)) {
    ErrorRet(501, kInvalid, reply);
    return;
  }
  Notify(id, peer, 4, path, "");
  // Exactly "/" lists the served root itself; any other path is listed as a folder under it.
  int rc = path == "/" ? BuildMachineRoot(reply)
                       : BuildFolderRoot(reply, path, false, false);
  if (rc != 0)
    ErrorRet(500, kInternal, reply);
}

void RemoteFileRequestProcess::DoEnumFile(unsigned int,
                                          const std::string& peer,
                                          const std::string& payload,
                                          std::string& reply) {
  Json::Value value;
  if (PreProcess(peer, payload, reply, value) != 0)
    return;
  std::string path;
  ServedFolder served;
  // Unlike list, enum refuses the root in either slash form and keeps backslashes as sent.
  if (!TextMember(value, "path", path) || path.empty() || path == "/" ||
      path == "\\" || Refused(served, path, served.root() + path)) {
    ErrorRet(501, kInvalid, reply);
    return;
  }
  // A two-character path such as "C:" is listed by BuildDiskRoot; anything longer is listed as a
  // folder.
  int rc = path.size() == 2 ? BuildDiskRoot(reply, path, false)
                            : BuildFolderRoot(reply, path, false, false);
  if (rc != 0)
    ErrorRet(500, kInternal, reply);
}

void RemoteFileRequestProcess::DoDelete(unsigned int id,
                                        const std::string& peer,
                                        const std::string& payload,
                                        std::string& reply) {
  Json::Value value;
  if (PreProcess(peer, payload, reply, value) != 0)
    return;
  // type may be "file", "folder", empty or anything else; values other than the first two are
  // settled from the disk below.
  std::string sent, type;
  if (!TextMember(value, "path", sent) || !TextMember(value, "type", type)) {
    ErrorRet(501, kInvalid, reply);
    return;
  }
  ServedFolder served;
  std::string path = served.root() + sent;
  PathFix(path, type == "folder");
  // The root itself, under any spelling, is never removed. A link at the
  // end of the path is removed as a link; one on the way must stay inside.
  std::string on_disk;
  if (served.IsRoot(path) || Refused(served, sent, path) ||
      !served.Resolve(path, ServedFolder::kKeepLast, &on_disk)) {
    ErrorRet(501, kInvalid, reply);
    return;
  }
  // The notify hook gets the joined path, not the resolved one, before anything is removed.
  Notify(id, peer, 5, path, "");
  talk_base::Pathname target(on_disk);
  // An unknown type takes what the resolved target is; if the target is neither, nothing is
  // deleted and the reply is Ok.
  if (type != "folder" && type != "file") {
    if (talk_base::Filesystem::IsFolder(target))
      type = "folder";
    else if (talk_base::Filesystem::IsFile(target))
      type = "file";
  }
  // A given type that does not match what is on disk also deletes nothing and replies Ok.
  if (type == "folder" && talk_base::Filesystem::IsFolder(target)) {
    std::string folder = on_disk;
    // The delete is handed the folder form of the resolved path.
    PathFix(folder, true);
    if (!talk_base::Filesystem::DeleteFolderAndContents(
            talk_base::Pathname(folder))) {
      ErrorRet(500, kInternal, reply);
      return;
    }
  } else if (type == "file" && talk_base::Filesystem::IsFile(target)) {
    if (!talk_base::Filesystem::DeleteFile(target)) {
      ErrorRet(500, kInternal, reply);
      return;
    }
  }
  OkRet(reply);
}

void RemoteFileRequestProcess::DoRename(unsigned int id,
                                        const std::string& peer,
                                        const std::string& payload,
                                        std::string& reply) {
  Json::Value value;
  if (PreProcess(peer, payload, reply, value) != 0)
    return;
  std::string sent, name, type;
  if (!TextMember(value, "path", sent) || !TextMember(value, "name", name) ||
      !TextMember(value, "type", type)) {
    ErrorRet(501, kInvalid, reply);
    return;
  }
  ServedFolder served;
  std::string path = served.root() + sent;
  PathFix(path, false);
  // A new name is a name, never a path: the item stays in its folder. A
  // name leading elsewhere could cross into another file system, where the
  // move becomes a copy that writes through the destination's link.
  if (sent.empty() || name.empty() || served.IsRoot(path) ||
      Refused(served, sent, path) || HasDotComponent(name) ||
      name.find_first_of("/\\") != std::string::npos) {
    ErrorRet(501, kInvalid, reply);
    return;
  }
  Notify(id, peer, 6, path, name);
  // A trailing slash marks the item as a folder whatever type says.
  bool folder_form = path.back() == '/';
  std::string stem = folder_form ? path.substr(0, path.size() - 1) : path;
  // For R/a/b/ and name c: stem R/a/b, parent R/a/, renamed R/a/c/. For R/a/b.txt the result is
  // R/a/c, without a slash.
  std::string parent = stem.substr(0, stem.rfind('/') + 1);
  std::string renamed = parent + name + (folder_form ? "/" : "");
  // Both ends are taken as themselves (a link stays a link), through
  // folders that stay inside. A link that leads out is not moved: across
  // file systems a move copies what the link names.
  std::string from_disk, to_disk;
  if (!served.Contains(renamed) ||
      !served.Resolve(path, ServedFolder::kKeepLast, &from_disk) ||
      !served.Resolve(renamed, ServedFolder::kKeepLast, &to_disk) ||
      !served.Keeps(from_disk)) {
    ErrorRet(501, kInvalid, reply);
    return;
  }
  talk_base::Pathname from(from_disk), to(to_disk);
  // With no folder form and no usable type, the disk decides, checking for a file first.
  if (!folder_form && type != "file" && type != "folder") {
    if (talk_base::Filesystem::IsFile(from))
      type = "file";
    else if (talk_base::Filesystem::IsFolder(from))
      type = "folder";
  }
  bool as_folder = folder_form || type == "folder";
  // A path that is neither a file nor a folder, with no type given, reports 510.
  if (!as_folder && type != "file") {
    ErrorRet(510, kMissing, reply);
    return;
  }
  auto exists = [as_folder](const talk_base::Pathname& p) {
    return as_folder ? talk_base::Filesystem::IsFolder(p)
                     : talk_base::Filesystem::IsFile(p);
  };
  // The source must exist as the chosen kind and the destination must not; a destination of the
  // other kind is left to the move call.
  if (!exists(from)) {
    ErrorRet(510, kMissing, reply);
  } else if (exists(to)) {
    ErrorRet(500, kInternal, reply);
  } else if (!(as_folder ? talk_base::Filesystem::MoveFolder(from, to)
                         : talk_base::Filesystem::MoveFile(from, to))) {
    ErrorRet(500, kInternal, reply);
  } else {
    OkRet(reply);
  }
}

void RemoteFileRequestProcess::DoNewFolder(unsigned int,
                                           const std::string& peer,
                                           const std::string& payload,
                                           std::string& reply) {
  Json::Value value;
  if (PreProcess(peer, payload, reply, value) != 0)
    return;
  std::string sent, name;
  if (!TextMember(value, "path", sent) || !TextMember(value, "name", name)) {
    ErrorRet(501, kInvalid, reply);
    return;
  }
  ServedFolder served;
  // Backslashes become slashes, and doubled slashes are folded once both before and after the root
  // is joined: a path with two backslashes between a and b becomes a//b and then a/b.
  std::string folder = Replaced(Replaced(sent, "\\", "/"), "//", "/");
  folder = Replaced(served.root() + folder, "//", "/");
  if (folder.empty() || folder.back() != '/')
    folder += "/";
  // An empty name gets the default folder name.
  if (name.empty())
    name = "New folder";
  std::string target = folder + name;
  if (target.back() != '/')
    target += "/";
  std::string folder_disk, target_disk;
  // Both the parent and the new folder must lie inside the root and resolve; links at either end
  // are followed.
  if (Refused(served, sent, folder) || HasDotComponent(name) ||
      !served.Contains(target) ||
      !served.Resolve(folder, ServedFolder::kFollowLast, &folder_disk) ||
      !served.Resolve(target, ServedFolder::kFollowLast, &target_disk)) {
    ErrorRet(501, kInvalid, reply);
    return;
  }
  // A missing parent is created first, so one request can make two levels; a target that already
  // exists is not an error.
  if (!talk_base::Filesystem::IsFolder(talk_base::Pathname(folder_disk)) &&
      !talk_base::Filesystem::CreateFolder(talk_base::Pathname(folder_disk))) {
    ErrorRet(500, kInternal, reply);
    return;
  }
  if (!talk_base::Filesystem::IsFolder(talk_base::Pathname(target_disk)) &&
      !talk_base::Filesystem::CreateFolder(talk_base::Pathname(target_disk))) {
    ErrorRet(500, kInternal, reply);
    return;
  }
  // The reply returns the name as sent, not the full path, so it is built as JSON rather than
  // through ErrorRet.
  Json::Value answer(Json::objectValue);
  answer["msg"] = "Ok";
  answer["path"] = name;
  answer["ret"] = 0;
  reply = WriteCompact(answer);
}

int RemoteFileRequestProcess::BuildMachineRoot(std::string& reply) {
  Json::Value object(Json::objectValue);
  // The root is always reported as "/" of type computer, with an empty volume list.
  object["root"]["path"] = "/";
  object["root"]["type"] = "computer";
  object["volume"] = Json::Value(Json::arrayValue);
  ServedFolder served;
  std::string folder;
  // An unresolvable or unreadable root still gives a reply with empty folder and file arrays, and
  // 0.
  if (!served.Resolve(served.root(), ServedFolder::kFollowLast, &folder) ||
      !AddEntries(served, folder, object)) {
    object["folder"] = Json::Value(Json::arrayValue);
    object["file"] = Json::Value(Json::arrayValue);
  }
  reply = WriteCompact(object);
  return 0;
}

int RemoteFileRequestProcess::BuildFolderRoot(std::string& reply,
                                              const std::string& path,
                                              bool disk, bool) {
  Json::Value object(Json::objectValue);
  object["root"]["path"] = path;
  if (!disk)
    object["root"]["type"] = "folder";
  // A folder reached through a link that leads out lists like one that
  // cannot be opened.
  ServedFolder served;
  std::string folder = served.root() + path;
  PathFix(folder, true);
  // folder is both input and output. If it cannot be resolved, the reply holds only root, with no
  // folder or file arrays, and still returns 0.
  if (served.Resolve(folder, ServedFolder::kFollowLast, &folder))
    AddEntries(served, folder, object);
  reply = WriteCompact(object);
  return 0;
}
