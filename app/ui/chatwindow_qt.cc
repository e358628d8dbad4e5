/*
 * Builds the chat window as Qt widgets behind the ChatWindowView interface, and makes
 * window-and-controller pairs for the manager. The person's actions reach the controller through
 * two event filters and the send-file button: Return or Enter in the edit box, closing, and
 * activation, each forwarded only while a controller is set. The controller drives the view back
 * through the overridden methods: labels, edit text, transcript appends, scrolling and a file
 * dialog. The factory keeps windows and controllers in two vectors at the same index and owns both
 * until it is destroyed.
 */
#include "app/ui/chatwindow_qt.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

#include "app/appmanager.h"

namespace {

// Return in the edit box goes to the controller first.
class ReturnFilter : public QObject {
 public:
  ReturnFilter(ChatWindow* window, QObject* parent) : QObject(parent), window_(window) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      // Return and keypad Enter alike; the key is swallowed only when the controller handled it,
      // otherwise the edit box gets it and inserts a line break.
      if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && window_->OnReturn())
        return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  ChatWindow* window_;
};

// Reports Close and WindowActivate through the two callbacks and never swallows an event, so the
// window still closes.
class CloseWatch : public QObject {
 public:
  CloseWatch(std::function<void()> onClose, std::function<void()> onKey, QObject* parent)
      : QObject(parent), onClose_(std::move(onClose)), onKey_(std::move(onKey)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close)
      onClose_();
    else if (event->type() == QEvent::WindowActivate)
      onKey_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onClose_, onKey_;
};

}  // namespace

// window_ is top-level and every other widget is its child, so deleting it in the destructor frees
// them all, filters included.
ChatWindow::ChatWindow() : window_(new QWidget()) {
  window_->setWindowTitle("聊天");
  auto* layout = new QVBoxLayout(window_);
  showServerNameLabel_ = new QLabel(window_);
  QFont headingFont = showServerNameLabel_->font();
  headingFont.setPointSize(14);
  headingFont.setBold(true);
  showServerNameLabel_->setFont(headingFont);
  serverNameLabel_ = new QLabel(window_);
  serverNameLabel_->hide();
  splitView_ = new QSplitter(Qt::Vertical, window_);
  textVew_ = new QTextEdit(splitView_);
  textVew_->setReadOnly(true);
  textVew_->document()->setDocumentMargin(5);
  // Starts without a scroll bar; only setTranscriptScroller shows it.
  textVew_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  belowCustomView_ = new QWidget(splitView_);
  auto* below = new QVBoxLayout(belowCustomView_);
  below->setContentsMargins(0, 0, 0, 0);
  auto* buttons = new QHBoxLayout();
  auto* fileButton = new QPushButton("发送文件", belowCustomView_);
  auto* shotButton = new QPushButton("截图", belowCustomView_);
  buttons->addWidget(fileButton);
  buttons->addWidget(shotButton);
  buttons->addStretch();
  editTextView_ = new QTextEdit(belowCustomView_);
  editTextView_->setAcceptRichText(false);
  editTextView_->document()->setDocumentMargin(4);
  below->addLayout(buttons);
  below->addWidget(editTextView_);
  // The divider stays 100 points below the top and 61 above the bottom;
  // resizing the window changes the transcript, not the edit area.
  textVew_->setMinimumHeight(100);
  belowCustomView_->setMinimumHeight(61);
  splitView_->setStretchFactor(0, 1);
  splitView_->setStretchFactor(1, 0);
  splitView_->setChildrenCollapsible(false);
  // Initial heights; 110 stays above the lower pane's 61-point minimum.
  splitView_->setSizes({300, 110});
  layout->addWidget(showServerNameLabel_);
  layout->addWidget(serverNameLabel_);
  layout->addWidget(splitView_);
  window_->resize(480, 460);
  editTextView_->installEventFilter(new ReturnFilter(this, editTextView_));
  // Each callback checks controller_ when the event comes, because the controller is set only
  // after construction and cleared in the destructor.
  window_->installEventFilter(new CloseWatch(
      [this] {
        if (controller_ != nullptr)
          controller_->windowShouldClose();
      },
      [this] {
        if (controller_ != nullptr)
          controller_->windowDidBecomeKey();
      },
      window_));
  QObject::connect(fileButton, &QPushButton::clicked, [this] {
    if (controller_ != nullptr)
      controller_->sendFileButton();
  });
}

ChatWindow::~ChatWindow() {
  controller_ = nullptr;
  delete window_;
}

bool ChatWindow::OnReturn() {
  // Without a controller the answer is false and Return stays a line break in the box.
  return controller_ != nullptr && controller_->textViewDoCommand(ChatCommand::kInsertNewline);
}

void ChatWindow::showWindow() {
  window_->show();
  window_->raise();
  window_->activateWindow();
  editTextView_->setFocus();
}

void ChatWindow::bringToFront() {
  showWindow();
}

void ChatWindow::closeWindow() {
  window_->close();
}

void ChatWindow::setServerNameLabel(const std::string& text) {
  serverNameLabel_->setText(QString::fromStdString(text));
}

void ChatWindow::setShowServerNameLabel(const std::string& text) {
  showServerNameLabel_->setText(QString::fromStdString(text));
  window_->setWindowTitle(QString::fromStdString(text));
}

std::string ChatWindow::editText() {
  return editTextView_->toPlainText().toStdString();
}

void ChatWindow::clearEditText() {
  editTextView_->clear();
}

void ChatWindow::beginEditing() {
  QTextCursor(textVew_->document()).beginEditBlock();
}

void ChatWindow::appendTranscript(const std::string& text, const ChatPieceStyle& style) {
  QTextCursor cursor(textVew_->document());
  // A fresh cursor at the end, so appends land there wherever the transcript's own cursor stands.
  cursor.movePosition(QTextCursor::End);
  QTextCharFormat format;
  // Colour only when hasColor is set and size only above 0; otherwise the document defaults apply,
  // so a fontSize of 0 keeps the transcript's size.
  if (style.hasColor)
    format.setForeground(QColor(style.red, style.green, style.blue));
  if (style.fontSize > 0)
    format.setFontPointSize(style.fontSize);
  cursor.insertText(QString::fromStdString(text), format);
}

void ChatWindow::endEditing() {
  QTextCursor(textVew_->document()).endEditBlock();
}

bool ChatWindow::transcriptOverflows() {
  // Compares the laid-out text height with the visible area: 600 against a 300-pixel viewport
  // means overflow.
  return textVew_->document()->size().height() > textVew_->viewport()->height();
}

void ChatWindow::setTranscriptScroller(bool visible) {
  textVew_->setVerticalScrollBarPolicy(visible ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

void ChatWindow::scrollTranscriptToEnd() {
  textVew_->verticalScrollBar()->setValue(textVew_->verticalScrollBar()->maximum());
}

void ChatWindow::chooseFile(const std::string& folder,
                            std::function<void(const std::string&)> done) {
  // Opened with open(), not exec(), so this returns at once; the dialog deletes itself on close,
  // and done runs only when a file is selected, never on cancel.
  auto* dialog = new QFileDialog(window_, QString(), QString::fromStdString(folder));
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::fileSelected,
                   [done](const QString& path) { done(path.toStdString()); });
  dialog->open();
}

std::shared_ptr<ChatWindowController> QtChatWindowFactory::createChatWindow() {
  // Window and controller are pushed at the same index in both vectors; windowOf depends on that.
  windows_.push_back(std::make_unique<ChatWindow>());
  ChatWindow* view = windows_.back().get();
  auto c = ChatWindowController::Create(manager_, view);
  // The view keeps a raw pointer; the factory's shared_ptr keeps the controller alive as long as
  // the window.
  view->setController(c.get());
  controllers_.push_back(c);
  return c;
}

ChatWindow* QtChatWindowFactory::windowOf(const ChatWindowController* c) {
  for (size_t i = 0; i < controllers_.size(); ++i)
    if (controllers_[i].get() == c)
      return windows_[i].get();
  return nullptr;
}

void QtChatWindowFactory::closeAll() {
  // A copy: each close leaves the registry.
  auto open = manager_->chatWindows;
  // Each close takes the same path as the person closing the window: the Close event reaches the
  // controller's windowShouldClose.
  for (auto& entry : open)
    entry.second->view()->closeWindow();
}
