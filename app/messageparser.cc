/*
 * Writes outgoing chat stanzas and reads incoming ones. sendPacketToPartner builds the message
 * text from the packet's fields, escaping each value. MessageParser takes one printed stanza per
 * starMessageXMLParser call: the element callbacks fill a MessagePacket for each cli:message and
 * collect its cli:body text when the type is chat. At document end the result goes to
 * ShowChatMessage on the main queue. Each new cli:message start replaces the current packet and
 * clears the body flag, so one parser serves stanza after stanza.
 */
#include "app/messageparser.h"

#include "app/appmanager.h"
#include "app/chatwindowcontroller.h"
#include "app/platform/applog.h"
#include "app/platform/mainqueue.h"
#include "app/platform/paths.h"

using rkapp::AppLog;
using rkapp::XmlEscape;

namespace {

const char kXhtmlIm[] = "http://jabber.org/protocol/xhtml-im";
const char kFontDiv[] =
    "<div xmlns=\"uc:font\" style=\"font-family:Tahoma; font-weight:normal; "
    "font-style:normal; font-size:12px; top:0px; color:#000000; "
    "text-decoration:none;\"/>";

}  // namespace

std::string MessagePacket::sendPacketToPartner(const std::string& toAddress,
                                               const std::string& message,
                                               const std::string& messageType) {
  to = toAddress;
  body = message;
  type = messageType;
  std::string text = "<message";
  // Each attribute is written only when its value is non-empty.
  if (!to.empty())
    text += " to=\"" + XmlEscape(to) + "\"";
  if (!type.empty())
    text += " type=\"" + XmlEscape(type) + "\"";
  if (!name.empty())
    text += " name=\"" + XmlEscape(name) + "\"";
  if (!from.empty())
    text += " from=\"" + XmlEscape(from) + "\"";
  text += ">";
  text += "<body>" + XmlEscape(body) + "</body>";
  // The html part carries only the fixed font div, so the body text appears once, inside body.
  text += std::string("<html xmlns=\"") + kXhtmlIm + "\">";
  text += kFontDiv;
  text += "</html></message>";
  AppLog("%s", text.c_str());
  return text;
}

void MessageParser::starMessageXMLParser(const std::string& text) {
  rkapp::ParseXML(text, this);
}

void MessageParser::didStartElement(const std::string& name,
                                    const std::map<std::string, std::string>& attributes) {
  // currentName_ holds the most recently opened element, which foundCharacters uses to take text
  // only inside cli:body.
  currentName_ = name;
  if (name == "cli:message") {
    messagePacket_ = std::make_shared<MessagePacket>();
    hasBody_ = false;
    rkapp::TakeAttribute(attributes, "from", &messagePacket_->from);
    rkapp::TakeAttribute(attributes, "type", &messagePacket_->type);
    rkapp::TakeAttribute(attributes, "name", &messagePacket_->name);
    rkapp::TakeAttribute(attributes, "to", &messagePacket_->to);
  }
}

void MessageParser::foundCharacters(const std::string& text) {
  // Text counts only for a packet whose type attribute on cli:message was chat. Pieces delivered
  // over several calls are appended in order.
  if (messagePacket_ && messagePacket_->type == "chat" && currentName_ == "cli:body") {
    messagePacket_->body += text;
    hasBody_ = true;
  }
}

void MessageParser::foundCDATA(const std::string&) {
  AppLog("获取cdata块数据");
}

void MessageParser::parseErrorOccurred(const std::string& error) {
  AppLog("%s", error.c_str());
  AppLog("解析出错啦");
}

void MessageParser::parserDidEndDocument() {
  if (!messagePacket_ || messagePacket_->type != "chat")
    return;
  // The packet is moved out first, so a repeated end-of-document call finds no packet and delivers
  // nothing twice.
  std::shared_ptr<MessagePacket> packet = std::move(messagePacket_);
  messagePacket_.reset();
  // A chat-state notice carries no body: nothing to show.
  if (!hasBody_)
    return;
  AppLog("发送消息");
  // The number is the sender's node, whatever the domain's length or the
  // resource; a sender without one cannot be answered or keyed.
  std::string number = RemoteNumberOfAddress(packet->from);
  if (number.empty())
    return;
  AppLog("%s", number.c_str());
  std::string name = packet->name.empty() ? number : packet->name;
  if (manager_ == nullptr)
    return;
  // The routine holds only a weak reference and copies of the strings. A manager destroyed before
  // the main queue runs it leaves the message unshown rather than touching freed state.
  std::weak_ptr<AppManager> alive = manager_->weak_from_this();
  std::string from = packet->from, body = packet->body;
  rkapp::MainQueue::Get().Async([alive, number, from, name, body] {
    if (auto manager = alive.lock())
      ShowChatMessage(manager.get(), number, from, name, body);
  });
}

void ShowChatMessage(AppManager* manager, const std::string& number, const std::string& from,
                     const std::string& name, const std::string& body) {
  std::shared_ptr<ChatWindowController> window;
  // Windows are keyed by number, so messages from any resource of one number share a window. The
  // reply address is set to the latest sender address on every message.
  auto it = manager->chatWindows.find(number);
  if (it != manager->chatWindows.end()) {
    window = it->second;
    window->bringToFront();
  } else {
    // When there is no factory, or the factory yields no window, the message is dropped.
    if (manager->chatWindowFactory == nullptr)
      return;
    window = manager->chatWindowFactory->createChatWindow();
    if (!window)
      return;
    // The window is recorded in chatWindows before it is shown, so later messages for this number
    // find it.
    manager->chatWindows[number] = window;
    window->setNumber(number);
    window->showWindow();
    window->setServerName(name);
  }
  window->setReplyAddress(from);
  window->showMessageWithWho(name, body);
}
