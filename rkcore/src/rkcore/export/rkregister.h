#pragma once

// The account-registration request that the exported RegisterUID receives:
// fixed-size, zero-terminated character fields.

namespace RKCore {

struct _tRegister {
  // Registration web service: a host, optionally with a port and a path
  // prefix; "http://" is put in front unless it starts with "http://" or
  // "https://".
  char server[1024];
  char name[128];     // account name to register (required)
  char uid[128];      // known computer number, or empty
  char pwd[128];      // known password, or empty
  char type[128];     // client type, query key "t"; "m", "e", "p" and "mm"
                      // get an encoded reply
  char version[128];  // client version, query key "v"
  char corp[128];     // organisation code, or empty
  char key[128];      // signing key of the request token, or empty
};

}  // namespace RKCore
