/*
 * Gives a flat button a link look while the mouse is over it and a plain look when it leaves, and
 * lets a line edit show a label with a copy of its text in its parent on hover, deleted again on
 * leave.
 */
#include "app/ui/customcontrols.h"

#include "app/commonmethods.h"

CustomButton::CustomButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
  setFlat(true);
}

void CustomButton::enterEvent(QEnterEvent* event) {
  CommonMethods::addUnderline(this);
  QPushButton::enterEvent(event);
}

void CustomButton::leaveEvent(QEvent* event) {
  CommonMethods::removeUnderline(this);
  QPushButton::leaveEvent(event);
}

CustomTextField::CustomTextField(QWidget* parent) : QLineEdit(parent) {}

void CustomTextField::enterEvent(QEnterEvent* event) {
  if (parentWidget() != nullptr) {
    delete detailTextField_;
    detailTextField_ = new QLabel(text(), parentWidget());
    detailTextField_->setGeometry(15, 60, 10, 30);
    detailTextField_->adjustSize();
    detailTextField_->show();
  }
  QLineEdit::enterEvent(event);
}

void CustomTextField::leaveEvent(QEvent* event) {
  delete detailTextField_;
  QLineEdit::leaveEvent(event);
}
