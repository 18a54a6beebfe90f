// ReliSock: the TCP socket, carrying a sequence of messages over one
// connection.
//
// A message is cut into packets (all integers big-endian):
//   byte 0       end flag: 1 ends the message, 0 more packets follow
//   bytes 1-4    body length (with AES-GCM, of the encrypted body)
//   bytes 5-20   MD5 MAC of the body, in MAC mode only
//   then the body
// Writers fill packets of 4096 bytes, header included; readers accept end
// flags 0 to 10 and bodies of 1 to 1048576 bytes, and refuse any other
// header before reading a body byte.
//
// Until the first AES-GCM packet of each direction, both ends run a SHA-256
// digest over everything they sent and received. That packet's additional
// data binds the two digests, so it opens only when both ends saw the same
// unencrypted bytes. The digests stop after 1 MiB, or when another cipher is
// switched on.
//
// A non-blocking socket keeps a packet whose write would block in a stash
// that the next send, or finish_end_of_message(), completes first; a
// half-read body continues where it stopped.
//
// Bulk data can bypass the framing (put_bytes_nobuffer, get_bytes_nobuffer)
// in 65536-byte writes without headers; not with AES-GCM.
//
// Hand-over: serialize() writes the connection's state (handle number, keys
// with their counters, digests, MAC key, peer) as one text that
// restore_serialized() reads in another process or into a duplicate. After
// a hand-over or duplicate() only ONE holder may send on an AES-GCM socket:
// both copies carry the same packet counter, and a second sender would
// reuse its IVs.
//
// Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_io/sockets/buffers.h"
#include "quarlo_io/sockets/packet_queue.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reverse_connect_client.h"
#include "quarlo_io/tcp/transfer_queue_io.h"
#include "quarlo_utils/stats/classy_counted_ptr.h"

namespace quarlo {

class Authentication;
struct X509DelegationState;
class DigestMac;
class HandshakeDigest;

// Ends an authentication attempt a socket still holds (null: none); defined
// with the authentication driver, above this room.
void discard_authentication(Authentication* attempt);

class ReliSock : public Sock {
 public:
  // Header sizes, the packet a writer fills, and the largest body a reader
  // accepts.
  static constexpr int kHeaderSize = 5;
  static constexpr int kMacHeaderSize = 21;
  static constexpr int kPacketCapacity = 4096;
  static constexpr int kMaxBody = 1048576;
  static constexpr int kMaxEndFlag = 10;
  // The size of the bulk writes of put_bytes_nobuffer.
  static constexpr int kBulkChunk = 65536;
  // A blocking sender offers finished packets to the wire without waiting
  // once this many have gathered, and again after every kOfferStep more
  // (every message's last packet goes at once); it waits for the wire only
  // when kMostQueuedPackets wait. Sealing the next packets thus goes on
  // while the peer reads the previous ones. A batch of 64 KiB reaches the
  // kernel while its sealed bytes are still in the cache; a larger one
  // makes the kernel's copy read them back from memory.
  static constexpr int kBatchPackets = 16;
  static constexpr int kOfferStep = 16;
  static constexpr int kMostQueuedPackets = 256;

  ReliSock();
  // A second object on the same connection: a duplicate of the handle, with
  // everything else taken over through the serialized text.
  ReliSock(const ReliSock& orig);
  ReliSock& operator=(const ReliSock&) = delete;
  ~ReliSock() override;

  // ---- operations of Stream ------------------------------------------------
  // The count taken, or -1 when a packet could not be sent.
  int emit_bytes(const void* data, int n) override;
  // Pulls the whole message first; fewer than n when it holds fewer, 0 on
  // failure.
  int get_bytes(void* destination, int n) override;
  int borrow_string(char*& s, int delimiter) override;
  int peek_byte(char& c) override;
  int end_of_message() override;
  bool message_consumed() override;
  stream_type type() const override { return reli_sock; }
  Stream* duplicate() override;
  char* serialize() override;
  // Always null: the text ends with the TCP part.
  const char* restore_serialized(const char* text) override;
  int64_t bytes_left_in_message() override;
  bool message_holds(int64_t n) override;

  // ---- operations of Sock ----------------------------------------------------
  // 1 when a packet (or nothing, for a listening socket) came in, 2 would
  // block, 0 failure.
  int pull_packet() override;
  int connect(const char* host, int port, bool non_blocking, ErrorStack* errors) override;
  int close_socket() override;
  // Authentication runs once per socket; a repeated call answers the first
  // run's result. 1 authenticated, 0 failed, 2 would block (then
  // finish_authentication completes it).
  int run_authentication(CryptKey*& key, const char* methods, ErrorStack* errors, int timeout,
                         bool non_blocking, char** method_used) override;
  int run_authentication(const char* methods, ErrorStack* errors, int timeout, bool non_blocking,
                         char** method_used) override;
  int finish_authentication(ErrorStack* errors, bool non_blocking, char** method_used) override;
  // Whether the last authentication waits to be finished.
  bool is_authentication_pending() const { return authentication_pending; }
  // Whether a whole message is buffered, pulling without blocking.
  bool msgReady() override;
  // Whether whole messages taken by take_arrived_messages wait here unread:
  // the socket has input although its descriptor may show none.
  bool has_taken_input() const override { return rcv_ahead_small && rcv_ahead_end > rcv_ahead_at; }
  // At a message boundary, takes the messages that have arrived whole, at
  // most `most` of them and kMostTakenBytes in all, with one look at the
  // socket and one receive however many packets they hold; nothing of a
  // message not yet whole. The framing reads them from here as from the
  // socket. Only for a caller that reads this socket's next messages
  // through the framing (the daemon core reading a command and its body),
  // as the event loop asks has_taken_input before it waits; bulk reads take
  // them first too. A copy or serialized text of the socket carries only
  // what its descriptor holds: taken input is read before a hand-over. The
  // count.
  // With only_after_command, messages after the first are taken only when
  // the first begins with that number (a command whose body comes as a
  // message of its own): a first message that asks for the connection to
  // be handed on is taken alone, and what follows it stays on the socket.
  int take_arrived_messages(int most, int64_t only_after_command = -1);
  static constexpr int kMostTakenBytes = 4096;
  const char* incoming_mac_key_id() override { return nullptr; }
  // Asks the broker to make the peer connect back (host, port and errors
  // are not used): 0 failed, 1 connected, CONNECT_IN_PROGRESS. One attempt
  // per socket.
  int connect_via_broker(const char* broker_contact, const char* host, int port, bool non_blocking,
                         ErrorStack* errors) override;
  // Abandons the pending reverse connection; the broker client must exist.
  void cancel_broker_connect() override;
  // Connects to a shared-port endpoint of this host through a loopback pair
  // on host's protocol, handing the other end to the endpoint: 0, 1 or
  // CONNECT_IN_PROGRESS.
  int connect_shared_port_local(const char* shared_port_id, const char* host,
                                bool non_blocking) override;
  void set_target_shared_port_id(const char* id) override;
  // Sends the connect request for the target shared-port id, when one is
  // set; true otherwise.
  bool send_shared_port_id() override;
  const char* target_shared_port_id() const { return shared_port_id; }
  // Refused while either side holds bytes of a message; true only when both
  // sides took the mode.
  bool apply_mac_key(int mode, CryptKey* key, const char* key_id) override;
  bool apply_crypto_key_id(const char*) override { return false; }

  // ---- listening and accepting (1 success, 0 failure) ------------------------
  // Listens on a bound socket with SOCKET_LISTEN_BACKLOG (500).
  int listen();
  // Binds (protocol, port; every interface) and listens.
  int listen(int protocol, int port);
  // Accepts one connection into a virgin target, waiting at most the time-out
  // when one is set. The accepted socket decodes first. Its handle is
  // non-blocking from the start when the target keeps a time-out or when
  // nonblocking asks it (a reader that will set one soon saves the switch;
  // reads and writes without a time-out still wait for the peer).
  int accept(ReliSock* target, bool nonblocking = false);
  // A new socket for the next connection, or null with errno as the
  // accept left it.
  ReliSock* accept(bool nonblocking = false);
  // The connection waiting first in the listen queue, non-blocking, or null:
  // errno is EAGAIN (or EWOULDBLOCK) when none is waiting, else as the
  // accept left it. The listener itself turns non-blocking at the first
  // call, so that a caller serving a batch of connections needs no look at
  // the queue before each accept.
  ReliSock* accept_waiting();

  // ---- bounds before the peer is authorized (reli_sock_unauthenticated) -------
  // A connection the daemon core reads commands from is held, from its first
  // read until the peer is authorized for a command, to bounds far below
  // TCP_MAX_MESSAGE_SIZE: each message at most the unauthenticated message
  // bound, and the messages of all such connections together at most the
  // unauthenticated total (a message's first kAlwaysRoomFor bytes always
  // have room, so that the handshake's small records pass a full total).
  // A packet past a bound closes the connection. Process-wide bounds, read
  // from TCP_MAX_UNAUTHENTICATED_MESSAGE_SIZE and TCP_MAX_UNAUTHENTICATED_BYTES
  // at the daemon's reconfiguration.
  static constexpr int64_t kAlwaysRoomFor = 4096;
  static void configure_unauthenticated_bounds();
  void hold_to_unauthenticated_bounds() { rcv_unauthenticated = true; }
  bool held_to_unauthenticated_bounds() const { return rcv_unauthenticated; }
  void lift_unauthenticated_bounds();
  // Bytes the held connections' messages have buffered, all together.
  static int64_t unauthenticated_bytes_held();

  // ---- a connected pair inside this process -----------------------------------
  // Connects this socket to other over the loopback interface.
  bool connect_socketpair(ReliSock& other);
  // As above over the protocol of ip_text, loopback only when it is a
  // loopback address.
  bool connect_socketpair(ReliSock& other, const char* ip_text);

  // ---- reverse connections through a connection broker ---------------------------
  // The broker's client calls these: before the peer is asked to connect
  // back, and with the accepted socket (or null when the attempt failed).
  void mark_reverse_connect_pending();
  void adopt_reverse_connection(ReliSock* accepted);

  // ---- ends of messages --------------------------------------------------------
  // As end_of_message, but a final packet that would block is stashed and
  // write_pending set; the result is then still 1.
  int end_of_message_nonblocking();
  // Sends what a non-blocking end of message left: 1 done, 2 (or 3) still
  // blocked, 0 failure.
  int finish_end_of_message();
  // While output is held, a blocking sender's finished messages wait in the
  // queue (end_of_message answers 1) until release_held_output or the next
  // read from this socket, which writes them first: a run of messages with
  // no answer between them leaves in one write. A server holds its own
  // messages of one turn so; the holder releases them before it waits for
  // the peer by any other way than a read, or hands the socket on.
  void hold_output() { output_held = true; }
  // Writes what was held and stops holding: 1 written (or nothing held), 0
  // the write failed.
  int release_held_output();

  // ---- bulk transfer outside the framing ----------------------------------------
  // direction: 0 decode, 1 encode, 2 the current one. Finishes the message
  // in progress so that raw bytes may follow; 0 when unread bytes remain.
  int prepare_for_nobuffering(int direction);
  // The count written, or -1. With send_length the count travels first as a
  // message of its own.
  int put_bytes_nobuffer(const char* data, int length, bool send_length);
  // The count read, or -1. With receive_length the count comes first as a
  // message of its own (0 reads nothing); else exactly max_length bytes.
  int get_bytes_nobuffer(char* buffer, int max_length, bool receive_length);
  // Raw bytes as they arrive, for a reader that takes them in a stream: at
  // least `least` under the time-out, and whatever more up to `most` came
  // with the same receive. The count, or -1. Not under a cipher.
  int get_bytes_arrived(char* buffer, int least, int most);

  // ---- files over the connection ------------------------------------------------
  // Results: 0 done; -1 failed (the connection is out of step); -2 the file
  // could not be opened or is a directory (an empty file travelled in its
  // place); -3 writing the received file failed (the rest was read); -5 the
  // byte limit was reached. A max_bytes below 0 is the default limit,
  // kDefaultMostFileBytes. A receiver refuses an announced size below 0 or
  // past its limit before it reads a byte of the body, and reads the body
  // under the call's deadline; file_failure() then says why it failed.
  static constexpr int GET_FILE_DISCARD = -10;  // as a descriptor: read and drop
  static constexpr int kFileChunk = 65536;
  static constexpr int kAesFileChunk = 262144;
  // A receiver of a file in the clear takes up to this much in one read.
  static constexpr int kFileReceiveBlock = 1 << 20;
  // The largest chunk a receiver accepts from an AES-GCM sender.
  static constexpr int64_t kMaxAnnouncedChunk = 16 * 1024 * 1024;
  // The largest file a receiver takes when its caller gives no limit.
  static constexpr int64_t kDefaultMostFileBytes = int64_t{1} << 40;
  // Why the last get_file failed ("" after a success): the size it refused,
  // or how far the body came before the call's deadline, the peer's close
  // or a failed read ended it.
  const std::string& file_failure() const { return file_failure_text; }
  int put_file(int64_t& size, int fd, int64_t offset = 0, int64_t max_bytes = -1,
               TransferQueueIo* xfer_q = nullptr);
  int put_file(int64_t& size, const char* source, int64_t offset = 0, int64_t max_bytes = -1,
               TransferQueueIo* xfer_q = nullptr);
  int put_empty_file(int64_t& size);
  int get_file(int64_t& size, int fd, bool flush_buffers, bool append = false,
               int64_t max_bytes = -1, TransferQueueIo* xfer_q = nullptr);
  int get_file(int64_t& size, const char* destination, bool flush_buffers, bool append = false,
               int64_t max_bytes = -1, TransferQueueIo* xfer_q = nullptr);
  int put_file_with_permissions(int64_t& size, const char* source, int64_t max_bytes = -1,
                                TransferQueueIo* xfer_q = nullptr);
  int get_file_with_permissions(int64_t& size, const char* destination, bool flush_buffers,
                                int64_t max_bytes = -1, TransferQueueIo* xfer_q = nullptr);

  // ---- X.509 proxy delegation over the connection ----------------------------------
  // 0 done, 1 continue later with get_x509_delegation_finish (only when
  // state_out is given), 2 failed.
  int get_x509_delegation(const char* destination, bool flush_buffers,
                          X509DelegationState** state_out);
  // 0 or 2; the state is used up either way.
  int get_x509_delegation_finish(const char* destination, bool flush_buffers,
                                 X509DelegationState* state);
  // 0 or -1.
  int put_x509_delegation(int64_t& size, const char* source, time_t expiration_time,
                          time_t* result_expiration_time);

  // ---- packets --------------------------------------------------------------------
  // 0 failure, 1 sent, 2 would block (this packet stashed), 3 an earlier
  // stashed packet still blocks (this one not tried).
  int snd_packet(const char* peer, int handle, int end_flag, int timeout);
  // 1 nothing left, 2 still blocks, 0 failure.
  int snd_finish_stash(const char* peer, int handle, int timeout);
  // 1 a packet stored, 2 would block, 0 failure.
  int rcv_packet(const char* peer, int handle, int timeout);
  // Writes the held messages (hold_output), blocking within the time-out;
  // 1 written or none held, 0 the write failed.
  int write_held_output();

  // ---- handshake digests --------------------------------------------------------------
  // Starts the digests over with the traffic that follows.
  void clear_header_digests();

  // ---- the TCP part of the serialized text -----------------------------------------------
  // "A*B*C*D*N" and, when N > 0, "*" and the 2N hexadecimal digits of the
  // final digests.
  std::string serialize_msg_info() const;
  const char* restore_msg_info(const char* text);

  // ---- state ----------------------------------------------------------------------------
  bool is_non_blocking() const { return non_blocking; }
  void set_non_blocking(bool on) { non_blocking = on; }
  // A packet or end of message waits to be written; the owner clears it
  // once the pending write is done.
  bool is_write_pending() const { return write_pending; }
  void clear_write_pending() { write_pending = false; }
  // The last read stopped because it would have blocked.
  bool is_read_would_block() const { return read_would_block; }
  void clear_read_would_block() { read_would_block = false; }
  int listening_state() const { return special_state; }
  // 1 on the end that connected (or adopted a reverse connection).
  int is_client() const { return client_side; }
  // The end that accepted: a socket handed over from elsewhere serves.
  void mark_server_side() {
    client_side = 0;
    forget_unbounded_wait();
  }
  // The end that asked for a reversed connection and accepted it.
  void mark_client_side() {
    client_side = 1;
    forget_unbounded_wait();
  }
  const char* connect_target_text() const { return connect_target; }
  // Whether the last blocking read failed at its bound (time-out, deadline
  // or a client's default wait), and that bound in seconds (the seconds it
  // waited, for a deadline).
  bool last_read_timed_out() const { return rcv_timed_out; }
  int last_read_waited_seconds() const { return rcv_waited_seconds; }
  // Whether that bound was the deadline of the whole call (begin_call).
  bool last_read_ended_call() const { return rcv_call_ended; }
  // Whether the last read failed for a message past TCP_MAX_MESSAGE_SIZE,
  // and that bound.
  bool last_read_too_long() const { return rcv_too_long; }
  int64_t message_limit() const {
    return rcv_message_cap >= 0 && rcv_message_cap < rcv_message_limit ? rcv_message_cap
                                                                       : rcv_message_limit;
  }
  // A caller that keeps what it reads (a list a server sends) bounds the
  // messages it reads from now on to what is left of its byte budget; the
  // smaller of this and TCP_MAX_MESSAGE_SIZE holds, and a message past it
  // closes the connection as one past TCP_MAX_MESSAGE_SIZE does.
  void bound_message_size(int64_t bytes) { rcv_message_cap = bytes < 0 ? 0 : bytes; }
  // When the last packet read found the connection ended by the peer: how
  // (closed or reset) and how far the message had come, as the words after
  // the peer's name ("closed the connection after the header of <what>,
  // before its body was whole"); "" when it did not, or sent no packet of
  // this protocol.
  std::string peer_end_text(const std::string& what) const;
  double sent_byte_count() const { return bytes_sent; }
  double received_byte_count() const { return bytes_received; }
  // The first bytes the peer sent when they were no packet header of this
  // protocol (a web server's answer, a banner): what a client shows of a
  // peer that is no daemon. Empty while the stream is framed.
  const std::string& unframed_start() const { return rcv_unframed_start; }
  // Bytes 0-31 the final sent digest, 32-63 the final received one, once
  // filled.
  const std::vector<unsigned char>& final_digests() const { return final_mds; }

  // ---- a resumed session ----------------------------------------------------------------
  // The client's request that resumes a cached session (of the cache of
  // session tag) went out whole on this connection. A peer that then ends
  // the connection before it sends a byte refused the session
  // (command_handshake/refused_resumption.h).
  void note_resumption_sent(const std::string& session_id, const std::string& session_tag);
  const std::string& resumed_session() const { return resumption_session_id; }
  const std::string& resumed_session_tag() const { return resumption_session_tag; }
  void forget_resumption();
  // A resumption went out, nothing has come back since, and the peer has
  // ended the connection: an end of file was read or waits to be, or the
  // connection was reset.
  bool resumption_closed_unanswered();

 protected:
  bool peer_closed_seen() const override { return rcv_eof_seen; }

 private:
  void keep_unframed_start(const unsigned char* header, int got);
  bool listening_for_connections() const;
  // The steps of rcv_packet. The header read gives what rcv_packet returns
  // (0 failed, 2 would block), or kPacketHeaderRead with the bytes got;
  // then the header's checks (end flag and length set), the packet's buffer
  // and digest, and the body's digest, unwrapping, MAC and place in the
  // message once it is read (what rcv_packet returns).
  static constexpr int kPacketHeaderRead = -1;
  int read_packet_header(const char* peer, int handle, int timeout, int header_size, int& got);
  bool packet_header_sound(const unsigned char* header, int got, int header_size, int& end_flag,
                           int& length);
  bool begin_packet_body(const unsigned char* header, int header_size, int length);
  int finish_packet_body(const unsigned char* header, int header_size, int end_flag);
  // The steps of a file's sending and receiving: the file handed to the
  // host whole, or read and sent in chunks (total counts what went out);
  // the size and chunk announced; the end: the empty-file marker, the flush.
  bool put_file_transmitted(int fd, int64_t bytes_to_send, TransferQueueIo* xfer_q, int64_t& total);
  bool put_file_chunks(int fd, int64_t bytes_to_send, int64_t chunk, bool aes,
                       TransferQueueIo* xfer_q, int64_t& total);
  bool get_file_header(int64_t& filesize, int64_t& chunk);
  // Refuses an announced size the receiver cannot take: the result to
  // return (-1 impossible, -5 past allowed), or 0.
  int refuse_file_size(int64_t filesize, int64_t allowed);
  // The reason a body read failed after total of filesize bytes.
  void note_file_body_failure(int64_t total, int64_t filesize);
  bool get_file_trailer(int fd, int64_t filesize, int64_t total, bool flush_buffers, bool aes);
  // Gives this listener the keep-alive (TCP_KEEPALIVE_INTERVAL) and
  // TCP_NODELAY its accepted sockets are to have: the host copies a
  // listener's options into each connection as it arrives, so an accept
  // costs no option call. Acts only when the setting changed since the last
  // time. A listener that was listening before it took them (one adopted
  // from elsewhere) gives each accepted socket its options itself.
  void give_listener_accepted_options();
  // The TCP_KEEPALIVE_INTERVAL this listener last took, or
  // kListenerOptionsUnset.
  static constexpr int kListenerOptionsUnset = -2147483647 - 1;
  int listener_keepalive = kListenerOptionsUnset;
  bool listener_options_inherited = false;
  // Whether accept_waiting made this listener non-blocking.
  bool listener_nonblocking = false;
  // The run behind both run_authentication forms; key_slot may be null.
  int start_authentication(CryptKey** key_slot, const char* methods, ErrorStack* errors,
                           int timeout, bool non_blocking, char** method_used);
  // The core of the two end_of_message forms.
  int finish_message();
  // Forgets the connection's framing state.
  void reset_framing();
  void reset_send_side();
  void reset_receive_side();
  int send_header_size() const { return snd_mac_mode == 1 ? kMacHeaderSize : kHeaderSize; }
  int receive_header_size() const { return rcv_mac_mode == 1 ? kMacHeaderSize : kHeaderSize; }
  // Unread bytes of the current buffer and of every later one.
  int64_t unread_in_chain() const;
  bool cfb_cipher_on() const;
  bool aes_cipher_installed() const;
  bool aes_encrypting() const;
  // Seals body_length bytes of body with the AAD of this direction into a
  // new packet after header (whose length field is rewritten); null on
  // failure.
  std::unique_ptr<Buf> seal_packet(unsigned char* header, int header_size,
                                   const unsigned char* body, int body_length);
  // snd_packet for the packet in snd_buf, or, when body is given, for a
  // packet of body_length caller bytes after snd_buf's header (AES-GCM
  // seals them from where they lie).
  int send_packet_of(const char* peer, int handle, int end_flag, int timeout,
                     const unsigned char* body, int body_length);
  // Whether the next room bytes of a call with left bytes to go are sealed
  // straight from the caller's bytes.
  bool direct_sealing_fits(int room, int left) const;
  // How many whole packets of a call with left bytes to go are written
  // straight from the caller's bytes (0: none, the queued path takes them).
  int direct_packet_count(int left) const;
  // Writes that many full packets of bytes, blocking; the bytes taken, or
  // -1.
  int emit_direct_packets(const unsigned char* bytes, int packets);
  // Appends n bytes to snd_buf (growing it when force), through the
  // Blowfish or triple-DES stream when one is on; the count, or -1.
  int append_to_packet(const unsigned char* bytes, int n, bool force);
  // Writes the queued packets: all of them, or in non-blocking mode what
  // one attempt takes. 1 all written, 2 some remain, 0 failure.
  int write_queued_packets(const char* peer, int handle, int timeout);
  // The Blowfish or triple-DES stream over n bytes into out (may be in).
  bool run_stream_cipher(const unsigned char* in, int n, unsigned char* out, bool encrypting);
  // The AAD's two digests for the first AES-GCM packet of a direction.
  bool fill_handshake_aad(bool sending, unsigned char aad[64]);
  // Opens rcv_tmp_buf's body in place, or into the landing area (below)
  // when it fits there, emptying rcv_tmp_buf and setting landed; false on
  // failure.
  bool open_packet(const unsigned char* header, int header_size, bool& landed);
  // Hands a received buffer whose bytes are done with to the kept ones.
  void recycle_received(std::unique_ptr<Buf> done);
  // Landing plain and MAC packets (reli_sock_landing.cpp). Whether the
  // body of length bytes whose header was just read lands; reading it
  // there (and, in one look, the whole packets after it that have
  // arrived); 1 or 0 as rcv_packet.
  bool landing_takes(int length) const;
  int land_packet(const char* peer, int handle, int timeout, int end_flag, int length);
  // The look: length when this body landed, 0 when it has not all
  // arrived, -1 on failure.
  int land_ahead(int handle, int length);
  // The next packet the look landed, checked and counted; 1 or 0.
  int take_landed_packet();
  int finish_landed(int end_flag, int length, const unsigned char* mac);
  void end_landing();
  // A wait that neither a time-out nor (for a read) a deadline bounds
  // (reli_sock_client_waits.cpp): on the connecting end the session
  // deadline's length, else none.
  int unbounded_wait_seconds() const override;
  // rcv_packet under read_wait_seconds, noting whether a failure came at
  // that bound or at the call's deadline.
  int pull_bounded_packet();
  // The deadline of a blocking body read (monotonic nanoseconds, 0 none).
  int64_t body_read_due(int timeout) const;
  void drop_send_digest_when_done();
  void drop_recv_digest_when_done();
  const char* peer_for_io();
  // Reads for rcv_packet: non-blocking as the socket is, else blocking
  // under the message's one deadline, which the first bytes of a message
  // start. Results as quarlo_read.
  int read_header_bytes(const char* peer, int handle, char* into, int n, int timeout);
  // Reads n body bytes into rcv_tmp_buf and, when header_follows, what of
  // the next packet's header came with them (never more than that header,
  // so nothing past this message is taken from the socket).
  int read_body_bytes(const char* peer, int handle, int n, int timeout, bool header_follows);
  // Copies up to n bytes taken ahead; the count.
  int take_ahead(void* into, int n);
  // Points rcv_tmp_buf at the next n bytes taken ahead when the block may
  // be lent and holds them all; false when they must be copied instead.
  bool lend_ahead(int n);
  // Moves the read position of the bytes taken ahead n bytes on.
  void skip_ahead(size_t n);
  // Takes ahead the packets of this message that have already arrived
  // after the body_left bytes of the current packet (which announced more).
  void read_ahead(const char* peer, int handle, int body_left);
  // The monotonic deadline of the stream's due time; 0 when none is set.
  int64_t stream_due_monotonic();
  // Whether one more packet of length bytes keeps the message within its
  // bound; past it the connection is closed.
  bool message_has_room_for(int length);
  // The same under the unauthenticated bounds; the packet's bytes count in
  // the total until the message is done with.
  bool unauthenticated_room_for(int length);
  void release_unauthenticated_share();
  // Empties the chain: the received message is done with.
  void forget_received_message();
  // An empty buffer for a packet body of capacity bytes: a kept one when
  // there is one (a message of many packets costs no allocation per
  // packet), else a new one; null when memory is out.
  std::unique_ptr<Buf> receive_buffer(int capacity);
  // Gives rcv_tmp_buf, still without an area, a kept packet's area
  // (spare_packets.h) when one is large enough: for a body that is copied
  // or read on its own rather than lent from a read-ahead block.
  void use_kept_area();

  // Receive side.
  unsigned char rcv_saved_mac[16] = {};
  int rcv_mac_mode = 0;
  std::unique_ptr<DigestMac> rcv_mac;
  bool rcv_partial = false;
  int rcv_remaining = 0;
  unsigned char rcv_raw_length[4] = {};
  int rcv_end_flag = 0;
  unsigned char rcv_raw_header[kMacHeaderSize] = {};
  std::unique_ptr<Buf> rcv_tmp_buf;
  BufChain rcv_chain;
  // Buffers of finished messages kept for the next packets, without their
  // areas (at most kMostReceiveSpares); their areas of a packet's size go
  // to the process's kept packets.
  std::vector<std::unique_ptr<Buf>> rcv_spares;
  static constexpr size_t kMostReceiveSpares = 64;
  // While a blocking get_bytes pulls an AES-GCM message that has nothing in
  // the chain yet: the caller's area, where its packets open straight into
  // their final place while they fit one after another, its size and the
  // bytes opened there so far. The first packet that goes to the chain
  // instead ends the landing (rcv_land null), so the order holds.
  unsigned char* rcv_land = nullptr;
  int rcv_land_size = 0;
  int rcv_landed = 0;
  // Packets a look landed whole, waiting for their checks, from rcv_pre_at.
  struct LandedHeader {
    int end_flag;
    int length;
    unsigned char mac[16];
  };
  std::vector<LandedHeader> rcv_pre;
  size_t rcv_pre_at = 0;
  bool rcv_ready = false;
  bool rcv_eof_seen = false;
  std::string rcv_unframed_start;
  // Header bytes a non-blocking read has in hand, waiting for the rest.
  int rcv_header_got = 0;
  // The start of the next packet's header, read together with a body that
  // announced more packets of its message.
  unsigned char rcv_next_header[kMacHeaderSize] = {};
  int rcv_next_got = 0;
  // Bytes of the current message taken from the socket ahead of the packet
  // being read, from rcv_ahead_at on: whole packets that had already
  // arrived, never a byte past the message's last packet.
  // rcv_ahead is a shared block (read_ahead_blocks.h); rcv_ahead_end marks
  // the bytes taken into it. When the look filled much of the block, the
  // packets' buffers point into it rather than copy (rcv_ahead_lent), so
  // a block pins at most about twice the bytes it carries.
  SharedBlock rcv_ahead;
  size_t rcv_ahead_at = 0;
  size_t rcv_ahead_end = 0;
  bool rcv_ahead_lent = false;
  // rcv_ahead holds whole messages take_arrived_messages took, in a block of
  // their size (not a read-ahead block): dropped once they are read.
  bool rcv_ahead_small = false;
  // The last body read brought the whole next header too: data is queuing
  // up, and a look ahead is likely to find whole packets.
  bool rcv_backlog = false;
  // Body bytes buffered for the message being received, and the bound on
  // them (TCP_MAX_MESSAGE_SIZE, read on first use; -1 until then).
  int64_t rcv_message_bytes = 0;
  int64_t rcv_message_limit = -1;
  // The caller's bound below it (bound_message_size); -1 none.
  int64_t rcv_message_cap = -1;
  // Held to the unauthenticated bounds, and this message's bytes counted
  // in their total.
  bool rcv_unauthenticated = false;
  int64_t rcv_unauthenticated_share = 0;
  // A blocking read of a message shares one deadline (monotonic
  // nanoseconds, 0 none) from the message's first bytes on.
  bool rcv_message_begun = false;
  int64_t rcv_message_due = 0;
  // The bound its first read took and when that read began.
  int rcv_message_wait = 0;
  int64_t rcv_message_began = 0;

  // Send side.
  int snd_mac_mode = 0;
  std::unique_ptr<DigestMac> snd_mac;
  // Finished packets not yet written: a blocking sender's batch, or what a
  // non-blocking write left (the stash).
  PacketQueue snd_queue{kPacketCapacity};
  // The last write failed: packets go out one by one again, so that a peer
  // that is gone fails the next send at once, until a write succeeds.
  bool snd_write_failed = false;
  // hold_output: finished messages wait in snd_queue.
  bool output_held = false;
  std::unique_ptr<Buf> snd_buf;

  int special_state = 0;
  int ignore_next_encode_eom = 0;
  int ignore_next_decode_eom = 0;
  // Counts of application bytes; kept in double so that they stay exact far
  // beyond what a float counts.
  double bytes_sent = 0;
  double bytes_received = 0;
  // The session a resumption sent on this connection names, the tag of its
  // cache, and bytes_received when it went out.
  std::string resumption_session_id;
  std::string resumption_session_tag;
  double received_at_resumption = 0;
  int client_side = 0;
  bool rcv_timed_out = false;
  bool rcv_call_ended = false;
  bool rcv_too_long = false;
  // How the peer ended the connection in the last packet read, and how far
  // the message had come then (peer_end_text).
  enum class PeerEnd { kNone, kClosed, kReset };
  PeerEnd rcv_peer_end = PeerEnd::kNone;
  bool rcv_peer_end_after_header = false;
  int64_t rcv_peer_end_message_bytes = 0;
  void note_peer_end(bool after_header);
  int rcv_waited_seconds = 0;
  char* connect_target = nullptr;
  // The broker client of a pending reverse connection, or empty.
  classy_counted_ptr<ReverseConnectClient> rlb_client;
  char* shared_port_id = nullptr;
  Authentication* auth_in_progress = nullptr;
  bool authentication_pending = false;
  // The result of this socket's one authentication run; -1 when it ran
  // elsewhere (a handed-over socket) or not at all.
  int authentication_result = -1;
  bool write_pending = false;
  bool read_would_block = false;
  bool non_blocking = false;

  // Handshake digests.
  std::unique_ptr<HandshakeDigest> send_md;
  std::unique_ptr<HandshakeDigest> recv_md;
  std::vector<unsigned char> final_mds;
  bool final_send_digest = false;
  bool final_recv_digest = false;
  bool send_digest_done = false;
  bool recv_digest_done = false;
  std::string file_failure_text;
};

// The bound of a client's wait that nobody else bounds: the length of the
// session deadline (SEC_TCP_SESSION_DEADLINE, 120 s by default).
int client_default_wait_seconds();

// The block callbacks of a delegation over a ReliSock (the argument): a
// 64-bit length, the bytes, and the end of the message. 0 or -1.
int relisock_gsi_get(void* arg, void** bufp, size_t* sizep);
int relisock_gsi_put(void* arg, void* buf, size_t size);

}  // namespace quarlo
