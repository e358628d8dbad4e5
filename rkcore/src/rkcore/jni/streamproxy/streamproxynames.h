#pragma once
// The XML names of the stream proxy ("rk:streamproxy"), shared by the
// serving side, its client and the client's query task.

#include "talk/xmllite/qname.h"

namespace rks {

extern const char NS_RKS_STREAMPROXY[];  // "rk:streamproxy"
extern const buzz::StaticQName QN_RKS_STREAMPROXY;        // streamproxy
extern const buzz::StaticQName QN_RKS_STREAMPROXY_QUERY;  // query
extern const buzz::StaticQName QN_RKS_STREAMPROXY_KEY;    // key
extern const buzz::StaticQName QN_RKS_STREAMPROXY_TOKEN;  // token
extern const buzz::StaticQName QN_RKS_STREAMPROXY_INFO;   // info
extern const buzz::StaticQName QN_IP;                     // ip, no namespace
extern const buzz::StaticQName QN_PORT;                   // port, no namespace

}  // namespace rks
