#pragma once

// The per-sign-in companion of the pump: follows the XMPP client's engine
// state and reports it to the client object, keeps g_bUserLogined, starts the
// listen and send tasks when the stream opens, sends the first presence and
// sends stanzas and raw text for the client object. Login thread only, the
// thread that made it (the state report and the sends check it with ASSERT);
// created right after the pump and deleted after it.

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/imp/status.h"
#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"
#include "talk/base/sigslot.h"
#include "talk/xmpp/xmppengine.h"

namespace talk_base {
class Thread;
}
namespace buzz {
class XmlElement;
class XmppClient;
class XmppListenTask;
class XmppSendTask;
class PresenceOutTask;
}  // namespace buzz

// True exactly while a sign-in's stream is open; written on the login thread,
// read anywhere.
extern std::atomic<bool> g_bUserLogined;

std::string DescribeStatus(buzz::Status::Show show, const std::string& status);
std::string GetWord(const std::vector<std::string>& words, size_t index,
                    const std::string& def);
int GetInt(const std::vector<std::string>& words, size_t index, int def);
// jid, available, online.
void SetAvailable(const buzz::Jid& jid, buzz::Status* status);

class LoginClient : public sigslot::has_slots<>, public RKIQFilter {
 public:
  // client: the pump's XMPP client, not owned; must outlive nothing here
  // beyond the pump, which is deleted first.
  explicit LoginClient(buzz::XmppClient* client);
  ~LoginClient() override;

  void OnStateChange(buzz::XmppEngine::State state);
  void InitListen();
  // Sends the available presence; once, when the peer layer is up.
  void InitPresence();
  // Raw text through the engine: 0 written, 2 while the engine is closed or
  // signing in, -1 without a client.
  int SendMessage(const char* text);
  // A stanza through the engine: 0 sent or held until sign-in, 2 closed, -1
  // without a client.
  int SendMessage(buzz::XmlElement* stanza);
  bool IsLogined();
  std::string strerror(buzz::XmppEngine::Error error);

  void ParseLine(const std::string& line);
  void Quit();
  void PrintRoster();
  void RefreshStatus();

  const std::string& stream_error() const { return stream_error_; }

 private:
  struct RosterItem {
    buzz::Jid jid;
    std::string status;
  };

  void* roster_guard_;  // nothing sets it
  buzz::XmppClient* client_;
  buzz::Status status_;
  buzz::XmppListenTask* listen_task_;
  buzz::XmppSendTask* send_task_;
  buzz::PresenceOutTask* presence_task_;
  std::map<std::string, RosterItem> roster_;
  std::string stream_error_;
  buzz::XmppEngine::State last_state_;  // each state is reported once
  talk_base::Thread* const thread_;  // the login thread; not owned
};
