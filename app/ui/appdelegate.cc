#include "app/ui/appdelegate.h"

#include <QActionGroup>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QVBoxLayout>

#include "app/commonmethods.h"
#include "app/mainviewlogic.h"
#include "app/platform/applog.h"
#include "app/platform/defaults.h"
#include "app/quitcleanup.h"
#include "app/ui/customcontrols.h"
#include "app/userdata.h"

using rkapp::AppLog;

namespace {

// Tells the delegate when the main window becomes the active window.
class KeyWatch : public QObject {
 public:
  KeyWatch(AppDelegate* delegate, QObject* parent) : QObject(parent), delegate_(delegate) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::WindowActivate)
      delegate_->windowDidBecomeKey();
    return QObject::eventFilter(watched, event);
  }

 private:
  AppDelegate* delegate_;
};

const char* const kSpeeds[] = {"ultra", "high", "middle", "low"};

}  // namespace

AppDelegate::AppDelegate() : window_(new QMainWindow()) {
  window_->setWindowTitle("Rokva 个人版");
  settings_ = std::make_unique<SettingWindowController>();
}

AppDelegate::~AppDelegate() {
  if (appManager_ && appManager_->hideMainviewDelegate == this)
    appManager_->hideMainviewDelegate = nullptr;
  if (appManager_ && appManager_->chatWindowFactory == chatFactory_.get())
    appManager_->chatWindowFactory = nullptr;
  // The introduction window is a child of the main window: it goes first,
  // or deleting the main window would delete it a second time.
  nameList_.reset();
  delete window_;
}

void AppDelegate::applicationDidFinishLaunching(AppManager::ReachabilityFactory factory) {
  // Closing the last window quits (with the quit clean-up): a process with
  // no window left has no way back to one.
  QApplication::setQuitOnLastWindowClosed(true);
  appManager_ = AppManager::Create();
  appManager_->hideMainviewDelegate = this;
  if (factory)
    appManager_->setReachabilityFactory(factory);
  BuildMenus();
  factory_ = std::make_unique<QtWindowFactory>(appManager_.get(), this, sessionMenu_);
  chatFactory_ = std::make_unique<QtChatWindowFactory>(appManager_.get());
  appManager_->chatWindowFactory = chatFactory_.get();
  appManager_->setNetListener();
  mainView_ = std::make_unique<MainViewController>();
  keyWatch_ = new KeyWatch(this, window_);
  window_->installEventFilter(keyWatch_);
  window_->setCentralWidget(mainView_->view());
  window_->resize(360, 320);
  QObject::connect(mainView_->connectButton, &QPushButton::clicked, [this] { beginConnect(); });
  QObject::connect(mainView_->connectPeopleButton, &QPushButton::clicked,
                   [this] { addNameListWindow(); });
  QObject::connect(mainView_->serverNumber, QOverload<int>::of(&QComboBox::activated),
                   [this](int index) { comboBoxSelectionDidChange(index); });
  // Return in the number box connects, as the connect button does.
  QObject::connect(mainView_->serverNumber->lineEdit(), &QLineEdit::returnPressed, [this] {
    if (mainView_->connectButton->isEnabled())
      beginConnect();
  });
  mainView_->serverNumber->setFocus();
}

void AppDelegate::BuildMenus() {
  QMenuBar* bar = window_->menuBar();
  QMenu* app = bar->addMenu("Rokva");
  app->addAction("访问官网", [this] { goToNetHelp(); });
  app->addSeparator();
  app->addAction("退出", [] { QApplication::exit(0); });

  // The session menu acts on the current remote-desktop window; it has no
  // shortcuts, so no key the frame view passes on is taken by it.
  sessionMenu_ = bar->addMenu("远程");
  QMenu* quality = sessionMenu_->addMenu("画面质量");
  auto* speeds = new QActionGroup(window_);
  const char* titles[] = {"超高画质", "高画质", "中等画质", "低画质"};
  for (int q = 0; q < 4; ++q) {
    speed_[q] = quality->addAction(titles[q]);
    speed_[q]->setCheckable(true);
    speeds->addAction(speed_[q]);
    std::string speed = kSpeeds[q];
    QObject::connect(speed_[q], &QAction::triggered, [this, speed] { sendSpeedSetting(speed); });
  }
  automateFitSizeButton_ = sessionMenu_->addAction("适应窗口大小", [this] { automateFiteSizeButtonPressed(); });
  originalSizeButton_ = sessionMenu_->addAction("原始大小", [this] { originalSize(); });
  automateFitSizeButton_->setCheckable(true);
  originalSizeButton_->setCheckable(true);
  // The marks say what a remote desktop opened now would get: the stored
  // choices, as the remote-desktop window and the connect window read them.
  rkapp::Defaults& stored = rkapp::Defaults::standardUserDefaults();
  setSpeedChecks(stored.stringForKey("drawSpeed"));
  setSizeChecks(stored.stringForKey("IsFixSize") != "NO");
  // The quality is read from the settings at every connect, and a first
  // start stores it only after registering: the marks follow the stored
  // value whenever the menu opens. (The size marks are the fit state the
  // next remote-desktop window uses, so they change only by the menu and
  // the window.)
  QObject::connect(sessionMenu_, &QMenu::aboutToShow, [this] {
    setSpeedChecks(rkapp::Defaults::standardUserDefaults().stringForKey("drawSpeed"));
  });
  sessionMenu_->addSeparator();
  sessionMenu_->addAction("发送 Ctrl-Alt-Del", [this] { sendCtrlAltDelButtonPressed(); });
  sessionMenu_->addAction("聊天", [this] { popChatViewItemPressed(); });
  sessionMenu_->addAction("文件管理", [this] { popFileManagerItemPressed(); });

  QMenu* settings = bar->addMenu("设置");
  const char* pages[] = {"常规设置", "安全设置", "隐私设置", "发送文件", "远程控制", "网络设置", "服务设置"};
  for (int i = 0; i < 7; ++i)
    settings->addAction(pages[i], [this, i] { showSettingPopwindowWithSelected(i); });
}

void AppDelegate::applicationWillTerminate() {
  QuitCleanUp(appManager_.get(), [this] {
    if (chatFactory_)
      chatFactory_->closeAll();
  });
}

void AppDelegate::applicationShouldHandleReopen() {
  window_->show();
}

void AppDelegate::changeMainViewTitle(const std::string& account) {
  window_->setWindowTitle(QString::fromStdString("Rokva个人版－" + account));
}

void AppDelegate::hideMainViewWindow() {
  // A second loss while the first is still shown reuses its window.
  if (!waitWindow_)
    waitWindow_ = std::make_unique<WaitingWindowController>();
  waitWindow_->showWindow();
  waitWindow_->setMessage(kNetworkLostText);
  // Hidden, not closed, and after the waiting window shows: a network loss
  // is no reason to quit.
  window_->hide();
}

void AppDelegate::showMainViewWindow() {
  window_->show();
  if (waitWindow_) {
    waitWindow_->close();
    waitWindow_.reset();
  }
  window_->update();
  window_->raise();
  window_->activateWindow();
}

void AppDelegate::loginSuccessed() {
  mainView_->connectButton->setEnabled(true);
  mainView_->loginFailedLabel->hide();
}

void AppDelegate::loginFailed() {
  mainView_->connectButton->setEnabled(false);
  mainView_->loginFailedLabel->show();
}

void AppDelegate::windowDidBecomeKey() {
  if (mainView_)
    mainView_->refillServerNumbers();
}

void AppDelegate::popCleanHistoryListAlert() {
  auto* box = new QMessageBox(window_);
  box->setWindowTitle("Rokva 个人版");
  box->setText("是否要清除所有纪录？");
  box->setInformativeText("注意：所清除纪录将不可恢复。");
  QPushButton* yes = box->addButton("是", QMessageBox::AcceptRole);
  box->addButton("否", QMessageBox::RejectRole);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished,
                   [this, box, yes](int) { alertEnded(box->clickedButton() == yes ? 1 : 0); });
  box->open();
}

void AppDelegate::alertEnded(int code) {
  if (code == 1) {
    AppLog("----------------0");
    AppLog("清除纪录");
    // Written at once, as every change of the settings is: the process
    // ends without writing anything at exit, and an unwritten removal
    // would bring the history back at the next start.
    rkapp::Defaults& d = rkapp::Defaults::standardUserDefaults();
    d.removeObjectForKey("IDHistroyList");
    d.synchronize();
    mainView_->refillServerNumbers();
  } else if (code == 0) {
    AppLog("----------------1");
  }
}

void AppDelegate::addNameListWindow() {
  QRect m = window_->frameGeometry();
  nameList_ = std::make_unique<QWidget>(window_, Qt::Tool);
  auto* layout = new QVBoxLayout(nameList_.get());
  layout->addWidget(new QLabel("Rokva 个人版", nameList_.get()));
  auto* loginButton = new CustomButton("了解更多", nameList_.get());
  CommonMethods::addUnderline(loginButton);
  layout->addWidget(loginButton);
  layout->addStretch(1);
  nameList_->setGeometry(m.x() + m.width() + 2, m.y(), 200, m.height());
  nameList_->show();
  nameList_->raise();
}

bool AppDelegate::automateFitSizeChecked() {
  return automateFitSizeButton_->isChecked();
}

void AppDelegate::setSizeChecks(bool fit) {
  automateFitSizeButton_->setChecked(fit);
  originalSizeButton_->setChecked(!fit);
}

void AppDelegate::setSpeedChecks(const std::string& drawSpeed) {
  int q = 3;
  for (int i = 0; i < 3; ++i)
    if (drawSpeed == kSpeeds[i])
      q = i;
  for (int i = 0; i < 4; ++i)
    speed_[i]->setChecked(i == q);
}

void AppDelegate::sendSpeedSetting(const std::string& drawSpeed) {
  rkapp::Defaults& d = rkapp::Defaults::standardUserDefaults();
  d.setObject("drawSpeed", drawSpeed);
  d.synchronize();
  setSpeedChecks(drawSpeed);
  if (!currentRemoteController_)
    return;
  if (drawSpeed == "ultra")
    currentRemoteController_->sendUltraSpeedSetting();
  else if (drawSpeed == "high")
    currentRemoteController_->sendHighSpeedSetting();
  else if (drawSpeed == "middle")
    currentRemoteController_->sendDefaultSpeedSetting();
  else
    currentRemoteController_->sendLowSpeedSetting();
}

void AppDelegate::automateFiteSizeButtonPressed() {
  rkapp::Defaults& d = rkapp::Defaults::standardUserDefaults();
  d.setObject("IsFixSize", "YES");
  d.synchronize();
  setSizeChecks(true);
  if (currentRemoteController_)
    currentRemoteController_->automateFitSize();
}

void AppDelegate::originalSize() {
  rkapp::Defaults& d = rkapp::Defaults::standardUserDefaults();
  d.setObject("IsFixSize", "NO");
  d.synchronize();
  setSizeChecks(false);
  if (currentRemoteController_)
    currentRemoteController_->originalSize();
}

void AppDelegate::sendCtrlAltDelButtonPressed() {
  if (currentRemoteController_)
    currentRemoteController_->sendCtrlAltDel();
}

void AppDelegate::popFileManagerItemPressed() {
  if (currentRemoteController_)
    currentRemoteController_->popFileManagerView();
}

void AppDelegate::popChatViewItemPressed() {
  if (currentRemoteController_)
    currentRemoteController_->popChatView();
}

void AppDelegate::showSettingPopwindowWithSelected(int page) {
  settings_->showWithSelected(page);
}

void AppDelegate::goToNetHelp() {
  mainView_->goToNet();
}

void AppDelegate::beginConnect() {
  ConnectChoice choice =
      ResolveBeginConnect(mainView_->serverNumber->currentText().toStdString(),
                          mainView_->servers->checkedId());
  if (choice.kind == ConnectChoice::kAlert) {
    QMessageBox box(window_);
    box.setText("Rokva 个人版");
    box.setInformativeText("请输入需要连接的帐号.");
    box.addButton("OK", QMessageBox::AcceptRole);
    box.exec();
    return;
  }
  if (choice.kind != ConnectChoice::kOpen)
    return;
  auto& dic = appManager_->connectWindowDic;
  auto it = dic.find(choice.windowType);
  if (it == dic.end() || !it->second) {
    ConnectWindow* view = nullptr;
    auto controller = factory_->createConnectWindow(&view);
    controller->setWindowType(choice.windowType);
    controller->setServerAddress(choice.number);
    controller->windowDidLoad();
    view->setTitle(choice.title);
    view->showWindow();
    dic[choice.windowType] = controller;
    return;
  }
  it->second->setServerAddress(choice.number);
  it->second->view()->setServerAddressText(choice.number);
  it->second->view()->setTitle(choice.title);
  it->second->view()->showWindow();
}

void AppDelegate::comboBoxSelectionDidChange(int index) {
  RowPick pick = ClassifyPickedRow(index);
  if (pick == RowPick::kHistory)
    return;
  QString text = mainView_->serverNumber->currentText();
  if (pick == RowPick::kClearHistory)
    popCleanHistoryListAlert();
  // Deselect: the picked separator or clear row does not stay as the text.
  mainView_->serverNumber->setCurrentIndex(-1);
  mainView_->serverNumber->setEditText(pick == RowPick::kHistory ? text : QString());
}
