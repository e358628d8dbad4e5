#pragma once

// The settings window: seven pages behind a segmented row of buttons, one
// page shown at a time, and a close button. Each control keeps its value in
// the defaults store (written on change, read when the page is built); the
// remote-control page's quality and size choices are the ones the
// remote-desktop window starts with. Main thread.

#include <QButtonGroup>
#include <QPushButton>
#include <QWidget>

#include <vector>

class SettingWindowController {
 public:
  SettingWindowController();
  ~SettingWindowController();

  QWidget* window() { return window_; }
  QButtonGroup* segment() { return segment_; }
  QPushButton* closeButton() { return closeButton_; }
  int selectSegmentNumber() const { return selectSegmentNumber_; }
  void setSelectSegmentNumber(int n) { selectSegmentNumber_ = n; }

  // Shows page n and hides the others; n outside 0 to 6 changes nothing.
  void changeChildViewWithSelectedNumber(int n);
  // The segmented control's action.
  void selectSegmentedChange();
  // Opens the window on page n (the application delegate's menu actions).
  void showWithSelected(int n);
  // The visible page's number, -1 when none.
  int visiblePage() const;

 private:
  void windowDidLoad();

  QWidget* window_;
  QButtonGroup* segment_;
  QPushButton* closeButton_ = nullptr;
  std::vector<QWidget*> pages_;  // normal, security, privacy, sendFile,
                                 // remoteSetting, netSetting, servesetting
  int selectSegmentNumber_ = 0;
  bool loaded_ = false;
};
