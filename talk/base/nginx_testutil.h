#pragma once
// nginx on a free loopback port for the HTTP stack's tests and benchmark:
// its own prefix and configuration in a fresh folder, a document root the
// test fills, always stopped when the object goes.
//
// Locations: "/" serves the root as static files (with ETag and
// Last-Modified) and stores PUT bodies there; "/chunked/" serves the same files with chunked transfer
// coding; "/cached/" adds "Cache-Control: max-age=60"; "/redirect/N" answers
// 302 to "/redirect/N-1" until "/redirect/0", which answers 302 to
// "/hello.txt"; "/moved" answers 303 to "/hello.txt"; "/drop" closes the
// connection without an answer.

#include <string>

#include "talk/base/netpeer_testutil.h"
#include "testsupport/tempfolder.h"

namespace talk_base {

class NginxPeer {
 public:
  NginxPeer();
  ~NginxPeer();

  // Writes a file under the document root (before or after Start).
  bool WriteFile(const std::string& name, const std::string& content);
  // Starts nginx; false (with the reason in Errors) when it cannot. It
  // listens on 127.0.0.1 only unless every_address is set (for a host of the
  // network rig whose peers fetch from it).
  bool Start(bool every_address = false);
  int port() const { return port_; }
  std::string Errors() const { return process_.Errors(); }
  const std::string& root() const { return root_; }

 private:
  rktest::TempFolder folder_;
  std::string root_;
  PeerProcess process_;
  int port_ = 0;
};

}  // namespace talk_base
