#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransmanager.h"

#include "talk/base/stream.h"

int FileTransManager::NewStreamCreate(unsigned int,
                                      talk_base::StreamInterface* stream,
                                      cricket::Session*, const std::string&,
                                      bool, unsigned long,
                                      const std::string&) {
  delete stream;  // the user's to delete; this releases the tunnel
  return -1;
}

void FileTransManager::OnSetFileStreamIncoming(
    unsigned int, talk_base::StreamInterface* stream, cricket::Session*,
    const std::string&, const std::string&, bool, unsigned long) {
  delete stream;
}
