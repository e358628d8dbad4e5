/*
 * Keeps the host's list of interface addresses. BasicNetworkManager scans the interfaces and drops
 * the ignored ones, then hands the new Network objects to NetworkManagerBase::MergeNetworkList.
 * The merge matches them to the objects it already owns by interface name and address position, so
 * pointers that callers hold stay stable. Scanning runs on the thread that called StartUpdating,
 * driven by messages posted to the manager itself: an update message rescans and posts itself
 * again 2000 ms later, and a signal message only raises SignalNetworksChanged. A start count pairs
 * each start with a stop.
 */
#include "talk/base/network.h"

#include <algorithm>
#include <sstream>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/nethelpers.h"
#include "talk/base/thread.h"

namespace talk_base {

namespace {

// Message ids dispatched by OnMessage: the first triggers a rescan, the second only announces the
// list already held.
const uint32 kUpdateNetworksMessage = 1;
const uint32 kSignalNetworksMessage = 2;

// How often the interfaces are listed while started.
const int kNetworksUpdateIntervalMs = 2000;

// Orders by interface name only; under stable_sort the addresses of one interface keep their scan
// order, which the "#n" keys of MergeNetworkList rely on.
bool CompareNetworks(const Network* a, const Network* b) {
  return a->name() < b->name();
}

}  // namespace

Network::Network(const std::string& name, const std::string& description,
                 const IPAddress& ip)
    : name_(name), description_(description), ip_(ip), ignored_(false) {}

std::string Network::ToString() const {
  std::stringstream ss;
  ss << "Net[" << description_.substr(0, description_.find(' ')) << ":"
     << ip_.ToString() << "]";
  return ss.str();
}

NetworkManagerBase::NetworkManagerBase() {}

// Frees every Network ever merged, also those no longer in networks_, since the map keeps them
// all.
NetworkManagerBase::~NetworkManagerBase() {
  for (NetworkMap::iterator i = networks_map_.begin();
       i != networks_map_.end(); ++i) {
    delete i->second;
  }
}

void NetworkManagerBase::GetNetworks(NetworkList* result) const {
  *result = networks_;
}

bool NetworkManagerBase::MergeNetworkList(const NetworkList& new_networks) {
  // Sort by name, keeping the scan order of one interface's addresses.
  NetworkList list(new_networks);
  std::stable_sort(list.begin(), list.end(), CompareNetworks);

  bool changed = false;
  if (networks_.size() != list.size()) {
    changed = true;
  }
  networks_.resize(list.size());

  std::map<std::string, int> seen;  // addresses met per interface name
  for (size_t i = 0; i < list.size(); ++i) {
    Network* network = list[i];
    std::ostringstream key;
    // The key is the name, '#', and the address's index on that interface; the post-increment
    // makes the first 0, so eth0's two addresses become "eth0#0" and "eth0#1".
    key << network->name() << '#' << seen[network->name()]++;
    NetworkMap::iterator existing = networks_map_.find(key.str());
    if (existing == networks_map_.end()) {
      // A new key: the map takes ownership of the scanned object.
      networks_map_[key.str()] = network;
    } else {
      // A known key: the old object survives with the new IP, so pointers handed out earlier stay
      // valid. The scanned duplicate is freed, so callers must not use the pointers of
      // new_networks after this call.
      if (existing->second->ip() != network->ip()) {
        existing->second->set_ip(network->ip());
        changed = true;
      }
      delete network;
      network = existing->second;
    }
    // Otherwise a change is a different object in this slot, for example when an interface appears
    // ahead of another. Networks dropped from the list stay in networks_map_, so a returning key
    // maps back to the same object.
    if (!changed && networks_[i] != network) {
      changed = true;
    }
    networks_[i] = network;
  }
  if (changed) {
    SignalNetworksChanged();
  }
  return changed;
}

BasicNetworkManager::BasicNetworkManager()
    : thread_(NULL), sent_first_update_(false), start_count_(0) {}

BasicNetworkManager::~BasicNetworkManager() {}

bool BasicNetworkManager::CreateNetworks(bool include_ignored,
                                         NetworkList* networks) {
  std::vector<InterfaceAddress> addresses;
  // When the listing fails, false is returned and networks is left as it was.
  if (!GetInterfaceAddresses(&addresses)) {
    return false;
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    Network* network = new Network(addresses[i].name, addresses[i].name,
                                   IPAddress(addresses[i].address));
    // The flag is set on kept networks too, so DumpNetworks can report it.
    network->set_ignored(IsIgnoredNetwork(*network));
    if (include_ignored || !network->ignored()) {
      networks->push_back(network);
    } else {
      delete network;
    }
  }
  return true;
}

bool BasicNetworkManager::IsIgnoredNetwork(const Network& network) {
  const std::string& name = network.name();
  // The prefix tests are case-sensitive: "LO0" is kept.
  if (name.compare(0, 2, "lo") == 0) return true;
  if (name.compare(0, 5, "vmnet") == 0) return true;
  if (name.compare(0, 4, "vnic") == 0) return true;
  if (network.ip().ToString().compare(0, 11, "111.111.111") == 0) return true;
  // 0.0.0.0/8 is no usable address.
  if (network.ip().family() == AF_INET &&
      network.ip().v4AddressAsHostOrderInteger() < 0x01000000) {
    return true;
  }
  return false;
}

void BasicNetworkManager::StartUpdating() {
  // Every start records the current thread; all later posts and the check in StopUpdating use it.
  thread_ = Thread::Current();
  if (start_count_) {
    // A new user learns of the list that is already there.
    if (sent_first_update_) {
      // Posted rather than raised here, so the new user's handler runs from the message loop.
      // Before the first scan has finished, the pending update makes the announcement instead.
      thread_->Post(this, kSignalNetworksMessage);
    }
  } else {
    // The first start schedules an immediate scan and clears sent_first_update_, so that scan
    // announces the list even when nothing changed.
    thread_->Post(this, kUpdateNetworksMessage);
    sent_first_update_ = false;
  }
  ++start_count_;
}

void BasicNetworkManager::StopUpdating() {
  ASSERT(Thread::Current() == thread_);
  // Stops beyond the number of starts are ignored.
  if (!start_count_) return;
  --start_count_;
  if (!start_count_) {
    // Clear drops the pending update messages for this handler, immediate and delayed, and so ends
    // the rescan loop.
    thread_->Clear(this);
  }
}

void BasicNetworkManager::OnMessage(Message* msg) {
  switch (msg->message_id) {
    case kUpdateNetworksMessage:
      DoUpdateNetworks();
      break;
    case kSignalNetworksMessage:
      SignalNetworksChanged();
      break;
    default:
      ASSERT(false);
  }
}

void BasicNetworkManager::DoUpdateNetworks() {
  // With no start outstanding, nothing is scanned and no further update is posted.
  if (!start_count_) return;
  ASSERT(Thread::Current() == thread_);

  NetworkList list;
  if (!CreateNetworks(false, &list)) {
    // A failed scan keeps the old list and still posts again below, so the scan is retried in 2000
    // ms.
    SignalError();
  } else {
    const bool first = !sent_first_update_;
    // Restarted after its last user stopped, the manager still holds the
    // list of the earlier run, so the first rescan usually finds no change;
    // the users that started it now (a port-allocator session makes no
    // port until it hears) must hear of the list all the same.
    if (!MergeNetworkList(list) && first && !list.empty())
      SignalNetworksChanged();
    sent_first_update_ = true;
  }
  thread_->PostDelayed(kNetworksUpdateIntervalMs, this,
                       kUpdateNetworksMessage);
}

void BasicNetworkManager::DumpNetworks(bool include_ignored) {
  NetworkList list;
  // A listing failure is not checked: the list stays empty and only the count line is logged.
  CreateNetworks(include_ignored, &list);
  LOG(LS_INFO) << "NetworkManager detected " << list.size() << " networks:";
  for (size_t i = 0; i < list.size(); ++i) {
    const Network* network = list[i];
    if (!network->ignored() || include_ignored) {
      LOG(LS_INFO) << network->ToString() << ": " << network->description()
                   << ((network->ignored()) ? ", Ignored" : "");
    }
  }
  // These objects were never merged, so this method owns and frees them.
  for (size_t i = 0; i < list.size(); ++i) delete list[i];
}

}  // namespace talk_base
