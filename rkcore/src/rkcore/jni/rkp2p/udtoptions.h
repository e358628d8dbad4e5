#pragma once

// What the RKP2P ports share about UDT: the channel option set, the error
// text of the calling thread's last UDT failure, and the library's
// process-wide start-up.

#include <string>

namespace RKP2P {

// The channel option set on a UDT socket, in order: UDT_RCVBUF 500000,
// UDT_SNDBUF 500000, UDP_RCVBUF 65534, UDP_SNDBUF 65534, blocking send and
// receive, UDT_MSS 1052, no rendezvous. Results are not checked.
void ApplyChannelOptions(int udt_socket);

// Closes a UDT socket. Sockets with the channel option set do not linger:
// UDT's default waits in close while unsent data remains, for minutes when
// the peer stopped reading, and a teardown must not wait on a peer.
void CloseNow(int udt_socket);

// UDT's description of the calling thread's last error.
std::string UDTErrorText();

// Counted UDT::startup and UDT::cleanup: the library is started by the first
// holder and cleaned up when the last one goes. Any thread.
class UDTLibrary {
 public:
  UDTLibrary();
  ~UDTLibrary();
  UDTLibrary(const UDTLibrary&) = delete;
  UDTLibrary& operator=(const UDTLibrary&) = delete;
};

}  // namespace RKP2P
