// OwnAddress: what the daemon says about where it is and what it is. It
// owns the own contact address worked out from the command sockets (the
// public text with its private-network parts and "addrs", the private
// form, the list of every command address), the collector list, the daemon
// record file written last, and the DAEMON_SHUTDOWN expressions' progress.
// Texts are cached and rebuilt on first use after a change
// (reconfiguration, ContactInfoChanged). The daemon core holds one and
// forwards OwnCommandAddress, UpdateCollectors and their kin to it; only
// the thread holding daemonCoreLock calls it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarlo_daemon_client/collectors/daemon_list.h"
#include "quarlo_daemon_core.V6/command_sockets/sock_pair.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class CommandSockets;
class RLBListenerSetInterface;
class SignalDelivery;
class Sock;
class SocketTable;
class UpdateTokenRequester;

// What the own address asks of the daemon core above it; the daemon core
// answers. The rooms below (the socket table, the command sockets, the
// signal delivery, the broker listener set the core makes at its first
// reconfiguration) are handed to the own address directly.
class OwnAddressHost {
 public:
  // A shutdown the record's expressions asked for: no restart after it.
  virtual void giveUpRestart() = 0;
  // The contact address changed: what the daemon keeps of it outside the
  // core (the address files) is to be written again.
  virtual void addressesChanged() = 0;

 protected:
  ~OwnAddressHost() = default;
};

class OwnAddress {
 public:
  // Reads ADVERTISE_IPV4_FIRST, once.
  // brokers: the daemon core's broker listener set, empty until a
  // reconfiguration made one.
  OwnAddress(OwnAddressHost& host, SocketTable& sockets, const CommandSockets& command_sockets,
             SignalDelivery& delivery, const std::unique_ptr<RLBListenerSetInterface>& brokers);
  OwnAddress(const OwnAddress&) = delete;
  OwnAddress& operator=(const OwnAddress&) = delete;

  // Reconfiguration: the cached texts go stale and the command address
  // list is made again.
  void forgetAddresses();
  // The configured collectors made again; the sequence numbers carry on.
  void configure();
  // The command sockets changed: the texts, or the list of addresses, are
  // made again on first use.
  void markAddressStale() { ownAddressStale_ = true; }
  void markListStale() { addressListStale_ = true; }

  // ---- the own address (own_command_address.cpp) ----
  const char* ownCommandAddress(bool want_private);
  const std::vector<Sinful>& ownCommandAddressList();
  // The sockets or the endpoint changed: the texts are made again and the
  // address files rewritten.
  void contactInfoChanged();
  const char* privateNetworkName() const;

  // ---- the daemon record (daemon_record.cpp) ----
  void publishDaemonAttributes(jovalin::Jovalin& record);
  void writeDaemonRecordFile(const jovalin::Jovalin& record, const char* file_name);
  void checkShutdownExpressions(jovalin::Jovalin& record);
  bool evaluateShutdownExpression(jovalin::Jovalin& record, const char* knob, const char* attribute,
                                  const char* reason);
  void beginDaemonShutdown(bool fast, bool keep_restart);
  const std::optional<std::string>& daemonRecordFile() const { return recordFilePath_; }
  void forgetDaemonRecordFile() { recordFilePath_.reset(); }

  // ---- the collectors (collector_updates.cpp) ----
  int updateCollectors(int command, jovalin::Jovalin* ad1, jovalin::Jovalin* ad2, bool nonblocking,
                       UpdateTokenRequester* requester, const std::string& identity,
                       const std::string& authz_name);
  CollectorList* collectorList() { return collectors_.get(); }
  bool collectorStartTime(int64_t& out) const;

 private:
  // The steps of ownCommandAddress: the first registered command socket,
  // the public and private texts, and the contact address with its list.
  Sock* initialCommandSocket(int& row);
  void readPublicText(Sock& initial, int row);
  void readPrivateSettings(Sock& initial);
  void makeContactAddress();
  void addListedAddresses(Sinful& pub, Sinful& priv,
                          const std::optional<std::string>& forwarding_host);

  OwnAddressHost& host_;
  SocketTable& sockets_;
  const CommandSockets& commandSockets_;
  SignalDelivery& delivery_;
  const std::unique_ptr<RLBListenerSetInterface>& brokers_;
  Sinful sinful_;
  bool ownAddressStale_ = true;
  std::vector<Sinful> addressList_;
  bool addressListStale_ = true;
  std::optional<std::string> publicText_;
  std::optional<std::string> privateText_;
  std::optional<std::string> privateNetworkName_;
  bool privateSettingsRead_ = false;
  std::optional<std::string> recordFilePath_;
  std::unique_ptr<CollectorList> collectors_;
  bool ipv4First_ = false;
  bool fastShutdownStarted_ = false;
  bool gracefulShutdownStarted_ = false;
};

}  // namespace quarlo
