// What peers send the hub of a signed-in client (on a fake socket): the
// first byte picks the road, the rest is the peer's part.
//   0: an incoming tunnel with the rest as its description (routed to the
//      stream proxy, the file manager, file transfer or remote control);
//   1: the far side's reject or terminate of this side's remote-control
//      tunnel, with a reason element whose name and "extend", "errorcode"
//      and "reason" attributes come from the rest;
//   2: the JSON bodies of the product's own P2P tunnel stanzas (request,
//      accept, terminate, reject).
// Any input must end without a crash, a leak or undefined behaviour; a far
// side's end always reaches the viewer as state 8 or 9.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessiontunnel.h"
#include "rkcore/src/rkcore/jni/rkp2p/udtoptions.h"
#include "rkcore/src/rkcore/jni/src/p2p/p2psessionmanager.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"
#include "rkcore/src/rkcore/jni/xmpphelp/xmpppump.h"
#include "talk/base/thread.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmppclient_testutil.h"

namespace {

const char kPeer[] = "20003@rokva.test/rk_b";
const char kCode[] = "secret";

void Run() {
  for (int i = 0; i < 5; ++i)
    talk_base::Thread::Current()->ProcessMessages(0);
}

// Text a peer can put into a stanza: XML characters only (a byte above 0x7f
// stands for one two-byte character).
std::string XmlText(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x80)
      out += "\xc3\xa9";
    else if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r')
      out += static_cast<char>(c);
  }
  return out;
}

// An XML name made of the bytes (letters only; "x" when none).
std::string XmlName(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes)
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      out += static_cast<char>(c);
  return out.empty() ? "x" : out;
}

std::vector<std::string> Split(const std::string& text, size_t parts) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() + 1 < parts) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos)
      break;
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  out.push_back(at <= text.size() ? text.substr(at) : std::string());
  out.resize(parts);
  return out;
}

// The first value of attribute `name` after `from` in what the client wrote.
std::string Attr(const std::string& sent, const std::string& name, size_t from) {
  size_t at = sent.find(" " + name + "=\"", from);
  if (at == std::string::npos)
    return "";
  at += name.size() + 3;
  return sent.substr(at, sent.find('"', at) - at);
}

class Hub {
 public:
  Hub() : socket_(new buzz::testing::FakeXmppSocket()) {
    services_.SetAuthCode(kCode);
    pump_.reset(new XmppPump(nullptr));
    pump_->DoLogin(buzz::testing::AliceSettings(), socket_, nullptr);
    buzz::testing::PlaySignIn(socket_, &Run);
    if (pump_->client()->GetState() != buzz::XmppEngine::ENGINE_STATE_OPEN)
      return;
    hub_.reset(new P2PSessionManager(pump_.get(), &services_));
    hub_->StartSessionManager();
    Run();
    socket_->TakeWritten();
  }
  ~Hub() {
    hub_.reset();
    pump_.reset();
    Run();
    g_vncClientManager.ClearClients();
    talk_base::Message pending;
    for (int i = 0; i < 20 && talk_base::Thread::Current()->Peek(&pending, 0); ++i)
      Run();
  }

  P2PSessionManager* hub() { return hub_.get(); }

  void Initiate(const std::string& sid, const std::string& description) {
    buzz::XmlElement type(buzz::QName(cricket::NS_TUNNEL, "type"));
    type.SetBodyText(description);
    socket_->Receive(std::string("<iq type=\"set\" id=\"i") + sid + "\" from=\"" + kPeer +
                     "\" to=\"alice@rokva.test/rk_test\"><session xmlns=\"" +
                     cricket::NS_GINGLE + "\" type=\"initiate\" id=\"" + sid +
                     "\" initiator=\"" + kPeer + "\"><description xmlns=\"" +
                     cricket::NS_TUNNEL + "\">" + type.Str() +
                     "</description></session></iq>");
    Run();
  }

  // This side asks for the peer's desktop; the session id of its initiate,
  // empty when none went out.
  std::string Query(int task) {
    hub_->QueryRemoteControl(task, "20003", kCode, false, 0);
    Run();
    std::string sent = socket_->TakeWritten();
    size_t u = sent.find("<u xmlns=\"ovra:probe\">");
    if (u == std::string::npos)
      return "";
    size_t start = sent.find('>', u) + 1;
    std::string id = sent.substr(start, sent.find('<', start) - start);
    socket_->Receive(
        "<presence from=\"20003@rokva.test\" type=\"probe\"><u xmlns=\"ovra:probe\">" + id +
        "</u><items xmlns=\"ovra:probe\"><item jid=\"" + kPeer +
        "\" app_ver=\"4.2\" app_type=\"w\"/></items></presence>");
    Run();
    sent = socket_->TakeWritten();
    size_t initiate = sent.find("type=\"initiate\"");
    return initiate == std::string::npos ? "" : Attr(sent, "id", initiate);
  }

  void End(const std::string& sid, bool reject, const buzz::XmlElement& reason) {
    socket_->Receive(std::string("<iq type=\"set\" id=\"r1\" from=\"") + kPeer +
                     "\" to=\"alice@rokva.test/rk_test\"><session xmlns=\"" +
                     cricket::NS_GINGLE + "\" type=\"" + (reject ? "reject" : "terminate") +
                     "\" id=\"" + sid + "\" initiator=\"alice@rokva.test/rk_test\">" +
                     reason.Str() + "</session></iq>");
    Run();
  }

 private:
  vnctest::FakeClientServices services_;
  buzz::testing::FakeXmppSocket* socket_;  // the client owns it
  std::unique_ptr<XmppPump> pump_;
  std::unique_ptr<P2PSessionManager> hub_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every hub starts the UDT library and the last one's end stops it, which
  // waits for UDT's own thread: held for the whole run, it starts once.
  static RKP2P::UDTLibrary* udt = new RKP2P::UDTLibrary();
  (void)udt;
  if (size == 0)
    return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    Hub h;
    if (h.hub() == nullptr)
      __builtin_trap();  // the fake server's sign-in always completes
    switch (data[0] % 3) {
      case 0:
        h.Initiate("t1", XmlText(rest));
        break;
      case 1: {
        vnctest::ViewerRecorder recorder;
        int task = g_vncClientManager.QueryVNCClient();
        std::string sid = h.Query(task);
        if (sid.empty())
          break;
        std::vector<std::string> parts = Split(rest, 5);
        buzz::XmlElement reason(
            buzz::QName(parts[0].empty() ? "" : "http://www.rokva.com/session/rdc",
                        XmlName(parts[1])));
        const char* names[] = {"extend", "errorcode", "reason"};
        for (int i = 0; i < 3; ++i)
          if (!parts[2 + i].empty() || (data[0] >> (2 + i)) & 1)
            reason.AddAttr(buzz::QName("", names[i]), XmlText(parts[2 + i]));
        bool reject = (data[0] >> 5) & 1;
        h.End(sid, reject, reason);
        bool told = false;
        for (const vnctest::Event& e : recorder.events())
          told = told || (e.id == task && (e.msg == JNI::E_VNC_STATE_REJECTED ||
                                           e.msg == JNI::E_VNC_STATE_TERMINATED));
        if (!told)
          __builtin_trap();
        break;
      }
      default: {
        RKP2P::RKP2PSessionTunnel tunnel(nullptr);
        buzz::XmlElement stanza(buzz::QName("rks:p2p", "query"));
        stanza.SetBodyText(rest);
        h.hub()->OnRKSessionTunnelRequest(&tunnel, &stanza);
        h.hub()->OnRKSessionTunnelAccept(&tunnel, &stanza);
        h.hub()->OnRKSessionTunnelReject(&tunnel, &stanza);
        h.hub()->OnRKSessionTunnelTerminate(&tunnel, &stanza);
        Run();
        break;
      }
    }
  }
  return 0;
}
