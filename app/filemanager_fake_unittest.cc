// The file-manager window's logic against the fake client library: the
// request writer and reply reader, the cell formats, browsing both panes
// with a far side that answers with the remote file manager's own listing
// JSON, and the transfer queue against a local stand-in of the far side's
// file server (single files and folders both ways, error statuses, cancel,
// time-out, hostile names).
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/FileManager/filemanagerwindowcontroller.h"
#include "app/filemanager_testutil.h"
#include "app/appmanager_testutil.h"
#include "app/fakerkcore_testutil.h"
#include "app/platform/mainqueue.h"
#include "app/platform/paths.h"
#include "app/sessionrecords.h"
#include "talk/placefile/placefile_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace {

using rkapp::MainQueue;
using namespace filetest;

TEST(IQPacket, RequestTexts) {
  std::string name = "a]]>b<&\"", type = "file";
  struct {
    const char* request;
    const std::string* name;
    const char* path;
    const std::string* dataType;
    const char* json;
  } cases[] = {
      {"list", nullptr, "\\", nullptr, "{\"auth\":\"T\",\"path\":\"\\\\\",\"name\":null,\"type\":null}"},
      {"create", &name, "/home/u", nullptr,
       "{\"auth\":\"T\",\"path\":\"/home/u\",\"name\":\"a]]\\u003eb<&\\\"\",\"type\":null}"},
      {"delete", nullptr, "/x>y", &type,
       "{\"auth\":\"T\",\"path\":\"/x\\u003ey\",\"name\":null,\"type\":\"file\"}"},
  };
  for (const auto& c : cases) {
    IQPacket p;
    testing::internal::CaptureStderr();
    std::string text = p.sendFileListRequestToPartner("J&1@d/rk_m", "T", "get", c.request, c.name,
                                                      c.path, c.dataType);
    // The log shows the request with its token masked.
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, logged.find("{\"auth\":\"##\",")) << logged;
    EXPECT_EQ(std::string::npos, logged.find("\"T\"")) << logged;
    std::string head = "<iq id=\"" + p.idStr +
                       "\" to=\"J&amp;1@d/rk_m\" type=\"get\"><query xmlns= \"rk:filemanager\">"
                       "<request type=\"" + c.request + "\"><data><![CDATA[";
    EXPECT_EQ(head + c.json + "]]></data></request></query></iq>", text);
    EXPECT_EQ(0u, p.idStr.rfind("iOS", 0));
    Json::Value v;
    EXPECT_TRUE(rkapp::ParseJson(Cdata(text), &v)) << text;
  }
  IQPacket p;
  EXPECT_EQ("", p.sendFileListRequestToPartner("J", "T", "get", "list", nullptr, "", nullptr));
  EXPECT_EQ("", p.sendFileListRequestToPartner("J", "", "get", "list", nullptr, "/", nullptr));
}

class RecordingFiles : public fileListDelegate {
 public:
  void updatePartnerFileListWithData(const Json::Value& reply) override {
    lines.push_back("list " + rkapp::CompactJson(reply));
  }
  void DeleteOrCreateFile(bool isDelete, bool ok) override {
    lines.push_back(std::string(isDelete ? "delete " : "create ") + (ok ? "ok" : "failed"));
  }
  std::vector<std::string> lines;
};

TEST(IQParser, RepliesReachTheSlotOnTheMainQueue) {
  MainQueue::Get().Reset();
  IQParser parser;
  RecordingFiles files;
  parser.FileDelegate = &files;
  struct {
    std::string text;
    const char* want;  // null: nothing
  } cases[] = {
      {Reply("list", "{\"root\":{\"path\":\"/a&b<c>\"}}"), "list {\"root\":{\"path\":\"/a&b<c>\"}}"},
      {Reply("list", "{\"root\":{\"path\":\"/\"}}", true), nullptr},
      {Reply("list", "{\"ret\":401,\"msg\":\"unauthorized\"}"), "list {\"msg\":\"unauthorized\",\"ret\":401}"},
      {Reply("list", "not json"), "list null"},
      {Reply("delete", "{\"ret\":0,\"msg\":\"Ok\"}"), "delete ok"},
      {Reply("create", "{\"ret\":500,\"msg\":\"internal server error\"}"), "create failed"},
      {Reply("rename", "{\"ret\":0,\"msg\":\"Ok\"}"), nullptr},
      {"<cli:iq type=\"result\" xmlns:cli=\"jabber:client\"><query/></cli:iq>", nullptr},
      {"<cli:iq type=\"result\"><data>{}", nullptr},
  };
  for (const auto& c : cases) {
    files.lines.clear();
    parser.stariqXMLParser(c.text);
    EXPECT_TRUE(files.lines.empty());
    Drain();
    if (c.want != nullptr)
      EXPECT_EQ(std::vector<std::string>{c.want}, files.lines) << c.text;
    else
      EXPECT_TRUE(files.lines.empty()) << c.text;
  }
  // A reply after the window let go of the slot reaches nobody.
  parser.stariqXMLParser(Reply("delete", "{\"msg\":\"Ok\"}"));
  parser.FileDelegate = nullptr;
  Drain();
  MainQueue::Get().Reset();
}

TEST(FileCells, SizesNamesAndPaths) {
  struct {
    Json::Value v;
    const char* text;
  } sizes[] = {{1024, "1024.00B"}, {1025, "1.00KB"},  {1048576, "1024.00KB"}, {"2097152", "2.00MB"},
               {0, "---"},         {1, "---"},        {Json::Value(), "---"},  {"x", "---"},
               {3221225472.0, "3.00GB"}};
  for (const auto& s : sizes)
    EXPECT_EQ(s.text, FileSizeText(s.v)) << rkapp::CompactJson(s.v);
  EXPECT_EQ("3.00MB", TransferSizeText(3 * 1048576.0));
  EXPECT_EQ("1024.00KB", TransferSizeText(1048576));
  EXPECT_EQ("1.00MB", TransferSizeText(1048577));

  Json::Value volume(Json::objectValue), bare(Json::objectValue), file(Json::objectValue);
  volume["name"] = "N";
  volume["volume"] = "C:";
  volume["type"] = "fixed";
  bare["name"] = "";
  bare["volume"] = "D:";
  file["name"] = "f";
  file["ct"] = "2013/05/07 09:30:00";
  EXPECT_EQ("N(C:)", FileCellText("partner", "nameColumn", volume));
  EXPECT_EQ("D:\\", FileCellText("partner", "nameColumn", bare));
  EXPECT_EQ("f", FileCellText("partner", "nameColumn", file));
  EXPECT_EQ("fixed", FileCellText("partner", "typeColumn", volume));
  EXPECT_EQ("2013/05/07 09:30:00", FileCellText("myself", "createTimeColumn", file));
  EXPECT_EQ("---", FileCellText("myself", "fixTimeColumn", file));

  EXPECT_EQ("\\/a", JoinPath("\\", "a"));
  EXPECT_EQ("/a", JoinPath("/", "a"));
  EXPECT_EQ("/a", ParentPath("/a/b"));
  EXPECT_EQ("/", ParentPath("/a"));
  EXPECT_EQ("/", ParentPath("/"));
  EXPECT_EQ("", ParentPath("ab"));
  EXPECT_EQ("/", LastComponent("/"));
  EXPECT_EQ("b", LastComponent("/a/b"));
  for (const char* bad : {"", ".", "..", "a/b"})
    EXPECT_FALSE(SafeRemoteName(bad)) << bad;
  EXPECT_FALSE(SafeRemoteName(std::string("a\0b", 3)));
  EXPECT_TRUE(SafeRemoteName("..a"));
  EXPECT_EQ("/%E6%A1%8C%20a/b%26c%3Dd%3F", EscapePathForUrl("/桌 a/b&c=d?"));
  EXPECT_EQ("http://127.0.0.1:80/file/get?auth=" + rkapp::Md5Hex("7/桌 a") + "&path=/%E6%A1%8C%20a",
            TransferUrl(true, 80, 7, "/桌 a"));
  // Below the computer level the "\" marks no name; elsewhere a backslash
  // is part of one.
  EXPECT_EQ("http://127.0.0.1:80/file/put?auth=" + rkapp::Md5Hex("7/d/x") + "&path=/d/x",
            TransferUrl(false, 80, 7, "\\/d/x"));
  EXPECT_EQ("http://127.0.0.1:80/file/get?auth=" + rkapp::Md5Hex("7/d\\x") + "&path=/d%5Cx",
            TransferUrl(true, 80, 7, "/d\\x"));
}


// Both panes browse; the remote pane lists what the far side's JSON says,
// volumes, desktop, files then folders, and never a name that could leave
// its folder; create and delete re-list the folder.
TEST_F(FileWindow, BrowseCreateAndDelete) {
  auto d = window_->getCurrentFileManagerData();
  WriteFile(far_ + "/docs/a.txt", std::string(1025, 'a'));
  rkapp::MakeDirectories(far_ + "/docs/sub");
  window_->partnerGoBackTopDirectory();
  Settle();
  EXPECT_EQ("/", view_.partnerPath);
  ASSERT_GE(RowOf(d->partnerTableArray, "docs"), 0);
  OpenRemote("docs");
  EXPECT_EQ("\\/docs", d->partnerPathString);
  ASSERT_EQ(2u, d->partnerTableArray.size());
  EXPECT_EQ("a.txt", d->partnerTableArray[0]["name"].asString());
  EXPECT_EQ("file", d->partnerTableArray[0]["type"].asString());
  EXPECT_EQ("1.00KB", FileCellText("partner", "sizeColumn", d->partnerTableArray[0]));
  EXPECT_EQ("folder", d->partnerTableArray[1]["type"].asString());

  view_.typedName = "新的";
  window_->partnerBuildNewFile();
  Settle();
  struct stat st;
  EXPECT_EQ(0, stat((far_ + "/docs/新的").c_str(), &st));
  EXPECT_GE(RowOf(d->partnerTableArray, "新的"), 0);
  view_.partnerRow = RowOf(d->partnerTableArray, "a.txt");
  window_->PartnerDeleteFileButtonPressed();
  Settle();
  EXPECT_NE(0, stat((far_ + "/docs/a.txt").c_str(), &st));
  EXPECT_EQ("\\/docs", d->partnerPathString);
  EXPECT_EQ(-1, RowOf(d->partnerTableArray, "a.txt"));
  window_->backButtonPress();
  Settle();
  EXPECT_EQ("\\", d->partnerPathString);

  // A hostile listing: the order of the groups, and no unsafe names.
  peer_->override_ =
      "{\"root\":{\"path\":\"/x\"},\"volume\":[{\"name\":\"\",\"volume\":\"C:\",\"type\":\"fixed\"}],"
      "\"desktop\":\"/home/u/desktop\",\"file\":[{\"name\":\"..\",\"size\":\"1\"},"
      "{\"name\":\"a/b\"},{\"name\":\"ok\",\"size\":\"5\"}],\"folder\":[{\"name\":\".\"},{\"name\":\"f\"}]}";
  window_->partnerTableRefreshPressed();
  Settle();
  std::vector<std::string> names;
  for (auto& r : d->partnerTableArray)
    names.push_back(r["name"].asString() + ":" + r["type"].asString());
  EXPECT_EQ((std::vector<std::string>{":fixed", "desktop:folder", "ok:file", "f:folder"}), names);
  EXPECT_EQ("/x", view_.partnerPath);

  // Local pane: new folder, its double click, up, delete; ".DS_Store" hidden.
  WriteFile(local_ + "/.DS_Store", "x");
  WriteFile(local_ + "/.hidden", "x");
  OpenLocal(local_);
  EXPECT_EQ(-1, RowOf(d->myselfTableArray, ".DS_Store"));
  EXPECT_GE(RowOf(d->myselfTableArray, ".hidden"), 0);
  view_.typedName = "dir";
  window_->myselfBuildNewFiie();
  window_->myselfBuildNewFiie();
  EXPECT_EQ("alert 创建失败 / 本地已存在同名文件。", view_.lines.back());
  window_->doubleClickMyselfTable(RowOf(d->myselfTableArray, "dir"));
  EXPECT_EQ(local_ + "/dir", d->myselfPathString);
  window_->myselfBackButtonPressed();
  EXPECT_EQ(local_, d->myselfPathString);
  view_.myselfRow = RowOf(d->myselfTableArray, "dir");
  window_->myselfDeleteFileButtonPressed();
  EXPECT_EQ(-1, RowOf(d->myselfTableArray, "dir"));
  view_.myselfRow = -1;
  window_->myselfDeleteFileButtonPressed();
  EXPECT_EQ("alert 操作无效 / 请选中要删除的文件。", view_.lines.back());
  d->myselfPathString = "/";
  window_->myselfBackButtonPressed();
  EXPECT_EQ("/", d->myselfPathString);
}

// Single files and folders both ways through the stand-in file server.
TEST_F(FileWindow, DownloadAndUploadFilesAndFolders) {
  auto d = window_->getCurrentFileManagerData();
  std::string big(3 * 1048576, 'z');
  WriteFile(far_ + "/P/one.bin", big);
  WriteFile(far_ + "/P/A/x", "xx");
  WriteFile(far_ + "/P/A/B/y", "yyy");
  window_->partnerGoBackTopDirectory();
  Settle();
  OpenRemote("P");
  OpenLocal(local_);

  view_.partnerRow = RowOf(d->partnerTableArray, "one.bin");
  window_->downloadFile();
  EXPECT_TRUE(view_.progressShown);
  EXPECT_EQ("文件传输－远端（9)", progress_->title);
  EXPECT_EQ(1, view_.whole);
  Settle();
  EXPECT_EQ(big, ReadFile(local_ + "/one.bin"));
  EXPECT_FALSE(view_.progressShown);
  EXPECT_EQ("正在下载", view_.declare);
  EXPECT_EQ("3.00MB", view_.wholeSize);
  EXPECT_EQ(local_, d->myselfPathString);
  EXPECT_GE(RowOf(d->myselfTableArray, "one.bin"), 0);
  window_->downloadFile();  // the same name is there now
  EXPECT_EQ("alert 本地已存在同名文件。 / 请重新选择下载目录，或重命名文件。", view_.lines.back());

  peer_->requests.clear();
  view_.partnerRow = RowOf(d->partnerTableArray, "A");
  window_->downloadFile();
  Settle();
  EXPECT_EQ((std::vector<std::string>{"list \\/P/A", "list \\/P/A/B"}), peer_->requests);
  EXPECT_EQ("xx", ReadFile(local_ + "/A/x"));
  EXPECT_EQ("yyy", ReadFile(local_ + "/A/B/y"));
  EXPECT_EQ(2, view_.shownWhole);
  EXPECT_FALSE(view_.progressShown);

  // Uploads: a file, then a folder holding ".DS_Store" and two files; the
  // remote pane is listed once after the last file.
  WriteFile(local_ + "/up/.DS_Store", "no");
  WriteFile(local_ + "/up/u1", "1");
  WriteFile(local_ + "/up/in/u2", "22");
  WriteFile(local_ + "/single", "s");
  OpenLocal(local_);
  view_.myselfRow = RowOf(d->myselfTableArray, "single");
  window_->uploadFile();
  Settle();
  EXPECT_EQ("s", ReadFile(far_ + "/P/single"));
  EXPECT_GE(RowOf(d->partnerTableArray, "single"), 0);
  peer_->requests.clear();
  view_.myselfRow = RowOf(d->myselfTableArray, "up");
  window_->uploadFile();
  EXPECT_EQ(2, view_.whole);
  Settle();
  EXPECT_EQ("1", ReadFile(far_ + "/P/up/u1"));
  EXPECT_EQ("22", ReadFile(far_ + "/P/up/in/u2"));
  struct stat st;
  EXPECT_NE(0, stat((far_ + "/P/up/.DS_Store").c_str(), &st));
  EXPECT_EQ((std::vector<std::string>{"list \\/P"}), peer_->requests);
  EXPECT_FALSE(view_.progressShown);

  // Guards: nothing selected, the "/Users" folder, the top level.
  view_.partnerRow = -1;
  window_->downloadFile();
  EXPECT_EQ("alert 请选择要下载的文件 / 请在远程计算机的目录中选中要下载的文件。", view_.lines.back());
  d->partnerPathString = "\\";
  window_->uploadFile();
  EXPECT_EQ("alert 请在本机选择有效的存储目录。 / 无法把文件存储于\\下，请重新指定目标目录",
            view_.lines.back());
}

// 404 and 501 are failures, never file contents; an unreadable upload
// fails without sending; a silent server times out; cancel ends a transfer
// quietly; a listing that names a path outside the folder writes nothing.
TEST_F(FileWindow, FailuresCancelAndTimeOut) {
  auto d = window_->getCurrentFileManagerData();
  WriteFile(far_ + "/P/keep", "k");
  for (const char* name : {"missing", "refused", "silent"})
    WriteFile(far_ + "/P/" + name, "remote");
  window_->partnerGoBackTopDirectory();
  Settle();
  OpenRemote("P");
  OpenLocal(local_);

  struct {
    const char* name;
    const char* alert;
  } cases[] = {{"missing", "alert 请求失败(404) / 请稍后重试。"},
               {"refused", "alert 请求失败(501) / 请稍后重试。"}};
  for (const auto& c : cases) {
    view_.partnerRow = RowOf(d->partnerTableArray, c.name);
    window_->downloadFile();
    Settle();
    EXPECT_EQ(c.alert, view_.lines.back());
    struct stat st;
    EXPECT_NE(0, stat((local_ + "/" + c.name).c_str(), &st)) << c.name;
    EXPECT_FALSE(view_.progressShown);
  }

  // Upload of a file that cannot be read.
  WriteFile(local_ + "/secret", "s");
  chmod((local_ + "/secret").c_str(), 0);
  OpenLocal(local_);
  view_.myselfRow = RowOf(d->myselfTableArray, "secret");
  if (access((local_ + "/secret").c_str(), R_OK) != 0) {  // not as root
    window_->uploadFile();
    Settle();
    EXPECT_EQ("alert 无法读取文件：" + local_ + "/secret / 请稍后重试。", view_.lines.back());
    struct stat st;
    EXPECT_NE(0, stat((far_ + "/P/secret").c_str(), &st));
  }
  chmod((local_ + "/secret").c_str(), 0644);

  // A download into a folder that cannot be written fails that file.
  rkapp::MakeDirectories(local_ + "/ro");
  chmod((local_ + "/ro").c_str(), 0555);
  if (access((local_ + "/ro").c_str(), W_OK) != 0) {
    d->myselfPathString = local_ + "/ro";
    view_.partnerRow = RowOf(d->partnerTableArray, "keep");
    window_->downloadFile();
    Settle();
    EXPECT_EQ("alert 无法写入文件：" + local_ + "/ro/keep / 请稍后重试。", view_.lines.back());
    EXPECT_TRUE(d->isBrowsingDir && !d->isDownloading);
  }
  chmod((local_ + "/ro").c_str(), 0755);
  OpenLocal(local_);

  // Cancel while the server holds the request.
  size_t alerts = view_.lines.size();
  view_.partnerRow = RowOf(d->partnerTableArray, "silent");
  window_->downloadFile();
  EXPECT_TRUE(window_->downloadRequest()->running());
  window_->cencalDownloadOrUploadFile();
  EXPECT_FALSE(window_->downloadRequest()->running());
  Settle();
  EXPECT_EQ(alerts, view_.lines.size());
  EXPECT_FALSE(view_.progressShown);

  // Time-out: the same silent server, with a short idle limit.
  window_->downloadRequest()->timeoutSeconds = 1;
  window_->downloadFile();
  Settle();
  EXPECT_EQ("alert 请求超时 / 请稍后重试。", view_.lines.back());

  // A folder listing whose root lies elsewhere: nothing is written outside.
  rkapp::MakeDirectories(far_ + "/P/D");
  window_->partnerTableRefreshPressed();
  Settle();
  view_.partnerRow = RowOf(d->partnerTableArray, "D");
  peer_->override_ = "{\"root\":{\"path\":\"/etc\"},\"file\":[{\"name\":\"passwd\",\"size\":\"1\"}]}";
  window_->downloadFile();
  Settle();
  EXPECT_EQ("alert 无法存储文件：/etc/passwd / 请稍后重试。", view_.lines.back());
  struct stat st;
  EXPECT_NE(0, stat((local_ + "/passwd").c_str(), &st));
  // An empty remote folder starts no transfer.
  rkapp::MakeDirectories(far_ + "/P/E");
  window_->partnerTableRefreshPressed();
  Settle();
  view_.partnerRow = RowOf(d->partnerTableArray, "E");
  window_->downloadFile();
  Settle();
  EXPECT_EQ("alert 文件夹中没有文件。 / 请选择含有文件的文件夹。", view_.lines.back());
  EXPECT_FALSE(window_->downloadRequest()->running());
}

// This computer's pane opens on the folder that holds the people's home
// folders, 顶层 goes back there, and nothing is stored straight into it.
TEST_F(FileWindow, LocalPaneStartsAtTheHomeFolders) {
  auto d = window_->getCurrentFileManagerData();
  EXPECT_EQ("/home", d->myselfPathString);
  EXPECT_EQ("/home", view_.myPath);
  OpenLocal(local_);
  window_->myselfGoBackTopDirectory();
  EXPECT_EQ("/home", view_.myPath);
  view_.partnerRow = 0;
  window_->downloadFile();
  EXPECT_EQ("alert 请在本机选择有效的存储目录。 / 无法把文件存储于/home下，请重新指定目标目录",
            view_.lines.back());
}

// The far path is shown with one separator, as the far side echoes it
// ("//docs" for the "\/docs" that was asked for) and while going up.
TEST_F(FileWindow, FarPathShownWithOneSeparator) {
  auto d = window_->getCurrentFileManagerData();
  rkapp::MakeDirectories(far_ + "/docs/sub");
  window_->partnerGoBackTopDirectory();
  Settle();
  peer_->override_ = "{\"root\":{\"path\":\"//docs\"},\"folder\":[{\"name\":\"sub\"}]}";
  OpenRemote("docs");
  EXPECT_EQ("\\/docs", d->partnerPathString);  // what is sent stays as it was
  EXPECT_EQ("/docs", view_.partnerPath);
  OpenRemote("sub");
  EXPECT_EQ("\\/docs/sub", d->partnerPathString);
  peer_->override_ = "{\"root\":{\"path\":\"//docs/sub\"}}";
  window_->partnerTableRefreshPressed();
  Settle();
  EXPECT_EQ("/docs/sub", view_.partnerPath);
  // Going up shows the folder before its listing arrives.
  window_->backButtonPress();
  EXPECT_EQ("/docs", view_.partnerPath);
  Settle();
  EXPECT_EQ("/docs", view_.partnerPath);
}

// A download writes under a name that no file had: a file of the person's
// named like the target plus a suffix stays as it was, and a failed or
// cancelled download leaves nothing behind.
TEST_F(FileWindow, DownloadLeavesThePersonsFilesAlone) {
  auto d = window_->getCurrentFileManagerData();
  WriteFile(far_ + "/P/report.doc", "the far side's report");
  WriteFile(far_ + "/P/missing", "remote");
  WriteFile(far_ + "/P/silent", "remote");
  WriteFile(local_ + "/report.doc.part", "the person's own notes");
  WriteFile(local_ + "/missing.part", "mine too");
  window_->partnerGoBackTopDirectory();
  Settle();
  OpenRemote("P");
  OpenLocal(local_);

  view_.partnerRow = RowOf(d->partnerTableArray, "report.doc");
  window_->downloadFile();
  Settle();
  EXPECT_EQ("the far side's report", ReadFile(local_ + "/report.doc"));
  EXPECT_EQ("the person's own notes", ReadFile(local_ + "/report.doc.part"));

  view_.partnerRow = RowOf(d->partnerTableArray, "missing");
  window_->downloadFile();
  Settle();
  EXPECT_EQ("alert 请求失败(404) / 请稍后重试。", view_.lines.back());
  EXPECT_EQ("mine too", ReadFile(local_ + "/missing.part"));

  view_.partnerRow = RowOf(d->partnerTableArray, "silent");
  window_->downloadFile();
  ASSERT_TRUE(window_->downloadRequest()->running());
  window_->cencalDownloadOrUploadFile();
  Settle();

  std::vector<std::string> names;
  for (const Json::Value& row : ListLocalFolder(local_))
    names.push_back(row["name"].asString());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"missing.part", "report.doc", "report.doc.part"}), names);
}

// A finished download is on the disk, every byte of it, before it takes its
// name (never over a file that came to stand there meanwhile), and the
// folder's entry after; a flush that fails is a failed file that leaves
// nothing behind.
TEST_F(FileWindow, DownloadReachesTheDiskBeforeItsName) {
  auto d = window_->getCurrentFileManagerData();
  const std::string body(70000, 'd');
  WriteFile(far_ + "/P/synced.bin", body);
  WriteFile(far_ + "/P/failing.bin", body);
  window_->partnerGoBackTopDirectory();
  Settle();
  OpenRemote("P");
  OpenLocal(local_);

  talk_base::testing::RecordingPlaceSteps steps;
  view_.partnerRow = RowOf(d->partnerTableArray, "synced.bin");
  window_->downloadFile();
  Settle();
  EXPECT_EQ(body, ReadFile(local_ + "/synced.bin"));
  EXPECT_EQ((std::vector<std::string>{"sync 70000",
                                      "rename synced -> " + local_ + "/synced.bin noreplace",
                                      "sync folder " + local_}),
            steps.lines());

  steps.FailNextSync(EIO);
  view_.partnerRow = RowOf(d->partnerTableArray, "failing.bin");
  window_->downloadFile();
  Settle();
  EXPECT_EQ("alert 无法写入文件：" + local_ + "/failing.bin / 请稍后重试。", view_.lines.back());
  std::vector<std::string> names;
  for (const Json::Value& row : ListLocalFolder(local_))
    names.push_back(row["name"].asString());
  EXPECT_EQ(std::vector<std::string>{"synced.bin"}, names);
}

// Closing ends the session, cancels the transfer and lets go of every slot.
TEST_F(FileWindow, CloseCancelsAndLetsGo) {
  WriteFile(far_ + "/P/silent", "s");
  window_->partnerGoBackTopDirectory();
  Settle();
  OpenRemote("P");
  OpenLocal(local_);
  auto d = window_->getCurrentFileManagerData();
  view_.partnerRow = RowOf(d->partnerTableArray, "silent");
  window_->downloadFile();
  EXPECT_TRUE(window_->downloadRequest()->running());
  EXPECT_EQ(std::vector<uint32_t>{21}, manager_->rkvsFileIDs);
  fakecore::ClearCalls();
  EXPECT_TRUE(window_->windowShouldClose());
  EXPECT_FALSE(window_->downloadRequest()->running());
  EXPECT_EQ(std::vector<std::string>{"UninitRemoteFileManager(21)"}, fakecore::Calls());
  EXPECT_TRUE(manager_->rkvsFileIDs.empty());
  EXPECT_EQ(0u, manager_->fileWindowDic.count("9"));
  EXPECT_EQ(nullptr, manager_->iqParser->FileDelegate);
  EXPECT_EQ(nullptr, manager_->presentParser->ovradelegate());
  // A late reply reaches nobody.
  fakecore::Registered().message(Reply("list", "{\"root\":{\"path\":\"/\"}}").c_str());
  Drain();
}

}  // namespace
