// The main job at this stage: signs a client in to the service's XMPP server
// (the local stand-in that scripts/demo.sh starts), printing the states and
// the bound JID, asks for the STUN and relay information, and signs out.
//
// Usage: rokva_demo --port PORT [--host 127.0.0.1] [--domain rokva.test]
//                   [--user alice] [--password alice-pass]
//                   [--resource rk_demo]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/xmpphelp/jingleinfotask.h"
#include "rkcore/src/rkcore/jni/xmpphelp/xmppsocket.h"
#include "talk/base/cryptstring.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/rk_extend/rk_extend_vars.h"
#include "talk/xmpp/xmppclient.h"

namespace {

// Maps 0 through 4 onto the table by index and any other value to "?", so a state outside that
// range still prints safely.
const char* StateName(int state) {
  static const char* const kNames[] = {"none", "start", "opening", "open",
                                       "closed"};
  return state >= 0 && state <= 4 ? kNames[state] : "?";
}

class Demo : public sigslot::has_slots<> {
 public:
  // Records each state for the waits in main; on close it asks the client for its error code and
  // prints it only when nonzero.
  void OnState(buzz::XmppEngine::State state) {
    std::printf("state: %s (%d)\n", StateName(state), state);
    last_state = state;
    if (state == buzz::XmppEngine::ENGINE_STATE_OPEN) {
      std::printf("bound JID: %s\n", client->jid().Str().c_str());
    } else if (state == buzz::XmppEngine::ENGINE_STATE_CLOSED) {
      int subcode = 0;
      error = client->GetError(&subcode);
      if (error != 0) std::printf("error: %d (subcode %d)\n", error, subcode);
    }
    std::fflush(stdout);
  }
  void OnSocketClose(int err) {
    std::printf("connection lost: error %d\n", err);
    socket_lost = true;
  }
  // Prints the STUN addresses from the reply and the records held in g_rk_extend_vars, then sets
  // info_received, which ends the second wait in main.
  void OnJingleInfo(const std::string&, const std::vector<std::string>&,
                    const std::vector<talk_base::SocketAddress>& stun) {
    for (const auto& address : stun)
      std::printf("STUN server: %s\n", address.ToString().c_str());
    for (const auto& record : g_rk_extend_vars.port_info())
      std::printf("server record: %s\n", record.c_str());
    std::fflush(stdout);
    info_received = true;
  }

  buzz::XmppClient* client = nullptr;
  // Stays 0 until the first state change, so the waits in main see neither open nor closed before
  // the client reports.
  int last_state = 0;
  int error = 0;
  bool socket_lost = false;
  bool info_received = false;
};

// Runs this thread's messages and sockets until `done` holds or 10 s pass.
template <typename Condition>
bool RunUntil(Condition done) {
  // Each wait gets its own 10000 ms budget, counted from the moment it starts.
  uint32 deadline = talk_base::TimeAfter(10000);
  while (!done()) {
    // Returns false once the current time passes the deadline; the callers ignore this and check
    // the flags themselves.
    if (talk_base::TimeIsLater(deadline, talk_base::Time())) return false;
    // Waits up to 50 ms per pass, so the condition is checked again at least that often.
    talk_base::Thread::Current()->ProcessMessages(50);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", domain = "rokva.test", user = "alice",
              password = "alice-pass", resource = "rk_demo";
  int port = 0;
  // Environment values are read first, so any flag given on the command line overrides them.
  if (const char* env = getenv("RK_SERVICE_PORT")) port = atoi(env);
  if (const char* env = getenv("RK_SERVICE_DOMAIN")) domain = env;
  // Reads arguments in pairs; an unpaired final argument is skipped without an error.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--port") port = atoi(value.c_str());
    else if (key == "--host") host = value;
    else if (key == "--domain") domain = value;
    else if (key == "--user") user = value;
    else if (key == "--password") password = value;
    else if (key == "--resource") resource = value;
    else {
      std::fprintf(stderr, "rokva_demo: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  // atoi gives 0 for text that is not a number, so "--port abc" fails here and exits with code 2.
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "rokva_demo: give the server's port with --port\n");
    return 2;
  }

  buzz::XmppClientSettings settings;
  settings.set_user(user);
  // The XMPP domain goes in as the host, while the address actually dialed is host:port from
  // set_server below.
  settings.set_host(domain);
  talk_base::InsecureCryptStringImpl secret;
  secret.password() = password;
  settings.set_pass(talk_base::CryptString(secret));
  settings.set_resource(resource);
  settings.set_use_tls(buzz::TLS_OPTION_WHEN_OFFERED);
  settings.set_allow_plain(true);
  settings.set_server(talk_base::SocketAddress(host, port));

  std::printf("signing in as %s@%s at %s:%d\n", user.c_str(), domain.c_str(),
              host.c_str(), port);
  Demo demo;
  int result = 1;
  {
    // Until the client core's pump exists, the base runtime's test pump
    // (the same contract) drives the client on this thread.
    talk_base::TestTaskPump pump;
    buzz::XmppClient* client = new buzz::XmppClient(&pump);
    demo.client = client;
    client->SignalStateChange.connect(&demo, &Demo::OnState);
    XmppSocket* socket = new XmppSocket(&settings, buzz::TLS_OPTION_WHEN_OFFERED);
    socket->SignalCloseEvent.connect(&demo, &Demo::OnSocketClose);
    client->Connect(settings, "", socket, nullptr);
    client->Start();

    // Stops waiting at open, closed or a lost socket; on a 10 s timeout none of these holds, so
    // the branch at 143 reports it.
    RunUntil([&] {
      return demo.last_state == buzz::XmppEngine::ENGINE_STATE_OPEN ||
             demo.last_state == buzz::XmppEngine::ENGINE_STATE_CLOSED ||
             demo.socket_lost;
    });
    if (demo.last_state == buzz::XmppEngine::ENGINE_STATE_OPEN) {
      // The info request is made only after the stream is open, since it is sent over the
      // signed-in client.
      buzz::JingleInfoTask* info = new buzz::JingleInfoTask(client);
      info->SignalJingleInfo.connect(&demo, &Demo::OnJingleInfo);
      info->Start();
      info->RefreshJingleInfoNow();
      RunUntil([&] { return demo.info_received || demo.socket_lost; });
      // Success means only that sign-in opened; it holds even if no info arrives before the wait
      // times out.
      result = 0;
    } else if (demo.last_state != buzz::XmppEngine::ENGINE_STATE_CLOSED) {
      std::printf("sign-in did not finish\n");
    }
    // Disconnects unless the engine has already closed.
    if (demo.last_state != buzz::XmppEngine::ENGINE_STATE_CLOSED) {
      std::printf("signing out\n");
      client->Disconnect();
    }
    // Keeps pumping until the pump's tasks have finished, or for at most 10 s, before the pump
    // leaves scope.
    RunUntil([&] { return pump.AllChildrenDone(); });
  }
  return result;
}
