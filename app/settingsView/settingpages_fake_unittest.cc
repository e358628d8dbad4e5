// The settings pages on the offscreen platform: every page's controls take a
// new value, which is stored at once and shown again by a window built
// afresh; the close button closes the window; a screenshot of each page.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include "app/appmanager_testutil.h"
#include "app/platform/defaults.h"
#include "app/settingsView/settingwindowcontroller.h"
#include "app/ui/uitest_testutil.h"

namespace {

// Page, key, and the value the test gives it ("YES"/"NO" for a check box,
// the stored word for a combo box, the text for a line).
struct Case {
  int page;
  const char* key;
  const char* value;
  const char* stored;  // what the store holds afterwards; null: nothing
};
const Case kCases[] = {
    {0, "launchAtLogin", "YES", "YES"},       {0, "autoSignIn", "NO", "NO"},
    {1, "authCode", "k7Q9", "k7Q9"},          {1, "allowRemoteControl", "NO", "NO"},
    {2, "keepHistory", "NO", "NO"},           {2, "keepChatLog", "YES", "YES"},
    {3, "receiveFolder", "/tmp/收件", "/tmp/收件"}, {3, "askBeforeReceive", "NO", "NO"},
    {4, "drawSpeed", "ultra", "ultra"},       {4, "IsFixSize", "NO", "NO"},
    {5, "isUseAgentNet", "YES", "YES"},       {5, "agenceType", "SOCKS5", "SOCKS5"},
    {5, "adressTextiField", "10.0.0.8", "10.0.0.8"}, {5, "portTextField", "1080", "1080"},
    {5, "isNeedAuthentication", "YES", "YES"}, {5, "userNameTextField", "proxyuser", "proxyuser"},
    {5, "passwordTextField", "secret", nullptr}, {5, "isUseTCPTransmission", "YES", "YES"},
    {6, "runAsService", "YES", "YES"},
};

void Give(QWidget* w, const std::string& value) {
  if (auto* box = qobject_cast<QCheckBox*>(w))
    box->setChecked(value == "YES");
  else if (auto* combo = qobject_cast<QComboBox*>(w))
    combo->setCurrentIndex(combo->findData(QString::fromStdString(value)));
  else if (auto* line = qobject_cast<QLineEdit*>(w))
    line->setText(QString::fromStdString(value));
}

std::string Shown(QWidget* w) {
  if (auto* box = qobject_cast<QCheckBox*>(w))
    return box->isChecked() ? "YES" : "NO";
  if (auto* combo = qobject_cast<QComboBox*>(w))
    return combo->currentData().toString().toStdString();
  if (auto* line = qobject_cast<QLineEdit*>(w))
    return line->text().toStdString();
  if (auto* label = qobject_cast<QLabel*>(w))
    return label->text().toStdString();
  return "?";
}

TEST(SettingPages, ValuesAreStoredAndReadBack) {
  OffscreenApp();
  ScratchDefaults defaults;
  rkapp::Defaults::standardUserDefaults().setObject("account", "100200300");
  {
    SettingWindowController s;
    s.showWithSelected(0);
    // The defaults before anything was chosen.
    EXPECT_EQ("middle", Shown(s.window()->findChild<QWidget*>("drawSpeed")));
    EXPECT_EQ("YES", Shown(s.window()->findChild<QWidget*>("IsFixSize")));
    EXPECT_EQ("100200300", Shown(s.window()->findChild<QWidget*>("account")));
    for (const Case& c : kCases) {
      QWidget* w = s.window()->findChild<QWidget*>(c.key);
      ASSERT_NE(nullptr, w) << c.key;
      Give(w, c.value);
      Json::Value stored = rkapp::Defaults::standardUserDefaults().objectForKey(c.key);
      if (c.stored != nullptr)
        EXPECT_EQ(c.stored, stored.asString()) << c.key;
      else
        EXPECT_TRUE(stored.isNull()) << c.key;
    }
    EXPECT_TRUE(s.window()->isVisible());
    s.closeButton()->click();
    EXPECT_FALSE(s.window()->isVisible());
  }
  // Read from the file, not from memory.
  std::string file = rkapp::Defaults::standardUserDefaults().path();
  rkapp::Defaults::standardUserDefaults().UseFile(file);
  SettingWindowController again;
  const char* names[] = {"settings_normal",   "settings_security", "settings_privacy",
                         "settings_sendfile", "settings_remote",   "settings_network",
                         "settings_service"};
  for (int page = 0; page < 7; ++page) {
    again.showWithSelected(page);
    QApplication::processEvents();
    EXPECT_EQ(page, again.visiblePage());
    EXPECT_FALSE(SaveScreenshot(again.window(), names[page]).empty());
  }
  for (const Case& c : kCases) {
    QWidget* w = again.window()->findChild<QWidget*>(c.key);
    ASSERT_NE(nullptr, w) << c.key;
    EXPECT_EQ(c.stored != nullptr ? c.stored : "", Shown(w)) << c.key;
  }
}

}  // namespace
