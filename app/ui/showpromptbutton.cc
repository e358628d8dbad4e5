#include "app/ui/showpromptbutton.h"

ShowPromptButton::ShowPromptButton(const QString& prompt, QWidget* parent)
    : QPushButton(parent),
      prompString_(prompt),
      // A window of its own: as a child of the button the label would be
      // clipped to the button's area, and it sits above the button.
      prompTextField_(new QLabel(prompt, this, Qt::ToolTip)) {
  prompTextField_->hide();
}

void ShowPromptButton::enterEvent(QEnterEvent* event) {
  prompTextField_->adjustSize();
  prompTextField_->move(mapToGlobal(QPoint(0, -height())));
  prompTextField_->show();
  QPushButton::enterEvent(event);
}

void ShowPromptButton::leaveEvent(QEvent* event) {
  prompTextField_->hide();
  QPushButton::leaveEvent(event);
}
