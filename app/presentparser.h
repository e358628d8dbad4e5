#pragma once

// Reads the presence stanza texts that the library hands up and delivers
// each parsed presence, on the main queue, to the window waiting for a probe
// reply (ovradelegate). Parsing runs on the calling thread (the library's
// login thread, one text at a time); the delegate slot is set, cleared and
// read on the main thread only, so a window that goes clears it and a late
// reply finds it empty.

#include <map>
#include <memory>
#include <string>

#include "app/packet.h"
#include "app/platform/xmlparser.h"

class ovraDelegate {
 public:
  virtual ~ovraDelegate() = default;
  // The parsed presence, or null when the text held no "cli:presence".
  virtual void reciveOvraPacket(std::shared_ptr<PresencePacket> packet) = 0;
};

class PresentParser : public rkapp::XMLParserDelegate {
 public:
  virtual ~PresentParser() = default;
  virtual void starPresentXMLParser(const std::string& text);

  void setOvradelegate(ovraDelegate* delegate) { ovradelegate_ = delegate; }
  ovraDelegate* ovradelegate() const { return ovradelegate_; }
  const std::string& currentName() const { return currentName_; }

  void didStartElement(const std::string& name,
                       const std::map<std::string, std::string>& attributes) override;
  void foundCharacters(const std::string& text) override;
  void foundCDATA(const std::string& block) override;
  void parserDidEndDocument() override;
  void parseErrorOccurred(const std::string& error) override;

 private:
  std::shared_ptr<PresencePacket> prePacket_;
  std::string currentName_;
  ovraDelegate* ovradelegate_ = nullptr;  // not owned; main thread
};
