#pragma once

// The file-manager window of one remote computer: a local pane ("myself")
// browsed on this file system and a remote pane ("partner") browsed by
// request IQs, the transfer queue that moves single files and whole
// folders between them one file at a time, and the progress window.
// FileManagerData is the window's state. Main thread only; the IQ parser
// and the transfer object deliver on the main queue.

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "app/FileManager/downloadpartnerfile.h"
#include "app/FileManager/iqparser.h"
#include "app/platform/paths.h"
#include "app/presentparser.h"

class AppManager;

class FileManagerData {
 public:
  // Seven digits, seeded with the current second (two records made in the
  // same second get the same nonce); kept in randNumber.
  std::string createRandNumber();

  bool isBrowsingDir = true;
  bool isDownloading = false;
  bool progressViewIsShowing = false;
  uint32_t rkvsFileID = 0;
  uint32_t rkvClientID = 0;
  int innerSrvPort = 0;
  int queueCount = 0;
  std::string serverAdress;
  std::string uid;
  std::string fileToken;
  std::vector<Json::Value> partnerTableArray;
  std::string partnerPathString;  // empty: not set yet
  std::vector<std::string> filePaths;
  std::vector<std::string> folderPaths;
  std::string superLocalPath;
  std::string superRemotePath;
  std::unique_ptr<ProgressWindowController> progressView;
  std::vector<Json::Value> myselfTableArray;
  std::string myselfPathString = rkapp::UsersFolder();
  std::string randNumber;
  std::string partnerName;
};

// The window under the controller.
class FileManagerView {
 public:
  virtual ~FileManagerView() = default;
  virtual void showWindow() = 0;
  virtual void closeWindow() = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setUidLabel(const std::string& text) = 0;
  virtual void setStatus(const std::string& text) = 0;
  virtual void setMyPath(const std::string& text) = 0;
  virtual void setPartnerPath(const std::string& text) = 0;
  virtual void reloadMyself() = 0;
  virtual void reloadPartner() = 0;
  // The selected row, -1 when none.
  virtual int selectedPartnerRow() = 0;
  virtual int selectedMyselfRow() = 0;
  // "请输入新建文件夹名：" with a field preset to "新建文件夹"; true on
  // "确定" with the typed name.
  virtual bool askFolderName(std::string* name) = 0;
  // "是否要删除文件“name”？"; true on "是".
  virtual bool confirmDelete(const std::string& name) = 0;
  virtual void showAlert(const std::string& message, const std::string& informative) = 0;
};

// The text of one cell: table "partner" or "myself", a column identifier.
std::string FileCellText(const std::string& table, const std::string& column,
                         const Json::Value& row);
// The pane's size text of a value (number or decimal text).
std::string FileSizeText(const Json::Value& value);
// The path rules of the panes.
std::string JoinPath(const std::string& path, const std::string& name);
std::string ParentPath(const std::string& path);
// A remote path as the window shows it: with one separator wherever the
// sent or echoed form has several.
std::string PartnerPathText(const std::string& path);
std::string LastComponent(const std::string& path);
// A name a remote listing may give: not empty, ".", "..", and without "/"
// or NUL.
bool SafeRemoteName(const std::string& name);
// The local rows of a folder (rule of the local pane).
std::vector<Json::Value> ListLocalFolder(const std::string& folder);

class FileManagerWindowController : public fileListDelegate,
                                    public ovraDelegate,
                                    public createNewFileDelegate,
                                    public ProgressDelegate,
                                    public std::enable_shared_from_this<FileManagerWindowController> {
 public:
  // Not owned: manager, view, progress view. Claims the IQ parser's slot.
  static std::shared_ptr<FileManagerWindowController> Create(AppManager* manager,
                                                             FileManagerView* view,
                                                             ProgressView* progress);
  ~FileManagerWindowController() override;

  void setServerAdress(int number) { serverAdress_ = number; }
  int serverAdress() const { return serverAdress_; }
  // Loads the window's state from the file session's record, probes the
  // partner and lists the local pane.
  void windowDidLoad();
  std::shared_ptr<FileManagerData> getCurrentFileManagerData() { return data_; }
  DownloadPartnerFile* downloadRequest() { return &downloadRequest_; }

  // Remote pane.
  void doubleClickPartnerTable(int row);
  void backButtonPress();
  void partnerGoBackTopDirectory();
  void partnerTableRefreshPressed();
  void partnerBuildNewFile();
  void PartnerDeleteFileButtonPressed();
  // Local pane.
  void doubleClickMyselfTable(int row);
  void myselfBackButtonPressed();
  void myselfGoBackTopDirectory();
  void myselfTableRefreshPressed();
  void myselfBuildNewFiie();
  void myselfDeleteFileButtonPressed();
  void getMyselfFileArrayWithPath();
  // Transfers.
  void downloadFile();
  void uploadFile();
  // Closing: ends the file session, cancels a running transfer, leaves
  // every registry and delegate slot; answers true.
  bool windowShouldClose();

  // fileListDelegate
  void updatePartnerFileListWithData(const Json::Value& reply) override;
  void DeleteOrCreateFile(bool isDelete, bool succeeded) override;
  // ovraDelegate
  void reciveOvraPacket(std::shared_ptr<PresencePacket> packet) override;
  // createNewFileDelegate
  void createDownloadFileWithContect(const std::string& localPath,
                                     std::shared_ptr<FileManagerData> data) override;
  void uploadPartnerTableAfterUploadFileWithFileManagerData(
      std::shared_ptr<FileManagerData> data) override;
  void showErrorAlertViewWithMessage(const std::string& message,
                                     std::shared_ptr<FileManagerData> data) override;
  void uploadDownloadingProgressWithType(const std::string& type, const std::string& fileName,
                                         float value, const std::string& sendedSize,
                                         const std::string& wholeSize,
                                         std::shared_ptr<FileManagerData> data) override;
  // ProgressDelegate
  void cencalDownloadOrUploadFile() override;

 private:
  FileManagerWindowController(AppManager* manager, FileManagerView* view, ProgressView* progress);
  void SendList(const std::string& path, bool claim, const std::string& status);
  void SendRequest(const std::string& requestType, const std::string& path,
                   const std::string* name, const std::string* dataType, bool claim);
  void ClaimParser();
  void ShowPartnerRows(const Json::Value& reply);
  void CollectListing(const Json::Value& reply);
  void fileConnectionRequest(int row, bool isDownload);
  void createUploadFilePathsWithSuperPath(const std::string& folder);
  void beginDownloadOrUploadFileRequest(bool isDownload);
  void showProgressWindowControllerWithWholeFilesCount(int count);
  void closeProgressView();
  bool Idle() const { return data_->isBrowsingDir && !data_->isDownloading; }

  AppManager* manager_;
  std::weak_ptr<AppManager> managerAlive_;
  FileManagerView* view_;
  int serverAdress_ = 0;
  bool closed_ = false;
  std::shared_ptr<FileManagerData> data_;
  DownloadPartnerFile downloadRequest_;
};
