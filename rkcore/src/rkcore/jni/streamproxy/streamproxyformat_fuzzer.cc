// Feeds peer-chosen bytes to the stream proxy's readers: as a tunnel
// description (the first byte 0) or as the text of a query IQ (else). An
// accepted description must name a dotted IPv4 address and a port from 1 to
// 65535, whatever the input.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "rkcore/src/rkcore/jni/streamproxy/streamproxyformat.h"
#include "talk/xmllite/xmlelement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    StreamProxyDescription d;
    if (ParseStreamProxyDescription(text, &d) == E_DESCRIPTION_OK &&
        (!IsDottedIPv4(d.ip) || d.port < 1 || d.port > 65535))
      abort();
    return 0;
  }
  std::unique_ptr<buzz::XmlElement> stanza(buzz::XmlElement::ForStr(text));
  StreamProxyQuery q;
  ReadStreamProxyQuery(stanza.get(), &q);
  std::string ip;
  int port;
  ReadStreamProxyExtendInfo(text, &ip, &port);
  return 0;
}
