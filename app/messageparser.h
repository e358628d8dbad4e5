#pragma once

// Chat stanzas: MessagePacket writes the outgoing "message" stanza text and
// is the record the parser fills; MessageParser reads the printed stanza
// texts the application manager hands it (on the library's login thread)
// and shows each chat message, on the main queue, in the chat window of the
// sender's number, opening that window when there is none.

#include <map>
#include <memory>
#include <string>

#include "app/packet.h"
#include "app/platform/xmlparser.h"

class AppManager;

class showMessageDelegate {
 public:
  virtual ~showMessageDelegate() = default;
  virtual void showMessageWithWho(const std::string& name, const std::string& text) = 0;
};

class showChatWindowDelegate {
 public:
  virtual ~showChatWindowDelegate() = default;
  virtual void showChatWindowWithNumber(const std::string& number) = 0;
};

class MessagePacket : public Packet {
 public:
  // Sets to, body and type and answers the stanza text; name and from are
  // set by the caller before. Every value is XML-escaped, so no text can
  // end the element early or break the stream.
  std::string sendPacketToPartner(const std::string& to, const std::string& message,
                                  const std::string& type);

  std::string name;
  std::string body;
  std::string html_xmlns;
  std::string div_xmlns;
  std::string div_style;
};

class MessageParser : public rkapp::XMLParserDelegate {
 public:
  // The manager whose chatWindows the messages go to (not owned; the parser
  // is the manager's and goes with it).
  explicit MessageParser(AppManager* manager = nullptr) : manager_(manager) {}
  virtual ~MessageParser() = default;

  // Parses one printed stanza text; login thread.
  virtual void starMessageXMLParser(const std::string& text);

  // Delegate slots; not owned, main thread. Delivery goes through the
  // manager's chatWindows, not through them.
  showMessageDelegate* messageDelegate = nullptr;
  ::showChatWindowDelegate* showChatWindowDelegate = nullptr;
  const std::string& currentName() const { return currentName_; }

  void didStartElement(const std::string& name,
                       const std::map<std::string, std::string>& attributes) override;
  void foundCharacters(const std::string& text) override;
  void foundCDATA(const std::string& block) override;
  void parserDidEndDocument() override;
  void parseErrorOccurred(const std::string& error) override;

 private:
  AppManager* manager_;
  std::shared_ptr<MessagePacket> messagePacket_;
  std::string currentName_;
  bool hasBody_ = false;
};

// The main-queue half of a received chat message: raises or opens the chat
// window for the number and appends the message. from is the sender's full
// address, which a window with no session record replies to.
void ShowChatMessage(AppManager* manager, const std::string& number, const std::string& from,
                     const std::string& name, const std::string& body);
