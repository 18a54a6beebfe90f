// What each built-in function costs on the shapes that make it work the
// hardest, in records of 8, 16, 32 and 64 KB as a peer would send them: the
// processor time and peak memory of evaluating the record's one attribute
// that calls the function, and the steps the evaluation was charged for it.
// The first row is the evaluator's own work on a doubling chain of sums that
// reaches the clock (nothing is shared, so it runs to the bound): its time per
// step is what a step is meant to cost, and every row gives its own time per
// step beside it as a ratio. A row whose evaluation met a bound says so.
//
// Each row runs in a child process of its own, so that the peak memory is the
// row's alone (the peak resident set is reset after the record is read, and
// the row reports how far above the resident set it rose) and a row that
// would run for minutes is stopped at --cpu-limit seconds of processor time.
// The middle of --runs children's times is printed. Records are evaluated
// under one shared budget, as the daemon evaluates a record from a peer.
//
//   taskset -c 6 build/release/bench/bench_builtin_costs [--filter TEXT]
//       [--sizes 8,16,32,64] [--runs 3] [--cpu-limit 30]
// --filter keeps the rows whose function or shape contains TEXT; --list
// prints the rows without running them.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/text_forms/parser.h"
#include "quarlo_utils/records/extensions/jovalin_extension_functions.h"

namespace {

using jovalin::Jovalin;

// R's expression, about the given number of bytes long.
using Filler = std::function<std::string(size_t)>;

struct Row {
  std::string function;  // as the record names it
  std::string shape;     // what makes it costly
  std::string prelude;   // attributes the expression reads, each ended by "; "
  Filler value;
};

// "name0 = seed; name1 = strcat(name0, name0); ... name = nameN; ": a value
// that doubles at every level, 2^levels times the seed.
std::string Doubled(const std::string& name, const std::string& seed, int levels) {
  std::string text = name + "0 = " + seed + "; ";
  for (int i = 1; i <= levels; ++i) {
    const std::string prior = name + std::to_string(i - 1);
    text += name + std::to_string(i) + " = strcat(" + prior + ", " + prior + "); ";
  }
  return text + name + " = " + name + std::to_string(levels) + "; ";
}

// The values the built shapes read: A, 512 KiB of "a"; D, 512 KiB of
// digits; X and Y, two comma lists of 262,144 items that share none; N, a
// list of 131,072 integers read by eval from a built text.
std::string Built() {
  return Doubled("A", "\"a\"", 19) + Doubled("D", "\"1\"", 19) + Doubled("X", "\"x,\"", 18) +
         Doubled("Y", "\"y,\"", 18) + Doubled("O", "\"1,\"", 17) +
         "N = eval(strcat(\"{\", O, \"1}\")); ";
}

// The call again and again, to about n bytes, each evaluated: a list is not
// evaluated until something reads its items, and identicalmember reads every
// item of one that holds no -1.
Filler Calls(const std::string& call) {
  return [call](size_t n) {
    std::string text = "identicalmember(-1, { " + call;
    while (text.size() + call.size() + 6 < n) text += ", " + call;
    return text + " })";
  };
}

// "prefix0<sep>prefix1<sep>..." to about n bytes.
std::string Items(const std::string& prefix, const std::string& sep, size_t n) {
  std::string text;
  for (size_t i = 0; text.size() < n; ++i) {
    if (i > 0) text += sep;
    text += prefix + std::to_string(i);
  }
  return text;
}

// One call whose arguments are literals that fill the record: the text
// before, the literal (given the bytes it may take), the text after.
Filler OneCall(const std::string& before, const std::function<std::string(size_t)>& literal,
               const std::string& after) {
  return [=](size_t n) {
    const size_t room = n > before.size() + after.size() ? n - before.size() - after.size() : 0;
    return before + literal(room) + after;
  };
}

// 240 groups, each around the next, around a*: every group of a match
// holds the whole match.
std::string NestedGroups() { return std::string(240, '(') + "a*" + std::string(240, ')'); }

// An expression that ends at the clock, so that no level's value is kept:
// "c0 = c1 + c1; ... c40 = leaf; ".
std::string ChainTo(const std::string& leaf) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    std::string next("c");
    next += std::to_string(i + 1);
    text.append("c").append(std::to_string(i)).append(" = ");
    text.append(next).append(" + ").append(next).append("; ");
  }
  return text.append("c40 = ").append(leaf).append("; ");
}

const char kBacktrackingTarget[] = "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!\"";

// A class from the space to U+10FFFF, its upper end as its four UTF-8
// bytes, under a pattern that asks for UTF-8 mode: compiled caseless, it
// walked every code point.
const char kUtf8RangeCall[] = "regexp(\"(*UTF8)[ -\xF4\x8F\xBF\xBF]\", \"b\", \"i\")";

// A global substitution in UTF-8 mode over 64 KiB of "a" (U), built by
// doubling: each match validated the whole subject.
const char kUtf8Substitution[] = "size(replaceall(\"(*UTF8)a\", U, \"b\"))";

// The print of an error text: envV1ToV2 of a list, which is not a string.
std::string ErrorTextOfAList(size_t n) {
  return "isError(envV1ToV2({ " + Items("", ", ", n) + " }))";
}

// size(unparse(X)) of a record nested 990 deep that holds about n bytes of
// attributes at its top.
std::string PrintOfADeepWideRecord(size_t n) {
  const std::string call = "size(unparse(X)); X = [ ";
  const size_t depth = 990;
  std::string nested;
  for (size_t i = 0; i < depth; ++i) nested += "[ d = ";
  nested += "1";
  for (size_t i = 0; i < depth; ++i) nested += " ]";
  const size_t used = call.size() + nested.size() + 8;
  std::string wide;
  for (size_t i = 0; wide.size() + used < n; ++i) wide += "w" + std::to_string(i) + " = 1; ";
  return call + wide + "d = " + nested + " ]";
}

std::vector<Row> Rows() {
  const std::string built = Built();
  const std::string backtrack = "regexp(\"(a+)+$\", " + std::string(kBacktrackingTarget) + ")";
  std::vector<Row> rows = {
      {"evaluator", "X + X chain to time()", ChainTo("time()"), [](size_t) { return "c0"; }},
      // Type tests and conversions.
      {"isstring", "512 KiB value", built, Calls("isstring(A)")},
      {"islist", "131,072-item list", built, Calls("islist(N)")},
      {"int", "512 KiB of digits", built, Calls("int(D)")},
      {"real", "512 KiB of digits", built, Calls("real(D)")},
      {"string", "131,072-item list printed", built, Calls("string(N)")},
      {"bool", "512 KiB value", built, Calls("bool(A)")},
      // Lists.
      {"member", "absent from a literal list", "",
       OneCall(
           "member(\"z\", { ", [](size_t n) { return Items("\"x", "\", ", n) + "\""; }, " })")},
      {"member", "absent from 131,072 items", built, Calls("member(2, N)")},
      {"identicalmember", "absent from 131,072 items", built, Calls("identicalmember(2, N)")},
      {"size", "512 KiB value", built, Calls("size(A)")},
      {"sum", "131,072 items", built, Calls("sum(N)")},
      {"avg", "131,072 items", built, Calls("avg(N)")},
      {"min", "131,072 items", built, Calls("min(N)")},
      {"max", "literal list", "",
       OneCall(
           "max({ ", [](size_t n) { return Items("", ", ", n); }, " })")},
      {"anycompare", "131,072 items", built, Calls("anycompare(\"==\", N, 2)")},
      {"allcompare", "131,072 items", built, Calls("allcompare(\"<\", N, 2)")},
      {"stringListsIntersect", "literal lists, no common item", "",
       OneCall(
           "stringListsIntersect(\"",
           [](size_t n) { return Items("x", ",", n / 2) + "\", \"" + Items("y", ",", n / 2); },
           "\")")},
      {"stringListsIntersect", "strcat-doubled lists, no common item", built,
       Calls("stringListsIntersect(X, Y)")},
      {"stringListsIntersect", "long delimiter set", "",
       OneCall(
           "stringListsIntersect(\"a b\", \"c d\", \"",
           [](size_t n) { return std::string(n, '!'); }, "\")")},
      // Strings.
      {"strcat", "two 512 KiB values", built, Calls("strcat(A, A)")},
      {"join", "131,072 items", built, Calls("join(\",\", N)")},
      {"toupper", "512 KiB value", built, Calls("toupper(A)")},
      {"tolower", "512 KiB value", built, Calls("tolower(A)")},
      {"substr", "512 KiB value", built, Calls("substr(A, 1)")},
      {"strcmp", "equal 512 KiB values", built + "B = strcat(A, \"\"); ", Calls("strcmp(A, B)")},
      {"stricmp", "equal 512 KiB values", built + "B = toupper(A); ", Calls("stricmp(A, B)")},
      // Patterns.
      {"regexp", "backtracking pattern", "", Calls(backtrack)},
      {"regexp", "backtracking pattern, chain to time()",
       ChainTo("time() > 0 ? " + backtrack + " : 0"), [](size_t) { return "c0"; }},
      {"regexp", "512 KiB built pattern", built, Calls("regexp(A, \"b\")")},
      {"regexpmember", "16 KiB built pattern, literal items",
       Doubled("P", "\"a?\"", 13) + "PQ = strcat(P, \"q\"); ",
       OneCall(
           "regexpmember(PQ, { ", [](size_t n) { return Items("\"z", "\", ", n) + "\""; }, " })")},
      {"regexpmember", "backtracking pattern, literal items", "",
       OneCall(
           "regexpmember(\"(a+)+$\", { ",
           [](size_t n) {
             std::string text = kBacktrackingTarget;
             while (text.size() + 40 < n) text += ", " + std::string(kBacktrackingTarget);
             return text;
           },
           " })")},
      {"regexps", "nested groups over 512 KiB", built,
       Calls("regexps(\"" + NestedGroups() + "\", A, \"x\")")},
      {"replace", "nested groups over 512 KiB", built,
       Calls("replace(\"" + NestedGroups() + "\", A, \"x\")")},
      {"replaceall", "nested groups over 512 KiB", built,
       Calls("replaceall(\"" + NestedGroups() + "\", A, \"x\")")},
      {"replaceall", "every byte replaced, 512 KiB", built, Calls("replaceall(\"\", A, \"xy\")")},
      {"regexp", "(*UTF8) caseless class range", "", Calls(kUtf8RangeCall)},
      {"regexp", "(*UTF8) caseless class range, chain to time()",
       ChainTo("time() > 0 ? " + std::string(kUtf8RangeCall) + " : 0"),
       [](size_t) { return "c0"; }},
      {"replaceall", "(*UTF8) over 64 KiB of a", Doubled("U", "\"a\"", 16),
       Calls(kUtf8Substitution)},
      {"replaceall", "(*UTF8) over 64 KiB of a, chain to time()",
       Doubled("U", "\"a\"", 16) +
           ChainTo("time() > 0 ? " + std::string(kUtf8Substitution) + " : 0"),
       [](size_t) { return "c0"; }},
      // Time.
      {"time", "calls", "", Calls("time()")},
      {"currenttime", "calls", "", Calls("currenttime()")},
      {"timezoneoffset", "calls", "", Calls("timezoneoffset()")},
      {"daytime", "calls", "", Calls("daytime()")},
      {"absTime", "512 KiB text", built, Calls("absTime(D)")},
      {"relTime", "512 KiB text", built, Calls("relTime(D)")},
      {"getyear", "calls", "", Calls("getyear(1700000000)")},
      {"getdays", "calls", "", Calls("getdays(relTime(1700000000))")},
      {"interval", "calls", "", Calls("interval(1700000000)")},
      {"splittime", "calls", "", Calls("splittime(1700000000)")},
      {"formattime", "512 KiB format", built, Calls("formattime(0, A)")},
      {"formattime", "widest field", "", Calls("formattime(0, \"%1000000000Y\")")},
      // Numbers.
      {"round", "512 KiB of digits", built, Calls("round(D)")},
      {"pow", "calls", "", Calls("pow(2, 1000000)")},
      {"quantize", "131,072 quanta", built, Calls("quantize(7, N)")},
      {"random", "calls", "", Calls("random(10)")},
      // Versions.
      {"versioncmp", "equal 512 KiB versions", built + "E = strcat(D, \"\"); ",
       Calls("versioncmp(D, E)")},
      {"version_in_range", "equal 512 KiB versions", built + "E = strcat(D, \"\"); ",
       Calls("version_in_range(D, E, D)")},
      // Control.
      {"ifThenElse", "512 KiB branch", built, Calls("ifThenElse(true, A, 0)")},
      {"eval", "512 KiB sum text", built + Doubled("S", "\"1+\"", 18),
       Calls("eval(strcat(S, \"1\"))")},
      {"unparse", "an expression of half the record", "",
       [](size_t n) {
         return Calls("unparse(E)")(n / 2) + "; E = { " + Items("", ", ", n / 2) + " }";
       }},
      {"unparse", "size(unparse(X)), X 990 deep and wide", "", PrintOfADeepWideRecord},
      {"unparse", "size(unparse(X)), X 990 deep, chain to time()",
       ChainTo("time() > 0 ? size(unparse(X)) : 0") +
           PrintOfADeepWideRecord(8192).substr(std::strlen("size(unparse(X)); ")) + "; ",
       [](size_t) { return "c0"; }},
      {"unresolved", "names matched to a backtracking pattern", "",
       [](size_t n) {
         return Calls("unresolved(E, \"(a+)+$\")")(n / 2) + "; E = { " +
                Items("aaaaaaaaaaaaaaaaaaaaaaaa", ", ", n / 2) + " }";
       }},
      {"debug", "512 KiB value", built, Calls("debug(A)")},
      // The runtime's own functions.
      {"envV1ToV2", "512 KiB environment", built + Doubled("V", "\"a=b;\"", 17),
       Calls("envV1ToV2(V)")},
      {"envV1ToV2", "error text of a large list (isError)", "", ErrorTextOfAList},
      {"envV1ToV2", "error text of a list, chain to time()",
       ChainTo("time() > 0 ? " + ErrorTextOfAList(8192) + " : 0"), [](size_t) { return "c0"; }},
      {"mergeEnvironment", "two large environments",
       built + Doubled("V", "\"a=b \"", 17) + Doubled("W", "\"c=d \"", 17),
       Calls("mergeEnvironment(V, W)")},
      {"listToArgs", "131,072 items", built, Calls("listToArgs(N)")},
      {"argsToList", "512 KiB arguments", built + Doubled("V", "\"a \"", 18),
       Calls("argsToList(V)")},
      {"stringListSize", "262,144 items", built, Calls("stringListSize(X)")},
      {"stringListSum", "131,072 items", built, Calls("stringListSum(O)")},
      {"stringListMember", "absent from 262,144 items", built, Calls("stringListMember(\"z\", X)")},
      {"stringListIMember", "absent from 262,144 items", built,
       Calls("stringListIMember(\"z\", X)")},
      {"stringList_regexpMember", "backtracking pattern, 8,192 items",
       built + Doubled("Q", "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!,\"", 13),
       Calls("stringList_regexpMember(\"(a+)+$\", Q)")},
      {"stringList_regexpMember", "16 KiB built pattern, 262,144 items",
       built + Doubled("P", "\"a?\"", 13) + "PQ = strcat(P, \"q\"); ",
       Calls("stringList_regexpMember(PQ, X)")},
      {"splitusername", "512 KiB name", built, Calls("splitusername(A)")},
      {"split", "512 KiB text", built, Calls("split(X)")},
      {"split", "long delimiter set", built,
       OneCall(
           "split(X, \"", [](size_t n) { return std::string(n, '!'); }, "\")")},
      {"userMap", "calls", "", Calls("userMap(\"mapname\", \"someone\")")},
  };
  return rows;
}

// The whole record of about the given size.
std::string Record(const Row& row, size_t bytes) {
  const std::string head = "[ " + row.prelude + "R = ";
  const size_t room = bytes > head.size() + 2 ? bytes - head.size() - 2 : 16;
  return head + row.value(room) + " ]";
}

uint64_t StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0)
      return std::strtoull(line.c_str() + length, nullptr, 10);
  }
  return 0;
}

uint64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

struct Measure {
  uint64_t cpuNs = 0;
  uint64_t steps = 0;
  uint64_t peakKib = 0;  // above the resident set before the evaluation
  int cutShort = 0;
  char outcome[24] = "";
  bool ok = false;  // the record was read
};

// In the child: reads the record, then evaluates R once.
Measure EvaluateOnce(const std::string& text) {
  Measure m;
  jovalin::JovalinParser parser;
  std::unique_ptr<Jovalin> record(parser.ParseRecordString(text, true));
  if (!record) {
    std::snprintf(m.outcome, sizeof m.outcome, "unreadable");
    return m;
  }
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // the peak resident set starts again from here
  }
  const uint64_t residentBefore = StatusKib("VmRSS:");
  const uint64_t cutBefore = jovalin::EvaluationsCutShort();
  jovalin::Value value;
  const uint64_t start = ThreadCpuNs();
  bool computed = false;
  {
    const jovalin::SharedWorkBudget budget;
    computed = record->ComputeAttr("R", value);
    m.steps = budget.StepsTaken();
  }
  m.cpuNs = ThreadCpuNs() - start;
  const uint64_t peak = StatusKib("VmHWM:");
  m.peakKib = peak > residentBefore ? peak - residentBefore : 0;
  m.cutShort = static_cast<int>(jovalin::EvaluationsCutShort() - cutBefore);
  const int type = value.GetType();
  const char* kind = !computed                                ? "failed"
                     : type == jovalin::Value::ErrorValue     ? "error"
                     : type == jovalin::Value::UndefinedValue ? "undefined"
                     : type & (jovalin::Value::ListValue | jovalin::Value::SharedListValue) ? "list"
                     : type == jovalin::Value::StringValue ? "string"
                                                           : "value";
  std::snprintf(m.outcome, sizeof m.outcome, "%s", kind);
  m.ok = true;
  return m;
}

// One run in a child of its own; false when it was stopped or died (a
// record that could not be read comes back with ok false).
bool RunInChild(const std::string& text, int cpuLimit, Measure& m) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    rlimit cpu{static_cast<rlim_t>(cpuLimit), static_cast<rlim_t>(cpuLimit) + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    rlimit memory{rlim_t{4} << 30, rlim_t{4} << 30};
    setrlimit(RLIMIT_AS, &memory);
    const Measure child = EvaluateOnce(text);
    const ssize_t written = write(fds[1], &child, sizeof child);
    _exit(written == static_cast<ssize_t>(sizeof child) ? 0 : 1);
  }
  close(fds[1]);
  Measure got;
  const ssize_t n = read(fds[0], &got, sizeof got);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != static_cast<ssize_t>(sizeof got) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return false;
  }
  m = got;
  return true;
}

struct Options {
  std::string filter;
  std::vector<size_t> sizesKib{8, 16, 32, 64};
  int runs = 3;
  int cpuLimit = 30;
  bool list = false;
};

bool ReadOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--list") {
      options.list = true;
    } else if (arg == "--filter" && hasValue) {
      options.filter = argv[++i];
    } else if (arg == "--runs" && hasValue) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--cpu-limit" && hasValue) {
      options.cpuLimit = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--sizes" && hasValue) {
      options.sizesKib.clear();
      for (char* p = argv[++i]; *p;) {
        char* end = nullptr;
        const unsigned long kib = std::strtoul(p, &end, 10);
        if (end == p || kib == 0) return false;
        options.sizesKib.push_back(kib);
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ReadOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--filter TEXT] [--sizes 8,16,32,64] [--runs N] [--cpu-limit S] "
                 "[--list]\n",
                 argv[0]);
    return 2;
  }
  quarlo::register_jovalin_extension_functions();
  const std::vector<Row> rows = Rows();
  if (options.list) {
    for (const Row& row : rows) std::printf("%s: %s\n", row.function.c_str(), row.shape.c_str());
    return 0;
  }
  std::printf("%-24s %-42s %6s %10s %10s %10s %8s %6s %s\n", "function", "shape", "KB", "cpu ms",
              "peak MB", "steps", "ns/step", "ratio", "outcome");
  double baselineNsPerStep = 0;
  for (const Row& row : rows) {
    const bool baseline = row.function == "evaluator";
    if (!baseline && !options.filter.empty() &&
        row.function.find(options.filter) == std::string::npos &&
        row.shape.find(options.filter) == std::string::npos) {
      continue;
    }
    for (size_t kib : options.sizesKib) {
      const std::string text = Record(row, kib * 1024);
      std::vector<uint64_t> cpu;
      Measure last;
      uint64_t peakKib = 0;
      bool stopped = false;
      for (int run = 0; run < options.runs && !stopped; ++run) {
        Measure m;
        if (!RunInChild(text, options.cpuLimit, m)) {
          stopped = true;
          break;
        }
        if (!m.ok) break;
        cpu.push_back(m.cpuNs);
        peakKib = std::max(peakKib, m.peakKib);
        last = m;
      }
      const double sizeKb = static_cast<double>(text.size()) / 1024.0;
      if (stopped) {
        std::printf("%-24s %-42s %6.1f %10s %10s %10s %8s %6s stopped past %d s of CPU\n",
                    row.function.c_str(), row.shape.c_str(), sizeKb, "-", "-", "-", "-", "-",
                    options.cpuLimit);
        std::fflush(stdout);
        break;  // a larger record would only take longer
      }
      if (cpu.empty()) {
        std::printf("%-24s %-42s %6.1f the record could not be read\n", row.function.c_str(),
                    row.shape.c_str(), sizeKb);
        continue;
      }
      std::sort(cpu.begin(), cpu.end());
      const double ms = static_cast<double>(cpu[cpu.size() / 2]) / 1e6;
      const double nsPerStep =
          last.steps ? static_cast<double>(cpu[cpu.size() / 2]) / static_cast<double>(last.steps)
                     : 0;
      if (baseline && baselineNsPerStep == 0) baselineNsPerStep = nsPerStep;
      const double ratio = baselineNsPerStep > 0 ? nsPerStep / baselineNsPerStep : 0;
      std::printf("%-24s %-42s %6.1f %10.2f %10.1f %10llu %8.1f %6.2f %s%s\n", row.function.c_str(),
                  row.shape.c_str(), sizeKb, ms, static_cast<double>(peakKib) / 1024.0,
                  static_cast<unsigned long long>(last.steps), nsPerStep, ratio, last.outcome,
                  last.cutShort ? ", cut short" : "");
      std::fflush(stdout);
      if (baseline) break;  // the chain is the same at every size
    }
  }
  return 0;
}
