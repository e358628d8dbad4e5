/*
 * Builds one presence packet per parsed text. A cli:presence element starts a fresh packet from
 * its attributes; for probes, item attributes and the text of a u element are added. Only a
 * well-formed document posts the packet, which may be null, to the main queue.
 */
#include "app/presentparser.h"

#include "app/platform/applog.h"
#include "app/platform/mainqueue.h"

using rkapp::AppLog;

void PresentParser::starPresentXMLParser(const std::string& text) {
  rkapp::ParseXML(text, this);
  // A document that failed leaves nothing for the next one.
  prePacket_.reset();
}

void PresentParser::didStartElement(const std::string& name,
                                    const std::map<std::string, std::string>& attributes) {
  currentName_ = name;
  if (name == "cli:presence") {
    prePacket_ = std::make_shared<PresencePacket>();
    rkapp::TakeAttribute(attributes, "from", &prePacket_->from);
    rkapp::TakeAttribute(attributes, "type", &prePacket_->type);
    rkapp::TakeAttribute(attributes, "to", &prePacket_->to);
  }
  if (prePacket_ && prePacket_->type == "probe" && name == "item") {
    rkapp::TakeAttribute(attributes, "jid", &prePacket_->item_jid);
    rkapp::TakeAttribute(attributes, "name", &prePacket_->item_name);
    rkapp::TakeAttribute(attributes, "type", &prePacket_->item_type);
    rkapp::TakeAttribute(attributes, "app_type", &prePacket_->item_app_type);
    rkapp::TakeAttribute(attributes, "app_ver", &prePacket_->item_app_ver);
  }
}

void PresentParser::foundCharacters(const std::string& text) {
  if (prePacket_ && prePacket_->type == "probe" && currentName_ == "u")
    prePacket_->ovra_probe = text;
}

void PresentParser::foundCDATA(const std::string&) {
  AppLog("获取cdata块数据");
}

void PresentParser::parserDidEndDocument() {
  // Taken and cleared so the next text starts empty; the routine captures this, so the parser must
  // outlive it.
  std::shared_ptr<PresencePacket> packet = prePacket_;
  prePacket_.reset();
  rkapp::MainQueue::Get().Async([this, packet] {
    // Read when the routine runs on the main thread, so a delegate cleared meanwhile receives
    // nothing.
    if (ovradelegate_ != nullptr)
      ovradelegate_->reciveOvraPacket(packet);
  });
}

void PresentParser::parseErrorOccurred(const std::string& error) {
  AppLog("%s", error.c_str());
  AppLog("解析出错啦");
}
