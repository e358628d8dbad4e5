#pragma once

// The main window's content: the remote number box with the history rows,
// the mode rows (remote control, file manager), the connect button, the web
// page button, the link that opens the introduction window beside the main
// window, and the sign-in failure label. Main thread.

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

class MainViewController {
 public:
  MainViewController();

  QWidget* view() { return view_; }
  // Fills the number box with the rows of the stored history once.
  void showDefaultView();
  // Replaces the rows, keeping the text in the box.
  void refillServerNumbers();
  void goToNet();

  QComboBox* serverNumber;
  QButtonGroup* servers;
  QPushButton* connectButton;
  QPushButton* goNetButton;
  // Opens the introduction window (wired by the application delegate).
  QPushButton* connectPeopleButton;
  QLabel* loginFailedLabel;

 private:
  QWidget* view_;  // owned by the main window once added
};
