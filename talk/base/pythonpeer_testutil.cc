/*
 * Launches an unbuffered python3 script and takes its first printed line as the port; a missing,
 * non-numeric or zero line makes Start fail, since atoi yields 0.
 */
#include "talk/base/pythonpeer_testutil.h"

#include <stdlib.h>

namespace talk_base {

bool PythonPeer::Start(const std::string& script) {
  if (!process_.Start({"python3", "-u", "-c", script}))
    return false;
  port_ = atoi(process_.ReadLine(10000).c_str());
  return port_ > 0;
}

}  // namespace talk_base
