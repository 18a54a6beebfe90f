/*
 * Plays a small collector in memory: it stores the records that updates bring, answers queries
 * from them, and can be told to misbehave. The start function creates one Collector and registers
 * its methods for the update, query, token and control commands. Updates fill the store through
 * readUpdate, whether they open a connection or follow on a kept one, and queries walk that store
 * in order of first arrival. The control command sets the fault that later queries act out and the
 * reply that later token requests get, and returns the counters and the store for a test to check.
 * The Collector must outlive its registrations, because the daemon core calls it by plain pointer.
 */
#include "tests/support/test_daemon/collector_role.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/threads/enable_parallel.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/matching/compat_jovalin_match.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace quarlo_test {
namespace collector_role {
namespace {

using Handler = quarlo::CommandHandlercpp;
using SocketHandler = quarlo::DaemonCoreInterface::SocketHandler;
// Tells the loop that the handler has kept the stream, so the loop must not delete it.
constexpr int kKept = quarlo::DaemonCoreInterface::STREAM_KEPT;
// A non-blocking client writes its records only once its start completed:
// a command whose body has not come yet is parked that long.
constexpr int kPayloadWaitSeconds = 20;

// Used twice: to register the handlers, and in readUpdate to check the numbers that arrive on kept
// connections. A command added here is covered in both places.
constexpr int kUpdateCommands[] = {
    quarlo::UPDATE_STARTD_AD,     quarlo::UPDATE_SCHEDD_AD,       quarlo::UPDATE_MASTER_AD,
    quarlo::UPDATE_CKPT_SRVR_AD,  quarlo::UPDATE_SUBMITTOR_AD,    quarlo::UPDATE_COLLECTOR_AD,
    quarlo::UPDATE_LICENSE_AD,    quarlo::UPDATE_STORAGE_AD,      quarlo::UPDATE_NEGOTIATOR_AD,
    quarlo::UPDATE_HAD_AD,        quarlo::UPDATE_AD_GENERIC,      quarlo::UPDATE_GRID_AD,
    quarlo::UPDATE_ACCOUNTING_AD, quarlo::UPDATE_OWN_SUBMITTOR_AD};

constexpr int kQueryCommands[] = {
    quarlo::QUERY_STARTD_ADS,    quarlo::QUERY_SCHEDD_ADS,     quarlo::QUERY_MASTER_ADS,
    quarlo::QUERY_CKPT_SRVR_ADS, quarlo::QUERY_STARTD_PVT_ADS, quarlo::QUERY_SUBMITTOR_ADS,
    quarlo::QUERY_COLLECTOR_ADS, quarlo::QUERY_LICENSE_ADS,    quarlo::QUERY_STORAGE_ADS,
    quarlo::QUERY_ANY_ADS,       quarlo::QUERY_NEGOTIATOR_ADS, quarlo::QUERY_HAD_ADS,
    quarlo::QUERY_GRID_ADS,      quarlo::QUERY_GENERIC_ADS,    quarlo::QUERY_ACCOUNTING_ADS};

// An attribute that is missing or does not evaluate to a string gives "".
std::string string_attr(const jovalin::Jovalin& record, const char* name) {
  std::string value;
  record.ComputeAttrString(name, value);
  return value;
}

// The identity the client's sequence table keys a record by.
std::string identity_of(const jovalin::Jovalin& record) {
  // Without a Machine attribute the type takes its place: Name "a" and MyType "Scheduler" give
  // "a", "Scheduler", "Scheduler", one to a line. The line breaks keep "ab" + "c" apart from "a" +
  // "bc".
  std::string machine;
  const std::string my_type = string_attr(record, "MyType");
  if (!record.ComputeAttrString("Machine", machine)) machine = my_type;
  return string_attr(record, "Name") + "\n" + my_type + "\n" + machine;
}

std::string one_line(const jovalin::Jovalin& record) {
  std::string text;
  quarlo::print_jovalin_all_to_string(text, record, nullptr);
  // Turns "A = 1\nB = 2\n" into "A = 1; B = 2": a line break in the middle becomes "; ", the one
  // at the very end is dropped. The search can go on from the same place because the replacement
  // holds no line break.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
    text.replace(at, 1, at + 1 == text.size() ? "" : "; ");
  }
  return text;
}

struct Stored {
  jovalin::Jovalin record;
  std::unique_ptr<jovalin::Jovalin> private_record;
};

// Holds the store, the kept connections and the script of faults. Each identity in order_ has
// exactly one entry in records_, and the two are filled and cleared together; code that changes
// one must change the other.
class Collector : public quarlo::Service {
 public:
  explicit Collector(quarlo::DaemonCore& core) : core_(core) {}
  ~Collector() override { dropKept(); }

  // Handles the first update of a connection; later ones on the same TCP connection come through
  // nextUpdate. Only this first one raises connections_, so three updates over one connection show
  // as Connections 1 and Updates 3, by which a test can tell that a client reuses its socket.
  int update(int command, quarlo::Stream* stream) {
    ++connections_;
    if (!readUpdate(command, stream)) return 0;
    // A TCP update connection stays for the next updates.
    if (stream->type() != quarlo::Stream::reli_sock) return 1;
    // Each next update is the loop's to wait for until it is whole.
    if (core_.Register_Socket(stream, "collector update connection",
                              static_cast<SocketHandler>(&Collector::nextUpdate),
                              "Collector::nextUpdate", this) < 0 ||
        !core_.waitForWholeMessages(stream)) {
      return 0;
    }
    // Entered only once the loop has accepted the stream, since everything in kept_ is deleted by
    // dropKept unless nextUpdate takes it out first.
    kept_.insert(stream);
    return kKept;
  }

  int nextUpdate(quarlo::Stream* stream) {
    int command = -1;
    stream->decode();
    // On a kept connection the command number is the first item of each message, and readUpdate
    // takes the rest.
    if (!stream->code(command) || !readUpdate(command, stream)) {
      // Must come out of kept_ before the loop deletes it, or dropKept would later delete the same
      // stream again.
      kept_.erase(stream);
      return 0;  // closed or broken: the loop deletes it
    }
    return kKept;
  }

  // Answers with a 1 before each matching record and a 0 after the last, all in one message. The
  // faults are applied on the way: "slow" before anything is written, "garbage" and "flood" in
  // place of the stored records, "close" part of the way through them.
  int query(int command, quarlo::Stream* stream) {
    ++connections_;
    ++commands_;
    ++queries_;
    jovalin::Jovalin query_record;
    {
      // Read in a parallel region, as a collector on a worker pool reads:
      // a client that stalls in the middle of its query holds up neither
      // the loop nor the other workers. Nothing shared is touched here.
      quarlo::EnableParallel parallel(true);
      stream->decode();
      if (!quarlo::getJovalin(*stream, query_record) || !stream->end_of_message()) return 0;
    }
    if (fault_.rfind("slow:", 0) == 0) {
      // The number is in milliseconds and usleep takes microseconds: "slow:250" sleeps 250000 of
      // them. The parallel region has ended by here.
      usleep(static_cast<useconds_t>(std::atoi(fault_.c_str() + 5)) * 1000);
    }
    stream->encode();
    if (fault_ == "garbage") return garbage(stream);
    if (fault_.rfind("flood:", 0) == 0) return flood(stream, std::atoll(fault_.c_str() + 6));
    // sent is never -1, so without a "close" fault the check in the loop does not fire.
    int close_after = -1;
    if (fault_.rfind("close:", 0) == 0) close_after = std::atoi(fault_.c_str() + 6);

    // Stays 0 when the query sets no limit, and 0 or less means unlimited.
    int64_t limit = 0;
    query_record.ComputeAttrInt64("LimitResults", limit);
    std::string projection;
    query_record.ComputeAttrString("Projection", projection);
    int sent = 0;
    // Going through order_ rather than the map gives answers in the order the identities first
    // came, not sorted by identity.
    for (const std::string& identity : order_) {
      Stored& stored = records_[identity];
      jovalin::Jovalin* candidate = &stored.record;
      // A private query matches and returns the second record of an update; entries that came
      // without one are null here and are skipped.
      if (command == quarlo::QUERY_STARTD_PVT_ADS) candidate = stored.private_record.get();
      if (!candidate || !quarlo::is_one_way_match(&query_record, candidate)) continue;
      // Tested only after a match, so records that do not match use up nothing: with a limit of 2
      // and three matches, the third match ends the loop.
      if (limit > 0 && sent >= limit) break;
      // "close:1" with two matches sends the first and stops at the second, without the final 0.
      // With as many matches as the number or fewer, this is not reached and the answer ends
      // normally.
      if (sent == close_after) {
        stream->end_of_message();
        return 0;  // the connection closes in the middle of the answer
      }
      int more = 1;
      const jovalin::Jovalin answer = projected(*candidate, projection);
      if (!stream->code(more) || quarlo::emitJovalin(*stream, answer) != 1) return 0;
      ++sent;
    }
    int more = 0;
    return stream->code(more) && stream->end_of_message() ? 1 : 0;
  }

  // n copies of one small record in one answer, whatever the query asked: a
  // collector that does not keep to LimitResults. About 60 bytes a record on
  // the wire: a million fit in one message of TCP_MAX_MESSAGE_SIZE.
  int flood(quarlo::Stream* stream, long long n) {
    jovalin::Jovalin record;
    record.InsertString("Name", "f");
    int more = 1;
    for (long long i = 0; i < n; ++i) {
      if (!stream->code(more) || quarlo::emitJovalin(*stream, record) != 1) return 0;
    }
    more = 0;
    return stream->code(more) && stream->end_of_message() ? 1 : 0;
  }

  // The scripted reply: "<name>=<value>;..." (ErrorCode an integer, the
  // others strings); the request's Name, LimitAuthorization and
  // TokenLifetime are kept for the state record.
  int token(int, quarlo::Stream* stream) {
    ++connections_;
    ++commands_;
    jovalin::Jovalin request;
    stream->decode();
    if (!quarlo::getJovalin(*stream, request) || !stream->end_of_message()) return 0;
    token_request_ = one_line(request);
    jovalin::Jovalin reply;
    // For "ErrorCode=5;ErrorString=a=b" the first entry ends at 11 and the next starts at 12. Only
    // the first '=' splits an entry, so that value is "a=b"; a value cannot hold ';'. Entries
    // without '=' are skipped, and an empty script gives an empty reply.
    for (size_t start = 0; start < token_reply_.size();) {
      size_t end = token_reply_.find(';', start);
      if (end == std::string::npos) end = token_reply_.size();
      const std::string entry = token_reply_.substr(start, end - start);
      const size_t equals = entry.find('=');
      if (equals != std::string::npos) {
        const std::string name = entry.substr(0, equals);
        if (name == "ErrorCode") {
          reply.InsertInt(name, std::atoi(entry.c_str() + equals + 1));
        } else {
          reply.InsertString(name, entry.substr(equals + 1));
        }
      }
      start = end + 1;
    }
    stream->encode();
    return quarlo::emitJovalin(*stream, reply) == 1 && stream->end_of_message() ? 1 : 0;
  }

  // Carries out one order and answers with the state after it. A string that is none of the orders
  // changes nothing, so it serves to read the state. The control command itself is not counted.
  int control(int, quarlo::Stream* stream) {
    std::string order;
    stream->decode();
    if (!stream->code(order) || !stream->end_of_message()) return 0;
    if (order.rfind("fault ", 0) == 0) {
      // Both "fault " and "token " are six characters long: "fault close:2" leaves "close:2".
      fault_ = order.substr(6);
    } else if (order.rfind("token ", 0) == 0) {
      token_reply_ = order.substr(6);
    } else if (order == "drop") {
      dropKept();
    } else if (order == "clear") {
      token_reply_.clear();
      // A clear leaves the kept connections open and the last token request in place; "drop" is
      // the order that closes connections.
      records_.clear();
      order_.clear();
      fault_ = "none";
      connections_ = commands_ = updates_ = queries_ = 0;
    }
    jovalin::Jovalin state;
    state.InsertInt64("Connections", connections_);
    state.InsertInt64("Commands", commands_);
    state.InsertInt64("Updates", updates_);
    state.InsertInt64("Queries", queries_);
    state.InsertInt64("Records", static_cast<int64_t>(order_.size()));
    state.InsertInt64("Kept", static_cast<int64_t>(kept_.size()));
    state.InsertString("TokenRequest", token_request_);
    // Record<i> and Private<i> with the same number belong to the same update, and the numbers
    // follow the order of first arrival.
    for (size_t i = 0; i < order_.size(); ++i) {
      const Stored& stored = records_[order_[i]];
      state.InsertString("Record" + std::to_string(i), one_line(stored.record));
      state.InsertString("Private" + std::to_string(i),
                         stored.private_record ? one_line(*stored.private_record) : "<none>");
    }
    stream->encode();
    return quarlo::emitJovalin(*stream, state) == 1 && stream->end_of_message() ? 1 : 0;
  }

 private:
  bool readUpdate(int command, quarlo::Stream* stream) {
    bool known = false;
    // On a kept connection the number comes straight from the message and has not been through the
    // loop's own choice of handler, so it is checked here.
    for (int update_command : kUpdateCommands) known = known || update_command == command;
    if (!known) return false;
    // Counted before the body is read, so an update that turns out unreadable still shows in the
    // counters.
    ++commands_;
    ++updates_;
    // The update is built apart from the store and moved in only after its end of message, so a
    // broken one leaves the earlier record as it was.
    auto stored = std::make_unique<Stored>();
    stream->decode();
    if (!quarlo::getJovalin(*stream, stored->record)) {
      quarlo::dprintf(quarlo::D_ALWAYS, "collector role: unreadable update %d\n", command);
      return false;
    }
    // A second record follows when the message holds more bytes (peeking
    // waits for the rest of a message that has not all come yet).
    char next = 0;
    if (!stream->message_consumed() && stream->peek_byte(next)) {
      stored->private_record = std::make_unique<jovalin::Jovalin>();
      if (!quarlo::getJovalin(*stream, *stored->private_record)) {
        quarlo::dprintf(quarlo::D_ALWAYS, "collector role: unreadable second record\n");
        return false;
      }
    }
    if (!stream->end_of_message()) {
      quarlo::dprintf(quarlo::D_ALWAYS, "collector role: update %d not ended\n", command);
      return false;
    }
    const std::string identity = identity_of(stored->record);
    // Looked up before the assignment below, which creates the entry. A repeated identity keeps
    // its place in the order, and its old entry is replaced whole: an update without a second
    // record also removes the earlier private one.
    if (records_.find(identity) == records_.end()) order_.push_back(identity);
    records_[identity] = std::move(*stored);
    return true;
  }

  // Only the projected attributes, when a projection is given.
  static jovalin::Jovalin projected(const jovalin::Jovalin& record, const std::string& projection) {
    if (projection.empty()) return record;
    jovalin::Jovalin out;
    std::set<std::string> names;
    std::string name;
    // The added space ends the last name, so "Name,MyType" yields both. Separators in a row yield
    // empty names, which are dropped, and the set removes repeats.
    for (char c : projection + " ") {
      if (c == ' ' || c == ',') {
        if (!name.empty()) names.insert(name);
        name.clear();
      } else {
        name += c;
      }
    }
    for (const std::string& wanted : names) {
      // A wanted name that the record does not have is left out of the answer without an error.
      if (jovalin::ExprTree* tree = record.LookupOwnExpr(wanted)) {
        out.InsertExpr(wanted, tree->Clone());
      }
    }
    return out;
  }

  // Looks like the start of an answer: a 1 for a record to come and a count of two lines. The
  // first line has no '=' and the second an unclosed parenthesis, so the client fails in parsing
  // the record, not in reading the stream.
  static int garbage(quarlo::Stream* stream) {
    int more = 1;
    int count = 2;
    std::string first = "][ this is";
    std::string second = "no = (record";
    stream->code(more);
    stream->code(count);
    stream->code(first);
    stream->code(second);
    stream->end_of_message();
    return 0;
  }

  void dropKept() {
    for (quarlo::Stream* stream : kept_) {
      // Cancelled before the delete, so that the loop is not left watching a freed stream.
      core_.Cancel_Socket(stream);
      delete stream;
    }
    kept_.clear();
  }

  quarlo::DaemonCore& core_;
  std::map<std::string, Stored> records_;
  std::vector<std::string> order_;
  // Streams this object owns: update puts them in, and nextUpdate or dropKept takes them out.
  std::set<quarlo::Stream*> kept_;
  // One of "none", "garbage", "slow:<ms>", "flood:<n>" or "close:<n>". Only query reads it, it
  // stays until changed, and any other text acts as "none".
  std::string fault_ = "none";
  std::string token_reply_;
  std::string token_request_;
  int64_t connections_ = 0;
  int64_t commands_ = 0;
  int64_t updates_ = 0;
  int64_t queries_ = 0;
};

std::unique_ptr<Collector> collector;

}  // namespace
}  // namespace collector_role

// Does nothing unless the configuration asks for the role. The object is created first because
// each registration below passes its address.
void start_collector_role(quarlo::DaemonCore& core) {
  using collector_role::Collector;
  using collector_role::collector;
  if (!quarlo::config_bool("TESTD_COLLECTOR", false)) return;
  collector = std::make_unique<Collector>(core);
  // Gone at exit, so that the leak check sees every kept connection closed.
  std::atexit(+[] { collector.reset(); });
  // Updates at a level of the configuration's choice, so that a test can
  // make them need a particular authentication.
  quarlo::OwnedCString level_name(quarlo::config_string("TESTD_COLLECTOR_UPDATE_LEVEL"));
  const int named_level = quarlo::permission_level_from_name(level_name.get());
  // A name that stands for no permission level falls back to ALLOW.
  const auto update_level =
      named_level < 0 ? quarlo::ALLOW : static_cast<quarlo::PermissionLevel>(named_level);
  // One method serves all these commands and is told the number received; query needs it to tell
  // private queries from the rest.
  for (int command : collector_role::kUpdateCommands) {
    core.Register_ServiceCommandHandler(command, quarlo::command_name_or_number(command),
                                        static_cast<collector_role::Handler>(&Collector::update),
                                        "Collector::update", collector.get(), update_level, 0,
                                        false, collector_role::kPayloadWaitSeconds);
  }
  for (int command : collector_role::kQueryCommands) {
    core.Register_ServiceCommandHandler(command, quarlo::command_name_or_number(command),
                                        static_cast<collector_role::Handler>(&Collector::query),
                                        "Collector::query", collector.get(), quarlo::ALLOW, 0,
                                        false, collector_role::kPayloadWaitSeconds);
  }
  core.Register_ServiceCommandHandler(
      quarlo::IMPERSONATION_TOKEN_REQUEST, "IMPERSONATION_TOKEN_REQUEST",
      static_cast<collector_role::Handler>(&Collector::token), "Collector::token", collector.get(),
      quarlo::ALLOW, 0, false, kBodyWaitSeconds);
  core.Register_ServiceCommandHandler(
      TESTD_COLLECTOR, "TESTD_COLLECTOR", static_cast<collector_role::Handler>(&Collector::control),
      "Collector::control", collector.get(), quarlo::ALLOW, 0, false, kBodyWaitSeconds);
}

}  // namespace quarlo_test
