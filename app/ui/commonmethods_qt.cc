// The link look of a button's title: the widget half of CommonMethods.
#include <QAbstractButton>
#include <QApplication>

#include "app/commonmethods.h"

namespace {

void Style(QAbstractButton* button, bool underline, const char* color) {
  QFont font = QApplication::font();
  font.setPointSize(13);
  font.setUnderline(underline);
  button->setFont(font);
  button->setStyleSheet(QString("color: %1;").arg(color));
}

}  // namespace

void CommonMethods::addUnderline(QAbstractButton* button) {
  Style(button, true, "blue");
}

void CommonMethods::removeUnderline(QAbstractButton* button) {
  Style(button, false, "black");
}
