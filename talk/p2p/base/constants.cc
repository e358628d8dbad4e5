/*
 * Defines the qualified XML names and fixed strings shared by the session and transport code. Each
 * StaticQName pairs a namespace with a local name, so an element matches only in its own
 * namespace. Candidates and transports are named both in the Gingle P2P namespace and by bare
 * local name.
 */
#include "talk/p2p/base/constants.h"

namespace cricket {

const buzz::StaticQName QN_GINGLE_CANDIDATE = {NS_GINGLE, "candidate"};
const buzz::StaticQName QN_GINGLE_P2P_CANDIDATE = {NS_GINGLE_P2P, "candidate"};
const char LN_CANDIDATE[] = "candidate";
const char LN_TRANSPORT[] = "transport";

// Attribute names carry an empty namespace, so they match unqualified attributes on a candidate
// element.
const buzz::StaticQName QN_ADDRESS = {"", "address"};
const buzz::StaticQName QN_PORT = {"", "port"};
const buzz::StaticQName QN_PREFERENCE = {"", "preference"};
const buzz::StaticQName QN_USERNAME = {"", "username"};
const buzz::StaticQName QN_PROTOCOL = {"", "protocol"};
const buzz::StaticQName QN_GENERATION = {"", "generation"};
const buzz::StaticQName QN_PASSWORD = {"", "password"};
const buzz::StaticQName QN_NETWORK = {"", "network"};

}  // namespace cricket

namespace cricket {

// The Jingle namespaces as URN strings; the draft one is a plain label, used only for the group
// element below.
const char NS_JINGLE[] = "urn:xmpp:jingle:1";
const char NS_JINGLE_DRAFT[] = "classic:jingle";
const char NS_JINGLE_RTP[] = "urn:xmpp:jingle:apps:rtp:1";

const buzz::StaticQName QN_GINGLE_SESSION = {NS_GINGLE, "session"};
const buzz::StaticQName QN_JINGLE = {NS_JINGLE, "jingle"};
const buzz::StaticQName QN_JINGLE_CONTENT = {NS_JINGLE, "content"};
const buzz::StaticQName QN_JINGLE_REASON = {NS_JINGLE, "reason"};
const buzz::StaticQName QN_JINGLE_DRAFT_GROUP = {NS_JINGLE_DRAFT, "group"};
const buzz::StaticQName QN_GINGLE_REDIRECT = {NS_GINGLE, "redirect"};
const buzz::StaticQName QN_GINGLE_P2P_TRANSPORT = {NS_GINGLE_P2P, "transport"};
// Local names may contain hyphens, as here, and must match the wire text exactly.
const buzz::StaticQName QN_GINGLE_P2P_UNKNOWN_CHANNEL_NAME = {NS_GINGLE_P2P,
                                                              "unknown-channel-name"};
const buzz::StaticQName QN_GINGLE_AUDIO_CONTENT = {NS_GINGLE_AUDIO, "description"};
const buzz::StaticQName QN_GINGLE_VIDEO_CONTENT = {NS_GINGLE_VIDEO, "description"};

const buzz::StaticQName QN_INITIATOR = {"", "initiator"};
const buzz::StaticQName QN_SID = {"", "sid"};
const buzz::StaticQName QN_CREATOR = {"", "creator"};
const buzz::StaticQName QN_JINGLE_CONTENT_NAME = {"", "name"};
const buzz::StaticQName QN_JINGLE_DRAFT_GROUP_TYPE = {"", "type"};

const char LN_DESCRIPTION[] = "description";
const char LN_ERROR[] = "error";

// CN_OTHER's wire value is "main", not "other".
const char CN_OTHER[] = "main";
const char CN_AUDIO[] = "audio";
const char CN_VIDEO[] = "video";
const char GROUP_TYPE_BUNDLE[] = "BUNDLE";
const char JINGLE_CONTENT_CREATOR_INITIATOR[] = "initiator";
const char STR_REDIRECT_PREFIX[] = "xmpp:";

// Reason strings for ending a session, one for success and one for a general error.
const char STR_TERMINATE_SUCCESS[] = "success";
const char STR_TERMINATE_ERROR[] = "general-error";

}  // namespace cricket
