/*
 * Reads and writes the texts the stream proxy exchanges with peers: the query IQ, the answer
 * codes, the tunnel description, the client's key and the JSON extend info.
 * ParseStreamProxyDescription checks the fields in a fixed order and uses ParseWholeUnsigned and
 * IsDottedIPv4 so that only whole values are taken. WriteStreamProxyDescription writes the same
 * element names that ParseStreamProxyDescription looks up. Every function works only on its
 * arguments.
 */
#include "rkcore/src/rkcore/jni/streamproxy/streamproxyformat.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <memory>

#include "rkcore/src/rkcore/jni/json/json_reader.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "rkcore/src/rkcore/jni/streamproxy/streamproxynames.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

bool ReadStreamProxyQuery(const buzz::XmlElement* stanza,
                          StreamProxyQuery* out) {
  if (stanza == nullptr)
    return false;
  const buzz::XmlElement* query =
      stanza->FirstNamed(rks::QN_RKS_STREAMPROXY_QUERY);
  if (query == nullptr)
    return false;
  const std::string& act = query->Attr(tamo::QN_ACT);
  StreamProxyQuery q;
  q.id = stanza->Attr(buzz::QN_ID);
  q.from = stanza->Attr(buzz::QN_FROM);
  // A "request" carries only the IQ's id and from; key, ip and port keep their defaults, and the
  // children are not read.
  if (act == "request") {
    q.act = StreamProxyQuery::E_ACT_REQUEST;
    *out = q;
    return true;
  }
  // On false, out is left as it was.
  if (act != "query")
    return false;
  const buzz::XmlElement* key = query->FirstNamed(rks::QN_RKS_STREAMPROXY_KEY);
  if (key != nullptr)
    q.key = key->BodyText();
  const buzz::XmlElement* info =
      query->FirstNamed(rks::QN_RKS_STREAMPROXY_INFO);
  if (info != nullptr) {
    q.ip = info->HasAttr(rks::QN_IP) ? info->Attr(rks::QN_IP) : "127.0.0.1";
    // atoi takes the leading decimal: "8080x" gives 8080, and a missing or non-numeric port gives
    // 0.
    q.port = atoi(info->Attr(rks::QN_PORT).c_str());
  }
  *out = q;
  return true;
}

const char* StreamProxyRetText(int code) {
  switch (code) {
    case 0:
      return "accept";
    case 1:
      return "authorized";
    case -1:
      return "refused";
    case -2:
      return "unauthorized";
  }
  return "";
}

bool ParseWholeUnsigned(const std::string& text, unsigned int* out) {
  // At most 10 digits keeps the sum below 10^10, far inside unsigned long long, so the loop cannot
  // overflow; "4294967296" passes this check and is then refused by the range test.
  if (text.empty() || text.size() > 10)
    return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xffffffffull)
    return false;
  *out = static_cast<unsigned int>(value);
  return true;
}

bool IsDottedIPv4(const std::string& text) {
  // inet_pton takes exactly four decimal parts, no leading zeros, nothing
  // after them; the length check keeps an embedded NUL out.
  in_addr address;
  return !text.empty() && text.size() <= 15 &&
         text.find('\0') == std::string::npos &&
         inet_pton(AF_INET, text.c_str(), &address) == 1;
}

StreamProxyDescriptionResult ParseStreamProxyDescription(
    const std::string& text, StreamProxyDescription* out) {
  std::unique_ptr<buzz::XmlElement> root(buzz::XmlElement::ForStr(text));
  if (root == nullptr || root->Name() != rks::QN_RKS_STREAMPROXY)
    return E_DESCRIPTION_NOT_OURS;
  const buzz::XmlElement* token =
      root->FirstNamed(rks::QN_RKS_STREAMPROXY_TOKEN);
  // The checks run in a fixed order and the first failure is returned, so a description with
  // neither token nor valid id reports E_DESCRIPTION_NO_TOKEN.
  if (token == nullptr)
    return E_DESCRIPTION_NO_TOKEN;
  StreamProxyDescription d;
  if (!ParseWholeUnsigned(root->Attr(buzz::QN_ID), &d.task_id))
    return E_DESCRIPTION_BAD_ID;
  d.token = token->BodyText();
  const buzz::XmlElement* info =
      root->FirstNamed(rks::QN_RKS_STREAMPROXY_INFO);
  if (info == nullptr)
    return E_DESCRIPTION_BAD_PORT;
  // Without an ip attribute, d.ip keeps its default 127.0.0.1.
  if (info->HasAttr(rks::QN_IP)) {
    d.ip = info->Attr(rks::QN_IP);
    if (!IsDottedIPv4(d.ip))
      return E_DESCRIPTION_BAD_ADDRESS;
  }
  const std::string& port = info->Attr(rks::QN_PORT);
  unsigned int value = 0;
  // The size check refuses a padded port like "000080" even though its value is 80; "0" and
  // "65536" fail the range test.
  if (port.size() > 5 || !ParseWholeUnsigned(port, &value) || value < 1 ||
      value > 65535)
    return E_DESCRIPTION_BAD_PORT;
  d.port = static_cast<int>(value);
  *out = d;
  return E_DESCRIPTION_OK;
}

std::string WriteStreamProxyDescription(unsigned int task_id,
                                        const std::string& token,
                                        const std::string& ip, int port) {
  buzz::XmlElement root(rks::QN_RKS_STREAMPROXY, true);
  root.AddAttr(buzz::QN_ID, std::to_string(task_id));
  buzz::XmlElement* t = new buzz::XmlElement(rks::QN_RKS_STREAMPROXY_TOKEN);
  // An empty token still writes an empty token element, so the reader finds one and does not
  // report E_DESCRIPTION_NO_TOKEN.
  if (!token.empty())
    t->SetBodyText(token);
  root.AddElement(t);
  buzz::XmlElement* info = new buzz::XmlElement(rks::QN_RKS_STREAMPROXY_INFO);
  info->AddAttr(rks::QN_IP, ip);
  info->AddAttr(rks::QN_PORT, std::to_string(port));
  root.AddElement(info);
  return root.Str();
}

std::string NormalizeStreamProxyKey(const std::string& key) {
  if (key.empty() || key.size() == 32)
    return key;
  return MD5_32(key);
}

bool ReadStreamProxyExtendInfo(const std::string& info, std::string* ip,
                               int* port) {
  *ip = "127.0.0.1";
  *port = -1;
  Json::Value root;
  RKJson::Reader reader;
  // Only a JSON object counts: an array, or text that does not parse, gives false with the
  // defaults.
  if (info.empty() || !reader.parse(info, root, false) || !root.isObject())
    return false;
  const Json::Value& p = root["port"];
  // A port given as a string, such as "8080", is not an int and leaves -1.
  if (p.isInt())
    *port = p.asInt();
  const Json::Value& a = root["ip"];
  if (!a.isString())
    return false;
  *ip = a.asString();
  return true;
}
