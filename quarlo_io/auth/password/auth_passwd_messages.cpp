// The three messages of the password and token exchange, and the checks
// each end makes of what it received. Status 1 is a communication failure
// (nothing more is sent); -1 travels to the peer in place of data.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/password/auth_passwd_seeds.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

// Carries out the exchange as three messages, with a send and a receive function for each.
// client_send_one delivers the name and ra, server_send answers with both names, both challenges
// and hkt, and client_send_two returns the name, rb and hk. client_check_t has to run between the
// last two, because it copies the server's b and rb into the client's message, where calculate_hk
// needs rb. server_receive_two stores the client's hk, which server_check_hk then compares with
// its own. Senders and receivers must list the same fields in the same order.
constexpr int kNameBuffer = 1024;

int text_length(const char* text) { return text ? static_cast<int>(strlen(text)) : 0; }

// Sends or receives exactly length raw bytes (nothing for length 0).
bool code_bytes(ReliSock* sock, unsigned char* bytes, int length) {
  return length == 0 || (bytes != nullptr && sock->code_block_ok(bytes, length));
}

// Reads a length that must lie in [0, limit] and then that many bytes.
bool get_sized_bytes(ReliSock* sock, int& length, unsigned char* buffer, int limit) {
  // The range is tested before any byte is read, so the peer's length cannot run past the buffer.
  // Zero is accepted because a message with a failure status carries empty fields; callers that
  // need a full challenge test for kChallenge themselves.
  return sock->code(length) && length >= 0 && length <= limit && code_bytes(sock, buffer, length);
}

unsigned char* copy_challenge(const unsigned char* bytes) {
  if (!bytes) return nullptr;
  auto* copy = static_cast<unsigned char*>(malloc(kChallenge));
  if (copy) memcpy(copy, bytes, kChallenge);
  return copy;
}

// The old challenge is freed before the copy is made, so bytes must not point to it. After a null
// source or a failed malloc the target is null, which the caller has to test.
void replace_challenge(unsigned char*& target, const unsigned char* bytes) {
  if (target) OPENSSL_cleanse(target, kChallenge);
  free(target);
  target = copy_challenge(bytes);
}

}  // namespace

// Sends status, name, token (token mode) and ra. A missing name or ra turns status 0 into -1, and
// the message still goes out so that the server learns of it. Returns the status sent, or 1 when
// the socket fails.
int Quarlo_Auth_Passwd::client_send_one(int client_status, PasswdMessage* message) {
  char* name = message->a;
  int name_length = text_length(name);
  if (client_status == 0 && (name == nullptr || message->ra == nullptr || name_length == 0)) {
    dprintf(D_SECURITY, "Client error: NULL in send?\n");
    client_status = -1;
  }
  int ra_length = kChallenge;
  unsigned char* ra = message->ra;
  char empty[] = "";
  // A failure keeps the shape of the message: the lengths become 0, the name an empty string, and
  // code_bytes skips the null ra. The server can thus read the usual sequence of fields.
  if (client_status != 0) {
    name_length = 0;
    name = empty;
    ra_length = 0;
    ra = nullptr;
  }
  dprintf(D_SECURITY, "Client sending: %d, %d(%s), %d\n", client_status, name_length, name,
          ra_length);

  ReliSock* sock = socket();
  sock->encode();
  // The token field is on the wire in token mode alone, and server_receive_one makes the same
  // test. Ends in different modes would read each other's fields out of step.
  std::string token = mode_ == kTokenMode ? message->token : std::string();
  if (!sock->code(client_status) || !sock->code(name_length) || !sock->code(name) ||
      (mode_ == kTokenMode && !sock->code(token)) || !sock->code(ra_length) ||
      !code_bytes(sock, ra, ra_length) || !sock->end_of_message()) {
    dprintf(D_SECURITY, "Error sending to server (first message).  Aborting...\n");
    return 1;
  }
  return client_status;
}

// Calculates hkt itself, so a, b, ra, rb and keys->ka must be in place before the call. If one of
// the four fields is missing or the hash fails, the client is sent -1 with empty fields. Returns
// the status sent, or 1 when the socket fails.
int Quarlo_Auth_Passwd::server_send(int server_status, PasswdMessage* message, PasswdKeys* keys) {
  dprintf(D_SECURITY, "In server_send: %d.\n", server_status);
  if (server_status == 0) {
    if (!message->a || !message->b || !message->ra || !message->rb) {
      dprintf(D_SECURITY, "Error: NULL or zero length string in T!\n");
      server_status = -1;
    } else if (!calculate_hkt(message, keys)) {
      server_status = -1;
    }
  }
  char empty[] = "";
  char* a = message->a;
  char* b = message->b;
  unsigned char* ra = message->ra;
  unsigned char* rb = message->rb;
  unsigned char* hkt = message->hkt;
  int a_length = text_length(a);
  int b_length = text_length(b);
  int ra_length = kChallenge;
  int rb_length = kChallenge;
  // Read after calculate_hkt, which sets both the hash and its length.
  int hkt_length = message->hkt_len;
  if (server_status != 0) {
    a = b = empty;
    a_length = b_length = ra_length = rb_length = hkt_length = 0;
    ra = rb = hkt = nullptr;
  }
  dprintf(D_SECURITY, "Server send '%s', '%s', %d %d %d\n", a ? a : "", b ? b : "", ra_length,
          rb_length, hkt_length);

  ReliSock* sock = socket();
  sock->encode();
  if (!sock->code(server_status) || !sock->code(a_length) || !sock->code(a) ||
      !sock->code(b_length) || !sock->code(b) || !sock->code(ra_length) ||
      !code_bytes(sock, ra, ra_length) || !sock->code(rb_length) ||
      !code_bytes(sock, rb, rb_length) || !sock->code(hkt_length) ||
      !code_bytes(sock, hkt, hkt_length) || !sock->end_of_message()) {
    dprintf(D_SECURITY, "Error sending to client.  Aborting...\n");
    return 1;
  }
  return server_status;
}

// Sends the name, rb and the client's proof hk. The name and rb are tested whatever status comes
// in, and a missing one makes it -1. Since hk is calculated here, rb must already have been copied
// from the server's message.
int Quarlo_Auth_Passwd::client_send_two(int client_status, PasswdMessage* message,
                                        PasswdKeys* keys) {
  dprintf(D_SECURITY, "In client_send_two.\n");
  char empty[] = "";
  char* name = message->a;
  if (name == nullptr) {
    dprintf(D_SECURITY, "Client error: don't know my own name?\n");
    client_status = -1;
  } else if (message->rb == nullptr) {
    dprintf(D_SECURITY, "Can't send null for random string.\n");
    client_status = -1;
  } else if (name[0] == '\0') {
    dprintf(D_SECURITY, "Client error: I have no name?\n");
    client_status = -1;
  }
  if (client_status == 0) {
    if (calculate_hk(message, keys)) {
      dprintf(D_SECURITY, "Client calculated hk.\n");
    } else {
      dprintf(D_SECURITY, "Client can't calculate hk.\n");
      client_status = -1;
    }
  }
  int name_length = text_length(name);
  int rb_length = kChallenge;
  int hk_length = message->hk_len;
  unsigned char* rb = message->rb;
  unsigned char* hk = message->hk;
  // Replaces a null name as well, which the log line and the socket call below would otherwise be
  // handed.
  if (client_status != 0) {
    name = empty;
    name_length = rb_length = hk_length = 0;
    rb = hk = nullptr;
  }
  dprintf(D_SECURITY, "Client sending: %d(%s) %d %d\n", name_length, name, rb_length, hk_length);

  ReliSock* sock = socket();
  sock->encode();
  if (!sock->code(client_status) || !sock->code(name_length) || !sock->code(name) ||
      !sock->code(rb_length) || !code_bytes(sock, rb, rb_length) || !sock->code(hk_length) ||
      !code_bytes(sock, hk, hk_length) || !sock->end_of_message()) {
    dprintf(D_SECURITY, "Error sending to server (second message).  Aborting...\n");
    client_status = 1;
  }
  dprintf(D_SECURITY, "Sent ok.\n");
  return client_status;
}

// Reads the server's message into buffers of fixed size. They pass to server_message only when the
// server's status is 0 and both challenges are complete; on the other paths they are freed here.
// Returns the server's status, -1 for a challenge of the wrong length, or 1 for a local or socket
// failure, which also sets *client_status.
int Quarlo_Auth_Passwd::client_receive(int* client_status, PasswdMessage* server_message) {
  int server_status = 1;
  char* a = static_cast<char*>(calloc(kNameBuffer, 1));
  char* b = static_cast<char*>(calloc(kNameBuffer, 1));
  auto* ra = static_cast<unsigned char*>(calloc(kChallenge, 1));
  auto* rb = static_cast<unsigned char*>(calloc(kChallenge, 1));
  auto* hkt = static_cast<unsigned char*>(calloc(kHashBuffer, 1));
  auto release = [&] {
    free(a);
    free(b);
    free(ra);
    free(rb);
    free(hkt);
  };
  if (!a || !b || !ra || !rb || !hkt) {
    dprintf(D_SECURITY, "Malloc error.  Aborting...\n");
    *client_status = 1;
    release();
    return 1;
  }

  int a_length = 0;
  int b_length = 0;
  int ra_length = 0;
  int rb_length = 0;
  int hkt_length = 0;
  ReliSock* sock = socket();
  sock->decode();
  if (!sock->code(server_status) || !sock->code(a_length) || !sock->get(a, kNameBuffer) ||
      !sock->code(b_length) || !sock->get(b, kNameBuffer) ||
      !get_sized_bytes(sock, ra_length, ra, kChallenge) ||
      !get_sized_bytes(sock, rb_length, rb, kChallenge) ||
      !get_sized_bytes(sock, hkt_length, hkt, kHashBuffer) || !sock->end_of_message()) {
    dprintf(D_SECURITY, "Error communicating with server.  Aborting...\n");
    *client_status = 1;
    release();
    return 1;
  }

  if (server_status == 0) {
    // get_sized_bytes lets shorter challenges through, and later comparisons read kChallenge
    // bytes, so the exact length is required here.
    if (ra_length == kChallenge && rb_length == kChallenge) {
      // The old contents go first; assigning over them would leak the buffers.
      server_message->release();
      server_message->a = a;
      server_message->b = b;
      server_message->ra = ra;
      server_message->rb = rb;
      server_message->hkt = hkt;
      server_message->hkt_len = hkt_length;
      dprintf(D_SECURITY, "Wrote server ra.\n");
      return 0;
    }
    dprintf(D_SECURITY, "Incorrect protocol.\n");
    server_status = -1;
  }
  dprintf(D_SECURITY, "Server sent status indicating not OK.\n");
  release();
  return server_status;
}

// Reports two things: the return value is the client's status, and this end's own failures go into
// *server_status. A challenge of the wrong length therefore sets *server_status to -1 while the
// return value stays 0, and callers must look at both.
int Quarlo_Auth_Passwd::server_receive_one(int* server_status, PasswdMessage* client_message) {
  auto* ra = static_cast<unsigned char*>(calloc(kChallenge, 1));
  if (!ra) {
    dprintf(D_SECURITY, "Malloc error 6.\n");
    *server_status = 1;
    return 1;
  }
  int client_status = 1;
  int name_length = 0;
  char* name = nullptr;
  std::string token;
  int ra_length = 0;
  ReliSock* sock = socket();
  sock->decode();
  if (!sock->code(client_status) || !sock->code(name_length) || !sock->get(name) ||
      (mode_ == kTokenMode && !sock->get(token)) ||
      !get_sized_bytes(sock, ra_length, ra, kChallenge) || !sock->end_of_message()) {
    dprintf(D_SECURITY, "Error communicating with client.  Aborting...\n");
    *server_status = 1;
    free(name);
    free(ra);
    return 1;
  }
  dprintf(D_SECURITY, "Received: %d, %d(%s), %d\n", client_status, name_length, name ? name : "",
          ra_length);

  // When either end has failed, the fields just read are dropped and client_message stays as it
  // was.
  if (client_status == 0 && *server_status == 0) {
    if (ra_length != kChallenge) {
      dprintf(D_SECURITY, "Bad length on received data: %d.\n", ra_length);
      *server_status = -1;
    } else {
      free(client_message->a);
      client_message->a = name;
      client_message->token = token;
      free(client_message->ra);
      client_message->ra = ra;
      // Returns before the frees below, because name and ra now belong to client_message.
      return client_status;
    }
  }
  free(name);
  free(ra);
  return client_status;
}

// Takes in the client's proof. With *server_status 0, client_message must already hold the
// expected a and rb, or the call fails before reading. As in server_receive_one, the client's
// status is returned and this end's goes into *server_status. The hk is stored here and judged
// later by server_check_hk.
int Quarlo_Auth_Passwd::server_receive_two(int* server_status, PasswdMessage* client_message) {
  auto* rb = static_cast<unsigned char*>(calloc(kChallenge, 1));
  auto* hk = static_cast<unsigned char*>(calloc(kHashBuffer, 1));
  if (!rb || !hk) {
    dprintf(D_SECURITY, "Malloc error 4.\n");
    free(rb);
    free(hk);
    *server_status = 1;
    return 1;
  }
  if (*server_status == 0 && (client_message->a == nullptr || client_message->rb == nullptr)) {
    dprintf(D_SECURITY, "Can't compare to null.\n");
    free(rb);
    free(hk);
    *server_status = 1;
    return 1;
  }

  int client_status = 1;
  int name_length = 0;
  char* name = nullptr;
  int rb_length = 0;
  int hk_length = 0;
  ReliSock* sock = socket();
  sock->decode();
  if (!sock->code(client_status) || !sock->code(name_length) || !sock->get(name) ||
      !get_sized_bytes(sock, rb_length, rb, kChallenge) ||
      !get_sized_bytes(sock, hk_length, hk, kHashBuffer) || !sock->end_of_message()) {
    dprintf(D_SECURITY, "Error communicating with client.  Aborting...\n");
    free(name);
    free(rb);
    free(hk);
    *server_status = 1;
    return 1;
  }

  // The message has been read to its end even if this end had failed before; its contents are then
  // ignored.
  if (client_status != 0 || *server_status != 0) {
    dprintf(D_SECURITY, "Error from client.\n");
  } else {
    const char* expected = client_message->a;
    // The announced length must fit both the name received and the one expected: for "x@d" it has
    // to be 3. The length of rb is tested first, so memcmp compares a complete challenge.
    const bool consistent = rb_length == kChallenge && name != nullptr &&
                            name_length == text_length(name) &&
                            name_length == text_length(expected) && strcmp(name, expected) == 0 &&
                            memcmp(rb, client_message->rb, kChallenge) == 0;
    if (consistent) {
      free(client_message->hk);
      client_message->hk = hk;
      client_message->hk_len = hk_length;
      // client_message owns the buffer now; with null here the free below does nothing.
      hk = nullptr;
    } else {
      dprintf(D_SECURITY, "Received inconsistent data.\n");
      *server_status = -1;
    }
  }
  free(name);
  free(rb);
  free(hk);
  return client_status;
}

// Checks the server's reply against what the client sent. Returns 0 to go on, -1 for a reply that
// is incomplete or does not fit, and 1 when memory runs out.
int Quarlo_Auth_Passwd::client_check_t(PasswdMessage* client_message, PasswdMessage* server_message,
                                       PasswdKeys* keys) {
  if (!client_message->a || !client_message->a[0] || !client_message->ra || !server_message->a ||
      !server_message->a[0] || !server_message->b || !server_message->b[0] || !server_message->ra ||
      !server_message->rb || !server_message->hkt || server_message->hkt_len == 0) {
    dprintf(D_SECURITY, "Error: unexpected null.\n");
    return -1;
  }
  // calculate_hkt works on a single message, so the server's b and rb join the client's own a and
  // ra here. The hash is thereby recomputed over the values this client sent and not over their
  // echo.
  replace_text(client_message->b, server_message->b);
  replace_challenge(client_message->rb, server_message->rb);
  if (!client_message->b || !client_message->rb) {
    dprintf(D_SECURITY, "Malloc error 3.\n");
    return 1;
  }
  if (strcmp(client_message->a, server_message->a) != 0) {
    dprintf(D_SECURITY, "Error: server message T contains wrong client name.\n");
    return -1;
  }
  // The server must return the ra of this run; a reply made for another run would carry a
  // different one.
  if (memcmp(client_message->ra, server_message->ra, kChallenge) != 0) {
    dprintf(D_SECURITY,
            "Error: server message T contains different random string than what I sent.\n");
    return -1;
  }
  if (!calculate_hkt(client_message, keys)) {
    dprintf(D_SECURITY, "Error calculating hmac.\n");
    return -1;
  }
  if (memcmp(client_message->hkt, server_message->hkt, client_message->hkt_len) != 0) {
    dprintf(D_SECURITY, "Hash supplied by server doesn't match that calculated by the client.\n");
    return -1;
  }
  return 0;
}

// Checks the client's proof. Name and rb must equal the server's own copies, and hk is then
// recomputed from those copies into server_message, replacing any hk it held. Returns 0 on a
// match, otherwise -1.
int Quarlo_Auth_Passwd::server_check_hk(PasswdMessage* client_message,
                                        PasswdMessage* server_message, PasswdKeys* keys) {
  if (!client_message->a || !client_message->rb || !client_message->hk ||
      client_message->hk_len == 0) {
    dprintf(D_SECURITY, "Error: unexpected NULL.\n");
    return -1;
  }
  if (!server_message->a || strcmp(client_message->a, server_message->a) != 0) {
    dprintf(D_SECURITY, "Error: client message contains wrong server name.\n");
    return -1;
  }
  if (!server_message->rb || memcmp(client_message->rb, server_message->rb, kChallenge) != 0) {
    dprintf(D_SECURITY, "Error: client message contains wrong random rb.\n");
    return -1;
  }
  if (!calculate_hk(server_message, keys)) {
    dprintf(D_SECURITY, "Error calculating hmac.\n");
    return -1;
  }
  // Equal lengths are established first, so memcmp stays within what both ends produced.
  if (client_message->hk_len != server_message->hk_len ||
      memcmp(client_message->hk, server_message->hk, server_message->hk_len) != 0) {
    dprintf(D_SECURITY, "Hash supplied by client doesn't match that calculated by the server.\n");
    return -1;
  }
  return 0;
}

}  // namespace quarlo
