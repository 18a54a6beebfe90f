// A collector query's record types, settings, query record and local
// filtering. The exchange with the collector is in quarlo_query_run.cpp.
#include "quarlo_daemon_client/collectors/quarlo_query.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/records/edits/compat_jovalin_edit.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"
#include "quarlo_utils/records/matching/compat_jovalin_list.h"
#include "quarlo_utils/records/matching/compat_jovalin_match.h"
#include "quarlo_utils/settings/product_word.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

// Turns a query's settings into the record that describes it, and applies that record to local
// lists. A table row for each record type gives the command, the target text and the category
// names; the constructor loads the builder from it, and the target text is looked up again at
// build time. Setters gather attributes in extra_, which buildQueryRecord copies before adding the
// limit, the requirements and the types. Building changes nothing in the query, so it can be
// repeated or the settings altered in between.
const char* const kMachineStrings[] = {"Name", "Machine", "Arch", "OpSys"};
// A name's position is the category number callers pass: MACHINE_DISK is 1 and so selects "Disk".
// Reordering an array means changing its enum as well.
const char* const kMachineIntegers[] = {"Memory", "Disk"};
const char* const kSchedulerStrings[] = {"Name"};
const char* const kSchedulerIntegers[] = {"NumUsers", "IdleJobs", "RunningJobs"};
const char* const kGridStrings[] = {"Name", "HashName", "ScheddName", "Owner"};
const char* const kGridIntegers[] = {"NumJobs",           "JobLimit",      "SubmitLimit",
                                     "SubmitsInProgress", "SubmitsQueued", "SubmitsAllowed",
                                     "SubmitsWanted"};

// What a record type fixes: its query command, its target type text (null
// for the generic type, which takes the query's own) and its categories.
struct RecordTypeRow {
  QueryRecordType type;
  int command;
  const char* target;
  const char* const* strings;
  // Kept by hand: the builder gets a bare pointer and this count, so it must equal the array's
  // length, as 7 does for kGridIntegers.
  int string_count;
  const char* const* integers;
  int integer_count;
};

// Rows may share a command or a target. QRT_CREDD and QRT_DEFRAG both send QUERY_ANY_ADS and
// differ by target text, while the two machine types share "Machine" and differ by command.
constexpr RecordTypeRow kRecordTypes[] = {
    {QRT_MACHINE, QUERY_STARTD_ADS, "Machine", kMachineStrings, 4, kMachineIntegers, 2},
    {QRT_SCHEDULER, QUERY_SCHEDD_ADS, "Scheduler", kSchedulerStrings, 1, kSchedulerIntegers, 3},
    {QRT_DAEMON_MASTER, QUERY_MASTER_ADS, "DaemonMaster", nullptr, 0, nullptr, 0},
    {QRT_CKPT_SERVER, QUERY_CKPT_SRVR_ADS, "CkptServer", nullptr, 0, nullptr, 0},
    {QRT_MACHINE_PRIVATE, QUERY_STARTD_PVT_ADS, "Machine", kMachineStrings, 4, kMachineIntegers, 2},
    {QRT_SUBMITTER, QUERY_SUBMITTOR_ADS, "Submitter", kSchedulerStrings, 1, kSchedulerIntegers, 3},
    {QRT_COLLECTOR, QUERY_COLLECTOR_ADS, "Collector", nullptr, 0, nullptr, 0},
    {QRT_LICENSE, QUERY_LICENSE_ADS, "License", nullptr, 0, nullptr, 0},
    {QRT_STORAGE, QUERY_STORAGE_ADS, "Storage", nullptr, 0, nullptr, 0},
    {QRT_ANY, QUERY_ANY_ADS, "Any", nullptr, 0, nullptr, 0},
    {QRT_NEGOTIATOR, QUERY_NEGOTIATOR_ADS, "Negotiator", nullptr, 0, nullptr, 0},
    {QRT_HAD, QUERY_HAD_ADS, "HAD", nullptr, 0, nullptr, 0},
    {QRT_GENERIC, QUERY_GENERIC_ADS, nullptr, nullptr, 0, nullptr, 0},
    {QRT_CREDD, QUERY_ANY_ADS, "CredD", nullptr, 0, nullptr, 0},
    {QRT_DATABASE, QUERY_ANY_ADS, "Database", nullptr, 0, nullptr, 0},
    {QRT_TTPROCESS, QUERY_ANY_ADS, "TTProcess", nullptr, 0, nullptr, 0},
    {QRT_GRID, QUERY_GRID_ADS, "Grid", kGridStrings, 4, kGridIntegers, 7},
    {QRT_DEFRAG, QUERY_ANY_ADS, "Defrag", nullptr, 0, nullptr, 0},
    {QRT_ACCOUNTING, QUERY_ACCOUNTING_ADS, "Accounting", nullptr, 0, nullptr, 0},
};

// Searches by value because the enum has gaps and can't serve as an index. A value without a row,
// such as 3, gives null, which callers must check.
const RecordTypeRow* record_type_row(QueryRecordType type) {
  for (const RecordTypeRow& row : kRecordTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// Indexed by QueryResult, so the order must follow that enum: QUERY_COMM_ERROR is 4 and finds
// "communication error".
constexpr const char* kQueryResultTexts[] = {
    "ok",
    "invalid category",
    "memory error",
    "invalid constraint",
    "communication error",
    "invalid query",
    "can't find collector",
};

// The container decides the order: "Name" then "Machine" gives "Name Machine" from a vector but
// "Machine Name" from a set, which also drops duplicates.
template <typename Names>
std::string joined_with_blanks(const Names& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ' ';
    text += name;
  }
  return text;
}

}  // namespace

const char* query_result_text(int code) {
  // With seven texts the valid codes are 0 to 6; -1 and 7 both stop here, before the array is
  // read.
  if (code < 0 || code >= static_cast<int>(std::size(kQueryResultTexts))) return "unknown error";
  return kQueryResultTexts[code];
}

QuarloQuery::QuarloQuery(QueryRecordType type) : record_type_(type) {
  const RecordTypeRow* row = record_type_row(type);
  if (!row) return;  // unknown: command -1, building the record gives 5
  command_ = row->command;
  // A type without categories keeps counts of 0, so every category index is
  // out of range for it.
  if (row->string_count > 0) {
    builder_.setStringCategories(row->string_count);
    builder_.setStringKeywords(row->strings);
  }
  if (row->integer_count > 0) {
    builder_.setIntegerCategories(row->integer_count);
    builder_.setIntegerKeywords(row->integers);
  }
}

QuarloQuery::QuarloQuery(const QuarloQuery& other) : record_type_(other.record_type_) {
  fatal_error("QuarloQuery copy constructor called, but unimplemented!");
}

QuarloQuery& QuarloQuery::operator=(const QuarloQuery&) {
  // No return follows, so this relies on fatal_error not coming back.
  fatal_error("QuarloQuery operator= called, but unimplemented!");
}

void QuarloQuery::setGenericType(const char* name) {
  // The flag keeps null apart from an empty name: null falls back to "Generic", while "" is used
  // as the target text itself.
  has_generic_type_ = name != nullptr;
  generic_type_ = name ? name : "";
}

bool QuarloQuery::extraAttribute(const char* name, const char* expression) {
  if (!name || !expression) return false;
  jovalin::ExprTree* tree = nullptr;
  if (parse_expr_text(expression, tree) != 0) return false;
  // A successful insert hands the tree to extra_; after a failed one it still belongs to this
  // method and has to be deleted.
  if (!extra_.InsertExpr(name, tree)) {
    delete tree;
    return false;
  }
  return true;
}

// All the projection setters write the same attribute, and null here stores an empty text.
void QuarloQuery::setProjection(const char* names) {
  extra_.InsertCString("Projection", names ? names : "");
}

void QuarloQuery::setProjection(const std::set<std::string>& names) {
  extra_.InsertString("Projection", joined_with_blanks(names));
}

void QuarloQuery::setProjection(const std::vector<std::string>& names) {
  extra_.InsertString("Projection", joined_with_blanks(names));
}

void QuarloQuery::setProjection(const char* const* names) {
  MyString text;
  if (names) append_argv_v2raw(names, &text, 0);
  extra_.InsertCString("Projection", text.c_str());
}

// The text is parsed, not stored as a string, so a literal list of names must carry its own
// quotes.
bool QuarloQuery::setProjectionExpr(const char* expression) {
  return extraAttribute("Projection", expression);
}

// The name travels only as an attribute; no constraint is added to the builder. The projection set
// here takes the place of the caller's, and without want_one_result an earlier limit stays in
// force.
bool QuarloQuery::setLocationQuery(const char* name, bool want_one_result) {
  extra_.InsertCString("LocationQuery", name ? name : "");
  std::vector<std::string> names = {
      attr_name_by_index(4), attr_name_by_index(2), "MyAddress", "AddressV1", "Name", "Machine"};
  if (record_type_ == QRT_SCHEDULER) names.emplace_back("ScheddIpAddr");
  setProjection(names);
  if (want_one_result) result_limit_ = 1;
  return true;
}

// For a named generic type the pointer leads into generic_type_, so it holds only until the next
// setGenericType or the end of the query.
const char* QuarloQuery::targetTypeText() const {
  const RecordTypeRow* row = record_type_row(record_type_);
  if (!row) return nullptr;
  if (row->target) return row->target;
  return has_generic_type_ ? generic_type_.c_str() : "Generic";
}

int QuarloQuery::buildQueryRecord(jovalin::Jovalin& record) const {
  // Must come first, since the assignment replaces everything the caller's record held. After a
  // failure below, the record is left partly built and should not be used.
  record = extra_;
  if (result_limit_ > 0) record.InsertInt("LimitResults", result_limit_);
  jovalin::ExprTree* requirements = nullptr;
  const int built = builder_.buildExpr(requirements);
  if (built != QUERY_OK) return built;
  // The record takes over the requirements tree on success; on failure it is deleted here.
  if (!record.InsertExpr("Requirements", requirements)) {
    delete requirements;
    return QUERY_NO_MEMORY;
  }
  store_my_type_attr(&record, "Query");
  const char* target = targetTypeText();
  // An unknown record type is noticed only now, so a query that also has a bad constraint reports
  // the constraint's code instead.
  if (!target) return QUERY_BAD_TYPE;
  store_target_type_attr(&record, target);
  return QUERY_OK;
}

// Builds the query record once, before the scan, so a failed build leaves output as it was. The
// scan restarts the input's cursor, which upsets any scan the caller has under way on that list.
// The result limit is not applied: with a limit of 1 and three matching records, all three are
// appended.
int QuarloQuery::filterRecords(JovalinListDoesNotDeleteAds& input,
                               JovalinListDoesNotDeleteAds& output) const {
  jovalin::Jovalin query_record;
  const int built = buildQueryRecord(query_record);
  if (built != QUERY_OK) return built;
  input.resetCursor();
  while (jovalin::Jovalin* record = input.advanceCursor()) {
    // The pointer itself is appended, so both lists then refer to the same record, which must
    // outlive its use through either.
    if (is_one_way_match(&query_record, record)) output.appendRecord(record);
  }
  input.endScan();
  return QUERY_OK;
}

}  // namespace quarlo
