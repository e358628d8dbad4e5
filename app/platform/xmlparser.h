#pragma once

// An event-driven XML parser over expat without namespace processing:
// element and attribute names arrive as written ("cli:message" stays
// "cli:message", "xmlns" attributes are plain attributes). Character data
// may arrive in several pieces; a CDATA section arrives whole through
// foundCDATA and never through foundCharacters. parserDidEndDocument comes
// only after a well-formed document; after an error only parseErrorOccurred
// comes and parsing stops. Runs on the calling thread.

#include <map>
#include <string>

namespace rkapp {

class XMLParserDelegate {
 public:
  virtual ~XMLParserDelegate() = default;
  virtual void didStartElement(const std::string& name,
                               const std::map<std::string, std::string>& attributes) {
    (void)name;
    (void)attributes;
  }
  virtual void didEndElement(const std::string& name) { (void)name; }
  virtual void foundCharacters(const std::string& text) { (void)text; }
  virtual void foundCDATA(const std::string& block) { (void)block; }
  virtual void parserDidEndDocument() {}
  virtual void parseErrorOccurred(const std::string& error) { (void)error; }
};

// Copies the named attribute into *field when the element has it.
inline void TakeAttribute(const std::map<std::string, std::string>& attributes, const char* name,
                          std::string* field) {
  auto it = attributes.find(name);
  if (it != attributes.end())
    *field = it->second;
}

// Parses the whole document in data; true when it was well-formed.
bool ParseXML(const std::string& data, XMLParserDelegate* delegate);

}  // namespace rkapp
