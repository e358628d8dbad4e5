/*
 * Drives one chat window for a remote number through an abstract view. A line from the edit box is
 * sent to the address that getCurrentData picks. That is the manager's session record for the
 * number when it has an address, and otherwise the address of the last incoming message. With no
 * address at all, lines wait in unsent_ until setReplyAddress or addressKnown finds one. Each
 * transcript entry is appended in one begin/end batch, and then the view scrolls to the end if the
 * transcript overflows. OpenChatWindow keeps at most one window per number in the manager's
 * chatWindows.
 */
#include "app/chatwindowcontroller.h"

#include <time.h>

#include "app/appmanager.h"
#include "app/commonmethods.h"
#include "app/messageparser.h"
#include "app/platform/applog.h"
#include "app/sessionrecords.h"
#include "app/userdata.h"

using rkapp::AppLog;

namespace {

ChatPieceStyle Style(int r, int g, int b, int size) {
  ChatPieceStyle s;
  s.hasColor = true;
  s.red = r;
  s.green = g;
  s.blue = b;
  s.fontSize = size;
  return s;
}

// No colour, only a size; it sets the gap between name and time.
ChatPieceStyle FontOnly(int size) {
  ChatPieceStyle s;
  s.fontSize = size;
  return s;
}

}  // namespace

const char kChatHeldNote[] = "（未发送：尚未取得对方地址，取得后自动发送）";
const char kChatHeldSentNote[] = "（等待中的消息已发送）";

// Keeps at least 61 below the divider. For example, (400, 380) gives 339, while (400, 300) keeps
// 300.
double ChatDividerMaximum(double splitHeight, double proposed) {
  return splitHeight - proposed < 61 ? splitHeight - 61 : proposed;
}

// Keeps at least 100 above the divider: 20 becomes 100, and 150 stays.
double ChatDividerMinimum(double proposed) {
  return proposed < 100 ? 100 : proposed;
}

std::shared_ptr<ChatWindowController> ChatWindowController::Create(AppManager* manager,
                                                                   ChatWindowView* view) {
  std::shared_ptr<ChatWindowController> c(new ChatWindowController(manager, view));
  // Each Create replaces the parser's single delegate, so parsed messages go to the newest
  // controller.
  if (manager->messageParser)
    manager->messageParser->messageDelegate = c.get();
  return c;
}

ChatWindowController::ChatWindowController(AppManager* manager, ChatWindowView* view)
    : manager_(manager), managerAlive_(manager->weak_from_this()), view_(view) {}

ChatWindowController::~ChatWindowController() {
  auto manager = managerAlive_.lock();
  // Cleared only while it still points here, so a newer window keeps its place as delegate.
  if (manager && manager->messageParser && manager->messageParser->messageDelegate == this)
    manager->messageParser->messageDelegate = nullptr;
}

void ChatWindowController::setServerName(const std::string& name) {
  serverName_ = name;
  view_->setServerNameLabel(name);
  // For example, "PC" and number "555" give "PC(555)", so setNumber must come first.
  view_->setShowServerNameLabel(name + "(" + number_ + ")");
}

void ChatWindowController::windowDidBecomeKey() {
  currentChatData_ = getCurrentData();
}

bool ChatWindowController::windowShouldClose() {
  currentChatData_ = getCurrentData();
  auto it = manager_->chatWindows.find(number_);
  // Removed only if the entry is this controller, so closing an old window cannot drop a newer one
  // under the same number.
  if (it != manager_->chatWindows.end() && it->second.get() == this)
    manager_->chatWindows.erase(it);
  return true;
}

std::shared_ptr<RemoteManagerData> ChatWindowController::getCurrentData() {
  auto it = manager_->remoteViewData.find(number_);
  // A session record is used only once it holds an address. The fallback record is built fresh and
  // never stored.
  if (it != manager_->remoteViewData.end() && !it->second->wholeId.empty())
    return it->second;
  // No session with this computer (or its probe is unanswered): answer the
  // address the last message came from.
  auto record = std::make_shared<RemoteManagerData>();
  record->controledNumber = number_;
  record->wholeId = replyAddress_;
  record->partnerName = serverName_;
  return record;
}

bool ChatWindowController::textViewDoCommand(ChatCommand command) {
  // Returning false lets the edit box act on its own, for example to insert the line break into an
  // empty box.
  if (view_->editText().empty())
    return false;
  if (command == ChatCommand::kInsertNewline) {
    currentChatData_ = getCurrentData();
    sendEditTextViewMessage(currentChatData_);
    return true;
  }
  return false;
}

void ChatWindowController::sendEditTextViewMessage(
    const std::shared_ptr<RemoteManagerData>& record) {
  std::string text = view_->editText();
  std::string to = record ? record->wholeId : "";
  AppLog("%s", to.c_str());
  if (to.empty()) {
    // A stanza without an address goes to nobody: hold the line until the
    // partner's address is known, and say so under it.
    AppLog("chat line held: no address for %s yet", number_.c_str());
    unsent_.push_back(text);
    // Still shows the line and empties the box, so a held line looks typed, with the note below
    // it.
    showMessageWithPerson(UserData::userName(), true, "");
    showNote(kChatHeldNote);
    return;
  }
  SendLine(to, text);
  // Must run while the box still holds the text, because it reads the box again for the transcript
  // and then clears it.
  showMessageWithPerson(UserData::userName(), true, "");
}

void ChatWindowController::SendLine(const std::string& to, const std::string& text) {
  MessagePacket packet;
  packet.name = UserData::userName();
  manager_->rkCore()->SendMessage(packet.sendPacketToPartner(to, text, "chat"));
}

void ChatWindowController::setReplyAddress(const std::string& address) {
  replyAddress_ = address;
  // Learning an address also sends any lines held so far.
  addressKnown();
}

void ChatWindowController::addressKnown() {
  if (unsent_.empty())
    return;
  std::string to = getCurrentData()->wholeId;
  // Nothing is dropped when there is still no address; the lines stay held.
  if (to.empty())
    return;
  std::vector<std::string> lines;
  // unsent_ is emptied before sending, so each held line goes out once and in its typed order,
  // followed by one note.
  lines.swap(unsent_);
  for (const std::string& line : lines)
    SendLine(to, line);
  AppLog("chat: %zu held line(s) sent to %s", lines.size(), to.c_str());
  showNote(kChatHeldSentNote);
}

void ChatWindowController::showNote(const std::string& note) {
  view_->beginEditing();
  view_->appendTranscript(note, Style(132, 132, 132, 12));
  view_->appendTranscript("\n", ChatPieceStyle());
  view_->endEditing();
  ShowTranscriptEnd();
}

void ChatWindowController::ShowTranscriptEnd() {
  // The scroller is only ever turned on here, never off.
  if (view_->transcriptOverflows()) {
    view_->setTranscriptScroller(true);
    view_->scrollTranscriptToEnd();
  }
}

std::string ChatWindowController::createTimeString() {
  // An injected clock wins over wall time. The hour follows TZ, because localtime_r is used.
  time_t now = now_ ? static_cast<time_t>(now_()) : time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[16];
  strftime(text, sizeof(text), "%H:%M:%S", &local);
  // The trailing newline and space start the body on its own line, one space in: "U
  // 05:06:07\n hello\n".
  return std::string(text) + "\n ";
}

void ChatWindowController::showMessageWithPerson(const std::string& name, bool fromEditBox,
                                                 const std::string& text) {
  view_->beginEditing();
  view_->appendTranscript(name, Style(108, 155, 188, 14));
  view_->appendTranscript("        ", FontOnly(20));
  view_->appendTranscript(createTimeString(), Style(132, 132, 132, 14));
  if (fromEditBox) {
    view_->appendTranscript(view_->editText(), Style(0, 0, 0, 14));
    view_->clearEditText();
  } else {
    view_->appendTranscript(text, Style(0, 0, 0, 14));
  }
  view_->appendTranscript("\n", ChatPieceStyle());
  view_->endEditing();
  ShowTranscriptEnd();
}

void ChatWindowController::showMessageWithWho(const std::string& name, const std::string& text) {
  showMessageWithPerson(name, false, text);
}

void ChatWindowController::sendFileButton() {
  view_->chooseFile(CommonMethods::getUserDocumentPath(), [](const std::string& path) {
    // An empty path means no choice; a chosen path is only logged.
    if (!path.empty())
      AppLog("选择文件：%s", path.c_str());
  });
}

void OpenChatWindow(AppManager* manager, const std::string& number) {
  auto it = manager->chatWindows.find(number);
  if (it != manager->chatWindows.end()) {
    // An existing window is raised, and its name is not refreshed.
    it->second->bringToFront();
    return;
  }
  if (manager->chatWindowFactory == nullptr)
    return;
  auto window = manager->chatWindowFactory->createChatWindow();
  // With no factory, or a null window, nothing is registered.
  if (!window)
    return;
  // Registered before setNumber and showWindow, so the number is set before the server name builds
  // the heading.
  manager->chatWindows[number] = window;
  window->setNumber(number);
  window->showWindow();
  std::string name;
  auto record = manager->remoteViewData.find(number);
  if (record != manager->remoteViewData.end())
    name = record->second->partnerName;
  window->setServerName(name);
}
