#include "talk/p2p/base/constants.h"

namespace cricket {

const char NS_GINGLE[] = "http://www.rokva.com/session";
const char NS_GINGLE_P2P[] = "http://www.rokva.com/transport/p2p";

const buzz::StaticQName QN_GINGLE_CANDIDATE = {NS_GINGLE, "candidate"};
const buzz::StaticQName QN_GINGLE_P2P_CANDIDATE = {NS_GINGLE_P2P, "candidate"};
const char LN_CANDIDATE[] = "candidate";
const char LN_TRANSPORT[] = "transport";

const buzz::StaticQName QN_ADDRESS = {"", "address"};
const buzz::StaticQName QN_PORT = {"", "port"};
const buzz::StaticQName QN_PREFERENCE = {"", "preference"};
const buzz::StaticQName QN_USERNAME = {"", "username"};
const buzz::StaticQName QN_PROTOCOL = {"", "protocol"};
const buzz::StaticQName QN_GENERATION = {"", "generation"};
const buzz::StaticQName QN_PASSWORD = {"", "password"};
const buzz::StaticQName QN_NETWORK = {"", "network"};

}  // namespace cricket
