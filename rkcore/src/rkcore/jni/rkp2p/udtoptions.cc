#include "rkcore/src/rkcore/jni/rkp2p/udtoptions.h"

#include <sys/socket.h>
#include <udt/udt.h>

#include <mutex>

namespace RKP2P {

void ApplyChannelOptions(int udt_socket) {
  int udt_buf = 500000;
  int udp_buf = 65534;
  bool yes = true;
  bool no = false;
  int mss = 1052;
  UDT::setsockopt(udt_socket, 0, UDT_RCVBUF, &udt_buf, sizeof(udt_buf));
  UDT::setsockopt(udt_socket, 0, UDT_SNDBUF, &udt_buf, sizeof(udt_buf));
  UDT::setsockopt(udt_socket, 0, UDP_RCVBUF, &udp_buf, sizeof(udp_buf));
  UDT::setsockopt(udt_socket, 0, UDP_SNDBUF, &udp_buf, sizeof(udp_buf));
  UDT::setsockopt(udt_socket, 0, UDT_SNDSYN, &yes, sizeof(yes));
  UDT::setsockopt(udt_socket, 0, UDT_RCVSYN, &yes, sizeof(yes));
  UDT::setsockopt(udt_socket, 0, UDT_MSS, &mss, sizeof(mss));
  UDT::setsockopt(udt_socket, 0, UDT_RENDEZVOUS, &no, sizeof(no));
  // Closing never waits for unsent data (see CloseNow).
  linger no_linger = {0, 0};
  UDT::setsockopt(udt_socket, 0, UDT_LINGER, &no_linger, sizeof(no_linger));
}

void CloseNow(int udt_socket) {
  // The option is set when the socket is made (ApplyChannelOptions): here it
  // would wait for the locks a blocked receive holds.
  UDT::close(udt_socket);
}

std::string UDTErrorText() {
  const char* text = UDT::getlasterror().getErrorMessage();
  return text != nullptr ? text : "";
}

namespace {
std::mutex g_udt_mutex;
int g_udt_users = 0;
}  // namespace

UDTLibrary::UDTLibrary() {
  std::lock_guard<std::mutex> lock(g_udt_mutex);
  if (g_udt_users++ == 0)
    UDT::startup();
}

UDTLibrary::~UDTLibrary() {
  std::lock_guard<std::mutex> lock(g_udt_mutex);
  if (--g_udt_users == 0)
    UDT::cleanup();
}

}  // namespace RKP2P
