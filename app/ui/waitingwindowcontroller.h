#pragma once

// The small waiting window: a spinner and one line of text that its owner
// sets. Main thread.

#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include <functional>
#include <string>

class WaitingWindowController {
 public:
  WaitingWindowController();
  ~WaitingWindowController();

  void showWindow();
  void close();
  void setMessage(const std::string& text);
  // Shows a "取消" button that runs cancel (once).
  void setCancelHandler(std::function<void()> cancel);
  QWidget* window() { return window_; }
  QLabel* messageLabel() { return messageLabel_; }

 private:
  void windowDidLoad();

  QWidget* window_;
  QProgressBar* waitProgress_;  // owned by window_
  QLabel* messageLabel_;        // owned by window_
};
