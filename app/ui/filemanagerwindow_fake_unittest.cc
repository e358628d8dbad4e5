// The file-manager window's widgets on the offscreen platform: both panes
// filled (the local one from a folder, the remote one from a listing reply
// as the far side writes it), a double click that lists a remote folder,
// the progress window, and screenshots of both.
#include <QApplication>
#include <QFontMetrics>

#include <fstream>

#include <gtest/gtest.h>

#include "app/appmanager_testutil.h"
#include "app/fakerkcore_testutil.h"
#include "app/platform/mainqueue.h"
#include "app/platform/paths.h"
#include "app/sessionrecords.h"
#include "app/ui/qtmainqueue.h"
#include "app/ui/remotewindows_qt.h"
#include "app/ui/uitest_testutil.h"
#include "testsupport/tempfolder.h"

namespace {

void RunQt() {
  for (int i = 0; i < 20; ++i) {
    QApplication::processEvents();
    rkapp::MainQueue::Get().RunPending();
  }
}

// A listing reply of the far side, delivered as the library does.
void ListingArrives(const std::string& json) {
  fakecore::Registered().message(
      ("<cli:iq type=\"result\" xmlns:cli=\"jabber:client\"><query xmlns=\"rk:filemanager\">"
       "<response type=\"list\"><data>" + rkapp::XmlEscape(json) +
       "</data></response></query></cli:iq>").c_str());
  RunQt();
}

std::string Files(const std::vector<std::string>& names) {
  std::string json = "{\"root\":{\"path\":\"/d\"},\"file\":[";
  for (size_t i = 0; i < names.size(); ++i)
    json += (i > 0 ? ",{\"name\":\"" : "{\"name\":\"") + names[i] + "\",\"size\":\"5\"}";
  return json + "]}";
}

// The file-manager window of remote computer 1234567 over the fake library.
class FileManagerWindowUi : public ::testing::Test {
 protected:
  void SetUp() override {
    OffscreenApp();
    rkapp::MainQueue::Get().Reset();
    InstallQtMainQueue();
    setenv("RK_APP_XMPP_DOMAIN", "rokva.test", 1);
    manager = AppManager::Create();
    ConnectionManagerData* s = ConnectionManagerData::shareManager();
    s->fileuid = "1234567@rokva.test/rk_m";
    s->fileToken = "TOKEN";
    s->filesid = 5;
    s->innerSrvPort = 1;
    fakecore::ClearCalls();
    factory = std::make_unique<QtWindowFactory>(manager.get(), nullptr, nullptr);
    c = factory->createFileManagerWindow(1234567);
    ASSERT_NE(nullptr, c);
    manager->fileWindowDic["1234567"] = c;
    w = factory->fileWindowOf(c.get());
    ASSERT_NE(nullptr, w);
  }
  void TearDown() override { rkapp::MainQueue::Get().Reset(); }

  ScratchDefaults defaults;
  std::shared_ptr<AppManager> manager;
  std::unique_ptr<QtWindowFactory> factory;
  std::shared_ptr<FileManagerWindowController> c;
  FileManagerWindow* w = nullptr;
};

TEST_F(FileManagerWindowUi, BothPanesAndProgress) {
  rktest::TempFolder tmp("rkapp-fmui");
  std::string local = tmp.path() + "文档";
  rkapp::MakeDirectories(local + "/照片");
  std::ofstream(local + "/报告.pdf") << std::string(2500000, 'r');
  std::ofstream(local + "/notes.txt") << std::string(4200, 'n');
  EXPECT_EQ("远端计算机号：1234567", w->window()->windowTitle().toStdString());
  auto d = c->getCurrentFileManagerData();
  d->myselfPathString = local;
  c->myselfTableRefreshPressed();
  EXPECT_EQ(3, w->myselfTable()->rowCount());

  auto reply = std::make_shared<PresencePacket>();
  reply->ovra_probe = d->randNumber;
  reply->item_name = "办公室";
  c->reciveOvraPacket(reply);
  EXPECT_EQ("文件管理－办公室(1234567)", w->window()->windowTitle().toStdString());
  std::string json =
      "{\"root\":{\"path\":\"/home/li\",\"type\":\"folder\"},\"desktop\":\"/home/li/桌面\","
      "\"file\":[{\"name\":\"预算.xlsx\",\"size\":\"52310\",\"ct\":\"2026/11/02 09:30:00\","
      "\"mt\":\"2026/12/01 17:05:12\",\"type\":\"file\"},{\"name\":\"movie.mkv\","
      "\"size\":\"1503238553\",\"ct\":\"2026/10/01 20:00:00\",\"mt\":\"2026/10/01 20:00:00\"}],"
      "\"folder\":[{\"name\":\"项目\",\"ct\":\"2026/01/05 08:00:00\",\"mt\":\"2026/12/10 11:11:11\"},"
      "{\"name\":\"..\",\"ct\":\"\",\"mt\":\"\"}]}";
  fakecore::Registered().message(
      ("<cli:iq type=\"result\" xmlns:cli=\"jabber:client\"><query xmlns=\"rk:filemanager\">"
       "<response type=\"list\"><data>" + rkapp::XmlEscape(json) +
       "</data></response></query></cli:iq>").c_str());
  RunQt();
  ASSERT_EQ(4, w->partnerTable()->rowCount());
  EXPECT_EQ("桌面", w->partnerTable()->item(0, 0)->text().toStdString());
  EXPECT_EQ("51.08KB", w->partnerTable()->item(1, 1)->text().toStdString());
  EXPECT_EQ("1.40GB", w->partnerTable()->item(2, 1)->text().toStdString());
  w->partnerTable()->selectRow(1);
  w->myselfTable()->selectRow(0);
  EXPECT_FALSE(SaveScreenshot(w->window(), "file_manager_window").empty());

  // A double click on the folder row asks for its listing.
  fakecore::ClearCalls();
  emit w->partnerTable()->cellDoubleClicked(3, 0);
  ASSERT_EQ(1u, fakecore::Calls().size());
  EXPECT_NE(std::string::npos, fakecore::Calls()[0].find("\"path\":\"\\\\/项目\"")) << fakecore::Calls()[0];
  EXPECT_EQ("正在加载远端目录...", w->statusLabel()->text().toStdString());

  ProgressWindow* p = w->progress();
  p->setTitle("文件传输－办公室（1234567)");
  p->setDeclare("正在下载");
  p->setFileName(local + "/预算.xlsx");
  p->setLevel(0.62);
  p->setSendedCount(1);
  p->setWholeCount(3);
  p->setSendedSize("31.70KB");
  p->setWholeSize("51.08KB");
  p->showWindow();
  EXPECT_FALSE(SaveScreenshot(p->window(), "file_transfer_progress").empty());
  p->closeWindow();

  w->window()->close();
  RunQt();
  EXPECT_EQ(0u, manager->fileWindowDic.count("1234567"));
  EXPECT_EQ(nullptr, manager->iqParser->FileDelegate);
}

// After a refill (as every transfer ends) the selection stays on the file
// the person picked, wherever it now stands, and is gone when that file is
// gone or another folder is shown. Both panes' columns have the same widths
// whatever they hold, wide enough for a time.
TEST_F(FileManagerWindowUi, SelectionFollowsItsFileAndColumnsMatch) {
  rktest::TempFolder tmp("rkapp-fmsel");
  auto d = c->getCurrentFileManagerData();
  d->myselfPathString = tmp.path() + "empty";
  rkapp::MakeDirectories(d->myselfPathString);
  c->myselfTableRefreshPressed();
  d->partnerPathString = "\\/d";
  c->partnerTableRefreshPressed();  // claims the reply slot
  ListingArrives(Files({"b.txt", "c.txt", "d.txt"}));
  ASSERT_EQ(3, w->partnerTable()->rowCount());
  w->partnerTable()->selectRow(1);  // c.txt
  ASSERT_EQ(1, w->selectedPartnerRow());

  struct {
    std::vector<std::string> names;
    const char* folder;
    int selected;
  } refills[] = {
      {{"a.txt", "b.txt", "c.txt", "d.txt"}, "\\/d", 2},  // a file came before it
      {{"c.txt", "d.txt"}, "\\/d", 0},                    // and went again, with b.txt
      {{"b.txt", "d.txt"}, "\\/d", -1},                   // c.txt is gone
  };
  for (const auto& r : refills) {
    d->partnerPathString = r.folder;
    ListingArrives(Files(r.names));
    EXPECT_EQ(r.selected, w->selectedPartnerRow()) << r.names.size();
  }
  w->partnerTable()->selectRow(0);
  d->partnerPathString = "\\/other";
  ListingArrives(Files({"b.txt", "d.txt"}));
  EXPECT_EQ(-1, w->selectedPartnerRow());  // another folder: nothing picked

  // The local pane is empty, the remote one full: the same column widths.
  ASSERT_EQ(0, w->myselfTable()->rowCount());
  QFontMetrics metrics(w->myselfTable()->font());
  for (int column = 1; column < 5; ++column)
    EXPECT_EQ(w->partnerTable()->columnWidth(column), w->myselfTable()->columnWidth(column))
        << column;
  EXPECT_GT(w->myselfTable()->columnWidth(3), metrics.horizontalAdvance("2026/12/13 04:40:05"));
  EXPECT_GT(w->myselfTable()->columnWidth(1), metrics.horizontalAdvance("999.99KB"));

  w->window()->close();
  RunQt();
}

std::string Folders(int count) {
  std::string json = "{\"root\":{\"path\":\"/d\"},\"folder\":[";
  for (int i = 0; i < count; ++i)
    json += (i > 0 ? ",{\"name\":\"f" : "{\"name\":\"f") + std::to_string(i) + "\"}";
  return json + "]}";
}

// A person double-clicks a folder low in a pane and it opens on a shorter
// listing: nothing is selected there, in either pane, so 上传 and 下载 move
// nothing nobody picked (a one-selection table otherwise selects the last
// row of the new listing by itself when the clicked row is gone). Nor does a
// refill of the same folder that lost the picked entry select another.
TEST_F(FileManagerWindowUi, OpeningAShorterFolderSelectsNothing) {
  rktest::TempFolder tmp("rkapp-fmopen");
  auto d = c->getCurrentFileManagerData();
  d->myselfPathString = tmp.path() + "top";
  for (int i = 0; i < 6; ++i) {
    rkapp::MakeDirectories(d->myselfPathString + "/f" + std::to_string(i));
    std::ofstream(d->myselfPathString + "/f" + std::to_string(i) + "/only.txt") << "x";
  }
  c->myselfTableRefreshPressed();
  ASSERT_EQ(6, w->myselfTable()->rowCount());
  w->myselfTable()->selectRow(5);  // what the press of a double click does
  ASSERT_EQ(5, w->selectedMyselfRow());
  emit w->myselfTable()->cellDoubleClicked(5, 0);
  ASSERT_EQ(1, w->myselfTable()->rowCount());
  EXPECT_EQ(-1, w->selectedMyselfRow()) << "local pane";

  d->partnerPathString = "\\/d";
  c->partnerTableRefreshPressed();  // claims the reply slot
  ListingArrives(Folders(6));
  ASSERT_EQ(6, w->partnerTable()->rowCount());
  w->partnerTable()->selectRow(5);
  ASSERT_EQ(5, w->selectedPartnerRow());
  emit w->partnerTable()->cellDoubleClicked(5, 0);
  ASSERT_EQ("\\/d/f5", d->partnerPathString);
  ListingArrives(Files({"only.txt"}));
  ASSERT_EQ(1, w->partnerTable()->rowCount());
  EXPECT_EQ(-1, w->selectedPartnerRow()) << "far pane";

  // The same folder again, without the entry that was picked in it.
  ListingArrives(Files({"b.txt", "c.txt", "d.txt"}));
  w->partnerTable()->selectRow(2);
  ListingArrives(Files({"b.txt", "c.txt"}));
  EXPECT_EQ(-1, w->selectedPartnerRow()) << "refill without the picked entry";

  w->window()->close();
  RunQt();
}

}  // namespace
