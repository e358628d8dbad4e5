#pragma once

// What peer file transfer needs of the client object: the own full JID (for
// the item token and the service domain) and the two reports to the
// application. Login thread only.

#include <string>

class FileTransClient {
 public:
  virtual ~FileTransClient() {}
  // 0 and the own full JID when signed in; -1 otherwise.
  virtual int GetMyJID(std::string& out) = 0;
  // The service's XMPP domain, appended to a bare account number.
  virtual std::string ServiceDomain() = 0;
  // The file-transfer state callback with (id, state, null, null).
  virtual void OnFileTransferState(unsigned int id, int state) = 0;
  // The progress callback (bytes per second, bytes moved, bytes in all).
  virtual void OnFileTransferProgress(unsigned int id, unsigned long rate,
                                      unsigned long transferred,
                                      unsigned long total) = 0;
};

// The client object's, once it registered it (the client core does at
// start-up); until then one whose every call does nothing (GetMyJID -1).
FileTransClient* DefaultFileTransClient();
// Registers the default; null restores the one that does nothing. Set
// before any file-transfer object is made.
void SetDefaultFileTransClient(FileTransClient* client);
