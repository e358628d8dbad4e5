#pragma once
// The XML names of the remote file manager ("rk:filemanager").

#include "talk/xmllite/qname.h"

namespace rks {

extern const char NS_RKS_FILEMANAGER[];  // "rk:filemanager"
extern const buzz::StaticQName QN_RKS_FILEMANAGER;           // filemanager
extern const buzz::StaticQName QN_RKS_FILEMANAGER_KEY;       // key
extern const buzz::StaticQName QN_RKS_FILEMANAGER_QUERY;     // query
extern const buzz::StaticQName QN_RKS_FILEMANAGER_REQUEST;   // request
extern const buzz::StaticQName QN_RKS_FILEMANAGER_RESPONSE;  // response
extern const buzz::StaticQName QN_RKS_FILEMANAGER_TOKEN;     // token
extern const buzz::StaticQName QN_RKS_FILEMANAGER_INFO;      // info
extern const buzz::StaticQName QN_RKS_FILEMANAGER_DATA;      // data

}  // namespace rks
