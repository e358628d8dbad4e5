/*
 * Runs a two-pane file manager: the local pane is read straight from the disk, while the far pane
 * sends list, create and delete requests over the core connection and fills its table from the
 * replies that come back through updatePartnerFileListWithData. Per-window state sits in data_,
 * where isBrowsingDir decides whether a listing reply is shown or collected for a transfer. A
 * transfer fills the filePaths queue from one path, a local folder walk or a chain of far listings
 * counted by queueCount. beginDownloadOrUploadFileRequest then hands one path at a time to
 * downloadRequest_, whose completion callbacks start the next until the queue is empty.
 * windowShouldClose undoes the registrations made in Create and windowDidLoad.
 */
#include "app/FileManager/filemanagerwindowcontroller.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fstream>

#include "app/appmanager.h"
#include "app/platform/applog.h"
#include "app/platform/paths.h"
#include "app/sessionrecords.h"
#include "app/userdata.h"

using rkapp::AppLog;

namespace {

// The far side's computer level. An empty far path is sent as this, and a name joined onto it
// gives "\/name", a form PartnerPathText and RelativePart accept.
const char kTop[] = "\\";

// Sizes may come as JSON numbers or as text. Text that does not start with a number, and any other
// type, reads as 0, which FileSizeText shows as "---".
float NumberOf(const Json::Value& v) {
  if (v.isNumeric())
    return static_cast<float>(v.asDouble());
  if (v.isString())
    return strtof(v.asCString(), nullptr);
  return 0;
}

// Missing or null fields give "", so callers need no member checks; a number or an object comes
// back as compact JSON text.
std::string Text(const Json::Value& row, const char* key) {
  const Json::Value& v = row[key];
  if (v.isString())
    return v.asString();
  if (v.isNull())
    return "";
  std::string t = rkapp::CompactJson(v);
  return t;
}

// Year/month/day hour:minute:second in local time, the form of the local pane's "ct" and "mt"
// columns.
std::string TimeText(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

// Follows symbolic links, so a link to a folder counts as a folder. Exists below uses lstat, so a
// dangling link still counts as a taken name.
bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A folder that cannot be opened gives the same empty list as an empty folder.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr)
    return names;
  while (struct dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..")
      names.push_back(n);
  }
  closedir(dir);
  return names;
}

// Each entry of a folder but ".DS_Store", with its own (not followed)
// attributes; entries that vanish on the way are left out.
void ForEachEntry(const std::string& folder,
                  const std::function<void(const std::string&, const std::string&,
                                           const struct stat&)>& visit) {
  for (const std::string& name : Names(folder)) {
    if (name == ".DS_Store")
      continue;
    std::string full = JoinPath(folder, name);
    struct stat st;
    // lstat: a symbolic link is passed with its own attributes, so callers that test S_ISDIR never
    // walk into a linked folder.
    if (lstat(full.c_str(), &st) == 0)
      visit(name, full, st);
  }
}

// Depth first and without following links: a link to a folder is unlinked, not emptied. Only the
// top removal's result is returned; a failure inside leaves the folder non-empty, so its rmdir
// fails as well.
bool RemoveAll(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return false;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& n : Names(path))
      RemoveAll(path + "/" + n);
    return rmdir(path.c_str()) == 0;
  }
  return unlink(path.c_str()) == 0;
}

// A remote path for prefix tests: "\" as "/", no doubled or trailing "/".
std::string Normalized(const std::string& path) {
  std::string out;
  for (char c : path) {
    char d = c == '\\' ? '/' : c;
    // For example, "\/d//x/" becomes "/d/x": the backslash turns into "/", the doubled separators
    // collapse, and the trailing one is dropped below. A lone "/" is kept.
    if (d == '/' && !out.empty() && out.back() == '/')
      continue;
    out += d;
  }
  if (out.size() > 1 && out.back() == '/')
    out.pop_back();
  return out;
}

// The part of path below base, beginning with "/"; empty when path is not
// below base or climbs out of it.
std::string RelativePart(const std::string& path, const std::string& base) {
  // Both sides are normalized first, so a base kept as "\/d/x" matches a path the far side echoes
  // as "//d/x/B/f". With base "/d/x", "/d/x/B/f" gives "/B/f" while "/d/xy/f" gives "", because
  // the prefix must end at a separator. A base of "" or "/" passes the whole path, with "/" put in
  // front if it is missing.
  std::string p = Normalized(path), b = Normalized(base);
  std::string rel;
  if (b.empty() || b == "/")
    rel = p.empty() || p[0] != '/' ? "/" + p : p;
  else if (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/')
    rel = p.substr(b.size());
  else
    return "";
  // Each component between separators must pass SafeRemoteName. An empty path gives "/" here,
  // whose one empty component fails, so it yields "".
  size_t at = 1;
  while (at <= rel.size()) {
    size_t end = rel.find('/', at);
    if (end == std::string::npos)
      end = rel.size();
    std::string part = rel.substr(at, end - at);
    if (!SafeRemoteName(part))
      return "";
    at = end + 1;
  }
  return rel;
}

}  // namespace

// The nonce is kept in randNumber, and reciveOvraPacket drops any presence reply that does not
// echo it.
std::string FileManagerData::createRandNumber() {
  randNumber = CreateSevenDigitNonce();
  return randNumber;
}

// Picks the largest unit whose value exceeds 1: 1536 gives "1.50KB", but exactly 1024 is not above
// 1 KB and gives "1024.00B". A value of 1 or less, including missing or non-numeric sizes, gives
// "---".
std::string FileSizeText(const Json::Value& value) {
  double v = NumberOf(value);
  char text[64];
  float q;
  if ((q = static_cast<float>(v / 1024 / 1024 / 1024)) > 1)
    snprintf(text, sizeof(text), "%.2fGB", static_cast<double>(q));
  else if ((q = static_cast<float>(v / 1024 / 1024)) > 1)
    snprintf(text, sizeof(text), "%.2fMB", static_cast<double>(q));
  else if ((q = static_cast<float>(v / 1024)) > 1)
    snprintf(text, sizeof(text), "%.2fKB", static_cast<double>(q));
  else if (v > 1)
    snprintf(text, sizeof(text), "%.2fB", static_cast<double>(static_cast<float>(v)));
  else
    return "---";
  return text;
}

std::string FileCellText(const std::string& table, const std::string& column,
                         const Json::Value& row) {
  // In the far table a volume row is shown by its volume. No name with volume "C" gives "C\", and
  // name "Data" with volume "D" gives "Data(D)".
  if (column == "nameColumn") {
    std::string name = Text(row, "name");
    if (table != "partner")
      return name;
    std::string volume = Text(row, "volume");
    if (name.empty())
      return volume + "\\";
    return volume.empty() ? name : name + "(" + volume + ")";
  }
  if (column == "freeColumn")
    return FileSizeText(row["free"]);
  if (column == "sizeColumn")
    return FileSizeText(row["size"]);
  if (column == "typeColumn")
    return Text(row, "type");
  // A missing time shows "---", while a present null shows "" through Text.
  if (column == "createTimeColumn")
    return row.isMember("ct") ? Text(row, "ct") : "---";
  if (column == "fixTimeColumn")
    return row.isMember("mt") ? Text(row, "mt") : "---";
  return "";
}

// "/a" and "b" give "/a/b", "/" gives "/b" and "" gives "b". The far top "\" gives "\/b", a form
// both PartnerPathText and TransferUrl strip back to "/b".
std::string JoinPath(const std::string& path, const std::string& name) {
  if (path.empty() || path.back() == '/')
    return path + name;
  return path + "/" + name;
}

std::string PartnerPathText(const std::string& path) {
  // A name joined onto the computer level is sent as "\/name", which the
  // far side reads, and echoes, as "//name": one separator is shown.
  std::string p = path.compare(0, 2, "\\/") == 0 ? path.substr(1) : path;
  // Doubled separators collapse to one, so "//d//x" is shown as "/d/x".
  std::string out;
  for (char c : p)
    if (c != '/' || out.empty() || out.back() != '/')
      out += c;
  return out;
}

// "/a/b" gives "/a", "/a" gives "/", and a path with no "/", such as the far top "\", gives "".
// "\/d" gives "\", so stepping back from "\/d" lands on the computer level.
std::string ParentPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return "";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// Trailing separators are ignored, so "/a/b/" gives "b". "/" stays "/", and a path without "/" is
// returned whole.
std::string LastComponent(const std::string& path) {
  if (path == "/")
    return "/";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Guards names taken from far listings before they are shown or joined into paths; a backslash is
// allowed.
bool SafeRemoteName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Builds rows with the same keys a far listing uses (name, ct, mt, size, free, type), so
// FileCellText serves both panes.
std::vector<Json::Value> ListLocalFolder(const std::string& folder) {
  std::vector<Json::Value> rows;
  ForEachEntry(folder, [&rows](const std::string& name, const std::string& full,
                               const struct stat& st) {
    Json::Value row(Json::objectValue);
    row["name"] = name;
    struct statx sx;
    time_t born = st.st_ctime;
    // The creation time is the birth time when the file system reports one through statx;
    // otherwise the status change time stands in.
    if (statx(AT_FDCWD, full.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) != 0)
      born = static_cast<time_t>(sx.stx_btime.tv_sec);
    row["ct"] = TimeText(born);
    row["mt"] = TimeText(st.st_mtime);
    // IsFolder follows links while st does not. A link to a folder is listed as a folder of size 0
    // and can be opened, while a link to a file shows the link's own size.
    bool folderRow = IsFolder(full);
    row["size"] = folderRow ? 0.0 : static_cast<double>(static_cast<float>(st.st_size));
    row["free"] = "---";
    row["type"] = folderRow ? "folder" : "file";
    rows.push_back(row);
  });
  return rows;
}

std::shared_ptr<FileManagerWindowController> FileManagerWindowController::Create(
    AppManager* manager, FileManagerView* view, ProgressView* progress) {
  // Owned by a shared_ptr from the start, which shared_from_this in windowShouldClose requires.
  // The window then becomes the receiver of file replies.
  std::shared_ptr<FileManagerWindowController> c(
      new FileManagerWindowController(manager, view, progress));
  manager->iqParser->FileDelegate = c.get();
  return c;
}

FileManagerWindowController::FileManagerWindowController(AppManager* manager,
                                                         FileManagerView* view,
                                                         ProgressView* progress)
    : manager_(manager), managerAlive_(manager->weak_from_this()), view_(view) {
  data_ = std::make_shared<FileManagerData>();
  data_->progressView = std::make_unique<ProgressWindowController>(progress);
  // The progress window's cancel button reaches cencalDownloadOrUploadFile through this.
  data_->progressView->progressDelegate = this;
}

FileManagerWindowController::~FileManagerWindowController() {
  // The transfer's delegate is cleared before cancelling, so the request keeps no pointer to this
  // window. Parsers are unhooked only when the manager is still alive and only if they still point
  // here.
  downloadRequest_.createFileDelegate = nullptr;
  downloadRequest_.cencalConnection();
  auto manager = managerAlive_.lock();
  if (!manager)
    return;
  if (manager->iqParser && manager->iqParser->FileDelegate == this)
    manager->iqParser->FileDelegate = nullptr;
  if (manager->presentParser && manager->presentParser->ovradelegate() == this)
    manager->presentParser->setOvradelegate(nullptr);
}

void FileManagerWindowController::windowDidLoad() {
  // Copies the file session's credentials into data_, registers its file session id, takes
  // presence replies and sends a probe with a fresh nonce. The matching reply in reciveOvraPacket
  // triggers the first far listing. The local pane is filled at once, and closeProgressView starts
  // the transfer state from a reset.
  std::string number = std::to_string(serverAdress_);
  view_->setUidLabel(number);
  view_->setTitle("远端计算机号：" + number);
  ConnectionManagerData* session = ConnectionManagerData::shareManager();
  data_->serverAdress = number;
  data_->uid = session->fileuid;
  data_->fileToken = session->fileToken;
  data_->rkvsFileID = session->filesid;
  data_->rkvClientID = session->rkvclientID;
  data_->innerSrvPort = session->innerSrvPort;
  manager_->rkvsFileIDs.push_back(data_->rkvsFileID);
  manager_->presentParser->setOvradelegate(this);
  PresencePacket probe;
  manager_->rkCore()->SendMessage(
      probe.ovraPacketWithIDNumber(atoi(number.c_str()), data_->createRandNumber()));
  getMyselfFileArrayWithPath();
  closeProgressView();
}

void FileManagerWindowController::ClaimParser() {
  // The parser has a single file delegate. The window registered in fileWindowDic for this
  // computer number receives replies, and this window does only when none is registered.
  auto it = manager_->fileWindowDic.find(data_->serverAdress);
  if (it != manager_->fileWindowDic.end())
    manager_->iqParser->FileDelegate = it->second.get();
  else
    manager_->iqParser->FileDelegate = this;
}

void FileManagerWindowController::SendRequest(const std::string& requestType,
                                              const std::string& path, const std::string* name,
                                              const std::string* dataType, bool claim) {
  // After closing, nothing is sent. Claiming happens before sending, so the reply is routed to the
  // right window.
  if (closed_)
    return;
  if (claim)
    ClaimParser();
  IQPacket packet;
  std::string text = packet.sendFileListRequestToPartner(data_->uid, data_->fileToken, "get",
                                                         requestType, name, path, dataType);
  if (!text.empty())
    manager_->rkCore()->SendMessage(text);
}

void FileManagerWindowController::SendList(const std::string& path, bool claim,
                                           const std::string& status) {
  if (!status.empty())
    view_->setStatus(status);
  // An empty far path means the computer level.
  SendRequest("list", path.empty() ? kTop : path, nullptr, nullptr, claim);
}

void FileManagerWindowController::reciveOvraPacket(std::shared_ptr<PresencePacket> packet) {
  // Ignores replies after closing, and any whose probe is not this window's latest nonce.
  if (!packet || closed_ || packet->ovra_probe != data_->randNumber)
    return;
  data_->partnerName = packet->item_name;
  view_->setTitle("文件管理－" + data_->partnerName + "(" + data_->serverAdress + ")");
  UserData::addHistory(data_->serverAdress, packet->item_name);
  SendList(kTop, false, "");
}

void FileManagerWindowController::doubleClickPartnerTable(int row) {
  if (row < 0 || row >= static_cast<int>(data_->partnerTableArray.size()))
    return;
  const Json::Value& r = data_->partnerTableArray[row];
  // Set before anything else, so the listing reply goes to the table instead of a transfer's
  // collection.
  data_->isBrowsingDir = true;
  if (Text(r, "type") == "file") {
    AppLog("这是文件");
    return;
  }
  // Volume rows open by their "volume", the desktop row by its full "path", and other folders by
  // their name joined onto the current path or the computer level.
  if (r.isMember("volume"))
    data_->partnerPathString = Text(r, "volume");
  else if (r.isMember("path"))
    data_->partnerPathString = Text(r, "path");
  else
    data_->partnerPathString =
        JoinPath(data_->partnerPathString.empty() ? kTop : data_->partnerPathString,
                 Text(r, "name"));
  SendList(data_->partnerPathString, true, "正在加载远端目录...");
}

void FileManagerWindowController::backButtonPress() {
  data_->isBrowsingDir = true;
  std::string& path = data_->partnerPathString;
  std::string last = LastComponent(path);
  // From a folder named 桌面 or desktop, the back button returns straight to the computer level
  // instead of the parent.
  if (last == "桌面" || last == "desktop")
    path = kTop;
  else
    path = ParentPath(path);
  // The path label is set now rather than when the reply arrives.
  view_->setPartnerPath(PartnerPathText(path.empty() ? kTop : path));
  SendList(path, true, "正在加载远端目录...");
}

void FileManagerWindowController::partnerGoBackTopDirectory() {
  data_->partnerPathString = kTop;
  SendList(kTop, true, "正在加载远端目录...");
}

void FileManagerWindowController::partnerTableRefreshPressed() {
  SendList(data_->partnerPathString, true, "正在加载远端目录...");
}

void FileManagerWindowController::partnerBuildNewFile() {
  std::string name;
  if (!view_->askFolderName(&name))
    return;
  // The new folder's name goes in the request's name field, with the current far folder as its
  // path.
  std::string path = data_->partnerPathString.empty() ? kTop : data_->partnerPathString;
  SendRequest("create", path, &name, nullptr, true);
}

void FileManagerWindowController::PartnerDeleteFileButtonPressed() {
  int row = view_->selectedPartnerRow();
  if (row < 0 || row >= static_cast<int>(data_->partnerTableArray.size())) {
    view_->showAlert("操作无效", "请选中要删除的文件。");
    return;
  }
  Json::Value r = data_->partnerTableArray[row];
  std::string name = Text(r, "name");
  if (!view_->confirmDelete(name))
    return;
  // partnerPathString is set to the item itself, and DeleteOrCreateFile later takes its parent to
  // list the folder again. The desktop row is addressed by its full path.
  if (name == "桌面" || name == "desktop")
    data_->partnerPathString = Text(r, "path");
  else
    data_->partnerPathString =
        JoinPath(data_->partnerPathString.empty() ? kTop : data_->partnerPathString, name);
  std::string type = Text(r, "type");
  SendRequest("delete", data_->partnerPathString, nullptr, &type, true);
}

void FileManagerWindowController::updatePartnerFileListWithData(const Json::Value& reply) {
  if (closed_)
    return;
  // isBrowsingDir is cleared when a folder transfer starts, and set again by each completion,
  // error or reset.
  if (data_->isBrowsingDir)
    ShowPartnerRows(reply);
  else
    CollectListing(reply);
}

void FileManagerWindowController::ShowPartnerRows(const Json::Value& reply) {
  // Rebuilds the table in order: volumes, one desktop row, then files and folders, each entry
  // marked with its group as type.
  view_->setStatus(" ");
  data_->partnerTableArray.clear();
  bool object = reply.isObject();
  if (object && reply["volume"].isArray())
    for (const Json::Value& v : reply["volume"])
      if (v.isObject())
        data_->partnerTableArray.push_back(v);
  if (object && reply["desktop"].isString()) {
    // The desktop is shown as a made-up folder row carrying its full path, which double-click and
    // delete use in place of the name.
    Json::Value row(Json::objectValue);
    std::string desktop = reply["desktop"].asString();
    row["name"] = LastComponent(desktop);
    row["path"] = desktop;
    row["type"] = "folder";
    row["size"] = 0;
    row["free"] = 0;
    data_->partnerTableArray.push_back(row);
  }
  for (const char* group : {"file", "folder"}) {
    if (!object || !reply[group].isArray())
      continue;
    for (const Json::Value& entry : reply[group]) {
      // A name that could climb out of a folder is never shown.
      if (!entry.isObject() || !SafeRemoteName(Text(entry, "name")))
        continue;
      Json::Value row = entry;
      row["type"] = group;
      data_->partnerTableArray.push_back(row);
    }
  }
  // The shown path comes from the reply's root, not from partnerPathString; a reply without one
  // shows an empty path.
  std::string root;
  if (object && reply["root"].isObject() && reply["root"]["path"].isString())
    root = reply["root"]["path"].asString();
  view_->setPartnerPath(PartnerPathText(root));
  view_->reloadPartner();
  // Which folder each pane shows is in the log: what a click opened can be
  // told from it without reading the window.
  AppLog("file manager: far folder %s", PartnerPathText(root).c_str());
}

void FileManagerWindowController::DeleteOrCreateFile(bool isDelete, bool succeeded) {
  AppLog("%s %s", isDelete ? "delete" : "create", succeeded ? "Ok" : "failed");
  // After a delete, partnerPathString names the deleted item, so its parent is the folder to
  // re-list; after a create it already is that folder. Success and failure both re-list.
  if (isDelete)
    data_->partnerPathString = ParentPath(data_->partnerPathString);
  SendList(data_->partnerPathString, true, "");
}

void FileManagerWindowController::getMyselfFileArrayWithPath() {
  view_->setMyPath(data_->myselfPathString);
  data_->myselfTableArray = ListLocalFolder(data_->myselfPathString);
  view_->reloadMyself();
  AppLog("file manager: local folder %s", data_->myselfPathString.c_str());
}

void FileManagerWindowController::doubleClickMyselfTable(int row) {
  if (row < 0 || row >= static_cast<int>(data_->myselfTableArray.size()))
    return;
  const Json::Value& r = data_->myselfTableArray[row];
  if (Text(r, "type") == "file") {
    AppLog("这是文件");
    return;
  }
  data_->myselfPathString = JoinPath(data_->myselfPathString, Text(r, "name"));
  getMyselfFileArrayWithPath();
}

void FileManagerWindowController::myselfBackButtonPressed() {
  data_->myselfPathString = ParentPath(data_->myselfPathString);
  // Only a path without any "/" has no parent; the local pane then falls back to "/". At "/" it
  // stays "/".
  if (data_->myselfPathString.empty())
    data_->myselfPathString = "/";
  getMyselfFileArrayWithPath();
}

void FileManagerWindowController::myselfGoBackTopDirectory() {
  // The top of the local pane, which downloadFile refuses as a target.
  data_->myselfPathString = rkapp::UsersFolder();
  getMyselfFileArrayWithPath();
}

void FileManagerWindowController::myselfTableRefreshPressed() {
  getMyselfFileArrayWithPath();
}

void FileManagerWindowController::myselfBuildNewFiie() {
  std::string name;
  if (!view_->askFolderName(&name))
    return;
  std::string path = JoinPath(data_->myselfPathString, name);
  // Only a folder of that name is refused here.
  if (IsFolder(path)) {
    view_->showAlert("创建失败", "本地已存在同名文件。");
    return;
  }
  rkapp::MakeDirectories(path);
  getMyselfFileArrayWithPath();
}

void FileManagerWindowController::myselfDeleteFileButtonPressed() {
  int row = view_->selectedMyselfRow();
  if (row < 0 || row >= static_cast<int>(data_->myselfTableArray.size())) {
    view_->showAlert("操作无效", "请选中要删除的文件。");
    return;
  }
  std::string name = Text(data_->myselfTableArray[row], "name");
  if (!view_->confirmDelete(name))
    return;
  // Removes the whole tree after confirmation; the reloaded list shows what is left.
  RemoveAll(JoinPath(data_->myselfPathString, name));
  getMyselfFileArrayWithPath();
}

bool FileManagerWindowController::windowShouldClose() {
  // Runs once. closed_ also stops SendRequest and makes later replies be ignored.
  if (closed_)
    return true;
  closed_ = true;
  // The transfer is stopped without callbacks before the file session is ended and the window
  // unhooks itself from the parsers.
  downloadRequest_.createFileDelegate = nullptr;
  downloadRequest_.cencalConnection();
  manager_->rkCore()->uninitRemoteFileManager(data_->rkvsFileID);
  auto& ids = manager_->rkvsFileIDs;
  auto id = std::find(ids.begin(), ids.end(), data_->rkvsFileID);
  if (id != ids.end())
    ids.erase(id);
  if (manager_->iqParser->FileDelegate == this)
    manager_->iqParser->FileDelegate = nullptr;
  if (manager_->presentParser->ovradelegate() == this)
    manager_->presentParser->setOvradelegate(nullptr);
  if (data_->progressViewIsShowing)
    closeProgressView();
  // Last: the registry may hold the last reference to this window.
  auto self = shared_from_this();
  // Erased only if the entry is this window, not another one for the same computer.
  auto it = manager_->fileWindowDic.find(data_->serverAdress);
  if (it != manager_->fileWindowDic.end() && it->second.get() == this)
    manager_->fileWindowDic.erase(it);
  return true;
}

// Transfers.

void FileManagerWindowController::downloadFile() {
  if (!Idle()) {
    view_->showAlert("无法响应操作", "正在上传或下载文件中...");
    return;
  }
  // The local top folder is not accepted as a download target.
  if (data_->myselfPathString == rkapp::UsersFolder()) {
    view_->showAlert("请在本机选择有效的存储目录。",
                     "无法把文件存储于" + data_->myselfPathString + "下，请重新指定目标目录");
    return;
  }
  // The two folders at the start of the transfer are the roots every queued path is placed
  // against, so browsing during the transfer does not move files.
  data_->superLocalPath = data_->myselfPathString;
  data_->superRemotePath = data_->partnerPathString;
  fileConnectionRequest(view_->selectedPartnerRow(), true);
}

void FileManagerWindowController::uploadFile() {
  if (!Idle()) {
    view_->showAlert("无法响应操作", "正在上传或下载文件中...");
    return;
  }
  // Uploading into the computer level is refused.
  if (data_->partnerPathString.empty() || data_->partnerPathString == kTop) {
    view_->showAlert("请在本机选择有效的存储目录。",
                     "无法把文件存储于" + data_->partnerPathString + "下，请重新指定目标目录");
    return;
  }
  data_->superLocalPath = data_->myselfPathString;
  data_->superRemotePath = data_->partnerPathString;
  fileConnectionRequest(view_->selectedMyselfRow(), false);
}

void FileManagerWindowController::fileConnectionRequest(int row, bool isDownload) {
  // The far table is used for a download and the local table for an upload, each indexed by its
  // own pane's selection.
  const auto& rows = isDownload ? data_->partnerTableArray : data_->myselfTableArray;
  if (row < 0 || row >= static_cast<int>(rows.size())) {
    if (isDownload)
      view_->showAlert("请选择要下载的文件", "请在远程计算机的目录中选中要下载的文件。");
    else
      view_->showAlert("请选择要上传的文件", "请在本地计算机的目录中选中要上传的文件。");
    return;
  }
  Json::Value r = rows[row];
  std::string name = Text(r, "name");
  std::string local = JoinPath(data_->myselfPathString, name);
  if (isDownload) {
    std::string remote = JoinPath(data_->partnerPathString, name);
    // Uses lstat, so any entry of that name, a dangling link included, blocks the download.
    if (Exists(local)) {
      view_->showAlert("本地已存在同名文件。", "请重新选择下载目录，或重命名文件。");
      return;
    }
    // A single file goes straight to the queue; a folder first has to be listed on the far side.
    if (Text(r, "type") == "file") {
      data_->filePaths.push_back(remote);
      view_->setStatus("正在下载文件,请耐心等候...");
      showProgressWindowControllerWithWholeFilesCount(1);
      beginDownloadOrUploadFileRequest(true);
      return;
    }
    // Listing replies now go to CollectListing, and queueCount counts the one reply awaited. The
    // progress window appears only once the file count is known.
    data_->isBrowsingDir = false;
    data_->queueCount = 1;
    view_->setStatus("正在获取远端文件路径");
    SendList(remote, true, "");
    return;
  }
  // A local folder is walked at once, before any request, so its file count is known for the
  // progress window.
  if (IsFolder(local)) {
    data_->isBrowsingDir = false;
    createUploadFilePathsWithSuperPath(local);
    int n = static_cast<int>(data_->filePaths.size());
    if (n == 0) {
      // Nothing to send: the window stays idle.
      data_->isBrowsingDir = true;
      view_->showAlert("文件夹中没有文件。", "请选择含有文件的文件夹。");
      return;
    }
    view_->setStatus("正在上传文件，请耐心等候...");
    showProgressWindowControllerWithWholeFilesCount(n);
    beginDownloadOrUploadFileRequest(false);
    return;
  }
  data_->filePaths.push_back(local);
  view_->setStatus("正在上传文件，请耐心等候...");
  showProgressWindowControllerWithWholeFilesCount(1);
  beginDownloadOrUploadFileRequest(false);
}

void FileManagerWindowController::createUploadFilePathsWithSuperPath(const std::string& folder) {
  // ForEachEntry uses lstat, so links are neither followed into nor sent: only regular files and
  // real folders count.
  ForEachEntry(folder, [this](const std::string&, const std::string& full, const struct stat& st) {
    if (S_ISDIR(st.st_mode))
      createUploadFilePathsWithSuperPath(full);
    else if (S_ISREG(st.st_mode))
      data_->filePaths.push_back(full);
  });
}

void FileManagerWindowController::CollectListing(const Json::Value& reply) {
  // queueCount is the number of listing replies still awaited. For a folder holding f and
  // subfolder B, the first reply leaves 0 and queues f and B. B is then requested, raising the
  // count to 1. B's reply with g leaves 0 and no folders, so the download of two files begins.
  data_->queueCount--;
  bool object = reply.isObject();
  if (object && reply["volume"].isArray()) {
    // A computer-level listing names no folder a file could come from.
    AppLog("volume listing while collecting: skipped");
  } else if (object) {
    std::string root = reply["root"].isObject() && reply["root"]["path"].isString()
                           ? reply["root"]["path"].asString()
                           : "";
    for (const char* group : {"file", "folder"}) {
      // Without a root no entry can be placed, but the reply has still been counted against
      // queueCount.
      if (root.empty() || !reply[group].isArray())
        continue;
      // Files and folders are told apart by their group's second letter: 'i' in "file", 'o' in
      // "folder".
      for (const Json::Value& entry : reply[group]) {
        std::string name = entry.isObject() ? Text(entry, "name") : "";
        if (!SafeRemoteName(name))
          continue;
        (group[1] == 'i' ? data_->filePaths : data_->folderPaths).push_back(JoinPath(root, name));
      }
    }
  }
  if (!data_->folderPaths.empty()) {
    // A snapshot: the requests go out from here, on the main thread.
    std::vector<std::string> folders;
    folders.swap(data_->folderPaths);
    for (const std::string& f : folders) {
      data_->queueCount++;
      SendList(f, true, "");
    }
    return;
  }
  // Other listings are still out, and the last one to arrive starts the transfer.
  if (data_->queueCount > 0)
    return;
  AppLog("开始下载文件,%zu", data_->filePaths.size());
  int n = static_cast<int>(data_->filePaths.size());
  // An empty folder tree ends the transfer here and resets its state.
  if (n == 0) {
    closeProgressView();
    view_->setStatus("");
    view_->showAlert("文件夹中没有文件。", "请选择含有文件的文件夹。");
    return;
  }
  view_->setStatus("正在下载文件,请耐心等候...");
  if (!data_->progressViewIsShowing)
    showProgressWindowControllerWithWholeFilesCount(n);
  beginDownloadOrUploadFileRequest(true);
}

void FileManagerWindowController::beginDownloadOrUploadFileRequest(bool isDownload) {
  // Pops from the back, so files go in the reverse of the order they were collected. isDownloading
  // and the delegate are set on every start, as completion and closing clear them.
  if (data_->filePaths.empty())
    return;
  data_->isDownloading = true;
  downloadRequest_.createFileDelegate = this;
  std::string q = data_->filePaths.back();
  data_->filePaths.pop_back();
  std::string remote, local;
  if (isDownload) {
    remote = q;
    // Base "\/d/x" and queued "//d/x/B/f" give "/B/f", so the file goes to superLocalPath +
    // "/B/f". A path outside the base, or with an unsafe component, gives "", and the error alert
    // then ends the whole batch.
    std::string rel = RelativePart(q, data_->superRemotePath);
    if (rel.empty()) {
      showErrorAlertViewWithMessage("无法存储文件：" + q, data_);
      return;
    }
    local = data_->superLocalPath + rel;
  } else {
    local = q;
    // The local root is cut off as a prefix: root "/home/u" and "/home/u/s/a" give "/s/a", whose
    // "/" is dropped before joining onto the far root. With root "/", the remainder of "/a" is "a"
    // and has no "/" to drop.
    std::string rel = q.substr(std::min(q.size(), data_->superLocalPath.size()));
    remote = JoinPath(data_->superRemotePath, rel.empty() || rel[0] != '/' ? rel : rel.substr(1));
    AppLog("%s,%s", rel.c_str(), remote.c_str());
  }
  downloadRequest_.starRequestDownloadFileWithFileManagerData(data_, remote, local, isDownload);
}

void FileManagerWindowController::createDownloadFileWithContect(
    const std::string&, std::shared_ptr<FileManagerData>) {
  // Each finished file counts up. The batch ends when the count reaches the total or the queue is
  // empty, and the local pane then shows the download root with the new files.
  data_->isDownloading = false;
  data_->isBrowsingDir = true;
  AppLog("创建文件成功");
  ProgressWindowController* p = data_->progressView.get();
  p->SendedFilesCount++;
  AppLog("progressView.SendedFilesCount %d", p->SendedFilesCount);
  p->view()->setSendedCount(p->SendedFilesCount);
  if (p->SendedFilesCount >= p->wholeFilesCount || data_->filePaths.empty()) {
    view_->setStatus("");
    closeProgressView();
    data_->myselfPathString = data_->superLocalPath;
    getMyselfFileArrayWithPath();
    return;
  }
  view_->setStatus("正在下载文件,请耐心等候...");
  beginDownloadOrUploadFileRequest(true);
}

void FileManagerWindowController::uploadPartnerTableAfterUploadFileWithFileManagerData(
    std::shared_ptr<FileManagerData>) {
  data_->isBrowsingDir = true;
  data_->isDownloading = false;
  ProgressWindowController* p = data_->progressView.get();
  p->SendedFilesCount++;
  p->view()->setSendedCount(p->SendedFilesCount);
  if (!data_->filePaths.empty()) {
    view_->setStatus("正在上传文件，请耐心等候...");
    beginDownloadOrUploadFileRequest(false);
    return;
  }
  view_->setStatus("");
  closeProgressView();
  data_->partnerPathString = data_->superRemotePath;
  SendList(data_->partnerPathString, true, "");
}

void FileManagerWindowController::showErrorAlertViewWithMessage(const std::string& message,
                                                                std::shared_ptr<FileManagerData>) {
  data_->isBrowsingDir = true;
  data_->isDownloading = false;
  view_->setStatus("");
  closeProgressView();
  view_->showAlert(message, "请稍后重试。");
}

void FileManagerWindowController::uploadDownloadingProgressWithType(
    const std::string& type, const std::string& fileName, float value,
    const std::string& sendedSize, const std::string& wholeSize, std::shared_ptr<FileManagerData>) {
  // Forwards each progress event straight to the progress view.
  ProgressView* v = data_->progressView->view();
  v->setDeclare(type);
  v->setFileName(fileName);
  v->setLevel(value);
  v->setWholeSize(wholeSize);
  v->setSendedSize(sendedSize);
}

void FileManagerWindowController::showProgressWindowControllerWithWholeFilesCount(int count) {
  // Resets the sent count for a new batch of count files.
  ProgressWindowController* p = data_->progressView.get();
  p->view()->setTitle("文件传输－" + data_->partnerName + "（" + data_->serverAdress + ")");
  data_->progressViewIsShowing = true;
  p->wholeFilesCount = count;
  p->SendedFilesCount = 0;
  p->view()->setSendedCount(0);
  p->view()->setWholeCount(count);
  p->view()->showWindow();
}

void FileManagerWindowController::closeProgressView() {
  // Resets all transfer state, including both queues and queueCount; windowDidLoad uses it for the
  // initial state. With isBrowsingDir true again, later listing replies go to the table.
  ProgressWindowController* p = data_->progressView.get();
  data_->isDownloading = false;
  data_->isBrowsingDir = true;
  data_->progressViewIsShowing = false;
  data_->queueCount = 0;
  p->view()->setFileName("...");
  p->wholeFilesCount = 0;
  p->SendedFilesCount = 0;
  p->view()->setSendedCount(0);
  p->view()->setWholeCount(0);
  data_->filePaths.clear();
  data_->folderPaths.clear();
  p->view()->setLevel(0);
  p->view()->closeWindow();
}

void FileManagerWindowController::cencalDownloadOrUploadFile() {
  // Cancelling gives no completion callback, so this winds the batch down itself. Both panes are
  // refreshed, and the far listing's reply is handled after closeProgressView has set
  // isBrowsingDir again, so it reaches the table.
  downloadRequest_.cencalConnection();
  partnerTableRefreshPressed();
  getMyselfFileArrayWithPath();
  view_->setStatus("");
  closeProgressView();
}
