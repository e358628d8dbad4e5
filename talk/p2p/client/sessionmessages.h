#pragma once

#include <map>
#include <string>
#include <vector>

#include "talk/p2p/base/candidate.h"
#include "talk/p2p/base/parsing.h"
#include "talk/p2p/base/transportparser.h"
#include "talk/p2p/client/sessiondescription.h"
#include "talk/xmllite/qname.h"
#include "talk/xmllite/xmlelement.h"

namespace cricket {

// The wire format of session signalling: the records of one session IQ and
// its payloads, and the stateless functions that read and write them in the
// Gingle (legacy) and Jingle dialects. Only Gingle is written by this
// system. Signalling thread; nothing here keeps state.

enum ActionType {
  ACTION_TYPE_UNKNOWN = 0,
  ACTION_TYPE_INITIATE = 1,
  ACTION_TYPE_INFO = 2,
  ACTION_TYPE_ACCEPT = 3,
  ACTION_TYPE_REJECT = 4,
  ACTION_TYPE_TERMINATE = 5,
  ACTION_TYPE_TRANSPORT_INFO = 6,
  ACTION_TYPE_TRANSPORT_ACCEPT = 7,
  ACTION_TYPE_DESCRIPTION_INFO = 8,
};

typedef std::vector<Candidate> Candidates;

// Candidates of one content for one transport type.
struct TransportInfo {
  TransportInfo() {}
  TransportInfo(const std::string& content_name, const std::string& transport_type,
                const Candidates& candidates)
      : content_name(content_name), transport_type(transport_type), candidates(candidates) {}
  std::string content_name;
  std::string transport_type;
  Candidates candidates;
};

typedef std::vector<TransportInfo> TransportInfos;

// One session IQ. The element pointers are borrowed from the stanza and
// valid only while it lives.
struct SessionMessage {
  SessionMessage()
      : protocol(SIGNALING_GINGLE), action_type(ACTION_TYPE_UNKNOWN),
        action_element(nullptr), stanza(nullptr) {}
  SessionMessage(SignalingProtocol protocol, ActionType type, const std::string& sid,
                 const std::string& initiator)
      : protocol(protocol), action_type(type), session_id(sid), initiator(initiator),
        action_element(nullptr), stanza(nullptr) {}

  std::string stanza_id;
  std::string from;
  std::string to;
  SignalingProtocol protocol;
  ActionType action_type;
  std::string session_id;
  std::string initiator;
  const buzz::XmlElement* action_element;
  const buzz::XmlElement* stanza;
};

// The payload of an initiate, an accept or a description-info. A parse sets
// `owns_descriptions` before it reads anything, so whatever a failure left
// is freed with the record; ClearContents() hands the contents (and their
// descriptions) to the caller.
struct ContentMessage {
  ContentMessage() : owns_descriptions(false) {}
  ~ContentMessage();
  ContentInfos ClearContents();

  bool owns_descriptions;
  ContentInfos contents;
  TransportInfos transports;
  ContentGroups groups;

 private:
  ContentMessage(const ContentMessage&) = delete;
  ContentMessage& operator=(const ContentMessage&) = delete;
};

typedef ContentMessage SessionInitiate;
typedef ContentMessage SessionAccept;
typedef ContentMessage DescriptionInfo;

// The payload of a reject or a terminate.
struct SessionTerminate {
  SessionTerminate() {}
  explicit SessionTerminate(const std::string& reason) : reason(reason) {}
  std::string reason;
  // The name of the element inside the reason element (Gingle reads only).
  std::string reason_detail;
};

struct SessionRedirect {
  std::string target;
};

// A parse error with the stanza-error condition of the error reply
// (bad-request unless set).
struct MessageError : ParseError {
  MessageError();
  void SetType(const buzz::QName& new_type) { type = new_type; }
  buzz::QName type;
};

struct SessionError : WriteError {};

// Sets the condition and the text, returns false.
bool BadMessage(const buzz::QName& type, const std::string& text, MessageError* error);

// Reads and writes the content descriptions of one content type.
class ContentParser {
 public:
  // On success `content` is a new description the caller owns.
  virtual bool ParseContent(SignalingProtocol protocol, const buzz::XmlElement* elem,
                            const ContentDescription** content, ParseError* error) = 0;
  // On success `elem` is a new element the caller owns.
  virtual bool WriteContent(SignalingProtocol protocol, const ContentDescription* content,
                            buzz::XmlElement** elem, WriteError* error) = 0;
  virtual ~ContentParser() {}
};

// Parsers by content type and by transport type; own nothing.
typedef std::map<std::string, ContentParser*> ContentParserMap;
typedef std::map<std::string, TransportParser*> TransportParserMap;

typedef std::vector<buzz::XmlElement*> XmlElements;

ActionType ToActionType(const std::string& type);
std::string ToGingleString(ActionType type);
std::string ToJingleString(ActionType type);

// An IQ of type "set" carrying a Jingle or Gingle action.
bool IsSessionMessage(const buzz::XmlElement* stanza);
bool ParseSessionMessage(const buzz::XmlElement* stanza, SessionMessage* msg,
                         ParseError* error);
// Fills `stanza` (an empty iq) with to, type "set" and the action element
// holding `action_elems`, which it takes over.
void WriteSessionMessage(const SessionMessage& msg, const XmlElements& action_elems,
                         buzz::XmlElement* stanza);

bool ParseSessionInitiate(SignalingProtocol protocol, const buzz::XmlElement* action_elem,
                          const ContentParserMap& content_parsers,
                          const TransportParserMap& transport_parsers, SessionInitiate* init,
                          ParseError* error);
bool ParseSessionAccept(SignalingProtocol protocol, const buzz::XmlElement* action_elem,
                        const ContentParserMap& content_parsers,
                        const TransportParserMap& transport_parsers, SessionAccept* accept,
                        ParseError* error);
bool ParseDescriptionInfo(SignalingProtocol protocol, const buzz::XmlElement* action_elem,
                          const ContentParserMap& content_parsers,
                          const TransportParserMap& transport_parsers,
                          DescriptionInfo* description_info, ParseError* error);
bool WriteSessionInitiate(SignalingProtocol protocol, const ContentInfos& contents,
                          const TransportInfos& tinfos, const ContentParserMap& content_parsers,
                          const TransportParserMap& transport_parsers,
                          const ContentGroups& groups, XmlElements* elems, WriteError* error);
bool WriteSessionAccept(SignalingProtocol protocol, const ContentInfos& contents,
                        const TransportInfos& tinfos, const ContentParserMap& content_parsers,
                        const TransportParserMap& transport_parsers,
                        const ContentGroups& groups, XmlElements* elems, WriteError* error);

bool ParseTransportInfos(SignalingProtocol protocol, const buzz::XmlElement* action_elem,
                         const ContentInfos& contents, const TransportParserMap& trans_parsers,
                         TransportInfos* tinfos, ParseError* error);
bool WriteTransportInfos(SignalingProtocol protocol, const TransportInfos& tinfos,
                         const TransportParserMap& trans_parsers, XmlElements* elems,
                         WriteError* error);

// Never fails.
bool ParseSessionTerminate(SignalingProtocol protocol, const buzz::XmlElement* action_elem,
                           SessionTerminate* term, ParseError* error);
// The reason is written as an element name. A text of the form
// `Name( attr="value")*` becomes that element with its attributes; any other
// text becomes a well-formed name (blanks and other characters a name cannot
// hold turn into "-"), so a peer-chosen text can never break the stream.
// Gingle writes nothing for an empty reason.
void WriteSessionTerminate(SignalingProtocol protocol, const SessionTerminate& term,
                           XmlElements* elems);
// The start-tag text that a reason is written as (see above).
std::string ReasonToElementText(const std::string& reason);

// The content type of an incoming initiate, by which a client is chosen.
bool ParseContentType(SignalingProtocol protocol, const buzz::XmlElement* action_elem,
                      std::string* content_type, ParseError* error);

// The redirect target of an error reply, when it carries one.
bool FindSessionRedirect(const buzz::XmlElement* stanza, SessionRedirect* redirect);

}  // namespace cricket
