// Records on a stream: how a Jovalin record travels inside one message.
//
// Wire form, every item a value of the typed stream:
//   int     count of the attribute items that follow
//   count items, each either
//     a string "name = expression" (classic text, old syntax), or
//     the string "ZKM" and then that line sent as a secret (encrypted for
//     this one value)
//   two strings, empty when sent, read and dropped (left out when both ends
//     agreed on NO_TYPES / READ_NO_TYPES)
// A private attribute travels as a secret when the stream can encrypt one
// value (a session key, not already encrypting, peer not older than 7.1.3),
// plainly otherwise, and not at all with NO_PRIVATE. While the server-time
// switch (publish_server_time) is on, one more item "ServerTime = <now>" is
// sent and counted.
//
// Readers accept both item kinds, whatever options the sender used. A
// negative count, an unreadable item and an unreadable secret fail the
// read; the record then holds the items inserted so far. The count never
// decides how much is allocated: the reading loop is bounded by the data.
//
// Name sets (whitelists, extra secret sets) are ordered and compare names
// without regard to case.
#pragma once

#include <cstddef>

#include "jovalin/support/case_blind_names.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class ReliSock;
class Stream;
class StringList;

// Options of the record writer (bit mask).
enum RecordSendOption {
  NO_PRIVATE = 1,              // leave private attributes out
  NO_TYPES = 2,                // omit the two type strings
  NON_BLOCKING = 4,            // on a TCP socket, send without blocking
  NO_REFERENCE_EXPANSION = 8,  // use the whitelist exactly as given
};

// Options of getJovalinWithOptions (bit mask).
enum RecordReadOption {
  READ_ALWAYS_PARSE = 1,     // parse every value into a tree at once
  READ_NO_TYPES = 2,         // the sender left the type strings out
  READ_MERGE = 8,            // add to the record instead of replacing it
  READ_FAST_LITERALS = 16,   // plain booleans, numbers and strings become literals unparsed
  READ_DEFERRED_PARSE = 32,  // leave values for the record to parse on first use
};

// Every attribute, no options: 1 sent, 0 at the first failed put.
int emitJovalin(Stream& stream, const jovalin::Jovalin& record);
// With options, an optional whitelist and an optional extra set of names to
// treat as private. 1 sent, 0 failed, 2 sent with output still waiting on a
// non-blocking TCP socket (the caller finishes the message later).
int emitJovalin(Stream& stream, const jovalin::Jovalin& record, int options,
                const jovalin::NameSet* whitelist, const jovalin::NameSet* extra_secrets);

// Replaces the record's attributes with those of the next record on the
// stream; the type strings must follow.
bool getJovalin(Stream& stream, jovalin::Jovalin& record);
// The same for a record dropped once read (a command's handshake record):
// its values skip the expression cache, whose entries would die with it.
bool getTransientJovalin(Stream& stream, jovalin::Jovalin& record);
// A new record read with getJovalin, or null (nothing left behind).
jovalin::Jovalin* readNewJovalin(Stream& stream);
// getJovalin with the socket non-blocking for the call: 1 read, 0 failed, 2
// read while a wait would have blocked (the rest is to come).
int getJovalinNonBlocking(ReliSock& sock, jovalin::Jovalin& record);
// A reader taking RecordReadOption bits.
bool getJovalinWithOptions(Stream& stream, jovalin::Jovalin& record, int options);
// Reads every item into one record text and parses it at once; an item
// "ConcurrencyLimit.X = ..." becomes ConcurrencyLimit_X. No type strings
// follow the items.
bool getJovalinBulk(Stream& stream, jovalin::Jovalin& record);

// Adds every string of the list; the set's size afterwards.
std::size_t addNamesFromList(StringList& list, jovalin::NameSet& names);
// Adds the names an attribute holds: a string is cut at any of ", \t\r\n";
// a list (with take_lists) gives one name per string element.
//   0   the record does not define the attribute, or the set stays empty
//   1   the set is not empty afterwards
//  -1   the attribute cannot be evaluated
//  -2   the value (or a list element) is not a string
int addNamesFromAttribute(const jovalin::Jovalin& record, const char* name, jovalin::NameSet& names,
                          bool take_lists);

// Switches a TCP socket's non-blocking mode for a scope and gives the old
// mode back when the scope ends, exceptions included.
class NonBlockingScope {
 public:
  NonBlockingScope(ReliSock& sock, bool non_blocking);
  ~NonBlockingScope();
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

 private:
  ReliSock& sock_;
  bool saved_;
};

}  // namespace quarlo
