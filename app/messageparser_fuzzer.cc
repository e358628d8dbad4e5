// Chat stanza texts, as a peer could shape them, through the chat reader.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "app/messageparser.h"
#include "app/platform/mainqueue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MessageParser* parser = new MessageParser();
  parser->starMessageXMLParser(std::string(reinterpret_cast<const char*>(data), size));
  rkapp::MainQueue::Get().RunPending();
  return 0;
}
