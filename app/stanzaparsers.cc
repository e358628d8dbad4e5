/*
 * Logs only each IQ text's byte count; the content goes unread.
 */
#include "app/stanzaparsers.h"

#include "app/platform/applog.h"

void IQParser::stariqXMLParser(const std::string& text) {
  rkapp::AppLog("iq not read: %zu bytes", text.size());
}
