// Small free functions over address texts and socket addresses: forming
// "<host:port>" texts, taking the host or port out of one, checking that a
// text is a numeric contact address, comparing host names and domains, and
// reading a socket's own and peer addresses.
#pragma once

#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// "<[host]:port>" when host holds ':', else "<host:port>".
MyString make_sinful_text(const char* host, int port);
// The same into buffer (snprintf-bounded); the formatter's count, or -1.
int make_sinful_text(char* buffer, int size, const char* host, int port);

// The address of a numeric contact text, without brackets; false when
// from_sinful refuses the text.
bool ip_text_of_sinful(const char* sinful, MyString& out);

// The host of "<host:port>", "[v6]:port", "user@host" and the like; a
// malloc'd copy (the caller frees) or NULL.
char* host_part_of_address(const char* text);
// The port of such a text, or -1.
int port_part_of_address(const char* text);

// host lies in domain: a case-blind suffix on a '.' boundary ("a.b.c" in
// "b.c" and ".b.c", "ab.c" not in "b.c").
bool host_within_domain(const char* host, const char* domain);

// "<ipv4:...>" or "<[ipv6]:...>" with a closing '>'; each step logged at
// D_HOSTNAME. Host names do not count.
bool is_sinful_text(const char* text);
// The port of a valid contact text, else 0.
int port_of_sinful_text(const char* text);

// 1 when both names resolve to the same official name (or are the same
// text), 0 when not (or when one is NULL), -1 when one does not resolve.
int same_host(const char* name1, const char* name2);

// "<ip:port>" of the socket's local address, a wildcard replaced by the
// local host's address; "" on failure. One process-wide buffer that the next
// call overwrites.
const char* local_sinful_of_socket(int socket);

// getpeername() / getsockname(): 0 with out set, or the call's failure with
// out untouched.
int sockaddr_getpeername(int socket, quarlo_sockaddr& out);
int sockaddr_getsockname(int socket, quarlo_sockaddr& out);

// The scope id of an IPv6 link-local address cannot be determined here:
// always ends the process.
[[noreturn]] unsigned ipv6_get_scope_id();

}  // namespace quarlo
