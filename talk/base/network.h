#pragma once

#include <map>
#include <string>
#include <vector>

#include "talk/base/ipaddress.h"
#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"

namespace talk_base {

class Thread;

// One IPv4 address of one network interface.
class Network {
 public:
  Network(const std::string& name, const std::string& description,
          const IPAddress& ip);

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const IPAddress& ip() const { return ip_; }
  void set_ip(const IPAddress& ip) { ip_ = ip; }
  bool ignored() const { return ignored_; }
  void set_ignored(bool ignored) { ignored_ = ignored; }

  // "Net[" description up to its first blank ":" IP "]".
  std::string ToString() const;

 private:
  std::string name_;
  std::string description_;
  IPAddress ip_;
  bool ignored_;
};

typedef std::vector<Network*> NetworkList;

// The usable networks of the host, kept up to date while started.
class NetworkManager {
 public:
  virtual ~NetworkManager() {}

  // Each start must be matched by a stop; the first start begins scanning.
  virtual void StartUpdating() = 0;
  virtual void StopUpdating() = 0;
  // The current networks, sorted by name. The manager keeps owning them,
  // and they stay valid as long as the manager lives.
  virtual void GetNetworks(NetworkList* networks) const = 0;

  sigslot::signal0<> SignalNetworksChanged;
  sigslot::signal0<> SignalError;
};

// The list and its merge. Owns every Network it ever made.
class NetworkManagerBase : public NetworkManager {
 public:
  NetworkManagerBase();
  virtual ~NetworkManagerBase();

  virtual void GetNetworks(NetworkList* networks) const override;

  // Takes the networks of |list| over and makes them the current list.
  // Each address is its own network: the n-th address of an interface
  // (in scan order) keeps its Network object across scans, also when its
  // IP changes. Raises SignalNetworksChanged once when anything changed;
  // true then.
  bool MergeNetworkList(const NetworkList& list);

 private:
  NetworkList networks_;
  // Keyed by interface name and the address's place on that interface.
  typedef std::map<std::string, Network*> NetworkMap;
  NetworkMap networks_map_;
};

// Scans the host's IPv4 interfaces every 2000 ms on the thread that started
// it. Every start is answered by SignalNetworksChanged once a scan has
// listed a network, also a start after the last user stopped, when the
// rescan finds the list it kept. That thread only.
class BasicNetworkManager : public NetworkManagerBase, public MessageHandler {
 public:
  BasicNetworkManager();
  virtual ~BasicNetworkManager();

  virtual void StartUpdating() override;
  virtual void StopUpdating() override;

  virtual void OnMessage(Message* msg) override;

  // Logs the scanned networks (not merged).
  void DumpNetworks(bool include_ignored);

  // The host's IPv4 interface addresses, one Network each (the caller owns
  // them), without the ignored ones unless asked.
  static bool CreateNetworks(bool include_ignored, NetworkList* networks);
  // Loopback and virtual-machine interfaces, 111.111.111.x, 0.0.0.0/8.
  static bool IsIgnoredNetwork(const Network& network);

 private:
  void DoUpdateNetworks();

  Thread* thread_;
  bool sent_first_update_;
  int start_count_;
};

}  // namespace talk_base
