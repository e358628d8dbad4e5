#pragma once

#include "talk/xmllite/qname.h"
#include "talk/xmpp/constants.h"

namespace cricket {

// The legacy session and p2p transport namespaces (NS_GINGLE,
// NS_GINGLE_P2P) are deployment values, kept with the others in
// talk/xmpp/constants.h.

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

// The names of session signalling: the Gingle (legacy) and Jingle action
// elements, their payload elements and attributes, content names and the
// session's own reason texts.
namespace cricket {

extern const char NS_JINGLE[];        // "urn:xmpp:jingle:1"
extern const char NS_JINGLE_DRAFT[];  // "classic:jingle"
extern const char NS_JINGLE_RTP[];    // "urn:xmpp:jingle:apps:rtp:1"

extern const buzz::StaticQName QN_GINGLE_SESSION;
extern const buzz::StaticQName QN_JINGLE;
extern const buzz::StaticQName QN_JINGLE_CONTENT;
extern const buzz::StaticQName QN_JINGLE_REASON;
extern const buzz::StaticQName QN_JINGLE_DRAFT_GROUP;
extern const buzz::StaticQName QN_GINGLE_REDIRECT;
extern const buzz::StaticQName QN_GINGLE_P2P_TRANSPORT;
// A candidates message named a channel the far side does not have.
extern const buzz::StaticQName QN_GINGLE_P2P_UNKNOWN_CHANNEL_NAME;
extern const buzz::StaticQName QN_GINGLE_AUDIO_CONTENT;
extern const buzz::StaticQName QN_GINGLE_VIDEO_CONTENT;

// Attributes without namespace ("type", "id", "name" and "action" are
// buzz::QN_TYPE, buzz::QN_ID, buzz::QN_NAME and buzz::QN_ACTION).
extern const buzz::StaticQName QN_INITIATOR;
extern const buzz::StaticQName QN_SID;
extern const buzz::StaticQName QN_CREATOR;
extern const buzz::StaticQName QN_JINGLE_CONTENT_NAME;
extern const buzz::StaticQName QN_JINGLE_DRAFT_GROUP_TYPE;

// Local names matched in any namespace.
extern const char LN_DESCRIPTION[];
extern const char LN_ERROR[];

extern const char CN_OTHER[];  // "main"
extern const char CN_AUDIO[];  // "audio"
extern const char CN_VIDEO[];  // "video"
extern const char GROUP_TYPE_BUNDLE[];
extern const char JINGLE_CONTENT_CREATOR_INITIATOR[];
extern const char STR_REDIRECT_PREFIX[];  // "xmpp:"

extern const char STR_TERMINATE_SUCCESS[];  // "success"
extern const char STR_TERMINATE_ERROR[];    // "general-error"

}  // namespace cricket
