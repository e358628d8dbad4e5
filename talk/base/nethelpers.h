#pragma once

// Thin wrappers around the platform's host look-up and address text
// conversion, and the listing of the host's IPv4 interface addresses.
// All functions block in system calls; any thread may call them.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace talk_base {

// Resolves `name` to its IPv4 addresses. Returns a host entry that the caller
// frees with FreeHostEnt, or null with a non-zero code in *error. Null
// without touching the platform when `name` or `error` is null.
hostent* SafeGetHostByName(const char* name, int* error);

// Frees an entry returned by SafeGetHostByName; null is ignored.
void FreeHostEnt(hostent* host);

const char* inet_ntop(int af, const void* src, char* dst, socklen_t size);
int inet_pton(int af, const char* src, void* dst);

// One IPv4 address of one interface, as the kernel lists them.
struct InterfaceAddress {
  std::string name;  // interface name, e.g. "eth0"
  in_addr address;   // network byte order
};

// Fills `out` (emptied first) with every IPv4 address of every interface,
// in the kernel's order; an interface with two addresses appears twice.
// Returns false (errno set, logged) when the list cannot be read.
bool GetInterfaceAddresses(std::vector<InterfaceAddress>* out);

}  // namespace talk_base
