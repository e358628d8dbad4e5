/*
 * Converts session signaling between XMPP stanzas and the session message, content, transport and
 * terminate structures, in two dialects. Gingle uses one session element named by its type
 * attribute. Jingle uses content pairs under an element with action and sid attributes.
 * IsSessionMessage first recognises a stanza and ParseSessionMessage splits it into addressing and
 * action; the action element then goes to the parse function for that action, which looks up
 * content and transport parsers by namespace in maps the caller supplies. Writing runs the other
 * way: the builders fill a list of child elements that WriteSessionMessage puts under the stanza's
 * action element.
 */
#include "talk/p2p/client/sessionmessages.h"

#include <memory>
#include <set>

#include "talk/p2p/base/constants.h"
#include "talk/xmpp/constants.h"

namespace cricket {

ContentMessage::~ContentMessage() {
  // Descriptions are deleted only while the message owns them; ParseContentMessage sets the flag,
  // and ClearContents clears it.
  if (owns_descriptions) {
    for (ContentInfo& content : contents)
      delete content.description;
  }
}

// Hands the contents and their descriptions to the caller; the message is left empty and will free
// nothing when it is destroyed.
ContentInfos ContentMessage::ClearContents() {
  ContentInfos out;
  out.swap(contents);
  owns_descriptions = false;
  return out;
}

// An error that is never given a type reports a bad request.
MessageError::MessageError() : type(buzz::QN_STANZA_BAD_REQUEST) {}

// Always returns false, so a parser can record the failure and fail in one return statement.
bool BadMessage(const buzz::QName& type, const std::string& text, MessageError* error) {
  error->SetType(type);
  error->SetText(text);
  return false;
}

// Accepts both Gingle and Jingle action names, so "initiate" and "session-initiate" both give
// ACTION_TYPE_INITIATE. No name maps to ACTION_TYPE_REJECT except "reject". A Jingle reject,
// written as "session-terminate", therefore reads back as a terminate.
ActionType ToActionType(const std::string& type) {
  static const struct {
    const char* text;
    ActionType action;
  } kActions[] = {
      {"initiate", ACTION_TYPE_INITIATE},
      {"info", ACTION_TYPE_INFO},
      {"accept", ACTION_TYPE_ACCEPT},
      {"reject", ACTION_TYPE_REJECT},
      {"terminate", ACTION_TYPE_TERMINATE},
      {"candidates", ACTION_TYPE_TRANSPORT_INFO},
      {"session-initiate", ACTION_TYPE_INITIATE},
      {"transport-info", ACTION_TYPE_TRANSPORT_INFO},
      {"transport-accept", ACTION_TYPE_TRANSPORT_ACCEPT},
      {"session-info", ACTION_TYPE_INFO},
      {"session-accept", ACTION_TYPE_ACCEPT},
      {"session-terminate", ACTION_TYPE_TERMINATE},
      {"description-info", ACTION_TYPE_DESCRIPTION_INFO},
      {"update", ACTION_TYPE_DESCRIPTION_INFO},
  };
  for (const auto& entry : kActions) {
    if (type == entry.text)
      return entry.action;
  }
  // An unmatched name, including the empty string, yields ACTION_TYPE_UNKNOWN; ParseSessionMessage
  // turns that into a parse error.
  return ACTION_TYPE_UNKNOWN;
}

std::string ToGingleString(ActionType type) {
  switch (type) {
    case ACTION_TYPE_INITIATE: return "initiate";
    case ACTION_TYPE_INFO: return "info";
    case ACTION_TYPE_ACCEPT: return "accept";
    case ACTION_TYPE_REJECT: return "reject";
    case ACTION_TYPE_TERMINATE: return "terminate";
    case ACTION_TYPE_TRANSPORT_INFO: return "candidates";
    case ACTION_TYPE_TRANSPORT_ACCEPT: return "transport-accept";
    // Any other action, ACTION_TYPE_DESCRIPTION_INFO included, has no Gingle name here and gives
    // an empty string.
    default: return "";
  }
}

std::string ToJingleString(ActionType type) {
  switch (type) {
    case ACTION_TYPE_INITIATE: return "session-initiate";
    case ACTION_TYPE_INFO: return "session-info";
    case ACTION_TYPE_ACCEPT: return "session-accept";
    // Jingle has no separate reject action; both reject and terminate are written as
    // session-terminate.
    case ACTION_TYPE_REJECT:
    case ACTION_TYPE_TERMINATE: return "session-terminate";
    case ACTION_TYPE_TRANSPORT_INFO: return "transport-info";
    case ACTION_TYPE_TRANSPORT_ACCEPT: return "transport-accept";
    default: return "";
  }
}

namespace {

// Only the presence of the action and sid attributes is checked here; their values are checked
// later, in ParseSessionMessage.
bool IsJingleMessage(const buzz::XmlElement* stanza) {
  const buzz::XmlElement* jingle = stanza->FirstNamed(QN_JINGLE);
  return jingle && jingle->HasAttr(buzz::QN_ACTION) && jingle->HasAttr(QN_SID);
}

// A Gingle session element counts only if it has all three of type, id and initiator.
bool IsGingleMessage(const buzz::XmlElement* stanza) {
  const buzz::XmlElement* session = stanza->FirstNamed(QN_GINGLE_SESSION);
  return session && session->HasAttr(buzz::QN_TYPE) && session->HasAttr(buzz::QN_ID) &&
         session->HasAttr(QN_INITIATOR);
}

bool ParseJingleSessionMessage(const buzz::XmlElement* jingle, SessionMessage* msg,
                               ParseError* /*error*/) {
  msg->protocol = SIGNALING_JINGLE;
  msg->action_type = ToActionType(jingle->Attr(buzz::QN_ACTION));
  msg->session_id = jingle->Attr(QN_SID);
  // The Jingle initiator is optional and is read as empty when absent; WriteJingleAction writes it
  // only on an initiate.
  msg->initiator = GetXmlAttr(jingle, QN_INITIATOR, buzz::STR_EMPTY);
  msg->action_element = jingle;
  return true;
}

bool ParseGingleSessionMessage(const buzz::XmlElement* session, SessionMessage* msg,
                               ParseError* /*error*/) {
  msg->protocol = SIGNALING_GINGLE;
  msg->action_type = ToActionType(session->Attr(buzz::QN_TYPE));
  msg->session_id = session->Attr(buzz::QN_ID);
  msg->initiator = session->Attr(QN_INITIATOR);
  msg->action_element = session;
  return true;
}

// A stanza carrying both dialects is read from its Jingle element alone; only the protocol marks
// it as hybrid.
bool ParseHybridSessionMessage(const buzz::XmlElement* jingle, SessionMessage* msg,
                               ParseError* error) {
  if (!ParseJingleSessionMessage(jingle, msg, error))
    return false;
  msg->protocol = SIGNALING_HYBRID;
  return true;
}

// The text of the attribute that names the action, for the error text.
std::string ActionText(const SessionMessage& msg) {
  if (!msg.action_element)
    return "";
  // A hybrid message was parsed from its Jingle element, so it falls through to the action
  // attribute like Jingle.
  return msg.protocol == SIGNALING_GINGLE ? msg.action_element->Attr(buzz::QN_TYPE)
                                          : msg.action_element->Attr(buzz::QN_ACTION);
}

void WriteGingleAction(const SessionMessage& msg, const XmlElements& action_elems,
                       buzz::XmlElement* stanza) {
  buzz::XmlElement* session = new buzz::XmlElement(QN_GINGLE_SESSION, true);
  session->AddAttr(buzz::QN_TYPE, ToGingleString(msg.action_type));
  session->AddAttr(buzz::QN_ID, msg.session_id);
  // Gingle writes the initiator on every action, not only on an initiate.
  session->AddAttr(QN_INITIATOR, msg.initiator);
  AddXmlChildren(session, action_elems);
  stanza->AddElement(session);
}

void WriteJingleAction(const SessionMessage& msg, const XmlElements& action_elems,
                       buzz::XmlElement* stanza) {
  buzz::XmlElement* jingle = new buzz::XmlElement(QN_JINGLE, true);
  jingle->AddAttr(buzz::QN_ACTION, ToJingleString(msg.action_type));
  jingle->AddAttr(QN_SID, msg.session_id);
  if (msg.action_type == ACTION_TYPE_INITIATE)
    jingle->AddAttr(QN_INITIATOR, msg.initiator);
  AddXmlChildren(jingle, action_elems);
  stanza->AddElement(jingle);
}

// Returns null for a type with no registered parser; callers turn that into an error that names
// the type.
ContentParser* GetContentParser(const ContentParserMap& parsers, const std::string& type) {
  ContentParserMap::const_iterator it = parsers.find(type);
  return it == parsers.end() ? nullptr : it->second;
}

TransportParser* GetTransportParser(const TransportParserMap& parsers,
                                    const std::string& type) {
  TransportParserMap::const_iterator it = parsers.find(type);
  return it == parsers.end() ? nullptr : it->second;
}

bool ParseCandidates(SignalingProtocol protocol, const buzz::XmlElement* candidates_elem,
                     const TransportParserMap& trans_parsers, const std::string& transport_type,
                     Candidates* candidates, ParseError* error) {
  TransportParser* parser = GetTransportParser(trans_parsers, transport_type);
  // An unregistered transport fails the whole parse rather than being skipped.
  if (!parser)
    return BadParse("unknown transport type: " + transport_type, error);
  return parser->ParseCandidates(protocol, candidates_elem, candidates, error);
}

bool WriteCandidates(SignalingProtocol protocol, const std::string& trans_type,
                     const Candidates& candidates, const TransportParserMap& trans_parsers,
                     XmlElements* elems, WriteError* error) {
  TransportParser* parser = GetTransportParser(trans_parsers, trans_type);
  if (!parser)
    return BadWrite("unknown transport type: " + trans_type, error);
  return parser->WriteCandidates(protocol, candidates, elems, error);
}

bool ParseGingleTransportInfos(const buzz::XmlElement* action_elem,
                               const ContentInfos& contents,
                               const TransportParserMap& trans_parsers,
                               TransportInfos* tinfos, ParseError* error) {
  // The Gingle candidates are first all read with the Gingle P2P parser into one info under
  // CN_OTHER.
  TransportInfo tinfo(CN_OTHER, NS_GINGLE_P2P, Candidates());
  if (!ParseCandidates(SIGNALING_GINGLE, action_elem, trans_parsers, NS_GINGLE_P2P,
                       &tinfo.candidates, error))
    return false;

  // Which media contents exist decides how the candidates are split. For example, with an audio
  // content only, candidates named rtp and video_rtp yield one audio info holding just the rtp
  // candidate. Candidates with any other name are dropped whenever audio or video is present.
  const bool has_audio = FindContentInfoByName(contents, CN_AUDIO) != nullptr;
  const bool has_video = FindContentInfoByName(contents, CN_VIDEO) != nullptr;
  if (!has_audio && !has_video) {
    tinfos->push_back(tinfo);
    return true;
  }
  // Legacy media candidates carry their content in their name.
  TransportInfo audio(CN_AUDIO, NS_GINGLE_P2P, Candidates());
  TransportInfo video(CN_VIDEO, NS_GINGLE_P2P, Candidates());
  for (const Candidate& candidate : tinfo.candidates) {
    const std::string& name = candidate.name();
    if (name == "rtp" || name == "rtcp")
      audio.candidates.push_back(candidate);
    else if (name == "video_rtp" || name == "video_rtcp")
      video.candidates.push_back(candidate);
  }
  // Audio is always pushed before video, whatever order the candidates came in.
  if (has_audio)
    tinfos->push_back(audio);
  if (has_video)
    tinfos->push_back(video);
  return true;
}

bool ParseJingleTransportInfo(const buzz::XmlElement* trans_elem, const std::string& content_name,
                              const TransportParserMap& trans_parsers, TransportInfo* tinfo,
                              ParseError* error) {
  tinfo->content_name = content_name;
  // The transport type is the namespace of the transport element, which also selects the transport
  // parser.
  tinfo->transport_type = trans_elem->Name().Namespace();
  return ParseCandidates(SIGNALING_JINGLE, trans_elem, trans_parsers, tinfo->transport_type,
                         &tinfo->candidates, error);
}

// Each content pair must name a content already in `contents` and hold a transport child. On
// failure, any infos pushed so far stay in `tinfos`. A stanza with no content pairs succeeds and
// adds nothing.
bool ParseJingleTransportInfos(const buzz::XmlElement* jingle, const ContentInfos& contents,
                               const TransportParserMap& trans_parsers, TransportInfos* tinfos,
                               ParseError* error) {
  for (const buzz::XmlElement* pair = jingle->FirstNamed(QN_JINGLE_CONTENT); pair;
       pair = pair->NextNamed(QN_JINGLE_CONTENT)) {
    std::string content_name;
    if (!RequireXmlAttr(pair, QN_JINGLE_CONTENT_NAME, &content_name, error))
      return false;
    if (!FindContentInfoByName(contents, content_name))
      return BadParse("Unknown content name: " + content_name, error);
    const buzz::XmlElement* trans_elem;
    if (!RequireXmlChild(pair, LN_TRANSPORT, &trans_elem, error))
      return false;
    TransportInfo tinfo;
    if (!ParseJingleTransportInfo(trans_elem, content_name, trans_parsers, &tinfo, error))
      return false;
    tinfos->push_back(tinfo);
  }
  return true;
}

// The transport type becomes the element's namespace, the reverse of ParseJingleTransportInfo.
buzz::XmlElement* NewTransportElement(const std::string& name) {
  return new buzz::XmlElement(buzz::QName(name, LN_TRANSPORT), true);
}

bool WriteJingleTransportInfo(const TransportInfo& tinfo,
                              const TransportParserMap& trans_parsers, XmlElements* elems,
                              WriteError* error) {
  XmlElements candidates;
  if (!WriteCandidates(SIGNALING_JINGLE, tinfo.transport_type, tinfo.candidates, trans_parsers,
                       &candidates, error)) {
    // Candidate elements written before the failure are freed here, so nothing leaks to the
    // caller.
    for (buzz::XmlElement* elem : candidates)
      delete elem;
    return false;
  }
  buzz::XmlElement* trans_elem = NewTransportElement(tinfo.transport_type);
  AddXmlChildren(trans_elem, candidates);
  elems->push_back(trans_elem);
  return true;
}

void WriteJingleContentPair(const std::string& name, const XmlElements& pair_elems,
                            XmlElements* elems) {
  buzz::XmlElement* pair = new buzz::XmlElement(QN_JINGLE_CONTENT);
  pair->AddAttr(QN_JINGLE_CONTENT_NAME, name);
  // The creator is always written as the initiator, whichever side sends the pair.
  pair->AddAttr(QN_CREATOR, JINGLE_CONTENT_CREATOR_INITIATOR);
  AddXmlChildren(pair, pair_elems);
  elems->push_back(pair);
}

// Each transport info becomes its own content pair. Pairs written before a failure remain in
// `elems`; WriteTransportInfos frees them.
bool WriteJingleTransportInfos(const TransportInfos& tinfos,
                               const TransportParserMap& trans_parsers, XmlElements* elems,
                               WriteError* error) {
  for (const TransportInfo& tinfo : tinfos) {
    XmlElements pair_elems;
    if (!WriteJingleTransportInfo(tinfo, trans_parsers, &pair_elems, error))
      return false;
    WriteJingleContentPair(tinfo.content_name, pair_elems, elems);
  }
  return true;
}

// Gingle candidates are written flat into `elems`, with no per-content wrapper.
bool WriteGingleTransportInfos(const TransportInfos& tinfos,
                               const TransportParserMap& trans_parsers, XmlElements* elems,
                               WriteError* error) {
  for (const TransportInfo& tinfo : tinfos) {
    if (!WriteCandidates(SIGNALING_GINGLE, tinfo.transport_type, tinfo.candidates,
                         trans_parsers, elems, error))
      return false;
  }
  return true;
}

// Returns the first info with that name; later duplicates are never seen.
const TransportInfo* GetTransportInfoByContentName(const TransportInfos& tinfos,
                                                   const std::string& content_name) {
  for (const TransportInfo& tinfo : tinfos) {
    if (tinfo.content_name == content_name)
      return &tinfo;
  }
  return nullptr;
}

bool ParseContentInfo(SignalingProtocol protocol, const std::string& name,
                      const std::string& type, const buzz::XmlElement* elem,
                      const ContentParserMap& parsers, ContentInfos* contents,
                      ParseError* error) {
  ContentParser* parser = GetContentParser(parsers, type);
  if (!parser)
    return BadParse("unknown application content: " + type, error);
  const ContentDescription* desc = nullptr;
  if (!parser->ParseContent(protocol, elem, &desc, error))
    return false;
  // The content is added only after its parser succeeds, so a failed parse leaves `contents`
  // unchanged.
  contents->push_back(ContentInfo(name, type, desc));
  return true;
}

// The required description child of `parent` and its namespace.
bool ParseContentType(const buzz::XmlElement* parent, std::string* content_type,
                      const buzz::XmlElement** content_elem, ParseError* error) {
  if (!RequireXmlChild(parent, LN_DESCRIPTION, content_elem, error))
    return false;
  *content_type = (*content_elem)->Name().Namespace();
  return true;
}

bool ParseGingleContentInfos(const buzz::XmlElement* session, const ContentParserMap& parsers,
                             ContentInfos* contents, ParseError* error) {
  std::string content_type;
  const buzz::XmlElement* content_elem;
  if (!ParseContentType(session, &content_type, &content_elem, error))
    return false;

  // A legacy video description yields two contents, audio then video, both typed as RTP. This is
  // the reverse of the merge in WriteGingleContentInfos.
  if (content_type == NS_GINGLE_VIDEO) {
    // A legacy video description holds the audio payload types too: the
    // audio content is read from a copy under the audio name.
    std::unique_ptr<buzz::XmlElement> audio_elem(
        new buzz::XmlElement(QN_GINGLE_AUDIO_CONTENT));
    // The copy lives only for this parse and is freed by its owner when the function returns.
    CopyXmlChildren(content_elem, audio_elem.get());
    if (!ParseContentInfo(SIGNALING_GINGLE, CN_AUDIO, NS_JINGLE_RTP, audio_elem.get(), parsers,
                          contents, error))
      return false;
    return ParseContentInfo(SIGNALING_GINGLE, CN_VIDEO, NS_JINGLE_RTP, content_elem, parsers,
                            contents, error);
  }
  if (content_type == NS_GINGLE_AUDIO) {
    return ParseContentInfo(SIGNALING_GINGLE, CN_AUDIO, NS_JINGLE_RTP, content_elem, parsers,
                            contents, error);
  }
  // Any non-media namespace becomes the single content CN_OTHER, typed by that namespace.
  return ParseContentInfo(SIGNALING_GINGLE, CN_OTHER, content_type, content_elem, parsers,
                          contents, error);
}

// Every content pair needs a name and a description child; contents parsed before a failure stay
// in `contents`.
bool ParseJingleContentInfos(const buzz::XmlElement* jingle, const ContentParserMap& parsers,
                             ContentInfos* contents, ParseError* error) {
  for (const buzz::XmlElement* pair = jingle->FirstNamed(QN_JINGLE_CONTENT); pair;
       pair = pair->NextNamed(QN_JINGLE_CONTENT)) {
    std::string content_name;
    if (!RequireXmlAttr(pair, QN_JINGLE_CONTENT_NAME, &content_name, error))
      return false;
    std::string content_type;
    const buzz::XmlElement* content_elem;
    if (!ParseContentType(pair, &content_type, &content_elem, error))
      return false;
    if (!ParseContentInfo(SIGNALING_JINGLE, content_name, content_type, content_elem, parsers,
                          contents, error))
      return false;
  }
  return true;
}

// A group needs its type attribute, and each listed content needs a name; group names are not
// checked against the parsed contents.
bool ParseJingleGroupInfos(const buzz::XmlElement* jingle, ContentGroups* groups,
                           ParseError* error) {
  for (const buzz::XmlElement* pair = jingle->FirstNamed(QN_JINGLE_DRAFT_GROUP); pair;
       pair = pair->NextNamed(QN_JINGLE_DRAFT_GROUP)) {
    std::string group_name;
    if (!RequireXmlAttr(pair, QN_JINGLE_DRAFT_GROUP_TYPE, &group_name, error))
      return false;
    ContentGroup group(group_name);
    for (const buzz::XmlElement* child = pair->FirstNamed(QN_JINGLE_CONTENT); child;
         child = child->NextNamed(QN_JINGLE_CONTENT)) {
      std::string content_name;
      if (!RequireXmlAttr(child, QN_JINGLE_CONTENT_NAME, &content_name, error))
        return false;
      group.AddContentName(content_name);
    }
    groups->push_back(group);
  }
  return true;
}

bool ParseContentMessage(SignalingProtocol protocol, const buzz::XmlElement* action_elem,
                         bool expect_transports, const ContentParserMap& content_parsers,
                         const TransportParserMap& trans_parsers, ContentMessage* init,
                         ParseError* error) {
  // Set before parsing, so descriptions already added are freed by the destructor if a later step
  // fails.
  init->owns_descriptions = true;
  // Contents are parsed before transports because the transport parsers check each content name
  // against them. Gingle has no groups.
  if (protocol == SIGNALING_GINGLE) {
    if (!ParseGingleContentInfos(action_elem, content_parsers, &init->contents, error))
      return false;
    if (expect_transports &&
        !ParseGingleTransportInfos(action_elem, init->contents, trans_parsers,
                                   &init->transports, error))
      return false;
  } else {
    if (!ParseJingleContentInfos(action_elem, content_parsers, &init->contents, error))
      return false;
    if (!ParseJingleGroupInfos(action_elem, &init->groups, error))
      return false;
    // A description-info carries no transports, so this step runs only when the caller expects
    // them.
    if (expect_transports &&
        !ParseJingleTransportInfos(action_elem, init->contents, trans_parsers,
                                   &init->transports, error))
      return false;
  }
  return true;
}

// The content's type selects the parser, for example NS_JINGLE_RTP for both legacy media contents.
bool WriteContentInfo(SignalingProtocol protocol, const ContentInfo& content,
                      const ContentParserMap& parsers, buzz::XmlElement** elem,
                      WriteError* error) {
  ContentParser* parser = GetContentParser(parsers, content.type);
  if (!parser)
    return BadWrite("unknown content type: " + content.type, error);
  return parser->WriteContent(protocol, content.description, elem, error);
}

bool WriteGingleContentInfos(const ContentInfos& contents, const ContentParserMap& parsers,
                             XmlElements* elems, WriteError* error) {
  // Gingle carries at most one description. Two RTP contents are merged into one below; zero
  // contents, three or more, or two that are not both RTP fail.
  if (contents.size() == 1) {
    buzz::XmlElement* elem = nullptr;
    if (!WriteContentInfo(SIGNALING_GINGLE, contents.front(), parsers, &elem, error))
      return false;
    elems->push_back(elem);
    return true;
  }
  if (contents.size() == 2 && contents[0].type == NS_JINGLE_RTP &&
      contents[1].type == NS_JINGLE_RTP) {
    // Two legacy media contents travel as one description.
    buzz::XmlElement* audio = nullptr;
    if (!WriteContentInfo(SIGNALING_GINGLE, contents[0], parsers, &audio, error))
      return false;
    // Owned from here, so the audio element is freed whether the video write fails or succeeds.
    std::unique_ptr<buzz::XmlElement> audio_owner(audio);
    buzz::XmlElement* video = nullptr;
    if (!WriteContentInfo(SIGNALING_GINGLE, contents[1], parsers, &video, error))
      return false;
    // The audio payloads are copied into the video element, which alone is sent; this is the shape
    // ParseGingleContentInfos splits again.
    CopyXmlChildren(audio, video);
    elems->push_back(video);
    return true;
  }
  return BadWrite("Gingle protocol may only have one content.", error);
}

// Only whether `groups` is empty matters: a single group element of type GROUP_TYPE_BUNDLE is
// written listing every content, not the names held in `groups`.
bool WriteJingleGroupInfo(const ContentInfos& contents, const ContentGroups& groups,
                          XmlElements* elems, WriteError* /*error*/) {
  if (groups.empty())
    return true;
  buzz::XmlElement* pair = new buzz::XmlElement(QN_JINGLE_DRAFT_GROUP);
  pair->AddAttr(QN_JINGLE_DRAFT_GROUP_TYPE, GROUP_TYPE_BUNDLE);
  for (const ContentInfo& content : contents) {
    buzz::XmlElement* child = new buzz::XmlElement(QN_JINGLE_CONTENT);
    child->AddAttr(QN_JINGLE_CONTENT_NAME, content.name);
    pair->AddElement(child);
  }
  elems->push_back(pair);
  return true;
}

bool WriteJingleContentPairs(const ContentInfos& contents, const TransportInfos& tinfos,
                             const ContentParserMap& content_parsers,
                             const TransportParserMap& trans_parsers, XmlElements* elems,
                             WriteError* error) {
  for (const ContentInfo& content : contents) {
    const TransportInfo* tinfo = GetTransportInfoByContentName(tinfos, content.name);
    // Every content must have a transport info of the same name, or the whole write fails.
    if (!tinfo)
      return BadWrite("No transport for content: " + content.name, error);
    XmlElements pair_elems;
    buzz::XmlElement* elem = nullptr;
    if (!WriteContentInfo(SIGNALING_JINGLE, content, content_parsers, &elem, error))
      return false;
    pair_elems.push_back(elem);
    // The content element is not yet owned by a pair, so it is freed here on failure.
    if (!WriteJingleTransportInfo(*tinfo, trans_parsers, &pair_elems, error)) {
      delete elem;
      return false;
    }
    WriteJingleContentPair(content.name, pair_elems, elems);
  }
  return true;
}

bool WriteContentMessage(SignalingProtocol protocol, const ContentInfos& contents,
                         const TransportInfos& tinfos, const ContentParserMap& content_parsers,
                         const TransportParserMap& transport_parsers,
                         const ContentGroups& groups, XmlElements* elems, WriteError* error) {
  // Everything is collected locally and freed on any failure, so `elems` gains every element or
  // none.
  XmlElements written;
  bool ok;
  if (protocol == SIGNALING_GINGLE) {
    ok = WriteGingleContentInfos(contents, content_parsers, &written, error) &&
         WriteGingleTransportInfos(tinfos, transport_parsers, &written, error);
  } else {
    ok = WriteJingleContentPairs(contents, tinfos, content_parsers, transport_parsers, &written,
                                 error) &&
         WriteJingleGroupInfo(contents, groups, &written, error);
  }
  if (!ok) {
    for (buzz::XmlElement* elem : written)
      delete elem;
    return false;
  }
  elems->insert(elems->end(), written.begin(), written.end());
  return true;
}

// The prefix may occur anywhere, and the rest after its first occurrence is taken. For example,
// prefix "ab" in "xxabcd" gives "cd".
bool GetUriTarget(const std::string& prefix, const std::string& str, std::string* after) {
  size_t pos = str.find(prefix);
  if (pos == std::string::npos)
    return false;
  *after = str.substr(pos + prefix.size());
  return true;
}

// ASCII letters and underscore only; a colon is never part of a name here.
bool IsNameStartChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsNameChar(char c) {
  return IsNameStartChar(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Reads a name without colon at `pos` (the xmlns attribute included).
bool ReadName(const std::string& text, size_t* pos, std::string* name) {
  // Reads the longest run of name characters. For "xmlns:foo" it stops at the colon, so
  // IsElementText then fails on the missing `="`.
  size_t start = *pos;
  if (start >= text.size() || !IsNameStartChar(text[start]))
    return false;
  size_t end = start + 1;
  while (end < text.size() && IsNameChar(text[end]))
    ++end;
  *name = text.substr(start, end - start);
  *pos = end;
  return true;
}

// The reference runs from `amp` to the first following semicolon. The five predefined entities and
// decimal or hex character references pass. For example, "&#x1F;" passes, while "&#;", "&#x;" and
// "&#X41;" (uppercase X) fail.
bool IsValidReference(const std::string& text, size_t amp) {
  size_t semi = text.find(';', amp);
  if (semi == std::string::npos)
    return false;
  std::string ref = text.substr(amp + 1, semi - amp - 1);
  if (ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos")
    return true;
  if (ref.size() < 2 || ref[0] != '#')
    return false;
  // In hex mode both decimal digits and hex letters are accepted.
  const bool hex = ref[1] == 'x';
  size_t i = hex ? 2 : 1;
  if (i >= ref.size())
    return false;
  for (; i < ref.size(); ++i) {
    if (!(isdigit(static_cast<unsigned char>(ref[i])) ||
          (hex && isxdigit(static_cast<unsigned char>(ref[i])))))
      return false;
  }
  return true;
}

// `Name( attr="value")*` with distinct attribute names, values without `<`
// or `"` and with well-formed references only.
bool IsElementText(const std::string& text) {
  // The text must be the inside of a start tag, such as `refuse code="1"`. Each attribute is
  // preceded by exactly one space, so a trailing space or a double space fails.
  size_t pos = 0;
  std::string name;
  if (!ReadName(text, &pos, &name))
    return false;
  std::set<std::string> attrs;
  while (pos < text.size()) {
    if (text[pos] != ' ')
      return false;
    ++pos;
    std::string attr;
    // Inserting into the set rejects a repeated attribute name.
    if (!ReadName(text, &pos, &attr) || !attrs.insert(attr).second)
      return false;
    if (text.compare(pos, 2, "=\"") != 0)
      return false;
    pos += 2;
    size_t close = text.find('"', pos);
    if (close == std::string::npos)
      return false;
    for (size_t i = pos; i < close; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // Besides `<`, control characters and anything outside ASCII are refused; `>` is allowed.
      if (c == '<' || c < 0x20 || c >= 0x80)
        return false;
      if (c == '&' && !IsValidReference(text, i))
        return false;
    }
    pos = close + 1;
  }
  return true;
}

}  // namespace

// Text is returned unchanged if it is empty or already a valid start-tag body. Otherwise every
// non-name character becomes '-', and '_' is prepended if the result cannot start a name. For
// example, "no answer" becomes "no-answer", and "1st" becomes "_1st".
std::string ReasonToElementText(const std::string& reason) {
  if (reason.empty() || IsElementText(reason))
    return reason;
  std::string name;
  for (char c : reason)
    name += IsNameChar(c) ? c : '-';
  // `name` is not empty here, since an empty reason returned above.
  if (!IsNameStartChar(name[0]))
    name.insert(0, "_");
  return name;
}

// Only an iq of type set can be a session message, so results, errors and gets always fall through
// to other handlers.
bool IsSessionMessage(const buzz::XmlElement* stanza) {
  if (stanza->Name() != buzz::QN_IQ || stanza->Attr(buzz::QN_TYPE) != buzz::STR_SET)
    return false;
  return IsJingleMessage(stanza) || IsGingleMessage(stanza);
}

bool ParseSessionMessage(const buzz::XmlElement* stanza, SessionMessage* msg,
                         ParseError* error) {
  // Addressing fields are filled even when the action later fails to parse.
  msg->stanza_id = stanza->Attr(buzz::QN_ID);
  msg->from = stanza->Attr(buzz::QN_FROM);
  msg->to = stanza->Attr(buzz::QN_TO);
  msg->stanza = stanza;

  const buzz::XmlElement* jingle = stanza->FirstNamed(QN_JINGLE);
  const buzz::XmlElement* session = stanza->FirstNamed(QN_GINGLE_SESSION);
  // When both dialects are present, the stanza is treated as hybrid and read from its Jingle
  // element.
  if (jingle && session) {
    if (!ParseHybridSessionMessage(jingle, msg, error))
      return false;
  } else if (jingle) {
    if (!ParseJingleSessionMessage(jingle, msg, error))
      return false;
  } else if (session) {
    if (!ParseGingleSessionMessage(session, msg, error))
      return false;
  } else {
    // Neither element present: the function fails without writing anything into `error`.
    return false;
  }
  // A known element with an unrecognised action is reported with the raw action text, for example
  // "unknown action: foo".
  if (msg->action_type == ACTION_TYPE_UNKNOWN)
    return BadParse("unknown action: " + ActionText(*msg), error);
  return true;
}

void WriteSessionMessage(const SessionMessage& msg, const XmlElements& action_elems,
                         buzz::XmlElement* stanza) {
  stanza->SetAttr(buzz::QN_TO, msg.to);
  // No id is written; a set is expected to leave without one, as SessionSendTask::Send asserts
  // before assigning its task id.
  stanza->SetAttr(buzz::QN_TYPE, buzz::STR_SET);
  // Anything other than Gingle, hybrid included, is written in Jingle form.
  if (msg.protocol == SIGNALING_GINGLE)
    WriteGingleAction(msg, action_elems, stanza);
  else
    WriteJingleAction(msg, action_elems, stanza);
}

// Initiate and accept both carry contents and transports.
bool ParseSessionInitiate(SignalingProtocol protocol, const buzz::XmlElement* action_elem,
                          const ContentParserMap& content_parsers,
                          const TransportParserMap& trans_parsers, SessionInitiate* init,
                          ParseError* error) {
  return ParseContentMessage(protocol, action_elem, true, content_parsers, trans_parsers, init,
                             error);
}

bool ParseSessionAccept(SignalingProtocol protocol, const buzz::XmlElement* action_elem,
                        const ContentParserMap& content_parsers,
                        const TransportParserMap& trans_parsers, SessionAccept* accept,
                        ParseError* error) {
  return ParseContentMessage(protocol, action_elem, true, content_parsers, trans_parsers,
                             accept, error);
}

// Passes false, so only contents are read; a description-info carries no transports.
bool ParseDescriptionInfo(SignalingProtocol protocol, const buzz::XmlElement* action_elem,
                          const ContentParserMap& content_parsers,
                          const TransportParserMap& trans_parsers,
                          DescriptionInfo* description_info, ParseError* error) {
  return ParseContentMessage(protocol, action_elem, false, content_parsers, trans_parsers,
                             description_info, error);
}

// Initiate and accept are written identically; only the action name set by WriteSessionMessage
// tells them apart.
bool WriteSessionInitiate(SignalingProtocol protocol, const ContentInfos& contents,
                          const TransportInfos& tinfos, const ContentParserMap& content_parsers,
                          const TransportParserMap& transport_parsers,
                          const ContentGroups& groups, XmlElements* elems, WriteError* error) {
  return WriteContentMessage(protocol, contents, tinfos, content_parsers, transport_parsers,
                             groups, elems, error);
}

bool WriteSessionAccept(SignalingProtocol protocol, const ContentInfos& contents,
                        const TransportInfos& tinfos, const ContentParserMap& content_parsers,
                        const TransportParserMap& transport_parsers,
                        const ContentGroups& groups, XmlElements* elems, WriteError* error) {
  return WriteContentMessage(protocol, contents, tinfos, content_parsers, transport_parsers,
                             groups, elems, error);
}

bool ParseTransportInfos(SignalingProtocol protocol, const buzz::XmlElement* action_elem,
                         const ContentInfos& contents, const TransportParserMap& trans_parsers,
                         TransportInfos* tinfos, ParseError* error) {
  // Hybrid and Jingle both take the Jingle path.
  if (protocol == SIGNALING_GINGLE)
    return ParseGingleTransportInfos(action_elem, contents, trans_parsers, tinfos, error);
  return ParseJingleTransportInfos(action_elem, contents, trans_parsers, tinfos, error);
}

// As in WriteContentMessage, the caller's list gains all elements or none.
bool WriteTransportInfos(SignalingProtocol protocol, const TransportInfos& tinfos,
                         const TransportParserMap& trans_parsers, XmlElements* elems,
                         WriteError* error) {
  XmlElements written;
  bool ok = protocol == SIGNALING_GINGLE
                ? WriteGingleTransportInfos(tinfos, trans_parsers, &written, error)
                : WriteJingleTransportInfos(tinfos, trans_parsers, &written, error);
  if (!ok) {
    for (buzz::XmlElement* elem : written)
      delete elem;
    return false;
  }
  elems->insert(elems->end(), written.begin(), written.end());
  return true;
}

// This parse never fails. If no reason element is present, `term` keeps its previous reason and
// detail.
bool ParseSessionTerminate(SignalingProtocol protocol, const buzz::XmlElement* action_elem,
                           SessionTerminate* term, ParseError* /*error*/) {
  if (protocol == SIGNALING_GINGLE) {
    // In Gingle the reason is the local name of the action's first child element, and the detail
    // is the local name of that child's first child.
    const buzz::XmlElement* reason_elem = action_elem->FirstElement();
    if (reason_elem) {
      term->reason = reason_elem->Name().LocalPart();
      const buzz::XmlElement* detail = reason_elem->FirstElement();
      if (detail)
        term->reason_detail = detail->Name().LocalPart();
    }
  } else {
    // In Jingle the reason is the local name of the first child of the reason element; no detail
    // is read.
    const buzz::XmlElement* reason_elem = action_elem->FirstNamed(QN_JINGLE_REASON);
    if (reason_elem) {
      const buzz::XmlElement* first = reason_elem->FirstElement();
      if (first)
        term->reason = first->Name().LocalPart();
    }
  }
  return true;
}

void WriteSessionTerminate(SignalingProtocol protocol, const SessionTerminate& term,
                           XmlElements* elems) {
  // An empty reason writes no element at all.
  if (term.reason.empty())
    return;
  // The printer writes the local name verbatim: it is the whole start tag.
  const std::string text = ReasonToElementText(term.reason);
  // Gingle adds the reason element directly; Jingle wraps it in a reason element.
  if (protocol == SIGNALING_GINGLE) {
    elems->push_back(new buzz::XmlElement(buzz::QName(NS_GINGLE, text)));
  } else {
    buzz::XmlElement* reason_elem = new buzz::XmlElement(QN_JINGLE_REASON);
    reason_elem->AddElement(new buzz::XmlElement(buzz::QName(NS_JINGLE, text)));
    elems->push_back(reason_elem);
  }
}

bool ParseContentType(SignalingProtocol protocol, const buzz::XmlElement* action_elem,
                      std::string* content_type, ParseError* error) {
  const buzz::XmlElement* content_elem;
  if (protocol == SIGNALING_GINGLE) {
    if (!ParseContentType(action_elem, content_type, &content_elem, error))
      return false;
    // Legacy audio and video namespaces are both reported as RTP, matching how
    // ParseGingleContentInfos types them.
    if (*content_type == NS_GINGLE_AUDIO || *content_type == NS_GINGLE_VIDEO)
      *content_type = NS_JINGLE_RTP;
    return true;
  }
  // Jingle needs at least one content pair, and every pair must have a description of the same
  // namespace.
  const buzz::XmlElement* pair = action_elem->FirstNamed(QN_JINGLE_CONTENT);
  if (!pair)
    return BadParse("No contents found", error);
  if (!ParseContentType(pair, content_type, &content_elem, error))
    return false;
  // The loop starts again at the first pair, which therefore compares equal to itself.
  for (; pair; pair = pair->NextNamed(QN_JINGLE_CONTENT)) {
    std::string next_type;
    if (!ParseContentType(pair, &next_type, &content_elem, error))
      return false;
    if (next_type != *content_type)
      return BadParse("More than one content type found", error);
  }
  return true;
}

// Only an error child carrying a redirect counts, with the Gingle redirect preferred over the
// stanza one.
bool FindSessionRedirect(const buzz::XmlElement* stanza, SessionRedirect* redirect) {
  const buzz::XmlElement* error_elem = GetXmlChild(stanza, LN_ERROR);
  if (!error_elem)
    return false;
  const buzz::XmlElement* redirect_elem = error_elem->FirstNamed(QN_GINGLE_REDIRECT);
  if (!redirect_elem)
    redirect_elem = error_elem->FirstNamed(buzz::QN_STANZA_REDIRECT);
  if (!redirect_elem)
    return false;
  // The target is the body text after the redirect prefix; text without the prefix yields no
  // redirect.
  return GetUriTarget(STR_REDIRECT_PREFIX, redirect_elem->BodyText(), &redirect->target);
}

}  // namespace cricket
