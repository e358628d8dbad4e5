#pragma once

// Tests of the file-manager window: a recording window and progress view,
// the far side's remote file manager answering the window's request IQs
// over a folder, and a fixture that opens the window against a local
// stand-in of the far side's file server.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/FileManager/filemanagerwindowcontroller.h"
#include "app/appmanager_testutil.h"
#include "app/fakerkcore_testutil.h"
#include "app/platform/mainqueue.h"
#include "app/platform/paths.h"
#include "app/sessionrecords.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace filetest {

using rkapp::MainQueue;

// Returns the text between the first "<![CDATA[" and the first "]]>", skipping the 9 characters of
// the opening marker; "<d><![CDATA[{}]]></d>" gives "{}". Returns an empty string when either
// marker is absent.
inline std::string Cdata(const std::string& stanza) {
  size_t a = stanza.find("<![CDATA["), b = stanza.find("]]>");
  if (a == std::string::npos || b == std::string::npos)
    return "";
  return stanza.substr(a + 9, b - a - 9);
}

// The IQ is always addressed from 9@ to 1@ with id "x". The data is XML-escaped unless cdata is
// set, in which case it is wrapped unescaped.
inline std::string Reply(const std::string& type, const std::string& data, bool cdata = false) {
  std::string body = cdata ? "<![CDATA[" + data + "]]>" : rkapp::XmlEscape(data);
  return "<cli:iq from=\"9@rokva.test/rk_m\" to=\"1@rokva.test/rk_m\" type=\"result\" id=\"x\" "
         "xmlns:cli=\"jabber:client\"><query xmlns=\"rk:filemanager\"><response type=\"" + type +
         "\"><data>" + body + "</data></response></query></cli:iq>";
}

// Each round runs whatever is pending and stops once a round runs nothing. The 100-round cap ends
// a task that keeps posting new work.
inline void Drain() {
  for (int i = 0; i < 100 && MainQueue::Get().RunPending() > 0; ++i) {
  }
}


// askFolderName always supplies typedName and confirmDelete always agrees, so create and delete go
// ahead without a prompt. Both selected rows start at -1.
class RecordingFileView : public FileManagerView {
 public:
  // FileManagerView
  void showWindow() override {}
  void closeWindow() override { lines.push_back("close"); }
  void setTitle(const std::string& t) override { title = t; }
  void setUidLabel(const std::string&) override {}
  void setStatus(const std::string& t) override { status = t; }
  void setMyPath(const std::string& t) override { myPath = t; }
  void setPartnerPath(const std::string& t) override { partnerPath = t; }
  void reloadMyself() override {}
  void reloadPartner() override { ++partnerReloads; }
  int selectedPartnerRow() override { return partnerRow; }
  int selectedMyselfRow() override { return myselfRow; }
  bool askFolderName(std::string* n) override {
    *n = typedName;
    return true;
  }
  bool confirmDelete(const std::string&) override { return true; }
  void showAlert(const std::string& m, const std::string& i) override {
    lines.push_back("alert " + m + " / " + i);
  }
  // What the progress window shows.
  void setFileName(const std::string& t) { progressFile = t; }
  void setLevel(double f) { level = f; }
  void setDeclare(const std::string& t) { declare = t; }
  void setSendedCount(int n) { sent = n; }
  void setWholeCount(int n) { whole = n; }
  void setWholeSize(const std::string& t) { wholeSize = t; }
  void setSendedSize(const std::string& t) { sentSize = t; }

  std::vector<std::string> lines;
  std::string title, status, myPath, partnerPath, typedName = "新建文件夹";
  std::string progressFile, declare, wholeSize, sentSize;
  // The whole count as it stood when the progress window opened, set by Progress::showWindow.
  int shownWhole = 0;
  int partnerReloads = 0, partnerRow = -1, myselfRow = -1, sent = 0, whole = 0;
  double level = 0;
  bool progressShown = false;
};

class Progress : public ProgressView {
 public:
  explicit Progress(RecordingFileView* v) : v_(v) {}
  void setTitle(const std::string& t) override { title = t; }
  void showWindow() override {
    v_->progressShown = true;
    // Snapshotting whole here lets a test check that the total was set before the window appeared.
    v_->shownWhole = v_->whole;
  }
  void closeWindow() override { v_->progressShown = false; }
  void setFileName(const std::string& t) override { v_->setFileName(t); }
  void setLevel(double f) override { v_->setLevel(f); }
  void setDeclare(const std::string& t) override { v_->setDeclare(t); }
  void setSendedCount(int n) override { v_->setSendedCount(n); }
  void setWholeCount(int n) override { v_->setWholeCount(n); }
  void setWholeSize(const std::string& t) override { v_->setWholeSize(t); }
  void setSendedSize(const std::string& t) override { v_->setSendedSize(t); }
  std::string title;

 private:
  RecordingFileView* v_;
};

// The far side's remote file manager as the test's own peer: answers the
// window's request IQs over a folder, with the listing JSON that side
// writes (sizes as decimal texts, "root" echoing the path, the machine-root
// listing for "/" and "\").
class FarSide {
 public:
  explicit FarSide(const std::string& root) : root_(root) {}
  // Answers every request sent since the last call; how many.
  int Answer() {
    int n = 0;
    auto calls = fakecore::Calls();
    for (size_t i = seen_; i < calls.size(); ++i) {
      const std::string& c = calls[i];
      if (c.find("rk:filemanager") == std::string::npos)
        continue;
      Json::Value req;
      if (!rkapp::ParseJson(Cdata(c), &req))
        continue;
      size_t t = c.find("<request type=\"") + 15;
      std::string type = c.substr(t, c.find('"', t) - t);
      requests.push_back(type + " " + req["path"].asString());
      fakecore::Registered().message(Reply(type, Answer(type, req)).c_str());
      ++n;
    }
    // Moving seen_ past every call seen means each request is answered at most once. Settle relies
    // on a zero return to know nothing is pending.
    seen_ = calls.size();
    return n;
  }
  std::vector<std::string> requests;
  // Tests: the next listing answers this JSON instead.
  std::string override_;

 private:
  // Backslashes become slashes before appending to the root, so "\/in" maps to root + "//in", the
  // same folder as root/in.
  std::string Local(const std::string& path) {
    std::string p = path;
    for (char& ch : p)
      if (ch == '\\')
        ch = '/';
    return root_ + p;
  }
  // Create makes path/name with mkdir and delete removes the path with rm -rf. Both answer ret 0
  // on success and ret 500 otherwise. Every other type is answered as a listing.
  std::string Answer(const std::string& type, const Json::Value& req) {
    std::string path = req["path"].asString();
    if (type == "create") {
      return mkdir(Local(JoinPath(path, req["name"].asString())).c_str(), 0755) == 0
                 ? "{\"ret\":0,\"msg\":\"Ok\"}"
                 : "{\"ret\":500,\"msg\":\"internal server error\"}";
    }
    if (type == "delete") {
      std::string cmd = "rm -rf '" + Local(path) + "'";
      return system(cmd.c_str()) == 0 ? "{\"ret\":0,\"msg\":\"Ok\"}" : "{\"ret\":500}";
    }
    if (!override_.empty()) {
      std::string o;
      o.swap(override_);
      return o;
    }
    Json::Value out(Json::objectValue);
    // Both "/" and "\" stand for the machine root. That listing reports path "/", type "computer"
    // and an empty volume array, yet still lists the far folder's own entries.
    bool top = path == "/" || path == "\\";
    out["root"]["path"] = top ? "/" : path;
    if (top) {
      out["root"]["type"] = "computer";
      out["volume"] = Json::Value(Json::arrayValue);
    } else {
      out["root"]["type"] = "folder";
    }
    out["file"] = Json::Value(Json::arrayValue);
    out["folder"] = Json::Value(Json::arrayValue);
    for (const Json::Value& row : ListLocalFolder(Local(top ? "/" : path))) {
      Json::Value e(Json::objectValue);
      e["name"] = row["name"];
      e["ct"] = row["ct"];
      e["mt"] = row["mt"];
      if (row["type"].asString() == "folder") {
        out["folder"].append(e);
      } else {
        // The file size comes from stat and is sent as decimal text, which the window then formats
        // (for example "1024.00MB" for 2^30 bytes).
        struct stat st;
        stat(Local(JoinPath(path, row["name"].asString())).c_str(), &st);
        e["size"] = std::to_string(st.st_size);
        e["type"] = "file";
        out["file"].append(e);
      }
    }
    return rkapp::CompactJson(out);
  }
  std::string root_;
  size_t seen_ = 0;
};

// The parent folders are created from everything before the last '/', so the path is expected to
// contain one.
inline void WriteFile(const std::string& path, const std::string& body) {
  rkapp::MakeDirectories(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << body;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::Get().Reset();
    setenv("RK_APP_XMPP_DOMAIN", "rokva.test", 1);
    manager_ = AppManager::Create();
    ConnectionManagerData* s = ConnectionManagerData::shareManager();
    s->fileuid = "9@rokva.test/rk_m";
    s->fileToken = "TOKEN";
    s->filesid = 21;
    s->rkvclientID = 77;
    local_ = tmp_.path() + "local";
    far_ = tmp_.path() + "far";
    rkapp::MakeDirectories(local_);
    rkapp::MakeDirectories(far_);
    ASSERT_TRUE(server_.Start({"python3", rktest::SourceDir() +
                                              "/app/FileManager/fileserver_standin_testutil.py",
                               far_, "77"}));
    std::string line = server_.ReadLine(60000);
    ASSERT_EQ(0u, line.rfind("port ", 0)) << line;
    s->innerSrvPort = atoi(line.c_str() + 5);
    // Clearing the calls here makes the window's own requests the first entries FarSide reads,
    // since its seen_ starts at 0.
    fakecore::ClearCalls();
    progress_ = std::make_unique<Progress>(&view_);
    window_ = FileManagerWindowController::Create(manager_.get(), &view_, progress_.get());
    window_->setServerAdress(9);
    // The window is filed under "9", matching setServerAdress(9) and the "9@" sender of FarSide's
    // replies.
    manager_->fileWindowDic["9"] = window_;
    window_->windowDidLoad();
    // FarSide must exist before Settle, which calls Answer on every round.
    peer_ = std::make_unique<FarSide>(far_);
    // The probe reply with the window's nonce lists the top.
    auto reply = std::make_shared<PresencePacket>();
    // The probe reply carries the window's own nonce; item_name becomes part of the title checked
    // below.
    reply->ovra_probe = window_->getCurrentFileManagerData()->randNumber;
    reply->item_name = "远端";
    window_->reciveOvraPacket(reply);
    Settle();
    EXPECT_EQ("文件管理－远端(9)", view_.title);
  }
  void TearDown() override {
    // The window is closed and released before the manager. The drain then runs tasks posted
    // during shutdown before the queue is reset.
    window_->windowShouldClose();
    window_.reset();
    manager_.reset();
    Drain();
    MainQueue::Get().Reset();
  }
  // Runs the main queue and the far side until done() holds; `seconds` at
  // most.
  bool RunUntil(const std::function<bool()>& done, int seconds = 60) {
    // Answering before each drain lets replies delivered through the callback run in the same
    // round. Returns false if done() never holds within the limit, checking every 5 ms.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      peer_->Answer();
      Drain();
      if (done())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Until nothing is left to answer and no transfer runs.
  void Settle() {
    // Answer and RunPending do work of their own here. The state counts as settled only when both
    // find nothing, the window is browsing, nothing downloads and the queue count is 0.
    ASSERT_TRUE(RunUntil([this] {
      auto d = window_->getCurrentFileManagerData();
      return peer_->Answer() == 0 && MainQueue::Get().RunPending() == 0 && d->isBrowsingDir &&
             !d->isDownloading && d->queueCount == 0;
    }));
  }
  // Index of the first row whose name matches, or -1.
  int RowOf(const std::vector<Json::Value>& rows, const std::string& name) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i]["name"].asString() == name)
        return static_cast<int>(i);
    return -1;
  }
  void OpenLocal(const std::string& folder) {
    // Setting the path directly and then pressing refresh reloads the local table from that
    // folder.
    window_->getCurrentFileManagerData()->myselfPathString = folder;
    window_->myselfTableRefreshPressed();
  }
  void OpenRemote(const std::string& name) {
    auto d = window_->getCurrentFileManagerData();
    // An absent name passes row -1 to the double-click handler.
    window_->doubleClickPartnerTable(RowOf(d->partnerTableArray, name));
    Settle();
  }

  rktest::TempFolder tmp_{"rkapp-files"};
  std::string local_, far_;
  rktest::PeerProcess server_;
  ScratchDefaults defaults_;
  std::shared_ptr<AppManager> manager_;
  RecordingFileView view_;
  std::unique_ptr<Progress> progress_;
  std::shared_ptr<FileManagerWindowController> window_;
  std::unique_ptr<FarSide> peer_;
};

}  // namespace filetest
