/*
 * Builds the waiting window: a busy progress bar above a word-wrapped message label in one
 * vertical layout, 360 by 110. The controller owns the top-level widget and deletes it, which also
 * frees its child widgets.
 */
#include "app/ui/waitingwindowcontroller.h"

#include <QPushButton>
#include <QVBoxLayout>

WaitingWindowController::WaitingWindowController() : window_(new QWidget()) {
  window_->setWindowTitle("Rokva 个人版");
  auto* layout = new QVBoxLayout(window_);
  waitProgress_ = new QProgressBar(window_);
  messageLabel_ = new QLabel(window_);
  messageLabel_->setWordWrap(true);
  layout->addWidget(waitProgress_);
  layout->addWidget(messageLabel_);
  window_->resize(360, 110);
  windowDidLoad();
}

WaitingWindowController::~WaitingWindowController() {
  delete window_;
}

void WaitingWindowController::windowDidLoad() {
  // A busy bar is the spinner: no range, it animates by itself.
  waitProgress_->setRange(0, 0);
}

void WaitingWindowController::showWindow() {
  window_->show();
  window_->raise();
}

void WaitingWindowController::close() {
  window_->close();
}

void WaitingWindowController::setCancelHandler(std::function<void()> cancel) {
  // Each call adds one more button to the layout. The lambda captures cancel by value, so the
  // handler stays valid as long as the button exists.
  auto* button = new QPushButton("取消", window_);
  window_->layout()->addWidget(button);
  QObject::connect(button, &QPushButton::clicked, [cancel] { cancel(); });
}

void WaitingWindowController::setMessage(const std::string& text) {
  messageLabel_->setText(QString::fromStdString(text));
}
