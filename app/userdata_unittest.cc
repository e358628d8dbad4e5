// The settings keys and the history rules, on a defaults file of the test's.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "app/commonmethods.h"
#include "app/mainviewlogic.h"
#include "app/platform/defaults.h"
#include "app/sessionrecords.h"
#include "app/userdata.h"
#include "testsupport/tempfolder.h"

namespace {

using rkapp::Defaults;

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    Defaults::standardUserDefaults().UseFile(dir_.path() + "defaults.json");
  }
  // The store as a fresh process would read it.
  Json::Value Reread(const std::string& key) {
    Defaults::standardUserDefaults().UseFile(dir_.path() + "defaults.json");
    return Defaults::standardUserDefaults().objectForKey(key);
  }
  rktest::TempFolder dir_{"rkapp-settings"};
};

// No history: only the separator and the clear row, and the key now exists
// as an empty list under its stored spelling.
TEST_F(Settings, EmptyHistoryRows) {
  std::vector<std::string> want = {"--------------", "清理历史纪录"};
  EXPECT_EQ(want, UserData::serverAddressAndName());
  Json::Value list = Defaults::standardUserDefaults().objectForKey("IDHistroyList");
  EXPECT_TRUE(list.isArray());
  EXPECT_EQ(0u, list.size());
  EXPECT_EQ("", UserData::serverAddressWithIndex(0));
}

// Entries keep the order of first addition; a second name for a number
// replaces the entry in its place; rows read name(number); each update is
// on disk at once.
TEST_F(Settings, HistoryUpdateRule) {
  UserData::addHistory("12345", "X");
  UserData::addHistory("123456", "办公室");
  UserData::addHistory("12345", "Y");
  std::vector<std::string> want = {"Y(12345)", "办公室(123456)", "--------------", "清理历史纪录"};
  EXPECT_EQ(want, UserData::serverAddressAndName());
  EXPECT_EQ("12345", UserData::serverAddressWithIndex(0));
  EXPECT_EQ("123456", UserData::serverAddressWithIndex(1));
  EXPECT_EQ("", UserData::serverAddressWithIndex(2));
  Json::Value stored = Reread("IDHistroyList");
  ASSERT_EQ(2u, stored.size());
  EXPECT_EQ("Y", stored[0]["12345"].asString());
  EXPECT_EQ("办公室", stored[1]["123456"].asString());
}

TEST_F(Settings, AccountKeysAndFixedLists) {
  EXPECT_FALSE(UserData::hasAccount());
  Defaults& d = Defaults::standardUserDefaults();
  d.setObject("account", "100200300");
  d.setObject("password", "pw");
  d.setObject("authCode", "code");
  EXPECT_EQ("100200300", UserData::account());
  EXPECT_EQ("pw", UserData::password());
  EXPECT_EQ("code", UserData::authCode());
  UserData::saveChatTextStorage("hello", "555");
  EXPECT_EQ("hello", Reread("555Text").asString());
  EXPECT_EQ("hello", UserData::oldTextStorageWithID("555"));
  EXPECT_EQ((std::vector<std::string>{"Tight", "Hextile", "ZRLE", "ZLIB", "RAW"}),
            UserData::encodingArray());
  EXPECT_EQ((std::vector<std::string>{"Ultra", "High", "Middle", "Low"}),
            UserData::qualityArray());
  EXPECT_FALSE(UserData::userName().empty());
}

// Nonces: seven digits each, and different for sessions opened within the
// same second (the generator is seeded once).
TEST(SessionRecords, NoncesAndTheSharedRecord) {
  RemoteManagerData a, b;
  int equal = 0;
  for (int i = 0; i < 50; ++i) {
    std::string x = a.createRandNumber();
    std::string y = b.createRandNumber();
    ASSERT_EQ(7u, x.size());
    EXPECT_EQ(std::string::npos, x.find_first_not_of("0123456789"));
    EXPECT_EQ(x, a.randNumber);
    equal += x == y;
  }
  EXPECT_LT(equal, 3);
  ConnectionManagerData* one = ConnectionManagerData::shareManager();
  one->innerSrvPort = 4444;
  EXPECT_EQ(4444, ConnectionManagerData::shareManager()->innerSrvPort);
  EXPECT_EQ(one, ConnectionManagerData::shareManager());
}

TEST(CommonMethods, DigestAndSizes) {
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", CommonMethods::md5(""));
  EXPECT_EQ(CommonMethods::md5("abc"), CommonMethods::md5(std::string("abc\0def", 7)));
  rktest::TempFolder folder("rkapp-sizes");
  ASSERT_NE("", folder.path());
  const std::string dir = folder.path().substr(0, folder.path().size() - 1);
  ASSERT_EQ(0, system(("printf 0123456789 > " + dir + "/ten && mkdir " + dir + "/sub && ln -s " +
                       dir + "/ten " + dir + "/link")
                          .c_str()));
  std::string missing = dir + "/missing";
  EXPECT_EQ(0, CommonMethods::fileSizeAtPath2(missing));
  EXPECT_EQ(0, CommonMethods::folderSizeAtPath2(missing));
  EXPECT_EQ(10, CommonMethods::fileSizeAtPath(dir + "/ten"));
  int64_t link = static_cast<int64_t>((dir + "/ten").size());
  EXPECT_EQ(link, CommonMethods::fileSizeAtPath2(dir + "/link"));
  int64_t sub = CommonMethods::fileSizeAtPath2(dir + "/sub");
  EXPECT_EQ(10 + sub + link, CommonMethods::_folderSizeAtPath(dir.c_str()));
  EXPECT_EQ(10 + sub + link, CommonMethods::folderSizeAtPath2(dir));
  EXPECT_EQ(10 + sub + link, CommonMethods::folderSizeAtPath1(dir));
  EXPECT_EQ(CommonMethods::folderSizeAtPath3(dir + "/"), CommonMethods::folderSizeAtPath3(dir));
  EXPECT_EQ(0, CommonMethods::folderSizeAtPath2(dir + "/sub"));
  setenv("XDG_DOCUMENTS_DIR", "/x/Docs", 1);
  EXPECT_EQ("/x/Docs", CommonMethods::getUserDocumentPath());
}

}  // namespace

namespace {

// What a press of the connect button does with the box's text and the
// mode row; picked history rows hand over their number alone.
TEST_F(Settings, BeginConnectChoices) {
  UserData::addHistory("123456", "办公室");
  struct {
    const char* text;
    int row;
    ConnectChoice::Kind kind;
    const char* type;
    const char* title;
    const char* number;
  } cases[] = {
      {"", 0, ConnectChoice::kAlert, "", "", ""},
      {"123456", 0, ConnectChoice::kOpen, "NeedAuthCode", "授权码验证－123456", "123456"},
      {"办公室(123456)", 1, ConnectChoice::kOpen, "FileManager", "文件管理－办公室(123456)",
       "123456"},
      {"777", 1, ConnectChoice::kOpen, "FileManager", "文件管理－777", "777"},
      {"--------------", 0, ConnectChoice::kOpen, "NeedAuthCode", "授权码验证－--------------",
       "--------------"},
      {"777", -1, ConnectChoice::kNothing, "", "", ""},
  };
  for (const auto& c : cases) {
    ConnectChoice got = ResolveBeginConnect(c.text, c.row);
    EXPECT_EQ(c.kind, got.kind) << c.text;
    EXPECT_EQ(c.type, got.windowType) << c.text;
    EXPECT_EQ(c.title, got.title) << c.text;
    EXPECT_EQ(c.number, got.number) << c.text;
  }
  UserData::addHistory("222", "家");
  EXPECT_EQ(RowPick::kHistory, ClassifyPickedRow(1));
  EXPECT_EQ(RowPick::kSeparator, ClassifyPickedRow(2));
  EXPECT_EQ(RowPick::kClearHistory, ClassifyPickedRow(3));
}

}  // namespace
