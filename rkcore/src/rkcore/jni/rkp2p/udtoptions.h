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

// A blocking UDP socket (as UDT wants one) whose every read gives up after
// a short while, from the moment the descriptor exists; -1 (errno set) on
// failure. Every UDP socket of ours that UDT may read, or that a thread of
// ours reads while waiting for a peer, is made with this: when UDT removes
// a multiplexer it closes the descriptor first and stops that
// multiplexer's receive thread only afterwards, holding the library's lock
// throughout, and that thread meanwhile reads whatever socket took the
// descriptor's number. A read that never returns there stops every UDT
// call in the process for good.
int OpenDatagramSocket(int family);

// UDT's description of the calling thread's last error.
std::string UDTErrorText();

// UDT::listen on a socket bound with UDT::bind2 to the UDP socket udp_fd;
// the listener is remembered, with a duplicate of udp_fd, for the last
// UDTLibrary holder (see there), until a later call finds that UDT has let
// go of it. Every listening socket of ours is made with this. UDT's result.
int StartListening(int udt_socket, int backlog, int udp_fd);

// Counted UDT::startup and UDT::cleanup: the library is started by the first
// holder and cleaned up when the last one goes, or later (below). Any
// thread; a holder goes only after every thread it let into UDT calls has
// left them.
//
// UDT's receive thread hands a peer's connection request to the listening
// socket without holding it. UDT's cleanup deletes every socket at once, so
// a request arriving then meets a deleted listener (the process crashes),
// and UDT's own later removal of a listener deadlocks while requests keep
// arriving. So the last holder closes the listeners still open and makes
// their UDP sockets drop whatever arrives from then on; it cleans up only
// when UDT holds none of them any more. Otherwise (UDT lets a closed
// listener go within about five seconds) UDT stays started: a later last
// holder looks again, and at exit the process waits (bounded) until UDT
// has read what had arrived and let go of every listener, then cleans up.
class UDTLibrary {
 public:
  UDTLibrary();
  ~UDTLibrary();
  UDTLibrary(const UDTLibrary&) = delete;
  UDTLibrary& operator=(const UDTLibrary&) = delete;
};

}  // namespace RKP2P
