// QuarloQuery: asking a collector for the records it holds.
//
// A query names the kind of record wanted (QueryRecordType), carries
// constraints on attribute values (a ConstraintBuilder with the record
// type's categories), a projection, a result limit and free extra
// attributes. Every run builds one query record from them afresh: the extra
// attributes, LimitResults, Requirements, MyType "Query" and the target
// type. The same record filters a local list of records too.
//
// The exchange with the collector: the query command's start, the query
// record, end of message; then from the collector, for each result a
// non-zero int and the record, the int 0, end of message.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/constraint_builder.h"

namespace quarlo {

class ErrorStack;
class JovalinList;
class JovalinListDoesNotDeleteAds;

enum QueryResult : int32_t {
  QUERY_OK = 0,
  QUERY_BAD_CATEGORY = 1,
  QUERY_NO_MEMORY = 2,
  QUERY_BAD_CONSTRAINT = 3,
  QUERY_COMM_ERROR = 4,
  QUERY_BAD_TYPE = 5,
  QUERY_NO_COLLECTOR = 6,
};

// "ok", "invalid category", ...; "unknown error" for any other value.
const char* query_result_text(int code);

enum QueryRecordType : int32_t {
  QRT_MACHINE = 0,
  QRT_SCHEDULER = 1,
  QRT_DAEMON_MASTER = 2,
  QRT_CKPT_SERVER = 4,
  QRT_MACHINE_PRIVATE = 5,
  QRT_SUBMITTER = 6,
  QRT_COLLECTOR = 7,
  QRT_LICENSE = 8,
  QRT_STORAGE = 9,
  QRT_ANY = 10,
  QRT_NEGOTIATOR = 13,
  QRT_HAD = 14,
  QRT_GENERIC = 15,
  QRT_CREDD = 16,
  QRT_DATABASE = 17,
  QRT_TTPROCESS = 18,
  QRT_GRID = 19,
  QRT_DEFRAG = 22,
  QRT_ACCOUNTING = 23,
};

// The categories of the record types that have them, in index order.
enum MachineStringCategory : int { MACHINE_NAME = 0, MACHINE_MACHINE, MACHINE_ARCH, MACHINE_OPSYS };
enum MachineIntegerCategory : int { MACHINE_MEMORY = 0, MACHINE_DISK };
enum SchedulerStringCategory : int { SCHEDULER_NAME = 0 };
enum SchedulerIntegerCategory : int {
  SCHEDULER_NUM_USERS = 0,
  SCHEDULER_IDLE_JOBS,
  SCHEDULER_RUNNING_JOBS
};

class QuarloQuery {
 public:
  // Called for every record received; true when the query is to delete the
  // record, false when the consumer keeps it.
  using Consumer = bool (*)(void* data, jovalin::Jovalin* record);

  explicit QuarloQuery(QueryRecordType type);
  // Copying a query is a programming error and ends the process.
  QuarloQuery(const QuarloQuery& other);
  QuarloQuery& operator=(const QuarloQuery& other);
  ~QuarloQuery() = default;

  int command() const { return command_; }
  QueryRecordType recordType() const { return record_type_; }

  // ---- constraints, forwarded to the builder (QueryResult values)
  int matchString(int category, const char* text) { return builder_.addString(category, text); }
  int matchInteger(int category, int value) { return builder_.addInteger(category, value); }
  int matchFloat(int category, float value) { return builder_.addFloat(category, value); }
  int andConstraint(const char* expression) { return builder_.addAnd(expression); }
  int orConstraint(const char* expression) { return builder_.addOr(expression); }
  int dropStringMatches(int category) { return builder_.clearString(category); }
  int dropIntegerMatches(int category) { return builder_.clearInteger(category); }
  int dropFloatMatches(int category) { return builder_.clearFloat(category); }
  int dropAndConstraints() { return builder_.clearAnd(); }
  int dropOrConstraints() { return builder_.clearOr(); }

  // ---- settings
  // False when the text does not parse.
  bool extraAttribute(const char* name, const char* expression);
  // Projection: the attribute names separated by single blanks.
  void setProjection(const char* names);
  void setProjection(const std::set<std::string>& names);
  void setProjection(const std::vector<std::string>& names);
  // A null-terminated array, joined in the argument list's V2 raw form.
  void setProjection(const char* const* names);
  // Projection as an expression; false when the text does not parse.
  bool setProjectionExpr(const char* expression);
  // A copy of the name; null forgets it ("Generic" is then targeted).
  void setGenericType(const char* name);
  // 0 or less: no limit.
  void setResultLimit(int32_t limit) { result_limit_ = limit; }
  // Asks for the location attributes of the named daemon; with
  // want_one_result the collector returns at most one record.
  bool setLocationQuery(const char* name, bool want_one_result);

  const jovalin::Jovalin& extraAttributes() const { return extra_; }

  // ---- running
  int buildQueryRecord(jovalin::Jovalin& record) const;
  // Records already handed to the consumer stay with it when a run fails
  // part way.
  int runQuery(Consumer consumer, void* data, const char* collector, ErrorStack* errstack);
  int fetchRecords(JovalinList& records, const char* collector, ErrorStack* errstack);
  // Appends to output, in input order, the records the query record matches
  // one way. Neither list takes ownership from the other.
  int filterRecords(JovalinListDoesNotDeleteAds& input, JovalinListDoesNotDeleteAds& output) const;

 private:
  // The target record type text; null for an unknown record type.
  const char* targetTypeText() const;

  int command_ = -1;
  QueryRecordType record_type_;
  ConstraintBuilder builder_;
  std::string generic_type_;
  bool has_generic_type_ = false;
  jovalin::Jovalin extra_;
  int32_t result_limit_ = 0;
};

}  // namespace quarlo
