/*
 * Defines the strings and the one constant name that the XML layer uses. QN_XMLNS is a plain
 * aggregate, so no start-up code runs.
 */
#include "talk/xmllite/xmlconstants.h"

namespace buzz {

const char STR_EMPTY[] = "";
const char NS_XML[] = "http://www.w3.org/XML/1998/namespace";
const char NS_XMLNS[] = "http://www.w3.org/2000/xmlns/";
const char STR_XMLNS[] = "xmlns";
const char STR_XML[] = "xml";
const char STR_VERSION[] = "version";
const char STR_ENCODING[] = "encoding";

const StaticQName QN_XMLNS = {STR_EMPTY, STR_XMLNS};

}  // namespace buzz
