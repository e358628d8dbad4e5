/*
 * Resolves the host name in addr_ on the worker thread in DoWork, keeping the hostent and the
 * look-up error. OnWorkDone then copies the first address into addr_, converted from network order
 * by ntohl. The destructor frees the hostent.
 */
#include "talk/base/asyncresolver.h"

#include <arpa/inet.h>

#include "talk/base/nethelpers.h"

namespace talk_base {

AsyncResolver::AsyncResolver() : result_(NULL), error_(0) {}

AsyncResolver::~AsyncResolver() {
  FreeHostEnt(result_);
}

void AsyncResolver::DoWork() {
  // A job started again replaces the previous result.
  FreeHostEnt(result_);
  result_ = NULL;
  error_ = 0;
  result_ = SafeGetHostByName(addr_.hostname().c_str(), &error_);
}

void AsyncResolver::OnWorkDone() {
  if (result_) {
    uint32 ip;
    memcpy(&ip, result_->h_addr_list[0], sizeof(ip));
    addr_.SetIP(ntohl(ip));
  }
}

}  // namespace talk_base
