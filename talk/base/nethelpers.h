#pragma once

#include <netdb.h>
#include <sys/socket.h>

namespace talk_base {

// Blocking IPv4 look-up of |hostname|. Returns a host entry owned by the
// caller (release it with FreeHostEnt) with at least one address, or NULL
// with a non-zero host look-up error (HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY,
// NO_DATA) in |*error|. NULL without a look-up when either argument is NULL.
hostent* SafeGetHostByName(const char* hostname, int* error);

// Frees an entry returned by SafeGetHostByName; NULL is ignored.
void FreeHostEnt(hostent* host);

const char* inet_ntop(int af, const void* src, char* dst, socklen_t size);
int inet_pton(int af, const char* src, void* dst);

}  // namespace talk_base
