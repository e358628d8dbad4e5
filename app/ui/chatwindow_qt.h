#pragma once

// The chat window's widgets: heading, transcript over a divider, the edit
// box and its buttons; and the factory that makes chat windows for the
// manager. A window object lives as long as the factory (to exit); closing
// hides it and leaves the manager's registry. Main thread.

#include <QLabel>
#include <QSplitter>
#include <QTextEdit>
#include <QWidget>

#include <memory>
#include <vector>

#include "app/chatwindowcontroller.h"

class ChatWindow : public ChatWindowView {
 public:
  ChatWindow();
  ~ChatWindow() override;

  void setController(ChatWindowController* c) { controller_ = c; }

  void showWindow() override;
  void bringToFront() override;
  void closeWindow() override;
  void setServerNameLabel(const std::string& text) override;
  void setShowServerNameLabel(const std::string& text) override;
  std::string editText() override;
  void clearEditText() override;
  void beginEditing() override;
  void appendTranscript(const std::string& text, const ChatPieceStyle& style) override;
  void endEditing() override;
  bool transcriptOverflows() override;
  void setTranscriptScroller(bool visible) override;
  void scrollTranscriptToEnd() override;
  void chooseFile(const std::string& folder,
                  std::function<void(const std::string&)> done) override;

  QWidget* window() { return window_; }
  QTextEdit* transcript() { return textVew_; }
  QTextEdit* editBox() { return editTextView_; }
  QLabel* heading() { return showServerNameLabel_; }
  // The edit box's key handling: true when the controller took the key.
  bool OnReturn();

 private:
  QWidget* window_;
  QLabel* showServerNameLabel_;
  QLabel* serverNameLabel_;
  QSplitter* splitView_;
  QTextEdit* textVew_;
  QWidget* belowCustomView_;
  QTextEdit* editTextView_;
  ChatWindowController* controller_ = nullptr;
};

class QtChatWindowFactory : public ChatWindowFactory {
 public:
  explicit QtChatWindowFactory(AppManager* manager) : manager_(manager) {}
  std::shared_ptr<ChatWindowController> createChatWindow() override;
  ChatWindow* windowOf(const ChatWindowController* c);
  // Quit: closes every chat window the manager lists.
  void closeAll();

 private:
  AppManager* manager_;
  std::vector<std::unique_ptr<ChatWindow>> windows_;
  // Each controller lives as long as its window, past its registry entry.
  std::vector<std::shared_ptr<ChatWindowController>> controllers_;
};
