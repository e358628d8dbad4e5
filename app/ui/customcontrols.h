#pragma once

// Link-style controls the windows may place: a button that looks like a
// link while the mouse is over it, a text field that shows a copy of its
// text beside it on hover, and a pass-through formatter with a maximum
// width setting. Main thread.

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QValidator>

class CustomButton : public QPushButton {
 public:
  explicit CustomButton(const QString& title, QWidget* parent = nullptr);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
};

class CustomTextField : public QLineEdit {
 public:
  explicit CustomTextField(QWidget* parent = nullptr);
  QLabel* detailTextField() { return detailTextField_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QPointer<QLabel> detailTextField_;  // in the parent while shown
};

class CustomTextFieldFormatter : public QValidator {
 public:
  using QValidator::QValidator;
  // Any text, up to maxWidth characters when that is set (above 0): a
  // longer one is refused as it is typed.
  State validate(QString& text, int&) const override {
    return maxwidth_ > 0 && text.size() > maxwidth_ ? Invalid : Acceptable;
  }
  int maxWidth() const { return maxwidth_; }
  void setMaxWidth(int width) { maxwidth_ = width; }

 private:
  int maxwidth_ = 0;
};
