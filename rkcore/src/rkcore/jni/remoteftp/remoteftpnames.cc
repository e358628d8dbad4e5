/*
 * Defines the "rk:filemanager" namespace and the qualified names built on it, used in the
 * file-manager query, its answer and the tunnel description. Every name shares this one namespace,
 * so an element matches a name only when both the namespace and the local name agree.
 */
#include "rkcore/src/rkcore/jni/remoteftp/remoteftpnames.h"

namespace rks {

const char NS_RKS_FILEMANAGER[] = "rk:filemanager";
// The root element of the tunnel description built in GetSessionDescription, which carries the id
// attribute and a token child.
const buzz::StaticQName QN_RKS_FILEMANAGER = {NS_RKS_FILEMANAGER,
                                              "filemanager"};
const buzz::StaticQName QN_RKS_FILEMANAGER_KEY = {NS_RKS_FILEMANAGER, "key"};
const buzz::StaticQName QN_RKS_FILEMANAGER_QUERY = {NS_RKS_FILEMANAGER,
                                                    "query"};
const buzz::StaticQName QN_RKS_FILEMANAGER_REQUEST = {NS_RKS_FILEMANAGER,
                                                      "request"};
const buzz::StaticQName QN_RKS_FILEMANAGER_RESPONSE = {NS_RKS_FILEMANAGER,
                                                       "response"};
const buzz::StaticQName QN_RKS_FILEMANAGER_TOKEN = {NS_RKS_FILEMANAGER,
                                                    "token"};
const buzz::StaticQName QN_RKS_FILEMANAGER_INFO = {NS_RKS_FILEMANAGER, "info"};
const buzz::StaticQName QN_RKS_FILEMANAGER_DATA = {NS_RKS_FILEMANAGER, "data"};

}  // namespace rks
