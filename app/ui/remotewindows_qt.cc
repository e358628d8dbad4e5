/*
 * Qt views for the connect and remote-control windows, and the factory that builds them with their
 * controllers. Buttons, close requests, resizes and focus changes reach the controller through
 * signal lambdas and event filters, each checking controller_ for null because the destructors
 * clear it before deleting the widget. Both windows send the close button through
 * OnCloseRequested: a closeWindow call passes via closing_, while a user close asks the
 * controller. The factory keeps views and controllers in parallel vectors, so the lookups return
 * the view stored at the same index as the controller.
 */
#include "app/ui/remotewindows_qt.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/platform/applog.h"

namespace {

// Routes a window's close button to a callback that may refuse it.
class CloseFilter : public QObject {
 public:
  CloseFilter(std::function<bool()> onClose, QObject* parent)
      : QObject(parent), onClose_(std::move(onClose)) {}
  // Returning true after ignore() keeps the refused close from reaching the window, which stays
  // open; every other event, and an allowed close, goes on to normal handling.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && !onClose_()) {
      event->ignore();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<bool()> onClose_;
};

// Keeps the frame widget as large as the content view it sits in.
class FollowSize : public QObject {
 public:
  FollowSize(QWidget* child, QObject* parent) : QObject(parent), child_(child) {}
  // The watched widget is the content view; each time it is resized the child gets the same size,
  // so setContentSize also sizes the VNC widget.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize)
      child_->resize(static_cast<QWidget*>(watched)->size());
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* child_;
};

// Passes resizes, activations and deactivations of the watched widget to one callback with the
// event type; it never consumes them.
class ResizeWatch : public QObject {
 public:
  ResizeWatch(std::function<void(QEvent::Type)> on, QObject* parent)
      : QObject(parent), on_(std::move(on)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::WindowActivate ||
        event->type() == QEvent::WindowDeactivate)
      on_(event->type());
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void(QEvent::Type)> on_;
};

}  // namespace

ConnectWindow::ConnectWindow() : window_(new QWidget()) {
  auto* layout = new QGridLayout(window_);
  serverAddressTextField_ = new QLineEdit(window_);
  // Read-only: the remote number arrives through setServerAddressText rather than being typed
  // here.
  serverAddressTextField_->setReadOnly(true);
  serverPasswordTextField_ = new QLineEdit(window_);
  serverPasswordTextField_->setEchoMode(QLineEdit::Password);
  connectStateTextField_ = new QLabel(window_);
  connectButton_ = new QPushButton("连接", window_);
  cancelButton_ = new QPushButton("取消", window_);
  connectButton_->setDefault(true);
  layout->addWidget(new QLabel("对方帐号", window_), 0, 0);
  layout->addWidget(serverAddressTextField_, 0, 1, 1, 2);
  layout->addWidget(new QLabel("授权码", window_), 1, 0);
  layout->addWidget(serverPasswordTextField_, 1, 1, 1, 2);
  layout->addWidget(connectStateTextField_, 2, 0, 1, 3);
  layout->addWidget(connectButton_, 3, 1);
  layout->addWidget(cancelButton_, 3, 2);
  window_->resize(380, 160);
  QObject::connect(connectButton_, &QPushButton::clicked, [this] {
    if (controller_ != nullptr)
      controller_->buttonConnectClick();
  });
  // Return in the password field goes to the controller's end-of-editing handler, separately from
  // the connect button's click handler.
  QObject::connect(serverPasswordTextField_, &QLineEdit::returnPressed, [this] {
    if (controller_ != nullptr)
      controller_->controlTextDidEndEditing();
  });
  QObject::connect(cancelButton_, &QPushButton::clicked, [this] {
    if (controller_ != nullptr)
      controller_->buttonCancelClick();
  });
  // The filter is parented to window_, so it is deleted together with the window.
  window_->installEventFilter(new CloseFilter([this] { return OnCloseRequested(); }, window_));
}

ConnectWindow::~ConnectWindow() {
  // Cleared first, so any callback fired while the widgets are deleted finds no controller.
  controller_ = nullptr;
  delete window_;
}

// Order matters: a close started by closeWindow always passes, a disabled close is refused without
// asking the controller, and with no controller the close is allowed.
bool ConnectWindow::OnCloseRequested() {
  if (closing_)
    return true;  // closed by the controller itself
  if (!closeEnabled_)
    return false;
  return controller_ == nullptr || controller_->windowShouldClose();
}

void ConnectWindow::setServerAddressText(const std::string& text) {
  serverAddressTextField_->setText(QString::fromStdString(text));
}

std::string ConnectWindow::serverPasswordText() {
  return serverPasswordTextField_->text().toStdString();
}

void ConnectWindow::setConnectStateText(const std::string& text) {
  connectStateTextField_->setText(QString::fromStdString(text));
}

void ConnectWindow::setTitle(const std::string& title) {
  window_->setWindowTitle(QString::fromStdString(title));
}

void ConnectWindow::showWindow() {
  window_->show();
  window_->raise();
  window_->activateWindow();
  serverPasswordTextField_->setFocus();
}

void ConnectWindow::closeWindow() {
  // close() delivers the Close event to the filter synchronously, so OnCloseRequested sees
  // closing_ true and lets this close through without asking the controller.
  closing_ = true;
  window_->close();
  closing_ = false;
}

void ConnectWindow::MessageBox(const std::string& text) {
  // A stack-local box run with exec(): the caller resumes only after OK is pressed.
  QMessageBox box(window_);
  box.setWindowTitle("Rokva 个人版");
  box.setText(QString::fromStdString(text));
  box.addButton("OK", QMessageBox::AcceptRole);
  box.exec();
}

RemoteWindow::RemoteWindow(RKCoreObject* rkCore, QMenu* sessionMenu)
    : rkCore_(rkCore), sessionMenu_(sessionMenu), window_(new QMainWindow()) {}

RemoteWindow::~RemoteWindow() {
  controller_ = nullptr;  // the window's last events reach nobody
  delete window_;
}

void RemoteWindow::loadWindow() {
  auto* central = new QWidget(window_);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  controledNumberLabel_ = new QLabel(central);
  controledNumberLabel_->hide();
  scrollView_ = new QScrollArea(central);
  // Not widget-resizable: the content view keeps the size setContentSize gives it, and the area
  // scrolls when that is larger than the viewport.
  scrollView_->setWidgetResizable(false);
  scrollView_->setStyleSheet("QScrollArea { background: rgb(33, 33, 33); }");
  contectView_ = new QWidget();
  vncView_ = new VNCViewWidget(rkCore_, contectView_);
  contectView_->installEventFilter(new FollowSize(vncView_, contectView_));
  scrollView_->setWidget(contectView_);
  layout->addWidget(controledNumberLabel_);
  layout->addWidget(scrollView_);
  window_->setCentralWidget(central);
  if (sessionMenu_ != nullptr) {
    // The session menu is attached now but hidden; setSessionMenuVisible shows it later.
    window_->menuBar()->addMenu(sessionMenu_);
    window_->menuBar()->hide();
  }
  window_->resize(1024, 700);
  window_->installEventFilter(new CloseFilter([this] { return OnCloseRequested(); }, window_));
  window_->installEventFilter(new ResizeWatch(
      [this](QEvent::Type type) {
        // Events can arrive before setController or after the destructor clears the controller.
        if (controller_ == nullptr)
          return;
        // The filter forwards only these three types, so the last branch is deactivation.
        if (type == QEvent::Resize)
          controller_->windowDidResize();
        else if (type == QEvent::WindowActivate)
          controller_->windowDidBecomeKey();
        else
          controller_->windowDidResignKey();
      },
      window_));
  // The fit size follows the viewport itself, which also shrinks when the
  // session menu bar appears without the window changing size.
  scrollView_->viewport()->installEventFilter(new ResizeWatch(
      [this](QEvent::Type type) {
        if (controller_ != nullptr && type == QEvent::Resize)
          controller_->windowDidResize();
      },
      scrollView_->viewport()));
  vncView_->setFocus();
}

bool RemoteWindow::OnCloseRequested() {
  if (closing_)
    return true;
  return controller_ == nullptr || controller_->windowShouldClose();
}

void RemoteWindow::showWindow() {
  window_->show();
  window_->raise();
  window_->activateWindow();
  if (vncView_ != nullptr)
    vncView_->setFocus();
}

void RemoteWindow::closeWindow() {
  closing_ = true;
  window_->close();
  closing_ = false;
}

void RemoteWindow::setTitle(const std::string& title) {
  window_->setWindowTitle(QString::fromStdString(title));
}

void RemoteWindow::setNumberLabel(const std::string& text) {
  if (controledNumberLabel_ != nullptr)
    controledNumberLabel_->setText(QString::fromStdString(text));
}

std::string RemoteWindow::numberLabel() {
  return controledNumberLabel_ != nullptr ? controledNumberLabel_->text().toStdString() : "";
}

VNCView* RemoteWindow::vncView() {
  return vncView_ != nullptr ? vncView_->vncView() : nullptr;
}

CGSize RemoteWindow::scrollSize() {
  if (scrollView_ == nullptr)
    return {0, 0};
  QSize s = scrollView_->viewport()->size();
  return {static_cast<double>(s.width()), static_cast<double>(s.height())};
}

void RemoteWindow::setContentSize(CGSize size) {
  if (contectView_ != nullptr)
    contectView_->resize(static_cast<int>(size.width), static_cast<int>(size.height));
}

void RemoteWindow::setScrollers(bool horizontal, bool vertical) {
  if (scrollView_ == nullptr)
    return;
  scrollView_->setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn
                                                       : Qt::ScrollBarAlwaysOff);
  scrollView_->setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn
                                                   : Qt::ScrollBarAlwaysOff);
}

void RemoteWindow::askEndSession() {
  // Heap-allocated and opened window-modal without blocking; WA_DeleteOnClose frees it after it
  // closes, and the finished handler reports 1 for the yes button and 0 for any other outcome.
  auto* box = new QMessageBox(window_);
  box->setWindowTitle("Rokva 个人版");
  box->setText("是否要结束本次远程？");
  QPushButton* yes = box->addButton("是", QMessageBox::AcceptRole);
  box->addButton("否", QMessageBox::RejectRole);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, [this, box, yes](int) {
    if (controller_ != nullptr)
      controller_->alertEnded(box->clickedButton() == yes ? 1 : 0);
  });
  box->open();
}

void RemoteWindow::showWaiting(const std::string& text) {
  // Assigning here destroys any earlier waiting window controller before the new one is shown.
  waitWindow_ = std::make_unique<WaitingWindowController>();
  waitWindow_->showWindow();
  waitWindow_->setMessage(text);
  waitWindow_->setCancelHandler([this] {
    if (controller_ != nullptr)
      controller_->cancelFileManager();
  });
}

void RemoteWindow::showMessage(const std::string& text) {
  auto* box = new QMessageBox(window_);
  box->setWindowTitle("Rokva 个人版");
  box->setText(QString::fromStdString(text));
  box->addButton("OK", QMessageBox::AcceptRole);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void RemoteWindow::closeWaiting() {
  if (waitWindow_) {
    waitWindow_->close();
    // Later: this may run inside the waiting window's own cancel button.
    WaitingWindowController* w = waitWindow_.release();
    QMetaObject::invokeMethod(window_, [w] { delete w; }, Qt::QueuedConnection);
  }
}

void RemoteWindow::setSessionMenuVisible(bool visible) {
  // scrollView_ is set only by loadWindow, which is also where the session menu joins the menu
  // bar.
  if (sessionMenu_ != nullptr && scrollView_ != nullptr)
    window_->menuBar()->setVisible(visible);
}

std::shared_ptr<RemoteControlWindowController> QtWindowFactory::createRemoteControlWindow() {
  remoteWindows_.push_back(std::make_unique<RemoteWindow>(manager_->rkCore(), sessionMenu_));
  RemoteWindow* view = remoteWindows_.back().get();
  // The view is made first and its raw pointer given to the controller; remoteControllers_ holds
  // only the raw controller pointer, at the same index as the view, which remoteWindowOf relies
  // on.
  auto c = RemoteControlWindowController::Create(manager_, view, menu_, this);
  view->setController(c.get());
  remoteControllers_.push_back(c.get());
  return c;
}

std::shared_ptr<FileManagerWindowController> QtWindowFactory::createFileManagerWindow(int number) {
  fileWindows_.push_back(std::make_unique<FileManagerWindow>());
  FileManagerWindow* view = fileWindows_.back().get();
  // The progress window is a member of the view and serves as the controller's progress view.
  auto c = FileManagerWindowController::Create(manager_, view, view->progress());
  view->setController(c.get());
  // Must follow Create: the progress window's controller is taken from the file controller's
  // current data.
  view->progress()->setController(c->getCurrentFileManagerData()->progressView.get());
  fileControllers_.push_back(c);
  // The server number is set before windowDidLoad, and the window is shown only after both.
  c->setServerAdress(number);
  c->windowDidLoad();
  view->showWindow();
  return c;
}

void QtWindowFactory::raiseFileManagerWindow(std::shared_ptr<FileManagerWindowController> window) {
  if (FileManagerWindow* view = fileWindowOf(window.get()))
    view->showWindow();
}

// Linear scan of the parallel vectors; an unknown controller gives nullptr, and
// raiseFileManagerWindow then does nothing.
FileManagerWindow* QtWindowFactory::fileWindowOf(const FileManagerWindowController* c) {
  for (size_t i = 0; i < fileControllers_.size(); ++i)
    if (fileControllers_[i].get() == c)
      return fileWindows_[i].get();
  return nullptr;
}

std::shared_ptr<RemoteControlConnectWindowController> QtWindowFactory::createConnectWindow(
    ConnectWindow** view) {
  connectWindows_.push_back(std::make_unique<ConnectWindow>());
  ConnectWindow* w = connectWindows_.back().get();
  auto c = RemoteControlConnectWindowController::Create(manager_, w, this);
  w->setController(c.get());
  *view = w;
  return c;
}

// Matches by raw pointer; nullptr when the controller was not made by this factory.
RemoteWindow* QtWindowFactory::remoteWindowOf(const RemoteControlWindowController* c) {
  for (size_t i = 0; i < remoteControllers_.size(); ++i)
    if (remoteControllers_[i] == c)
      return remoteWindows_[i].get();
  return nullptr;
}
