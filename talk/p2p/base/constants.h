#pragma once

#include "talk/xmllite/qname.h"

namespace cricket {

// The legacy session and p2p transport namespaces. Both peers must use the
// same values; they are deployment values of the service.
extern const char NS_GINGLE[];
extern const char NS_GINGLE_P2P[];

// The candidate element in either namespace, and its local names, which
// parsing matches in any namespace.
extern const buzz::StaticQName QN_GINGLE_CANDIDATE;
extern const buzz::StaticQName QN_GINGLE_P2P_CANDIDATE;
extern const char LN_CANDIDATE[];
extern const char LN_TRANSPORT[];

// Attributes of the candidate element (no namespace). "name" and "type" are
// buzz::QN_NAME and buzz::QN_TYPE.
extern const buzz::StaticQName QN_ADDRESS;
extern const buzz::StaticQName QN_PORT;
extern const buzz::StaticQName QN_PREFERENCE;
extern const buzz::StaticQName QN_USERNAME;
extern const buzz::StaticQName QN_PROTOCOL;
extern const buzz::StaticQName QN_GENERATION;
extern const buzz::StaticQName QN_PASSWORD;
extern const buzz::StaticQName QN_NETWORK;

}  // namespace cricket
