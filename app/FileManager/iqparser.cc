/*
 * Writes file-manager request stanzas and reads their replies.
 * IQPacket::sendFileListRequestToPartner stores the request's fields and returns the stanza, with
 * its JSON inside a CDATA section. IQParser is driven by the XML parser's callbacks: it takes
 * from, type and to of a "cli:iq", the query namespace, the response type and the data text. At
 * document end it parses that text as JSON and posts "list", "delete" or "create" replies to
 * FileDelegate on the main queue.
 */
#include "app/FileManager/iqparser.h"

#include "app/platform/applog.h"
#include "app/platform/mainqueue.h"
#include "app/platform/paths.h"

using rkapp::AppLog;
using rkapp::XmlEscape;

namespace {

// A JSON string or null, with ">" escaped so "]]>" cannot appear.
std::string JsonText(const std::string* text) {
  // A null pointer becomes JSON null, so a missing name or dataType is sent as null.
  if (text == nullptr)
    return "null";
  std::string quoted = rkapp::JsonQuote(*text), out;
  for (char c : quoted) {
    if (c == '>')
      out += "\\u003e";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string IQPacket::sendFileListRequestToPartner(const std::string& partner,
                                                   const std::string& token,
                                                   const std::string& iqType,
                                                   const std::string& requestType,
                                                   const std::string* name,
                                                   const std::string& path,
                                                   const std::string* dataType) {
  // On missing input the packet's fields are left untouched and the caller gets an empty text.
  if (partner.empty() || token.empty() || path.empty()) {
    AppLog("file request without partner, token or path: not sent");
    return "";
  }
  idStr = createIdString();
  to = partner;
  type = iqType;
  fileToken = token;
  request_type = requestType;
  // Built twice: once with "##" for the log, once with the real token for sending.
  auto stanza = [&](const std::string& auth) {
    std::string json = "{\"auth\":" + JsonText(&auth) + ",\"path\":" + JsonText(&path) +
                       ",\"name\":" + JsonText(name) + ",\"type\":" + JsonText(dataType) + "}";
    return "<iq id=\"" + XmlEscape(idStr) + "\" to=\"" + XmlEscape(to) + "\" type=\"" +
           XmlEscape(type) + "\"><query xmlns= \"rk:filemanager\"><request type=\"" +
           XmlEscape(request_type) + "\"><data><![CDATA[" + json +
           "]]></data></request></query></iq>";
  };
  // The token is what the far side compares (the code's digest, from this
  // system's far side): the log shows it masked, as the library's does.
  AppLog("%s", stanza("##").c_str());
  return stanza(token);
}

void IQParser::stariqXMLParser(const std::string& text) {
  // Cleared before and after each parse, so no packet carries over from one text to the next.
  iqPacket_.reset();
  currentName_.clear();
  rkapp::ParseXML(text, this);
  iqPacket_.reset();
}

void IQParser::didStartElement(const std::string& name,
                               const std::map<std::string, std::string>& attributes) {
  currentName_ = name;
  // Nothing is read until a "cli:iq" starts; a second one replaces the first packet.
  if (name == "cli:iq") {
    iqPacket_ = std::make_shared<IQPacket>();
    rkapp::TakeAttribute(attributes, "from", &iqPacket_->from);
    rkapp::TakeAttribute(attributes, "type", &iqPacket_->type);
    rkapp::TakeAttribute(attributes, "to", &iqPacket_->to);
  } else if (!iqPacket_) {
    return;
  } else if (name == "query") {
    rkapp::TakeAttribute(attributes, "xmlns", &iqPacket_->query_xmlns);
  } else if (name == "response") {
    rkapp::TakeAttribute(attributes, "type", &iqPacket_->response_type);
  }
}

void IQParser::foundCharacters(const std::string& text) {
  if (iqPacket_ && currentName_ == "data") {
    // Appended rather than assigned, so data given in several calls is kept whole.
    iqPacket_->fileListData += text;
    iqPacket_->hasData = true;
  }
}

void IQParser::foundCDATA(const std::string&) {
  AppLog("获取cdata块数据");
}

void IQParser::parseErrorOccurred(const std::string& error) {
  AppLog("%s", error.c_str());
  AppLog("解析出错啦");
}

void IQParser::parserDidEndDocument() {
  if (!iqPacket_ || !iqPacket_->hasData)
    return;
  Json::Value reply;
  // Data that is not JSON becomes null: a list delegate receives null, and delete or create report
  // failure.
  if (!rkapp::ParseJson(iqPacket_->fileListData, &reply))
    reply = Json::Value();
  std::string responseType = iqPacket_->response_type;
  if (responseType != "list" && responseType != "delete" && responseType != "create")
    return;
  // The slot is the main thread's; replies keep their order on the queue.
  rkapp::MainQueue::Get().Async([this, reply, responseType] {
    // The slot is read when the task runs, so a window that cleared it in the meantime gets
    // nothing.
    if (FileDelegate == nullptr)
      return;
    if (responseType == "list") {
      FileDelegate->updatePartnerFileListWithData(reply);
      return;
    }
    // Success needs the exact string "Ok"; {"msg":"ok"} counts as failure.
    bool ok = reply.isObject() && reply["msg"].isString() && reply["msg"].asString() == "Ok";
    FileDelegate->DeleteOrCreateFile(responseType == "delete", ok);
  });
}
