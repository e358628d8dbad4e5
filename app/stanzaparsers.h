#pragma once

// The readers of IQ and message stanza texts. The application manager hands
// each text whose root is "cli:iq" or "cli:message" to one of them, on the
// library's login thread. Their payloads (file-manager replies, chat) are
// read by the file-manager and chat windows' own parsers; until those exist
// a text is only logged.

#include <string>

class IQParser {
 public:
  virtual ~IQParser() = default;
  virtual void stariqXMLParser(const std::string& text);
};
