/*
 * Builds and reads the session-pipe control bodies. The two literal connect bodies are fixed
 * strings; the bodies that carry counts, and the terminate body, are built as a Json::Value object
 * and written by RKJson::toStyledString, with the counts stored as decimal strings, not JSON
 * numbers. MakeElement wraps a body for sending. ParseAction finds the first msg child and passes
 * its text to ParseBody, which reads every member through StringMember and ParseCount, so peer
 * input never reaches a throwing Json accessor.
 */
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipemsg.h"

#include <string.h>

#include <json/value.h>

#include "rkcore/src/rkcore/jni/json/json_reader.h"
#include "rkcore/src/rkcore/jni/json/json_writer.h"
#include "talk/xmllite/xmlelement.h"

namespace rks {

const char NS_RKS_SESSION_PIPE[] = "rks:sessionpipe";
const buzz::StaticQName QN_RKS_SESSION_PIPE_MSG = {NS_RKS_SESSION_PIPE, "msg"};
const buzz::StaticQName QN_RKS_SESSION_PIPE_INFO = {NS_RKS_SESSION_PIPE,
                                                    "info"};

}  // namespace rks

namespace sessionpipe {

const char kViewerConnected[] = "viewerconnected";
const char kViewerDisconnected[] = "viewerdisconnected";
const char kServerConnected[] = "serverconnected";
const char kServerDisconnected[] = "serverdisconnected";
const char kSocketSync[] = "socketsync";
const char kSocketSynced[] = "socketsynced";
const char kTerminate[] = "terminate";

namespace {

// std::to_string writes plain digits with no sign or separator, e.g. 4294967301 for 2^32+5, which
// ParseCount reads back exactly.
std::string Decimal(uint64_t v) { return std::to_string(v); }

// A member's text when it is a JSON string. Json::Value::asString throws
// for numbers, arrays and objects; a peer must not be able to reach that.
std::string StringMember(const Json::Value& root, const char* name) {
  // find with an explicit end pointer looks the key up without inserting it, unlike operator[], so
  // reading never changes root.
  const Json::Value* v = root.find(name, name + strlen(name));
  if (v == nullptr || !v->isString()) return std::string();
  return v->asString();
}

}  // namespace

std::string ViewerConnectedBody() { return "{\"msg\":\"viewerconnected\"}"; }

std::string ServerConnectedBody() { return "{\"msg\":\"serverconnected\"}"; }

std::string CountsBody(const std::string& msg, uint64_t recv, uint64_t send) {
  Json::Value root(Json::objectValue);
  // Object members are written in key order, so the styled text lists msg, recv and send in byte
  // order, whatever order they are assigned here.
  root["msg"] = msg;
  root["recv"] = Decimal(recv);
  root["send"] = Decimal(send);
  return RKJson::toStyledString(root);
}

std::string TerminateBody(uint64_t recv, uint64_t send) {
  Json::Value root(Json::objectValue);
  // The keys opt, param0, param1, recv and send also sort in byte order, which gives the member
  // order of the terminate text.
  root["opt"] = kTerminate;
  root["param0"] = "0";
  root["param1"] = "0";
  root["recv"] = Decimal(recv);
  root["send"] = Decimal(send);
  return RKJson::toStyledString(root);
}

buzz::XmlElement* MakeElement(const std::string& body) {
  buzz::XmlElement* e =
      new buzz::XmlElement(rks::QN_RKS_SESSION_PIPE_MSG, true);
  e->SetBodyText(body);
  return e;
}

uint64_t ParseCount(const std::string& text) {
  uint64_t v = 0;
  for (char c : text) {
    // The first non-digit ends the count, so "12abc" reads 12, while " 7" and "-5" read 0.
    if (c < '0' || c > '9') break;
    unsigned d = static_cast<unsigned>(c - '0');
    // Checks before multiplying: v*10+d exceeds UINT64_MAX exactly when v > (UINT64_MAX-d)/10. At
    // v=1844674407370955161, the digit 6 would give 18446744073709551616, so the function returns
    // UINT64_MAX and skips the remaining digits; the digit 5 still fits.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

bool ParseBody(const std::string& body, Message* out) {
  if (body.empty()) return false;
  Json::Value root;
  RKJson::Reader reader;
  if (!reader.parse(body, root, false)) return false;
  if (!root.isObject()) return false;
  // A fresh Message means members absent from this body come out empty or 0, rather than keeping
  // what out held before.
  Message m;
  m.msg = StringMember(root, "msg");
  m.opt = StringMember(root, "opt");
  m.param0 = StringMember(root, "param0");
  m.param1 = StringMember(root, "param1");
  m.recv = ParseCount(StringMember(root, "recv"));
  m.send = ParseCount(StringMember(root, "send"));
  *out = m;
  return true;
}

bool ParseAction(const buzz::XmlElement* action, Message* out) {
  if (action == nullptr) return false;
  const buzz::XmlElement* e =
      action->FirstNamed(rks::QN_RKS_SESSION_PIPE_MSG);
  if (e == nullptr) return false;
  // ParseBody refuses an empty text, so a msg element without a body makes the whole action fail.
  return ParseBody(e->BodyText(), out);
}

bool IsTerminateRequest(const Message& m) {
  // msg must be empty: a body that names any event alongside opt "terminate" is no terminate
  // request.
  return m.msg.empty() && m.opt == kTerminate && m.param0 == "0" &&
         m.param1 == "0";
}

}  // namespace sessionpipe
