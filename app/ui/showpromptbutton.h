#pragma once

// A button that shows a prompt label while the mouse is over it, placed at
// the button's origin one button height up, in a small window of its own so
// that it shows outside the button. Main thread.

#include <QLabel>
#include <QPushButton>

class ShowPromptButton : public QPushButton {
 public:
  explicit ShowPromptButton(const QString& prompt, QWidget* parent = nullptr);

  QLabel* prompTextField() { return prompTextField_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString prompString_;
  QLabel* prompTextField_;  // owned by this button (a window of its own)
};
