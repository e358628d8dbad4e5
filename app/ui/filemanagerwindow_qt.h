#pragma once

// The file-manager window's widgets (two panes of tables with their path
// lines and button rows, the transfer buttons, the status line) and the
// progress window's. A window object lives as long as the factory that made
// it (to exit); closing hides it. Main thread.

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <memory>

#include "app/FileManager/filemanagerwindowcontroller.h"

class ProgressWindow : public ProgressView {
 public:
  ProgressWindow();
  ~ProgressWindow() override;
  void setController(ProgressWindowController* c) { controller_ = c; }

  void setTitle(const std::string& title) override;
  void showWindow() override;
  void closeWindow() override;
  void setFileName(const std::string& text) override;
  void setLevel(double fraction) override;
  void setDeclare(const std::string& text) override;
  void setSendedCount(int n) override;
  void setWholeCount(int n) override;
  void setWholeSize(const std::string& text) override;
  void setSendedSize(const std::string& text) override;

  QWidget* window() { return window_; }
  QPushButton* cancelButton() { return cancelButton_; }

 private:
  QWidget* window_;
  QLabel* declareLabel_;
  QLabel* fileNameLabel_;
  QProgressBar* progressView_;
  QLabel* sendedCountLabel_;
  QLabel* wholeCountLabel_;
  QLabel* sendedSizelabel_;
  QLabel* wholeSizeLabel_;
  QPushButton* cancelButton_;
  ProgressWindowController* controller_ = nullptr;
};

class FileManagerWindow : public FileManagerView {
 public:
  FileManagerWindow();
  ~FileManagerWindow() override;
  void setController(FileManagerWindowController* c) { controller_ = c; }

  void showWindow() override;
  void closeWindow() override;
  void setTitle(const std::string& title) override;
  void setUidLabel(const std::string& text) override;
  void setStatus(const std::string& text) override;
  void setMyPath(const std::string& text) override;
  void setPartnerPath(const std::string& text) override;
  void reloadMyself() override;
  void reloadPartner() override;
  int selectedPartnerRow() override;
  int selectedMyselfRow() override;
  bool askFolderName(std::string* name) override;
  bool confirmDelete(const std::string& name) override;
  void showAlert(const std::string& message, const std::string& informative) override;

  QWidget* window() { return window_; }
  QTableWidget* partnerTable() { return PartnerFileTable_; }
  QTableWidget* myselfTable() { return myselfFileTable_; }
  QLabel* statusLabel() { return statuLabel_; }
  ProgressWindow* progress() { return &progress_; }

 private:
  // Refills a pane with the rows of folder; the selection stays on the
  // same entry when the folder is the one shown before, else it is cleared.
  void Fill(QTableWidget* table, const std::string& id, const std::vector<Json::Value>& rows,
            const std::string& folder);

  QWidget* window_;
  QTableWidget* PartnerFileTable_;
  QTableWidget* myselfFileTable_;
  QLineEdit* partnerTextView_;
  QLineEdit* myPathTextView_;
  QLabel* statuLabel_;
  QLabel* uidLabel_;
  ProgressWindow progress_;
  FileManagerWindowController* controller_ = nullptr;
  bool closing_ = false;
};
