#pragma once

// One file body at a time between this computer and the remote one, as an
// HTTP GET ("/file/get") or PUT ("/file/put") to 127.0.0.1 at the file
// session's local port, which the client library carries through the
// tunnel; and the progress window's counts. Main thread: every connection
// event arrives on the main queue. Bodies never pass through memory whole:
// the connection's own thread reads an upload from its file and writes a
// download to a file of a new name beside the target, which takes the
// target's name only once the whole body is there.

#include <stdint.h>

#include <memory>
#include <string>

#include "app/platform/urlloader.h"

class FileManagerData;

class createNewFileDelegate {
 public:
  virtual ~createNewFileDelegate() = default;
  // The file at localPath is complete.
  virtual void createDownloadFileWithContect(const std::string& localPath,
                                             std::shared_ptr<FileManagerData> data) = 0;
  virtual void uploadPartnerTableAfterUploadFileWithFileManagerData(
      std::shared_ptr<FileManagerData> data) = 0;
  virtual void showErrorAlertViewWithMessage(const std::string& message,
                                             std::shared_ptr<FileManagerData> data) = 0;
  virtual void uploadDownloadingProgressWithType(const std::string& type,
                                                 const std::string& fileName, float value,
                                                 const std::string& sendedSize,
                                                 const std::string& wholeSize,
                                                 std::shared_ptr<FileManagerData> data) = 0;
};

// "%.2fKB", "%.2fMB" or "%.2fGB" of a byte count (single precision).
std::string TransferSizeText(double bytes);
// The path for a URL query: every byte but the unreserved characters and
// "/" as %XX.
std::string EscapePathForUrl(const std::string& path);
// The URL of one transfer.
std::string TransferUrl(bool isDownload, int port, uint32_t clientId, const std::string& remotePath);
// A download's response status that carries the file.
bool DownloadStatusOk(int status);

class DownloadPartnerFile : public rkapp::URLConnectionDelegate {
 public:
  DownloadPartnerFile() = default;
  ~DownloadPartnerFile() override;

  // Starts one transfer. A download's folder is made when missing; a file
  // that cannot be read (upload) or a folder where no file can be made
  // (download) fails the file at once.
  void starRequestDownloadFileWithFileManagerData(std::shared_ptr<FileManagerData> data,
                                                  const std::string& remotePath,
                                                  const std::string& localPath, bool isDownload);
  // Stops the running request and removes what a download had written; no
  // completion or failure follows.
  void cencalConnection();
  bool running() const { return connection_ != nullptr; }

  bool isDownloadFile = false;
  createNewFileDelegate* createFileDelegate = nullptr;  // not owned
  // Tests: the idle time-out of a request (default 60 s).
  int timeoutSeconds = 60;

  // URLConnectionDelegate
  void didReceiveResponse(int status) override;
  void didReceiveResponseLength(int64_t expected) override;
  void didWriteData(int64_t written) override;
  void didSendBodyData(int64_t sent, int64_t total) override;
  void didFinishLoading() override;
  void didFailWithError(const std::string& error) override;
  void didFailWriting(int error) override;

 private:
  void Fail(const std::string& message);
  // Closes the transfer's file; a download's unfinished file is removed.
  void DropFile();
  // The finished download has its name (given on the connection's thread,
  // on the disk before it): closes it and forgets the name it was written
  // under.
  void KeepDownload();

  int64_t totalBytes_ = -1;
  int status_ = 0;
  std::string localpath_;
  int fd_ = -1;            // the file being read or written; -1 when none
  std::string temporary_;  // a download's file until it is whole
  std::unique_ptr<rkapp::URLConnection> connection_;
  std::shared_ptr<FileManagerData> currentData_;
};

// The progress window under its controller.
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual void showWindow() = 0;
  virtual void closeWindow() = 0;
  virtual void setFileName(const std::string& text) = 0;
  virtual void setLevel(double fraction) = 0;
  virtual void setDeclare(const std::string& text) = 0;
  virtual void setSendedCount(int n) = 0;
  virtual void setWholeCount(int n) = 0;
  virtual void setWholeSize(const std::string& text) = 0;
  virtual void setSendedSize(const std::string& text) = 0;
};

class ProgressDelegate {
 public:
  virtual ~ProgressDelegate() = default;
  virtual void cencalDownloadOrUploadFile() = 0;
};

class ProgressWindowController {
 public:
  explicit ProgressWindowController(ProgressView* view) : view_(view) {}
  ProgressView* view() { return view_; }
  // The cancel button.
  void cancelButtonPresssed() {
    if (progressDelegate != nullptr)
      progressDelegate->cencalDownloadOrUploadFile();
  }

  int wholeFilesCount = 0;
  int SendedFilesCount = 0;
  ProgressDelegate* progressDelegate = nullptr;  // not owned

 private:
  ProgressView* view_;
};
