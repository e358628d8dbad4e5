#pragma once

#include <string>

#include <vector>

#include "talk/p2p/client/sessionclient.h"
#include "talk/p2p/client/sessionmessages.h"

namespace cricket {

// A content description holding one text; counts live instances so tests
// can prove every description is freed exactly once.
class TextDescription : public ContentDescription {
 public:
  explicit TextDescription(const std::string& text) : text(text) { ++live; }
  ~TextDescription() override { --live; }
  std::string text;
  static int live;
};

// Reads and writes `description` elements of one namespace whose body is the
// text; a body of "bad" fails to parse, a description of "bad" to write.
class TextContentParser : public ContentParser {
 public:
  explicit TextContentParser(const std::string& ns) : ns_(ns) {}
  bool ParseContent(SignalingProtocol protocol, const buzz::XmlElement* elem,
                    const ContentDescription** content, ParseError* error) override;
  bool WriteContent(SignalingProtocol protocol, const ContentDescription* content,
                    buzz::XmlElement** elem, WriteError* error) override;

 private:
  std::string ns_;
};

// The session client of the tunnel content namespace for tests: text
// descriptions; records the sessions it is told about.
class TestClient : public SessionClient {
 public:
  TestClient();
  bool ParseContent(SignalingProtocol protocol, const buzz::XmlElement* elem,
                    const ContentDescription** content, ParseError* error) override;
  bool WriteContent(SignalingProtocol protocol, const ContentDescription* content,
                    buzz::XmlElement** elem, WriteError* error) override;
  void OnSessionCreate(Session* session, bool received_initiate) override;
  void OnSessionDestroy(Session* session) override;

  std::vector<Session*> created;
  std::vector<bool> received_flags;
  std::vector<Session*> destroyed;

 private:
  TextContentParser parser_;
};

// A candidate with the attributes the candidate XML requires.
Candidate MakeTestCandidate(const std::string& name, const std::string& ip, int port,
                            const std::string& protocol = "udp");

}  // namespace cricket
