// Session-pipe control messages come from the peer: any body must parse or
// be refused without a crash, an exception or a leak, and a message that
// parses must write back to a body that parses to the same counts.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipemsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  sessionpipe::Message m;
  if (!sessionpipe::ParseBody(body, &m)) return 0;
  sessionpipe::Message again;
  std::string written = sessionpipe::IsTerminateRequest(m)
                            ? sessionpipe::TerminateBody(m.recv, m.send)
                            : sessionpipe::CountsBody(m.msg, m.recv, m.send);
  if (!sessionpipe::ParseBody(written, &again) || again.recv != m.recv ||
      again.send != m.send)
    __builtin_trap();
  return 0;
}
