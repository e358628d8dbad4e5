/*
 * Wraps one XMPP client for the process's client object. LoginClient listens to the client's state
 * signal and passes start, opening, open and closed on to g_lpJNIXmppClient, and on open it starts
 * the listen and send tasks. InitPresence later announces the account as online. Sends, as raw
 * text or as a stanza, go straight to the engine. The object records the thread that built it, and
 * the state handler, presence and sends assert that they run there. On close it drops its client
 * and task pointers, so later calls report failure instead of reaching the finished client.
 */
#include "rkcore/src/rkcore/jni/imp/loginclient.h"

#include <cctype>
#include <cstdlib>

#include "rkcore/src/rkcore/jni/imp/jnixmppclient.h"
#include "rkcore/src/rkcore/jni/imp/sessiontasks.h"
#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/xmppclient.h"

// Set true by OnStateChange when the stream opens and false when it closes.
std::atomic<bool> g_bUserLogined(false);

// SHOW_XA returns the caller's own status text unchanged, and any show value not listed gives
// "offline".
std::string DescribeStatus(buzz::Status::Show show, const std::string& status) {
  switch (show) {
    case buzz::Status::SHOW_XA:
      return status;
    case buzz::Status::SHOW_AWAY:
      return "away";
    case buzz::Status::SHOW_DND:
      return "do not disturb";
    case buzz::Status::SHOW_ONLINE:
      return "online";
    case buzz::Status::SHOW_CHAT:
      return "ready to chat";
    default:
      return "offline";
  }
}

std::string GetWord(const std::vector<std::string>& words, size_t index,
                    const std::string& def) {
  return index < words.size() ? words[index] : def;
}

// Gives def when index is past the end, when the word is empty, or when anything follows the
// digits. For example, "42" gives 42, while "42x" and "" give def.
int GetInt(const std::vector<std::string>& words, size_t index, int def) {
  if (index >= words.size())
    return def;
  const std::string& word = words[index];
  char* end = nullptr;
  long value = strtol(word.c_str(), &end, 10);
  if (word.empty() || *end != '\0')
    return def;
  return static_cast<int>(value);
}

void SetAvailable(const buzz::Jid& jid, buzz::Status* status) {
  status->set_jid(jid);
  status->set_available(true);
  status->set_show(buzz::Status::SHOW_ONLINE);
}

// thread_ is the constructing thread, so the object must be built on the thread that will drive
// it. With a null client no signal is connected, and nothing calls OnStateChange from it.
LoginClient::LoginClient(buzz::XmppClient* client)
    : roster_guard_(nullptr),
      client_(client),
      listen_task_(nullptr),
      send_task_(nullptr),
      presence_task_(nullptr),
      last_state_(buzz::XmppEngine::ENGINE_STATE_NONE),
      thread_(talk_base::Thread::Current()) {
  if (client_ != nullptr)
    client_->SignalStateChange.connect(this, &LoginClient::OnStateChange);
}

LoginClient::~LoginClient() {}

void LoginClient::OnStateChange(buzz::XmppEngine::State state) {
  ASSERT(thread_ == talk_base::Thread::Current());
  // A repeated report of the same state is dropped, so each change is forwarded once.
  if (state == last_state_)
    return;
  last_state_ = state;
  switch (state) {
    case buzz::XmppEngine::ENGINE_STATE_START:
    case buzz::XmppEngine::ENGINE_STATE_OPENING:
      if (g_lpJNIXmppClient != nullptr)
        g_lpJNIXmppClient->OnXmppStateChange(state, 0, 0);
      break;
    case buzz::XmppEngine::ENGINE_STATE_OPEN:
      g_bUserLogined = true;
      if (g_lpJNIXmppClient != nullptr)
        g_lpJNIXmppClient->OnXmppStateChange(state, 0, 0);
      // The listen and send tasks start only after the application has been told the stream is
      // open.
      InitListen();
      break;
    case buzz::XmppEngine::ENGINE_STATE_CLOSED: {
      g_bUserLogined = false;
      // The error code and stream error are read before client_ is cleared below. The code reaches
      // the application as p0 of the closed report.
      int error = client_->GetError(nullptr);
      const buzz::XmlElement* stream_error = client_->GetStreamError();
      if (stream_error != nullptr)
        stream_error_ = stream_error->Str();
      // A closed client is finished: the pump's runner deletes it at its
      // next step, possibly before this object goes, so nothing here may
      // reach it any more.
      client_ = nullptr;
      // The task pointers are cleared together with client_, so nothing holds a task of the
      // finished client.
      listen_task_ = nullptr;
      send_task_ = nullptr;
      presence_task_ = nullptr;
      if (g_lpJNIXmppClient != nullptr)
        g_lpJNIXmppClient->OnXmppStateChange(state, error, 0);
      break;
    }
    default:
      break;
  }
}

void LoginClient::InitListen() {
  listen_task_ = new buzz::XmppListenTask(client_);
  listen_task_->Start();
  send_task_ = new buzz::XmppSendTask(client_);
  send_task_->Start();
}

void LoginClient::InitPresence() {
  ASSERT(thread_ == talk_base::Thread::Current());
  // After close this returns without announcing anything.
  if (client_ == nullptr)
    return;
  presence_task_ = new buzz::PresenceOutTask(client_);
  // status_ takes the client's own JID, marked available and online, before it is sent.
  SetAvailable(client_->jid(), &status_);
  presence_task_->Send(status_);
  presence_task_->Start();
}

int LoginClient::SendMessage(const char* text) {
  ASSERT(thread_ == talk_base::Thread::Current());
  LOG(LS_INFO) << "LoginClient::SendMessage " << (text ? text : "");
  // The client, its engine and the text must all be non-null, otherwise the call returns -1. The
  // engine's SendRaw result is passed through unchanged.
  if (client_ != nullptr && client_->engine() != nullptr && text != nullptr) {
    int ret = client_->engine()->SendRaw(text);
    LOG(LS_INFO) << "LoginClient::SendMessage SendRaw ret " << ret;
    return ret;
  }
  LOG(LS_INFO) << "LoginClient::SendMessage error for no login client ";
  return -1;
}

int LoginClient::SendMessage(buzz::XmlElement* stanza) {
  ASSERT(thread_ == talk_base::Thread::Current());
  LOG(LS_INFO) << "LoginClient::SendMessage "
               << (stanza ? stanza->Str() : std::string());
  // Same rule as the text form, but the stanza goes through SendStanza.
  if (client_ != nullptr && client_->engine() != nullptr && stanza != nullptr) {
    int ret = client_->engine()->SendStanza(stanza);
    LOG(LS_INFO) << "LoginClient::SendMessage SendRaw ret " << ret;
    return ret;
  }
  LOG(LS_INFO) << "LoginClient::SendMessage error for no login client ";
  return -1;
}

// Asks the engine's own state, so this is false once the stream has closed and client_ is null.
bool LoginClient::IsLogined() {
  return client_ != nullptr &&
         client_->GetState() == buzz::XmppEngine::ENGINE_STATE_OPEN;
}

// ENGINE_ERROR_NONE maps to an empty string, and any code not listed maps to "Unknown error".
std::string LoginClient::strerror(buzz::XmppEngine::Error error) {
  switch (error) {
    case buzz::XmppEngine::ENGINE_ERROR_NONE:
      return "";
    case buzz::XmppEngine::ENGINE_ERROR_XML:
      return "Malformed XML or encoding error";
    case buzz::XmppEngine::ENGINE_ERROR_STREAM:
      return "XMPP stream error";
    case buzz::XmppEngine::ENGINE_ERROR_VERSION:
      return "XMPP version error";
    case buzz::XmppEngine::ENGINE_ERROR_UNAUTHORIZED:
      return "User is not authorized (Check your username and password)";
    case buzz::XmppEngine::ENGINE_ERROR_TLS:
      return "TLS could not be negotiated";
    case buzz::XmppEngine::ENGINE_ERROR_AUTH:
      return "Authentication could not be negotiated";
    case buzz::XmppEngine::ENGINE_ERROR_BIND:
      return "Resource or session binding could not be negotiated";
    case buzz::XmppEngine::ENGINE_ERROR_CONNECTION_CLOSED:
      return "Connection closed by output handler.";
    case buzz::XmppEngine::ENGINE_ERROR_DOCUMENT_CLOSED:
      return "Closed by </stream:stream>";
    case buzz::XmppEngine::ENGINE_ERROR_SOCKET:
      return "Socket error";
    default:
      return "Unknown error";
  }
}

void LoginClient::ParseLine(const std::string& line) {
  // A word is taken only when whitespace follows it.
  std::vector<std::string> words;
  size_t start = std::string::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    bool space = isspace(static_cast<unsigned char>(line[i])) != 0;
    if (!space && start == std::string::npos) {
      start = i;
    } else if (space && start != std::string::npos) {
      words.push_back(line.substr(start, i - start));
      start = std::string::npos;
    }
  }
  std::string command = GetWord(words, 0, "");
  // Only the first word is looked at, and any command other than these two is ignored.
  if (command == "quit")
    Quit();
  else if (command == "roster")
    PrintRoster();
}

// Stops the message loop of whichever thread calls it, not necessarily the one recorded in
// thread_.
void LoginClient::Quit() { talk_base::Thread::Current()->Quit(); }

void LoginClient::PrintRoster() {
  // Without roster_guard_ the roster is not visited.
  if (roster_guard_ == nullptr)
    return;
  for (auto& entry : roster_)
    (void)entry;
}

void LoginClient::RefreshStatus() {}
