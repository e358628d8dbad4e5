#include "app/FileManager/downloadpartnerfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/FileManager/filemanagerwindowcontroller.h"
#include "app/platform/applog.h"
#include "app/platform/paths.h"
#include "talk/placefile/placefile.h"

using rkapp::AppLog;

std::string TransferSizeText(double bytes) {
  float v = static_cast<float>(bytes) / 1024;
  const char* format = "%.2fKB";
  if (v > 1024) {
    v = v / 1024;
    format = "%.2fMB";
    if (v > 1024) {
      v = v / 1024;
      format = "%.2fGB";
    }
  }
  char text[64];
  snprintf(text, sizeof(text), format, static_cast<double>(v));
  return text;
}

std::string EscapePathForUrl(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string TransferUrl(bool isDownload, int port, uint32_t clientId,
                        const std::string& remotePath) {
  // A name joined onto the computer level ("\") is that entry of the far
  // side's root: "\/d/x" is "/d/x". Escaped, the "\" stays part of a name
  // on the far side, which then looks for a folder called "\".
  std::string path =
      remotePath.compare(0, 2, "\\/") == 0 ? remotePath.substr(1) : remotePath;
  std::string auth = rkapp::Md5Hex(std::to_string(clientId) + path);
  return "http://127.0.0.1:" + std::to_string(port) + (isDownload ? "/file/get" : "/file/put") +
         "?auth=" + auth + "&path=" + EscapePathForUrl(path);
}

bool DownloadStatusOk(int status) {
  return status == 200 || status == 206;
}

DownloadPartnerFile::~DownloadPartnerFile() {
  cencalConnection();
}

void DownloadPartnerFile::starRequestDownloadFileWithFileManagerData(
    std::shared_ptr<FileManagerData> data, const std::string& remotePath,
    const std::string& localPath, bool isDownload) {
  cencalConnection();
  currentData_ = data;
  isDownloadFile = isDownload;
  localpath_ = localPath;
  std::string url = TransferUrl(isDownload, data->innerSrvPort, data->rkvClientID, remotePath);
  AppLog("rkvclientID  %u, RemotePath :%s  LocalPath:%s", data->rkvClientID, remotePath.c_str(),
         localPath.c_str());
  AppLog("URL:  %s", url.c_str());
  rkapp::URLRequest request;
  request.url = url;
  request.timeout_seconds = timeoutSeconds;
  if (isDownload) {
    request.method = "GET";  // no body
    std::string folder = ParentPath(localPath);
    if (folder.empty())
      folder = "/";
    if (!rkapp::MakeDirectories(folder))
      AppLog("error creating directory: %s", folder.c_str());
    // Written under a name no file had, so nothing of the person's is
    // touched until the whole body is there.
    fd_ = rkapp::CreateNewFileIn(folder, &temporary_);
    if (fd_ < 0) {
      AppLog("创建文件失败");
      Fail("无法写入文件：" + localPath);
      return;
    }
    request.outputFd = fd_;
    // The file takes its name on the connection's thread: flushing a large
    // file to the disk first takes long, and the window must not wait.
    request.finishOutput = [fd = fd_, temporary = temporary_,
                            target = localPath](int status) {
      int error = 0;
      if (!DownloadStatusOk(status) ||
          talk_base::PlaceFile(fd, temporary, target, talk_base::kPlaceNoReplace, &error))
        return 0;
      return error != 0 ? error : EIO;
    };
  } else {
    request.method = "PUT";
    // Opened here, read as it is sent; a file that cannot be read fails
    // here rather than replacing the remote one with nothing. Not blocking:
    // only a regular file is sent, and a pipe must not hold the window.
    struct stat st;
    if (stat(localPath.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      fd_ = open(localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)))
      DropFile();
    if (fd_ < 0) {
      Fail("无法读取文件：" + localPath);
      return;
    }
    request.bodyFd = fd_;
    request.bodySize = static_cast<int64_t>(st.st_size);
  }
  totalBytes_ = -1;
  status_ = 0;
  connection_ = rkapp::URLConnection::Start(std::move(request), this);
}

void DownloadPartnerFile::cencalConnection() {
  if (connection_) {
    connection_->cancel();
    connection_.reset();  // the connection's thread is done with the file
  }
  DropFile();
}

void DownloadPartnerFile::DropFile() {
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
  if (!temporary_.empty())
    unlink(temporary_.c_str());
  temporary_.clear();
}

void DownloadPartnerFile::KeepDownload() {
  close(fd_);
  fd_ = -1;
  temporary_.clear();
}

void DownloadPartnerFile::Fail(const std::string& message) {
  connection_.reset();
  DropFile();
  if (createFileDelegate != nullptr)
    createFileDelegate->showErrorAlertViewWithMessage(message, currentData_);
}

void DownloadPartnerFile::didReceiveResponse(int status) {
  status_ = status;
}

void DownloadPartnerFile::didReceiveResponseLength(int64_t expected) {
  totalBytes_ = expected;
}

void DownloadPartnerFile::didWriteData(int64_t written) {
  if (!isDownloadFile)
    return;
  float fraction = static_cast<float>(written) / static_cast<float>(totalBytes_);
  if (createFileDelegate != nullptr)
    createFileDelegate->uploadDownloadingProgressWithType(
        "正在下载", localpath_, fraction, TransferSizeText(static_cast<double>(written)),
        TransferSizeText(static_cast<double>(totalBytes_)), currentData_);
}

void DownloadPartnerFile::didSendBodyData(int64_t sent, int64_t total) {
  if (isDownloadFile || total == 0)
    return;
  float fraction = static_cast<float>(sent) / static_cast<float>(total);
  if (createFileDelegate != nullptr)
    createFileDelegate->uploadDownloadingProgressWithType(
        "正在上传", localpath_, fraction, TransferSizeText(static_cast<double>(sent)),
        TransferSizeText(static_cast<double>(total)), currentData_);
}

void DownloadPartnerFile::didFinishLoading() {
  connection_.reset();  // its thread has left the file
  bool ok = isDownloadFile ? DownloadStatusOk(status_)
                           : (status_ == 200 || status_ == 201 || status_ == 206);
  if (!ok) {
    // An error page is not the file: nothing is kept or counted.
    AppLog("------上传出错-------HTTP %d", status_);
    Fail("请求失败(" + std::to_string(status_) + ")");
    return;
  }
  if (isDownloadFile)
    KeepDownload();
  DropFile();
  if (createFileDelegate == nullptr)
    return;
  if (isDownloadFile)
    createFileDelegate->createDownloadFileWithContect(localpath_, currentData_);
  else
    createFileDelegate->uploadPartnerTableAfterUploadFileWithFileManagerData(currentData_);
}

void DownloadPartnerFile::didFailWithError(const std::string& error) {
  AppLog("------上传出错-------%s", error.c_str());
  Fail("请求超时");
}

void DownloadPartnerFile::didFailWriting(int error) {
  AppLog("------下载出错-------%s", strerror(error));
  Fail("无法写入文件：" + localpath_);
}
