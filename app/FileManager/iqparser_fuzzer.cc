// File-manager reply texts, as a peer could shape them, through the IQ
// reader and a window's listing and collection steps.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "app/FileManager/filemanagerwindowcontroller.h"
#include "app/platform/mainqueue.h"

namespace {

class Sink : public fileListDelegate {
 public:
  void updatePartnerFileListWithData(const Json::Value& reply) override {
    if (reply.isObject())
      members += reply.size();
  }
  void DeleteOrCreateFile(bool, bool ok) override { results += ok ? 1 : 0; }
  size_t members = 0;
  int results = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static IQParser* parser = new IQParser();
  static Sink* sink = new Sink();
  parser->FileDelegate = sink;
  parser->stariqXMLParser(std::string(reinterpret_cast<const char*>(data), size));
  rkapp::MainQueue::Get().RunPending();
  return 0;
}
