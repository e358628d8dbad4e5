#include "app/ui/showpromptbutton.h"

ShowPromptButton::ShowPromptButton(const QString& prompt, QWidget* parent)
    : QPushButton(parent), prompString_(prompt), prompTextField_(new QLabel(prompt, this)) {
  prompTextField_->hide();
}

void ShowPromptButton::enterEvent(QEnterEvent* event) {
  prompTextField_->adjustSize();
  prompTextField_->move(0, -height());
  prompTextField_->show();
  QPushButton::enterEvent(event);
}

void ShowPromptButton::leaveEvent(QEvent* event) {
  prompTextField_->hide();
  QPushButton::leaveEvent(event);
}
