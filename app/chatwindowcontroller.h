#pragma once

// The chat window with the person at one remote computer: a transcript of
// what both sides wrote (name, time, text) and an edit box whose Return
// sends. Keyed by the remote number in the manager's chatWindows; a window
// that has no remote-desktop session behind it replies to the full address
// of the last message it received. A line typed before the partner's full
// address is known is held, marked as not sent, and sent when the address
// comes (addressKnown). Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/messageparser.h"

class AppManager;
class RemoteManagerData;

// How one transcript piece looks: a colour (0-255 per channel) when
// hasColor, a system font of fontSize points when fontSize > 0.
struct ChatPieceStyle {
  bool hasColor = false;
  int red = 0, green = 0, blue = 0;
  int fontSize = 0;
};

// The window under the controller.
class ChatWindowView {
 public:
  virtual ~ChatWindowView() = default;
  virtual void showWindow() = 0;
  // Key window, front-most.
  virtual void bringToFront() = 0;
  virtual void closeWindow() = 0;
  virtual void setServerNameLabel(const std::string& text) = 0;
  virtual void setShowServerNameLabel(const std::string& text) = 0;
  virtual std::string editText() = 0;
  virtual void clearEditText() = 0;
  virtual void beginEditing() = 0;
  virtual void appendTranscript(const std::string& text, const ChatPieceStyle& style) = 0;
  virtual void endEditing() = 0;
  // The transcript is taller than its scroll view.
  virtual bool transcriptOverflows() = 0;
  virtual void setTranscriptScroller(bool visible) = 0;
  virtual void scrollTranscriptToEnd() = 0;
  // An open panel for files and folders, starting in folder; the chosen
  // path, or nothing when cancelled, goes to done.
  virtual void chooseFile(const std::string& folder,
                          std::function<void(const std::string&)> done) = 0;
};

// The transcript's notes on a line held for want of the partner's address,
// and on its sending once the address came.
extern const char kChatHeldNote[];
extern const char kChatHeldSentNote[];

// The edit box's commands the controller is asked about.
enum class ChatCommand { kInsertNewline, kOther };

class ChatWindowController : public showMessageDelegate,
                             public std::enable_shared_from_this<ChatWindowController> {
 public:
  // Makes itself the parser's messageDelegate. Not owned: manager, view.
  static std::shared_ptr<ChatWindowController> Create(AppManager* manager, ChatWindowView* view);
  ~ChatWindowController() override;

  ChatWindowView* view() { return view_; }
  void setNumber(const std::string& number) { number_ = number; }
  const std::string& number() const { return number_; }
  // The full address a window without a session record replies to; sends
  // what was held for want of an address.
  void setReplyAddress(const std::string& address);
  // The partner's full address may be known now (the probe was answered or
  // a message came): sends the held lines, in the order typed.
  void addressKnown();
  size_t unsentCount() const { return unsent_.size(); }
  // Sets both labels: the name, and "name(number)".
  void setServerName(const std::string& name);
  const std::string& serverName() const { return serverName_; }

  void showWindow() { view_->showWindow(); }
  void bringToFront() { view_->bringToFront(); }
  void windowDidBecomeKey();
  // Leaves chatWindows; answers true (the window closes).
  bool windowShouldClose();

  // The session record of the remote number; without one, a record that
  // holds only the number and the reply address.
  std::shared_ptr<RemoteManagerData> getCurrentData();
  // True when the command was handled here (the edit box does not run it).
  bool textViewDoCommand(ChatCommand command);
  void sendEditTextViewMessage(const std::shared_ptr<RemoteManagerData>& record);
  // Appends one entry; with fromEditBox the edit box's text is the message
  // (and the box is emptied), otherwise text.
  void showMessageWithPerson(const std::string& name, bool fromEditBox, const std::string& text);
  void showMessageWithWho(const std::string& name, const std::string& text) override;
  // The time piece: local "HH:mm:ss", a line break and one blank.
  std::string createTimeString();
  void sendFileButton();

  // Tests: the clock of the time piece (seconds since 1970).
  void setClock(std::function<long()> now) { now_ = std::move(now); }

 private:
  ChatWindowController(AppManager* manager, ChatWindowView* view);
  void SendLine(const std::string& to, const std::string& text);
  // A grey line of the window's own in the transcript.
  void showNote(const std::string& note);
  // The scroller on and the last line in view, once the transcript overflows.
  void ShowTranscriptEnd();

  AppManager* manager_;
  std::weak_ptr<AppManager> managerAlive_;
  ChatWindowView* view_;
  std::string number_;
  std::string replyAddress_;
  std::string serverName_;
  std::shared_ptr<RemoteManagerData> currentChatData_;
  std::function<long()> now_;
  // Lines typed while no address was known, in the order typed.
  std::vector<std::string> unsent_;
};

// The divider between transcript and edit area, for a split view of the
// given height: the largest and smallest positions a proposal may take.
double ChatDividerMaximum(double splitHeight, double proposed);
double ChatDividerMinimum(double proposed);

class ChatWindowFactory {
 public:
  virtual ~ChatWindowFactory() = default;
  // A new chat window's controller, listed nowhere yet; null when none can
  // be made.
  virtual std::shared_ptr<ChatWindowController> createChatWindow() = 0;
};

// Raises the chat window of the number or opens one for the session record
// of that number (the remote-desktop window's chat command).
void OpenChatWindow(AppManager* manager, const std::string& number);
