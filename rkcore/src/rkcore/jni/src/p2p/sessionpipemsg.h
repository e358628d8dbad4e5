#pragma once

// The control messages that the two halves of a session pipe exchange over
// their tunnel's session: one "msg" element in the "rks:sessionpipe"
// namespace per session-info action, whose body text is a JSON object of
// string members. "msg" names the event, "opt" an operation (only
// "terminate", with "param0" and "param1" both "0"), "send" the bytes of the
// current local connection the sender has put into the tunnel and "recv" the
// bytes it has delivered to its local socket.
//
// Two written forms exist and peers rely on both byte for byte: the literal
// texts of "viewerconnected" and "serverconnected", and the styled JSON text
// (RKJson::toStyledString) of every message that carries counts.
//
// Reading is defensive, since every byte comes from the peer: a member counts
// only when it is a JSON string (any other type reads as absent), a root that
// is not an object is no message, and counts read their leading decimal
// digits (none: 0), saturating at the largest 64-bit value. Nothing throws.
//
// Stateless functions; any thread.

#include <stdint.h>

#include <string>

#include "talk/xmllite/qname.h"

namespace buzz {
class XmlElement;
}

namespace rks {

extern const char NS_RKS_SESSION_PIPE[];  // "rks:sessionpipe"
extern const buzz::StaticQName QN_RKS_SESSION_PIPE_MSG;   // "msg"
extern const buzz::StaticQName QN_RKS_SESSION_PIPE_INFO;  // "info", unused

}  // namespace rks

namespace sessionpipe {

// The event and operation texts.
extern const char kViewerConnected[];     // "viewerconnected"
extern const char kViewerDisconnected[];  // "viewerdisconnected"
extern const char kServerConnected[];     // "serverconnected"
extern const char kServerDisconnected[];  // "serverdisconnected"
extern const char kSocketSync[];          // "socketsync"
extern const char kSocketSynced[];        // "socketsynced"
extern const char kTerminate[];           // "terminate"

// {"msg":"viewerconnected"} and {"msg":"serverconnected"}: no spaces, no
// line break.
std::string ViewerConnectedBody();
std::string ServerConnectedBody();

// The styled text with the members "msg", "recv" and "send". The serving
// half passes its 64-bit counts, the requesting half its 32-bit ones; both
// are written as plain decimal digits.
std::string CountsBody(const std::string& msg, uint64_t recv, uint64_t send);

// The styled text with the members "opt" ("terminate"), "param0" and
// "param1" ("0"), "recv" and "send".
std::string TerminateBody(uint64_t recv, uint64_t send);

// A new "msg" element (the namespace as its default namespace) holding body;
// the caller owns it (the session takes it over when sending).
buzz::XmlElement* MakeElement(const std::string& body);

// One message as read from a peer. Absent or non-string members are empty;
// recv and send are the counts read from those members (0 when absent).
struct Message {
  std::string msg;
  std::string opt;
  std::string param0;
  std::string param1;
  uint64_t recv = 0;
  uint64_t send = 0;
};

// The leading decimal digits of text as a count: 0 without leading digits,
// the largest 64-bit value when the digits exceed it.
uint64_t ParseCount(const std::string& text);

// Parses a body text. False (out untouched) for an empty body, text that is
// not JSON, or a JSON root that is not an object.
bool ParseBody(const std::string& body, Message* out);

// Finds the first "msg" child of a session-info action element and parses
// its body. False when there is none or ParseBody refuses it.
bool ParseAction(const buzz::XmlElement* action, Message* out);

// True for the terminate request: empty "msg", "opt" "terminate", both
// parameters "0".
bool IsTerminateRequest(const Message& m);

}  // namespace sessionpipe
