#pragma once

// One file body at a time between this computer and the remote one, as an
// HTTP GET ("/file/get") or PUT ("/file/put") to 127.0.0.1 at the file
// session's local port, which the client library carries through the
// tunnel; and the progress window's counts. Main thread: every connection
// event arrives on the main queue.

#include <stdint.h>

#include <memory>
#include <string>

#include "app/platform/urlloader.h"

class FileManagerData;

class createNewFileDelegate {
 public:
  virtual ~createNewFileDelegate() = default;
  virtual void createDownloadFileWithContect(const std::string& body, const std::string& localPath,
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

class DownloadPartnerFile : public rkapp::URLConnectionDelegate {
 public:
  DownloadPartnerFile() = default;
  ~DownloadPartnerFile() override;

  // Starts one transfer; an upload reads the whole local file first and
  // fails the file when it cannot be read.
  void starRequestDownloadFileWithFileManagerData(std::shared_ptr<FileManagerData> data,
                                                  const std::string& remotePath,
                                                  const std::string& localPath, bool isDownload);
  // Stops the running request; no completion or failure follows.
  void cencalConnection();
  bool running() const { return connection_ != nullptr; }

  bool isDownloadFile = false;
  createNewFileDelegate* createFileDelegate = nullptr;  // not owned
  // Tests: the idle time-out of a request (default 60 s).
  int timeoutSeconds = 60;

  // URLConnectionDelegate
  void didReceiveResponse(int status) override;
  void didReceiveResponseLength(int64_t expected) override;
  void didReceiveData(const std::string& bytes) override;
  void didSendBodyData(int64_t sent, int64_t total) override;
  void didFinishLoading() override;
  void didFailWithError(const std::string& error) override;

 private:
  void Fail(const std::string& message);

  std::string mutabledata_;
  int64_t totalBytes_ = -1;
  int status_ = 0;
  std::string localpath_;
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
