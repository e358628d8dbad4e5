/*
 * Defines the rk:streamproxy namespace string and the qualified names built on it for the
 * streamproxy, query, key, token and info elements. The ip and port names have an empty namespace,
 * so they match the unqualified attributes of the info element.
 */
#include "rkcore/src/rkcore/jni/streamproxy/streamproxynames.h"

namespace rks {

const char NS_RKS_STREAMPROXY[] = "rk:streamproxy";
const buzz::StaticQName QN_RKS_STREAMPROXY = {NS_RKS_STREAMPROXY,
                                              "streamproxy"};
const buzz::StaticQName QN_RKS_STREAMPROXY_QUERY = {NS_RKS_STREAMPROXY,
                                                    "query"};
const buzz::StaticQName QN_RKS_STREAMPROXY_KEY = {NS_RKS_STREAMPROXY, "key"};
const buzz::StaticQName QN_RKS_STREAMPROXY_TOKEN = {NS_RKS_STREAMPROXY,
                                                    "token"};
const buzz::StaticQName QN_RKS_STREAMPROXY_INFO = {NS_RKS_STREAMPROXY, "info"};
const buzz::StaticQName QN_IP = {"", "ip"};
const buzz::StaticQName QN_PORT = {"", "port"};

}  // namespace rks
