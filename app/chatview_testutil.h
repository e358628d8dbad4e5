/*
 * Records what a chat window controller does to its view, for tests. Window calls and scroll calls
 * go into lines, the two labels into serverName and heading, and each transcript piece into
 * transcript with its style kept in the same order. The factory owns every view it makes, so a
 * test reaches them in creation order.
 */
#pragma once

// A recording stand-in for the chat window's view, and a chat-window factory
// that makes controllers over it (the clock fixed at 05:06:07).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/chatwindowcontroller.h"

class RecordingChatView : public ChatWindowView {
 public:
  void showWindow() override { lines.push_back("show"); }
  void bringToFront() override { lines.push_back("front"); }
  void closeWindow() override { lines.push_back("close"); }
  void setServerNameLabel(const std::string& t) override { serverName = t; }
  void setShowServerNameLabel(const std::string& t) override { heading = t; }
  std::string editText() override { return edit; }
  void clearEditText() override { edit.clear(); }
  // Counts up here and down in endEditing, so 0 means every batch was closed.
  void beginEditing() override { ++batches; }
  void appendTranscript(const std::string& text, const ChatPieceStyle& style) override {
    transcript += text;
    styles.push_back(style);
  }
  void endEditing() override { --batches; }
  bool transcriptOverflows() override { return overflows; }
  void setTranscriptScroller(bool v) override { lines.push_back(v ? "scroller on" : "scroller off"); }
  void scrollTranscriptToEnd() override { lines.push_back("scroll"); }
  // Answers at once with a fixed path, without asking anyone.
  void chooseFile(const std::string&, std::function<void(const std::string&)> done) override {
    done("/tmp/x");
  }
  std::vector<std::string> lines;
  std::string serverName, heading, edit, transcript;
  std::vector<ChatPieceStyle> styles;
  int batches = 0;
  bool overflows = false;
};

class RecordingChatFactory : public ChatWindowFactory {
 public:
  explicit RecordingChatFactory(AppManager* m) : manager_(m) {}
  std::shared_ptr<ChatWindowController> createChatWindow() override {
    views.push_back(std::make_unique<RecordingChatView>());
    auto c = ChatWindowController::Create(manager_, views.back().get());
    // 3600*5 + 60*6 + 7 = 18367 seconds, which prints as 05:06:07 when TZ is UTC.
    c->setClock([] { return 3600L * 5 + 60 * 6 + 7; });
    return c;
  }
  AppManager* manager_;
  std::vector<std::unique_ptr<RecordingChatView>> views;
};
