#include "app/FileManager/downloadpartnerfile.h"

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>

#include "app/FileManager/filemanagerwindowcontroller.h"
#include "app/platform/applog.h"
#include "app/platform/paths.h"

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
  } else {
    request.method = "PUT";
    // The whole file, read before the request starts; a file that cannot
    // be read fails here rather than replacing the remote one with nothing.
    struct stat st;
    bool regular = stat(localPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::ifstream in;
    if (regular)
      in.open(localPath, std::ios::binary);
    if (in.is_open()) {
      request.body.resize(static_cast<size_t>(st.st_size));
      in.read(&request.body[0], static_cast<std::streamsize>(request.body.size()));
      // A file that shrank while it was read: what was there is sent.
      request.body.resize(static_cast<size_t>(in.gcount()));
    }
    if (!in.is_open() || in.bad()) {
      Fail("无法读取文件：" + localPath);
      return;
    }
  }
  mutabledata_.clear();
  totalBytes_ = -1;
  status_ = 0;
  connection_ = rkapp::URLConnection::Start(std::move(request), this);
}

void DownloadPartnerFile::cencalConnection() {
  if (connection_) {
    connection_->cancel();
    connection_.reset();
  }
}

void DownloadPartnerFile::Fail(const std::string& message) {
  connection_.reset();
  if (createFileDelegate != nullptr)
    createFileDelegate->showErrorAlertViewWithMessage(message, currentData_);
}

void DownloadPartnerFile::didReceiveResponse(int status) {
  status_ = status;
}

void DownloadPartnerFile::didReceiveResponseLength(int64_t expected) {
  totalBytes_ = expected;
}

void DownloadPartnerFile::didReceiveData(const std::string& bytes) {
  mutabledata_ += bytes;
  if (!isDownloadFile)
    return;  // an upload's reply is no progress of the file
  float fraction = static_cast<float>(mutabledata_.size()) / static_cast<float>(totalBytes_);
  if (createFileDelegate != nullptr)
    createFileDelegate->uploadDownloadingProgressWithType(
        "正在下载", localpath_, fraction, TransferSizeText(static_cast<double>(mutabledata_.size())),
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
  std::unique_ptr<rkapp::URLConnection> done = std::move(connection_);
  bool ok = isDownloadFile ? (status_ == 200 || status_ == 206)
                           : (status_ == 200 || status_ == 201 || status_ == 206);
  if (!ok) {
    // An error page is not the file: nothing is written or counted.
    AppLog("------上传出错-------HTTP %d", status_);
    Fail("请求失败(" + std::to_string(status_) + ")");
    return;
  }
  if (createFileDelegate == nullptr)
    return;
  if (isDownloadFile) {
    std::string body;
    body.swap(mutabledata_);
    createFileDelegate->createDownloadFileWithContect(body, localpath_, currentData_);
  } else {
    createFileDelegate->uploadPartnerTableAfterUploadFileWithFileManagerData(currentData_);
  }
}

void DownloadPartnerFile::didFailWithError(const std::string& error) {
  AppLog("------上传出错-------%s", error.c_str());
  Fail("请求超时");
}
