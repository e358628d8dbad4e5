/*
 * Discovers this side's usable IPv4 addresses, creates a listening local channel and a STUN
 * channel for each, and mirrors the channels the peer announces, so several candidate paths run at
 * once. InitChannels records the login thread as thread_, which every channel is built with.
 * Channel signals come back through OnChannelState, OnChannelRead and OnChannelConnectTimeout,
 * which pick selected_, the one channel Write uses. mu_ guards channels_ against selected_
 * changing under a writer. write_mu_ lets teardown wait for writers still inside a channel before
 * it deletes anything. Time-outs and the final "no channel left" report are posted to thread_ and
 * handled in OnMessage.
 */
#include "rkcore/src/rkcore/jni/rkp2p/rkp2pchannelmanager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "talk/base/common.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/rk_extend/rk_extend_vars.h"

namespace RKP2P {

namespace {

// The service's STUN port; a deployment value like the host.
std::string StunPort() {
  // A set but empty variable counts as unset, so the built-in port is used.
  const char* value = getenv("RK_CORE_STUN_PORT");
  return value != nullptr && *value != '\0' ? value : "53";
}
// Null means real interface enumeration. Otherwise it points at the caller's vector, which is only
// stored, so that vector must outlive its use by GetLocalIPs.
std::atomic<const std::vector<std::string>*> g_test_ips(nullptr);

// Deployment values, replaced from the environment so tests and the demo
// reach the local service.
std::string Deployment(const char* name, const char* builtin) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : builtin;
}

// A text shorter than the prefix compares unequal. For example, "l" does not start with "lo".
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

// Returns an empty string when the text is empty or holds only blanks.
std::string trim(const std::string& text) {
  const char* blanks = " \t\n\r";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos)
    return std::string();
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

void Trim2(std::string& text) { text = trim(text); }

// Using <= lets the text after the last comma be read as a token as well. For example, "a=1,,b =
// 2" yields the tokens "a=1", "" and "b = 2", giving {a:1, b:2}. Only the first '=' splits a
// token, so "k=a=b" gives k -> "a=b".
void ParseMap2(const std::string& text,
               std::map<std::string, std::string>& out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos)
      comma = text.size();
    std::string token = text.substr(start, comma - start);
    start = comma + 1;
    size_t eq = token.find('=');
    if (token.empty() || eq == std::string::npos)
      continue;
    std::string key = trim(token.substr(0, eq));
    std::string value = trim(token.substr(eq + 1));
    if (!key.empty() && !value.empty())
      out[key] = value;
  }
}

bool ParseAnnouncedAddress(const std::string& addr, std::string* ip,
                           int* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 >= addr.size() ||
      addr.size() - colon - 1 > 5)
    return false;
  std::string host = addr.substr(0, colon);
  std::string digits = addr.substr(colon + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int value = atoi(digits.c_str());
  if (value < 1 || value > 65535)
    return false;
  in_addr in;
  if (inet_pton(AF_INET, host.c_str(), &in) != 1)
    return false;
  uint32_t h = ntohl(in.s_addr);
  if (h == 0 || h == 0xffffffffu || (h >> 28) == 0xe)
    return false;
  *ip = host;
  *port = value;
  return true;
}

RKP2PChannelManager::RKP2PChannelManager()
    : thread_(NULL),
      selected_(NULL),
      reported_(false),
      mirrored_(0),
      announcements_(0) {}

RKP2PChannelManager::~RKP2PChannelManager() { ClearChannels(); }

// Unlike UninitChannels, this drops every slot of SignalChannelState, not only the manager's, so
// no one hears the channels' state 10. The list is emptied under mu_ first, so a Write that starts
// now finds no selection and returns -201.
void RKP2PChannelManager::ClearChannels() {
  std::vector<RKP2PChannel*> doomed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    doomed.swap(channels_);
    selected_ = NULL;
  }
  // Stopped without signals before the writers are waited for: a writer
  // blocked in a port returns once its port is closed.
  for (RKP2PChannel* channel : doomed) {
    Disconnect(channel);
    channel->SignalChannelState.disconnect_all();
    channel->UninitChannel();
  }
  // Taking write_mu_ exclusively waits until every Write holding it shared has left its channel.
  // Only then are the channels deleted.
  std::unique_lock<std::shared_mutex> writers(write_mu_);
  for (RKP2PChannel* channel : doomed)
    delete channel;
}

std::string RKP2PChannelManager::ChooseStunServer() {
  std::string server =
      Deployment("RK_CORE_STUN_HOST", "stun.rokva.com") + ":" + StunPort();
  std::vector<std::string> infos;
  g_rk_extend_vars.GetPortInfo(infos);
  for (const std::string& info : infos) {
    std::map<std::string, std::string> pairs;
    ParseMap2(info, pairs);
    auto ip = pairs.find("stun.ip");
    auto port = pairs.find("stun.port");
    if (ip != pairs.end() && port != pairs.end()) {
      server = ip->second + ":" + port->second;
      break;
    }
  }
  return server;
}

// RK_CORE_STUN_IP overrides RK_CORE_STUN_HOST, which in turn overrides the built-in host. The port
// always comes from StunPort.
std::string RKP2PChannelManager::FixedStunServer() {
  return Deployment("RK_CORE_STUN_IP",
                    Deployment("RK_CORE_STUN_HOST", "stun.rokva.com").c_str()) +
         ":" + StunPort();
}

void RKP2PChannelManager::SetLocalIPsForTesting(
    const std::vector<std::string>* ips) {
  g_test_ips = ips;
}

bool RKP2PChannelManager::IsIgnoredIP(const std::string& name,
                                      const std::string& address) {
  // Matching is by prefix, so any interface whose name starts with "lo" is skipped, not only
  // loopback.
  return StartsWith(name, "lo") || StartsWith(name, "vmnet") ||
         StartsWith(name, "vnic") || StartsWith(address, "111.111.111");
}

// The test list replaces ips, while real enumeration appends to whatever ips already holds. True
// with no addresses found means success with an empty list. Only IPv4 entries are considered.
bool RKP2PChannelManager::GetLocalIPs(std::vector<std::string>& ips) {
  if (const std::vector<std::string>* fixed = g_test_ips.load()) {
    ips = *fixed;
    return true;
  }
  ifaddrs* list = NULL;
  if (getifaddrs(&list) != 0) {
    LOG_ERR(LS_ERROR) << "getifaddrs";
    return false;
  }
  for (ifaddrs* it = list; it != NULL; it = it->ifa_next) {
    if (it->ifa_addr == NULL || it->ifa_addr->sa_family != AF_INET)
      continue;
    char text[INET_ADDRSTRLEN];
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == NULL)
      continue;
    if (!IsIgnoredIP(it->ifa_name != NULL ? it->ifa_name : "", text))
      ips.push_back(text);
  }
  freeifaddrs(list);
  return true;
}

RKP2PChannel* RKP2PChannelManager::AddChannel(const std::string& ip,
                                              const std::string& cid) {
  // Port 0 lets the channel's port choose its own local port. thread_ must already be set by
  // InitChannels, because the channel posts its work there.
  RKP2PChannel* channel = new RKP2PChannel(ip.c_str(), 0, cid, thread_);
  channel->SignalChannelState.connect(this,
                                      &RKP2PChannelManager::OnChannelState);
  channel->SignalChannelRead.connect(this, &RKP2PChannelManager::OnChannelRead);
  channel->SignalConnectTimeout.connect(
      this, &RKP2PChannelManager::OnChannelConnectTimeout);
  // Only the list insertion is locked. The signals are connected before the channel becomes
  // visible in channels_.
  std::lock_guard<std::mutex> lock(mu_);
  channels_.push_back(channel);
  return channel;
}

void RKP2PChannelManager::Disconnect(RKP2PChannel* channel) {
  channel->SignalChannelState.disconnect(this);
  channel->SignalChannelRead.disconnect(this);
  channel->SignalConnectTimeout.disconnect(this);
}

// This must be called on the thread that will serve every channel, because the channels raise
// their signals there. Each address gets two fresh random 16-character cids. If enumeration fails,
// no channel is created and nothing is reported.
void RKP2PChannelManager::InitChannels() {
  thread_ = talk_base::Thread::Current();
  ASSERT(thread_ != NULL);
  if (thread_ == NULL)
    return;
  std::vector<std::string> ips;
  if (!GetLocalIPs(ips))
    return;
  for (const std::string& ip : ips) {
    AddChannel(ip, talk_base::CreateRandomString(16))->ListenLocalChannel();
    RKP2PChannel* stun = AddChannel(ip, talk_base::CreateRandomString(16));
    stun->InitStunChannel(ChooseStunServer());
  }
}

void RKP2PChannelManager::UninitChannels() {
  std::vector<RKP2PChannel*> doomed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    doomed.swap(channels_);
    selected_ = NULL;
  }
  // Uninitialising closes the ports, so writers blocked in them return.
  for (RKP2PChannel* channel : doomed) {
    Disconnect(channel);
    channel->UninitChannel();
  }
  std::unique_lock<std::shared_mutex> writers(write_mu_);
  for (RKP2PChannel* channel : doomed)
    delete channel;
}

// Nothing happens before InitChannels. A malformed address is rejected before it is counted, but
// every valid announcement counts toward kMaxAnnouncements, including one with an unknown type.
// For a known cid, only "stun" is forwarded, to the first channel with that cid.
void RKP2PChannelManager::OnStunChannelIncomming(const std::string& cid,
                                                 const std::string& addr,
                                                 const std::string& type) {
  if (thread_ == NULL)
    return;
  std::string ip;
  int port = 0;
  if (!ParseAnnouncedAddress(addr, &ip, &port)) {
    LOG(LS_WARNING) << "RKP2P: announcement with a bad address ignored";
    return;
  }
  if (announcements_ >= kMaxAnnouncements) {
    LOG(LS_WARNING) << "RKP2P: too many channel announcements";
    return;
  }
  ++announcements_;
  RKP2PChannel* channel = NULL;
  if (HasChannel(cid, &channel)) {
    if (type == "stun") {
      channel->OnPeerStunReady(ip, port);
    } else {
      ASSERT(0);
    }
    return;
  }
  if (type != "stun" && type != "local")
    return;
  // Each new peer cid adds one channel per local address. For example, with 3 addresses the cap of
  // 8 allows up to 24 mirrored channels. Mirrored STUN channels use FixedStunServer, and mirrored
  // local channels connect directly to the announced address.
  if (mirrored_ >= kMaxMirroredChannels) {
    LOG(LS_WARNING) << "RKP2P: too many peer channels";
    return;
  }
  ++mirrored_;
  std::vector<std::string> ips;
  GetLocalIPs(ips);
  for (const std::string& local : ips) {
    RKP2PChannel* mirror = AddChannel(local, cid);
    if (type == "stun")
      mirror->InitStunChannel(FixedStunServer(), ip, port);
    else
      mirror->ConnectLocalChannel(ip, port);
  }
}

int RKP2PChannelManager::Write(const char* data, int length) {
  // The shared lock is taken before selected_ is read, so the channel read here cannot be deleted
  // before its Write returns. Reading selected_ first would leave a gap for a teardown to delete
  // the channel.
  std::shared_lock<std::shared_mutex> writers(write_mu_);
  RKP2PChannel* channel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    channel = selected_;
  }
  if (channel == NULL)
    return -201;
  return channel->Write(data, length);
}

// This is a linear search without mu_, on the login thread where the list changes. Mirrored
// channels share one cid across addresses, and the first one in list order is returned.
bool RKP2PChannelManager::HasChannel(const std::string& cid,
                                     RKP2PChannel** out) {
  for (RKP2PChannel* channel : channels_) {
    if (channel->ChannelId() == cid) {
      if (out == NULL)
        return false;
      *out = channel;
      return true;
    }
  }
  return false;
}

// A pointer that is not in the list is ignored, so a second removal deletes nothing. The order
// matches ClearChannels: unlist, stop, wait for writers, delete.
void RKP2PChannelManager::RemoveChannel(RKP2PChannel* channel) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(channels_.begin(), channels_.end(), channel);
    if (it == channels_.end())
      return;
    channels_.erase(it);
    if (selected_ == channel)
      selected_ = NULL;
  }
  Disconnect(channel);
  channel->UninitChannel();
  std::unique_lock<std::shared_mutex> writers(write_mu_);
  delete channel;
}

void RKP2PChannelManager::SwitchToEstabishChannel(RKP2PChannel* channel) {
  std::lock_guard<std::mutex> lock(mu_);
  selected_ = channel;
}

// Picks the first established channel in list order. If none is established, it checks whether
// every channel has failed.
void RKP2PChannelManager::SelectEstabishChannel() {
  RKP2PChannel* found = NULL;
  for (RKP2PChannel* channel : channels_) {
    if (channel->GetChannelState() ==
        RKP2PChannel::E_CHANNEL_STATE_PEER_ESTABISH) {
      found = channel;
      break;
    }
  }
  if (found != NULL) {
    SwitchToEstabishChannel(found);
    return;
  }
  CheckValidChannel();
}

// Reports only when each channel is in state 8 or 10. For example, {8, 10} reports, while {8, 9}
// or {8, 6} does not. An empty list also reports.
void RKP2PChannelManager::CheckValidChannel() {
  for (RKP2PChannel* channel : channels_) {
    RKP2PChannel::eChannelState state = channel->GetChannelState();
    if (state != RKP2PChannel::E_CHANNEL_STATE_TIMEOUT &&
        state != RKP2PChannel::E_CHANNEL_STATE_UNINIT)
      return;
  }
  ReportUnavailable();
}

void RKP2PChannelManager::ReportUnavailable() {
  // reported_ makes the report happen at most once per manager. Posting it means listeners hear
  // SignalChannelUnavailable from OnMessage, after the current signal has finished.
  if (reported_)
    return;
  reported_ = true;
  LOG(LS_WARNING) << "No valid channel exists, should switch to jingle";
  if (thread_ != NULL)
    thread_->Post(this, MSG_CHANNEL_UNAVAILABLE);
}

void RKP2PChannelManager::OnChannelState(RKP2PChannel* channel,
                                         RKP2PChannel::eChannelState state) {
  switch (state) {
    // States 4 and 1 pass on the channel's address so that it can be announced to the peer.
    case RKP2PChannel::E_CHANNEL_STATE_STUN_READY:
      SignalChannelStunReady(channel->ChannelId(), channel->ChannelIP(),
                             channel->ChannelPort());
      break;
    case RKP2PChannel::E_CHANNEL_STATE_LOCAL_LISTEN:
      SignalChannelLocalReady(channel->ChannelId(), channel->ChannelIP(),
                              channel->ChannelPort());
      break;
    case RKP2PChannel::E_CHANNEL_STATE_PEER_ESTABISH:
      printf("RKP2PChannelManager::OnChannelState "
             "RKP2PChannel::E_CHANNEL_STATE_PEER_ESTABISH cid: %s\n",
             channel->ChannelId().c_str());
      // Only the first channel to become established is selected and announced. Later ones stay as
      // spares for reselection.
      if (selected() == NULL) {
        SwitchToEstabishChannel(channel);
        printf("RKP2PChannelManager::OnChannelState SignalChannelEstabish \n");
        SignalChannelEstabish();
      }
      break;
    case RKP2PChannel::E_CHANNEL_STATE_PEER_DISCONNECT:
    // A selected channel that drops is replaced by another established channel if one exists.
    // SignalChannelDisconnect fires only when none remains. State 10 reaches this case after a
    // posted time-out, which is how a timed-out channel counts toward the unavailable check.
    case RKP2PChannel::E_CHANNEL_STATE_UNINIT:
      if (selected() == channel) {
        SwitchToEstabishChannel(NULL);
        SelectEstabishChannel();
        if (selected() == NULL)
          SignalChannelDisconnect();
      }
      if (selected() == NULL)
        CheckValidChannel();
      break;
    // A closed selected channel is unselected without trying another channel.
    case RKP2PChannel::E_CHANNEL_STATE_CLOSE:
      if (selected() == channel) {
        SwitchToEstabishChannel(NULL);
        SignalChannelClose();
      }
      break;
    default:
      break;
  }
}

void RKP2PChannelManager::OnChannelRead(RKP2PChannel* channel,
                                        const char* data, int length) {
  // Follows the channel the peer sends on, even one that this side never selected.
  if (selected() != channel)
    SwitchToEstabishChannel(channel);
  SignalChannelRead(data, length);
}

void RKP2PChannelManager::OnChannelConnectTimeout(RKP2PChannel* channel) {
  // The teardown is deferred to the message loop. When the message runs, the channel is checked
  // against the list, so one already removed is not touched.
  if (thread_ != NULL)
    thread_->Post(this, MSG_UNINIT_CHANNEL, new PtrData(channel));
}

void RKP2PChannelManager::OnMessage(talk_base::Message* msg) {
  if (msg->message_id == MSG_UNINIT_CHANNEL) {
    // The channel is only uninitialised here, not deleted. It stays listed in state 10 until a
    // later removal, UninitChannels or the destructor.
    PtrData* data = static_cast<PtrData*>(msg->pdata);
    RKP2PChannel* channel = static_cast<RKP2PChannel*>(data->ptr);
    bool listed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      listed = std::find(channels_.begin(), channels_.end(), channel) !=
               channels_.end();
    }
    // Outside the lock: the channel's state 10 comes back here and may
    // select another channel.
    if (listed)
      channel->UninitChannel();
    // The payload is freed here and pdata cleared so that it is not freed twice.
    delete data;
    msg->pdata = NULL;
  } else if (msg->message_id == MSG_CHANNEL_UNAVAILABLE) {
    SignalChannelUnavailable();
  }
}

}  // namespace RKP2P
