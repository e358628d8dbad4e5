/*
 * Gathers port configurations for allocator sessions: a STUN server taken from the first
 * configured STUN host, and relay addresses from one of two sources. One source is the records in
 * g_rk_extend_vars, which are comma-separated "key=value" items. The other is an HTTP GET to
 * /create_session on a relay host, whose answer puts items on separate lines.
 * GetPortConfigurations queues a STUN-only configuration and then one built from a record.
 * TryCreateRelaySession cycles through relay hosts up to kNumRetries requests, and OnRequestDone
 * either retries on a non-200 status or turns the body into a configuration through ConfigFromMap.
 * Outstanding requests are kept in requests_ so that the session's destructor can end them.
 */
#include "talk/p2p/client/httpportallocator.h"

#include <stdlib.h>

#include <algorithm>

#include "talk/base/asynchttprequest.h"
#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/stream.h"
#include "talk/rk_extend/rk_extend_vars.h"

namespace cricket {

namespace {

const char kBlanks[] = " \t\n\r";
const int kDefaultHttpPort = 80;
const int kHttpsPort = 443;

// Only a text made of blanks alone is emptied: a relay-session answer keeps
// the blanks around its keys and values.
void Trim(std::string& text) {
  // For example, " \t" becomes "" while " a " stays as it is.
  if (text.find_first_not_of(kBlanks) == std::string::npos) text.clear();
}

// "key=value" items between any of `separators`; tidy() is applied to key
// and value, and an item without "=" or left with an empty key or value is
// skipped.
void ParseItems(const std::string& text, const char* separators,
                void (*tidy)(std::string&),
                std::map<std::string, std::string>& out) {
  // pos jumps to the end of each item, so the scan resumes after it. The loop ends once only
  // separators remain.
  size_t pos = 0;
  for (;;) {
    size_t start = text.find_first_not_of(separators, pos);
    if (start == std::string::npos) return;
    size_t end = text.find_first_of(separators, start);
    if (end == std::string::npos) end = text.size();
    pos = end;
    // The first "=" splits key from value, so "k=a=b" gives key "k" and value "a=b". The eq >= end
    // check stops an "=" in a later item from being used, so in "a,b=1" the item "a" is skipped.
    size_t eq = text.find('=', start);
    if (eq == std::string::npos || eq >= end) continue;
    std::string key = text.substr(start, eq - start);
    std::string value = text.substr(eq + 1, end - eq - 1);
    tidy(key);
    tidy(value);
    if (!key.empty() && !value.empty()) out[key] = value;
  }
}

// A relay-session answer: "key=value" items on lines.
void ParseMap(const std::string& text, std::map<std::string, std::string>& out) {
  ParseItems(text, "\r\n", Trim, out);
}

// A missing key gives an empty string, and every caller treats empty as absent.
std::string Item(const std::map<std::string, std::string>& items,
                 const char* key) {
  auto it = items.find(key);
  return it == items.end() ? std::string() : it->second;
}

}  // namespace

// For example, " a b \t" gives "a b", and a text of blanks alone gives "".
std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

void Trim2(std::string& text) { text = trim(text); }

void ParseMap2(const std::string& text,
               std::map<std::string, std::string>& out) {
  ParseItems(text, ",", Trim2, out);
}

// HttpPortAllocatorBase

const int HttpPortAllocatorBase::kNumRetries = 5;
const char HttpPortAllocatorBase::kCreateSessionURL[] = "/create_session";

HttpPortAllocatorBase::HttpPortAllocatorBase(
    talk_base::NetworkManager* network_manager,
    talk_base::PacketSocketFactory* socket_factory,
    const std::string& user_agent)
    : BasicPortAllocator(network_manager, socket_factory), agent_(user_agent) {}

HttpPortAllocatorBase::HttpPortAllocatorBase(
    talk_base::NetworkManager* network_manager, const std::string& user_agent)
    : BasicPortAllocator(network_manager), agent_(user_agent) {}

HttpPortAllocatorBase::~HttpPortAllocatorBase() {}

// HttpPortAllocator

HttpPortAllocator::HttpPortAllocator(
    talk_base::NetworkManager* network_manager,
    talk_base::PacketSocketFactory* socket_factory,
    const std::string& user_agent)
    : HttpPortAllocatorBase(network_manager, socket_factory, user_agent) {}

HttpPortAllocator::HttpPortAllocator(talk_base::NetworkManager* network_manager,
                                     const std::string& user_agent)
    : HttpPortAllocatorBase(network_manager, user_agent) {}

HttpPortAllocator::~HttpPortAllocator() {}

PortAllocatorSession* HttpPortAllocator::CreateSession(
    const std::string& name, const std::string& session_type) {
  // The new session receives the allocator's STUN hosts, relay hosts, token and user agent as its
  // constructor arguments.
  return new HttpPortAllocatorSession(this, name, session_type, stun_hosts(),
                                      relay_hosts(), relay_token(),
                                      user_agent());
}

// HttpPortAllocatorSessionBase

HttpPortAllocatorSessionBase::HttpPortAllocatorSessionBase(
    HttpPortAllocatorBase* allocator, const std::string& name,
    const std::string& session_type,
    const std::vector<talk_base::SocketAddress>& stun_hosts,
    const std::vector<std::string>& relay_hosts,
    const std::string& relay_token, const std::string& user_agent)
    : BasicPortAllocatorSession(allocator, name, session_type),
      stun_hosts_(stun_hosts),
      relay_hosts_(relay_hosts),
      relay_token_(relay_token),
      agent_(user_agent),
      attempts_(0) {}

HttpPortAllocatorSessionBase::~HttpPortAllocatorSessionBase() {}

talk_base::SocketAddress HttpPortAllocatorSessionBase::StunAddress() const {
  // Only the first STUN host is ever used. With none configured, each configuration gets a
  // default-constructed address.
  if (stun_hosts_.empty()) {
    LOG(LS_WARNING) << "HttpPortAllocator: no STUN host configured.";
    return talk_base::SocketAddress();
  }
  return stun_hosts_[0];
}

void HttpPortAllocatorSessionBase::GetPortConfigurations() {
  // Both are queued before the first allocation pass, which therefore uses
  // the relay configuration at once.
  ConfigReady(new PortConfiguration(StunAddress(), "", "", ""));
  UseRKExtendPorts();
}

void HttpPortAllocatorSessionBase::UseRKExtendPorts() {
  std::vector<std::string> records;
  // With no records, the STUN-only configuration queued just before this call is the only one.
  g_rk_extend_vars.GetPortInfo(records);
  if (records.empty()) {
    LOG(LS_INFO) << "HttpPortAllocator: no relay information yet; STUN only.";
    return;
  }
  // The hand-out is shuffled: each session takes one record at random,
  // among those that name a relay host when any does. The service also
  // sends records that name only a STUN server; a session that took one of
  // those would have no relay address at all, and behind a NAT it then
  // finds no path until its channel's reallocation draws again, 20 s on.
  std::map<std::string, std::string> items;
  for (const std::string& record : records) {
    std::map<std::string, std::string> parsed;
    ParseMap2(record, parsed);
    // The first record that has a non-empty relay.ip is taken. Failing that, the first record is
    // used even though it has none.
    if (!Item(parsed, "relay.ip").empty()) {
      items.swap(parsed);
      break;
    }
  }
  if (items.empty())
    ParseMap2(records[0], items);
  ConfigFromMap(items);
}

void HttpPortAllocatorSessionBase::ConfigFromMap(
    const std::map<std::string, std::string>& items) {
  PortConfiguration* config = new PortConfiguration(
      StunAddress(), Item(items, "username"), Item(items, "password"),
      Item(items, "magic_cookie"));
  const std::string host = Item(items, "relay.ip");
  // kOrder fixes the relay port list as TCP, then UDP, then SSLTCP. Keys that are absent leave
  // their protocol out.
  const struct {
    const char* key;
    ProtocolType proto;
  } kOrder[] = {{"relay.tcp_port", PROTO_TCP},
                {"relay.udp_port", PROTO_UDP},
                {"relay.ssltcp_port", PROTO_SSLTCP}};
  PortConfiguration::PortList ports;
  for (const auto& entry : kOrder) {
    const std::string text = Item(items, entry.key);
    if (text.empty()) continue;
    // strtol reads leading digits, so "5000x" gives 5000. "abc" gives 0 and "70000" is over the
    // limit, and both are rejected below.
    long port = strtol(text.c_str(), nullptr, 10);
    // An address cannot carry such a port: leave it out rather than reach
    // a port the record never meant.
    if (port < 1 || port > 65535) {
      LOG(LS_WARNING) << "HttpPortAllocator: ignoring relay port " << entry.key
                      << "=" << text;
      continue;
    }
    ports.push_back(ProtocolAddress(
        talk_base::SocketAddress(host, static_cast<int>(port)), entry.proto));
  }
  config->AddRelay(ports, 0.0f);
  ConfigReady(config);
}

void HttpPortAllocatorSessionBase::TryCreateRelaySession() {
  // These checks run in order, and each one returns before a request is sent or attempts_ is
  // counted.
  if (allocator()->flags() & ALLOCATOR_DISABLE_RELAY) {
    LOG(LS_VERBOSE) << "HttpPortAllocator: Relay ports disabled, skipping.";
    return;
  }
  // attempts_ counts requests across all hosts. The fifth failed request therefore ends the relay
  // search.
  if (attempts_ == HttpPortAllocatorBase::kNumRetries) {
    LOG(LS_ERROR) << "HttpPortAllocator: maximum number of requests reached; "
                  << "giving up on relay.";
    return;
  }
  if (relay_hosts_.empty()) {
    LOG(LS_ERROR) << "HttpPortAllocator: no relay hosts configured.";
    return;
  }
  // The host is picked round-robin: with hosts {A, B}, attempts 0, 1 and 2 go to A, B and A.
  // Counting before the send makes a retry from OnRequestDone go to the next host.
  const std::string& target = relay_hosts_[attempts_ % relay_hosts_.size()];
  ++attempts_;
  LOG(LS_INFO) << "HTTPPortAllocator: sending to relay host " << target;
  if (relay_token_.empty()) LOG(LS_WARNING) << "No relay auth token found.";

  std::string host = target;
  int port = kDefaultHttpPort;
  // "h:8080" gives host "h" and port 8080. "h" alone and "h:" (atoi of "" is 0) both fall back to
  // port 80.
  size_t colon = target.find(':');
  if (colon != std::string::npos) {
    host = target.substr(0, colon);
    port = atoi(target.c_str() + colon + 1);
    if (port == 0) port = kDefaultHttpPort;
  }
  SendSessionRequest(host, port);
}

void HttpPortAllocatorSessionBase::ReceiveSessionResponse(
    const std::string& response) {
  std::map<std::string, std::string> items;
  // A relay-session answer uses line separators and Trim, unlike the records, which use commas and
  // a full trim.
  ParseMap(response, items);
  ConfigFromMap(items);
}

// HttpPortAllocatorSession

HttpPortAllocatorSession::HttpPortAllocatorSession(
    HttpPortAllocatorBase* allocator, const std::string& name,
    const std::string& session_type,
    const std::vector<talk_base::SocketAddress>& stun_hosts,
    const std::vector<std::string>& relay_hosts,
    const std::string& relay_token, const std::string& user_agent)
    : HttpPortAllocatorSessionBase(allocator, name, session_type, stun_hosts,
                                   relay_hosts, relay_token, user_agent) {}

HttpPortAllocatorSession::~HttpPortAllocatorSession() {
  // Swapping first empties requests_ before any request is destroyed, so erasing from requests_
  // during Destroy cannot disturb this loop.
  std::list<talk_base::AsyncHttpRequest*> requests;
  requests.swap(requests_);
  for (talk_base::AsyncHttpRequest* request : requests) request->Destroy(true);
}

void HttpPortAllocatorSession::SendSessionRequest(const std::string& host,
                                                  int port) {
  talk_base::AsyncHttpRequest* request =
      new talk_base::AsyncHttpRequest(user_agent());
  request->SignalWorkDone.connect(this, &HttpPortAllocatorSession::OnRequestDone);
  // Only port 443 turns on a secure connection. A host named with any other port is reached over
  // plain HTTP.
  request->set_secure(port == kHttpsPort);
  request->set_proxy(allocator()->proxy());
  // This MemoryStream collects the response body that OnRequestDone reads back.
  request->response().set_document(new talk_base::MemoryStream());
  request->request().verb = talk_base::VERB_GET;
  request->request().path = HttpPortAllocatorBase::kCreateSessionURL;
  // The relay token is sent under two header names, and the session type and stream name travel as
  // headers too.
  request->request().addHeader("X-Talk-Classic-Relay-Auth", relay_token(), true);
  request->request().addHeader("X-Classic-Relay-Auth", relay_token(), true);
  request->request().addHeader("X-Session-Type", session_type(), true);
  request->request().addHeader("X-Stream-Type", name(), true);
  request->set_host(host);
  request->set_port(port);
  request->Start();
  // It frees itself once done; the list lets the session end it earlier.
  request->Release();
  requests_.push_back(request);
}

void HttpPortAllocatorSession::OnRequestDone(talk_base::SignalThread* data) {
  talk_base::AsyncHttpRequest* request =
      static_cast<talk_base::AsyncHttpRequest*>(data);
  // Removing the finished request keeps the destructor from destroying it. A request that is not
  // in the list is ignored.
  auto it = std::find(requests_.begin(), requests_.end(), request);
  if (it != requests_.end()) requests_.erase(it);

  // Any status other than 200 leads to another request to the next host, until the attempt limit
  // stops it.
  if (request->response().scode != 200) {
    LOG(LS_WARNING) << "HTTPPortAllocator: request "
                    << " received error " << request->response().scode;
    TryCreateRelaySession();
    return;
  }
  LOG(LS_INFO) << "HTTPPortAllocator: request succeeded";
  std::string body;
  talk_base::MemoryStream* doc =
      static_cast<talk_base::MemoryStream*>(request->response().document());
  size_t size = 0;
  // A missing document, or a failed GetSize, leaves the body empty. The configuration built from
  // it then has no credentials and no relay ports.
  if (doc && doc->GetSize(&size)) body.assign(doc->GetBuffer(), size);
  ReceiveSessionResponse(body);
}

}  // namespace cricket
