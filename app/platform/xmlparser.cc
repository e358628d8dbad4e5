/*
 * Adapts expat's C callbacks to an XMLParserDelegate: ParseXML builds one parser per call, points
 * its user data at a State on its own stack, and feeds the whole string as one final chunk. CDATA
 * text is buffered in State and handed over in one foundCDATA call at the section's end; other
 * text goes straight to foundCharacters.
 */
#include "app/platform/xmlparser.h"

#include <expat.h>
#include <stdio.h>

namespace rkapp {
namespace {

struct State {
  XMLParserDelegate* delegate = nullptr;
  bool in_cdata = false;
  std::string cdata;
};

void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* s = static_cast<State*>(data);
  std::map<std::string, std::string> attributes;
  // Expat passes attributes as alternating name and value pointers, ended by a null pointer.
  for (int i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2)
    attributes[attrs[i]] = attrs[i + 1];
  s->delegate->didStartElement(name, attributes);
}

void OnEnd(void* data, const XML_Char* name) {
  static_cast<State*>(data)->delegate->didEndElement(name);
}

void OnText(void* data, const XML_Char* text, int length) {
  auto* s = static_cast<State*>(data);
  if (s->in_cdata)
    s->cdata.append(text, length);
  else
    s->delegate->foundCharacters(std::string(text, length));
}

void OnCdataStart(void* data) {
  auto* s = static_cast<State*>(data);
  s->in_cdata = true;
  s->cdata.clear();
}

void OnCdataEnd(void* data) {
  auto* s = static_cast<State*>(data);
  s->in_cdata = false;
  s->delegate->foundCDATA(s->cdata);
  s->cdata.clear();
}

}  // namespace

bool ParseXML(const std::string& data, XMLParserDelegate* delegate) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) {
    delegate->parseErrorOccurred("out of memory");
    return false;
  }
  State state;
  state.delegate = delegate;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  XML_SetCdataSectionHandler(parser, OnCdataStart, OnCdataEnd);
  // The size is narrowed to int for expat's signature; the final flag 1 makes an unclosed document
  // an error rather than a wait for more input.
  bool ok = XML_Parse(parser, data.data(), static_cast<int>(data.size()), 1) == XML_STATUS_OK;
  if (ok) {
    delegate->parserDidEndDocument();
  } else {
    char error[256];
    snprintf(error, sizeof(error), "XML error %d (%s) at line %lu, column %lu",
             static_cast<int>(XML_GetErrorCode(parser)),
             XML_ErrorString(XML_GetErrorCode(parser)),
             static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)),
             static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser)));
    delegate->parseErrorOccurred(error);
  }
  // Freed on both paths; State dies with this call, so no callback may run after it.
  XML_ParserFree(parser);
  return ok;
}

}  // namespace rkapp
