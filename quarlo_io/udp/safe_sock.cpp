// SafeSock's life, its peer, its keys, the connection kinds UDP does not
// have, and the process-wide message id and statistics.
#include "quarlo_io/udp/safe_sock.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_utils/addresses/sockaddr_calls.h"
#include "quarlo_utils/digests/digest_mac.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/secrets/get_random_num_secure.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// Receive counters for the whole process, with sizes in bytes. A short message adds to begun and
// whole at once; a long one adds to begun with its first fragment and later to whole or dropped.
struct UdpStats {
  int64_t begun = 0;
  int64_t whole = 0;
  int64_t dropped = 0;
  double average_whole = 0;
  double average_dropped = 0;
};

// A local static is built on first use, so a SafeSock made during static initialization finds it
// ready.
UdpStats& stats() {
  static UdpStats values;
  return values;
}

// Running mean without a stored sum. The count must already include the new size: sizes 100 and
// then 200 give 0 + 100/1 = 100, then 100 + (200 - 100)/2 = 150. A count of 0 would divide by
// zero.
void add_to_mean(double& mean, int64_t count, int64_t size) {
  mean += (static_cast<double>(size) - mean) / static_cast<double>(count);
}

// Values past INT_MAX are clipped to it, since converting an out-of-range double to int is
// undefined. Fractions are cut off.
int as_int(double value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }
int as_int(int64_t value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

}  // namespace

// ---- process-wide state ---------------------------------------------------------------

UdpMessageId& SafeSock::message_id_slot() {
  // Handed out by reference, so the constructor that fills the id and end_of_message that advances
  // it work on the same object. outgoing_message_id gives callers a copy instead.
  static UdpMessageId id;
  return id;
}

UdpMessageId SafeSock::outgoing_message_id() { return message_id_slot(); }

void SafeSock::count_begun() { ++stats().begun; }

void SafeSock::count_whole(int64_t size) {
  UdpStats& s = stats();
  // The increment happens in the argument, so add_to_mean sees the count with this message in it.
  add_to_mean(s.average_whole, ++s.whole, size);
}

void SafeSock::count_dropped(int64_t size) {
  UdpStats& s = stats();
  add_to_mean(s.average_dropped, ++s.dropped, size);
}

// Clears the receive side only. The average sent size lives in each socket's out_msg and stays.
void SafeSock::reset_udp_stats() { stats() = UdpStats{}; }

void SafeSock::get_udp_stats(int& begun, int& whole, int& dropped, int& average_sent,
                             int& average_whole, int& average_dropped) const {
  const UdpStats& s = stats();
  begun = as_int(s.begun);
  whole = as_int(s.whole);
  dropped = as_int(s.dropped);
  // The one figure here that belongs to this socket alone; the others cover the process.
  average_sent = out_msg.average_size();
  average_whole = as_int(s.average_whole);
  average_dropped = as_int(s.average_dropped);
}

// ---- construction ---------------------------------------------------------------------

SafeSock::SafeSock() : short_msg(std::make_unique<UdpPacket>()) {
  short_msg->reset_for_receive();
  UdpMessageId& id = message_id_slot();
  // A number part of 0 means the id has not been made yet. Later sockets find it set and share it,
  // so ids keep counting up across sockets.
  if (id.number_part == 0) {
    id.address_part = secure_random_uint();
    id.process_part = static_cast<int>(secure_random_uint() & 0xFFFF);
    id.time_part = secure_random_uint();
    id.number_part = static_cast<int>(secure_random_uint());
  }
}

// serialize is not const, hence the cast. Its text is on the malloc heap and belongs to this
// constructor, which frees it once restored.
SafeSock::SafeSock(const SafeSock& orig) : Sock(orig), short_msg(std::make_unique<UdpPacket>()) {
  short_msg->reset_for_receive();
  char* text = const_cast<SafeSock&>(orig).serialize();
  if (!text) EXCEPT("Assertion ERROR on (%s)", "buf");
  restore_serialized(text);
  free(text);
}

SafeSock::~SafeSock() {
  // The chains own their messages, including one that is ready to be read. long_msg only points
  // into a chain, so it is set to null and not deleted a second time.
  for (_longMsg*& chain : in_msgs) {
    while (chain) {
      _longMsg* next = chain->next_msg_;
      delete chain;
      chain = next;
    }
  }
  long_msg = nullptr;
  close_socket();
}

Stream* SafeSock::duplicate() { return new SafeSock(*this); }

// ---- the peer ---------------------------------------------------------------------------

int SafeSock::connect(const char* host, int port, bool, ErrorStack*) {
  if (!host || port < 0) return 0;
  std::string chosen;
  if (!set_connect_target(host, port, chosen)) return 0;

  // Any answer other than CONNECT_NOT_HANDLED is final, success or failure. Only that value lets
  // the direct way below go on.
  const int indirect = try_indirect_connect(host, port, true);
  if (indirect != CONNECT_NOT_HANDLED) return indirect;

  // The result of bind is not looked at here; the test of _state below decides whether it worked.
  if (_state == sock_virgin || _state == sock_assigned) {
    bind(_who.protocol_kind(), true, 0, false);
  }
  if (_state != sock_bound) {
    dprintf(D_ALWAYS, "SafeSock::connect bind() failed: _state = %d\n", _state);
    return 0;
  }

  // -1 marks sizes not looked up yet. Both are read together, once per socket, so a later change
  // of the settings does not reach a socket that has them.
  if (network_fragment_size < 0) {
    network_fragment_size = config_int("UDP_NETWORK_FRAGMENT_SIZE", udp_wire::kDefaultMtu);
    loopback_fragment_size = config_int("UDP_LOOPBACK_FRAGMENT_SIZE", udp_wire::kLargestMtu);
  }
  out_msg.set_mtu(_who.points_to_loopback() ? loopback_fragment_size : network_fragment_size);
  _state = sock_connected;
  return 1;
}

const char* SafeSock::my_ip_str() {
  if (_state != sock_connected) {
    dprintf(D_ALWAYS,
            "ERROR: SafeSock::my_ip_str() called on socket that is not in connected state\n");
    return nullptr;
  }
  // The first answer is kept and given again on later calls, without another probe.
  if (my_ip_buf[0] != '\0') return my_ip_buf;

  // The kernel's own route choice: a socket connected to the peer is bound
  // to the address that reaches it.
  SafeSock probe;
  if (!probe.bind(_who.protocol_kind(), true, 0, false)) {
    dprintf(D_ALWAYS, "ERROR: SafeSock::my_ip_str()'s attempt to bind a new SafeSock failed.\n");
    return nullptr;
  }
  if (probe._state != sock_bound) {
    dprintf(D_ALWAYS, "SafeSock::my_ip_str() failed to bind: _state = %d\n", probe._state);
    return nullptr;
  }
  // Connecting a UDP socket sends no datagram; it only fixes the peer and picks the local address.
  // The probe does this so that sock_handle itself stays unconnected and can still receive from
  // any sender.
  if (sockaddr_connect(probe.sock_handle, _who) != 0) {
    dprintf(D_ALWAYS, "SafeSock::my_ip_str() failed to connect, errno = %d\n", errno);
    return nullptr;
  }
  if (!probe.local_address().write_ip_text(my_ip_buf, sizeof(my_ip_buf), false)) {
    // Emptied so that text left by a failed write is not taken for a kept answer on the next call.
    my_ip_buf[0] = '\0';
    return nullptr;
  }
  return my_ip_buf;
}

// ---- indirect connections ------------------------------------------------------------------

int SafeSock::connect_via_broker(const char*, const char*, int, bool, ErrorStack*) {
  dprintf(D_ALWAYS,
          "RLBClient: WARNING: UDP not supported by RLB.  Will therefore try to send packet "
          "directly to %s.\n",
          peer_text());
  // Not a failure: connect goes on to the direct way when it sees this value. The shared port case
  // below returns 0 instead, which ends the attempt.
  return CONNECT_NOT_HANDLED;
}

int SafeSock::connect_shared_port_local(const char*, const char*, bool) {
  dprintf(D_ALWAYS, "SharedPortClient: WARNING: UDP not supported.  Failing to connect to %s.\n",
          peer_text());
  return 0;
}

void SafeSock::set_target_shared_port_id(const char* id) {
  if (!id) return;
  dprintf(D_ALWAYS,
          "WARNING: UDP does not support connecting to a shared port! (requested address is %s "
          "with SharedPortID=%s)\n",
          peer_text(), id);
}

// ---- keys ------------------------------------------------------------------------------------

bool SafeSock::set_mac_key(const CryptKey* key, const char* key_id) {
  // The new checker is in place before the check and stays there even when false is returned. A
  // null key removes it.
  mac_checker.reset(key ? new DigestMac(*key) : nullptr);
  const bool checked =
      long_msg ? long_msg->verify_mac(mac_checker.get()) : short_msg->verify_mac(mac_checker.get());
  // A key id without a key would announce a MAC that is never computed.
  if (!out_msg.set_mac_key_id(key ? key_id : nullptr)) return false;
  return checked;
}

// Only mode 1 installs the key; any other mode removes the present one, along with its outgoing
// id.
bool SafeSock::apply_mac_key(int mode, CryptKey* key, const char* key_id) {
  return set_mac_key(mode == 1 ? key : nullptr, mode == 1 ? key_id : nullptr);
}

// Refused once out_msg holds bytes, so the id has to be set before the first value of a message is
// written.
bool SafeSock::apply_crypto_key_id(const char* key_id) { return out_msg.set_encryption_id(key_id); }

const char* SafeSock::incoming_mac_key_id() {
  // A time-out and a failed receive both give null here, the same as a message without a key id.
  if (wait_for_message() != 1) return nullptr;
  return long_msg ? long_msg->incoming_mac_key_id() : short_msg->incoming_mac_key_id();
}

const char* SafeSock::incoming_encryption_key_id() {
  if (wait_for_message() != 1) return nullptr;
  return long_msg ? long_msg->incoming_encryption_id() : short_msg->incoming_encryption_id();
}

}  // namespace quarlo
