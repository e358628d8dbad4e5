#pragma once

// The remote file manager's request IQs and the reading of their replies:
// IQPacket writes a "list", "create" or "delete" request as stanza text;
// IQParser reads the printed reply texts that the application manager hands
// it (login thread) and passes each reply, on the main queue and in arrival
// order, to the window that holds its FileDelegate slot.

#include <map>
#include <memory>
#include <string>

#include <json/json.h>

#include "app/packet.h"
#include "app/platform/xmlparser.h"

class fileListDelegate {
 public:
  virtual ~fileListDelegate() = default;
  // A listing reply (an object; null when the data was not JSON). Main thread.
  virtual void updatePartnerFileListWithData(const Json::Value& reply) = 0;
  virtual void DeleteOrCreateFile(bool isDelete, bool succeeded) = 0;
};

class IQPacket : public Packet {
 public:
  // The request stanza; name and dataType may be null (JSON null). The
  // attribute values are XML-escaped and ">" in the JSON is written \u003e,
  // so no value can end the CDATA section or the element. Answers an empty
  // text when partner, token or path is missing.
  std::string sendFileListRequestToPartner(const std::string& partner, const std::string& token,
                                           const std::string& iqType,
                                           const std::string& requestType,
                                           const std::string* name, const std::string& path,
                                           const std::string* dataType);

  std::string idStr;
  std::string typeStr;
  std::string fileToken;
  std::string request_type;
  std::string query_xmlns;
  std::string response_type;
  std::string fileListData;
  bool hasData = false;
};

class IQParser : public rkapp::XMLParserDelegate {
 public:
  virtual ~IQParser() = default;
  // Login thread.
  virtual void stariqXMLParser(const std::string& text);

  // The window that gets the replies; set, cleared and read on the main
  // thread only (a window clears it when it goes).
  fileListDelegate* FileDelegate = nullptr;

  void didStartElement(const std::string& name,
                       const std::map<std::string, std::string>& attributes) override;
  void foundCharacters(const std::string& text) override;
  void foundCDATA(const std::string& block) override;
  void parserDidEndDocument() override;
  void parseErrorOccurred(const std::string& error) override;

 private:
  std::shared_ptr<IQPacket> iqPacket_;
  std::string currentName_;
};
