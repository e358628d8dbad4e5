#pragma once

#include "talk/xmllite/qname.h"

// The names the XML layer itself needs. Read-only static data, safe to read
// from any thread.
namespace buzz {

extern const char STR_EMPTY[];
extern const char NS_XML[];    // the namespace bound to the prefix "xml"
extern const char NS_XMLNS[];  // the namespace bound to the prefix "xmlns"
extern const char STR_XMLNS[];
extern const char STR_XML[];
extern const char STR_VERSION[];
extern const char STR_ENCODING[];

// The attribute "xmlns" (no namespace): a default-namespace declaration.
extern const StaticQName QN_XMLNS;

}  // namespace buzz
