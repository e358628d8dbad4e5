/*
 * Holds the process-wide default FileTransClient in an atomic pointer. When none is set, it falls
 * back to a static client whose calls do nothing, so DefaultFileTransClient never returns null.
 */
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransclient.h"

#include <atomic>

namespace {

class NoClient : public FileTransClient {
 public:
  int GetMyJID(std::string&) override { return -1; }
  std::string ServiceDomain() override { return std::string(); }
  void OnFileTransferState(unsigned int, int) override {}
  void OnFileTransferProgress(unsigned int, unsigned long, unsigned long,
                              unsigned long) override {}
};

NoClient g_noClient;
std::atomic<FileTransClient*> g_defaultClient{nullptr};

}  // namespace

FileTransClient* DefaultFileTransClient() {
  FileTransClient* client = g_defaultClient.load();
  // Storing null makes this answer the do-nothing client again.
  return client != nullptr ? client : &g_noClient;
}

void SetDefaultFileTransClient(FileTransClient* client) {
  g_defaultClient.store(client);
}
