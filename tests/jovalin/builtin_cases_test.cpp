// The built-in functions, one table of "expression text -> printed value",
// evaluated inside a small record in strict and in lenient mode.
//
// The printed value is the classic writer's text of the result. A leading
// "!" means that evaluation itself failed (the call returned false) with
// that value; without it the call succeeded. Cases whose answer depends on
// the mode give the lenient answer separately.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin {
namespace builtin_cases_test {
namespace {

// Runs a table of small expressions through the record language's parser and evaluator and
// compares the printed result of each with a fixed text, once per semantics mode. Every row is
// evaluated against one shared record, so rows may refer to its attributes, such as N or the
// self-referring Loop. The fixture pins the time zone and parses that record before a test body
// starts. The body then switches the process-wide mode, walks the table, and turns the pair of
// success flag and value into one string to compare. The mode has to go back to strict afterwards,
// which the teardown does.
struct Case {
  // Both the expression to parse and the label shown on a failure. Backslashes pass through two
  // readers, the C++ compiler and then the expression parser, so a pattern or replacement needs
  // four in the source to end up with one. The row for replace with "(a)(b)" on "xaby" writes
  // \\\\2\\\\1, the expression text holds \\2\\1, and the function receives \2\1, which swaps the
  // groups and gives "xbay".
  const char* text;
  // Compared character by character, so it fixes the type as well as the value: a string answer
  // carries its own quotes, and an integer 3 is not the same answer as a real 3, which prints as
  // 3.000000000000000E+00. The "!" belongs to the success flag and not to the value. Wrong
  // argument counts, as in isinteger(1, 2), expect a plain "error" because the call itself
  // succeeded, while isinteger(Loop) expects "!error".
  const char* expected;
  // Null means one answer holds for both modes, and the default lets such rows be written with two
  // strings. A row that does set it must use the same notation as the strict answer, including a
  // leading "!" if evaluation fails in lenient mode.
  const char* lenient = nullptr;  // when the lenient answer differs
};

// The record every case is evaluated in. Only D of U's references is bound.
const char* const kRecord = R"([
  A = B + 1;
  U = B + target.C + D;
  D = 4;
  N = 7;
  S = "N";
  Self = eval("Self");
  R = [ Year = 2020; Month = 2; Day = 29 ];
  Two = [ p = 1; q = 2 ];
  Loop = Loop + 1;
  Trail = "true ";
  Big = 4102444800;
  Inner = [ M = 5; X = strcat(unresolved(U), M) ]
])";

// A zone with daylight saving, fixed for every case: one hour east of UTC
// in winter, two in summer.
const char* const kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Rows that depend on the clock, such as isreltime(daytime()), check only the type. Others pin
// arithmetic that is easy to shift: 90061 seconds is 86400 + 3600 + 60 + 1, so each time part is
// 1, and Big lies beyond the signed 32-bit range and is exactly 47482 days. The version comparison
// returns a byte difference when no number decides: "1.2" against "1.2a" gives 0 - 97 = -97, and
// "a\351" against "a~" gives -23 - 126 = -149, which takes the byte 233 as signed. An unbound name
// such as x stands for undefined.
const Case kCases[] = {
    // Type tests look at the tag alone; conversions give their own
    // undefined or error.
    {"isundefined(x)", "true"},
    {"isstring(x)", "false"},
    {"iserror(error)", "true"},
    {"ISUNDEFINED(x)", "true"},
    {"isreal(1)", "false"},
    {"isinteger(1.0)", "false"},
    {"isinteger(3)", "true"},
    {"isinteger(2K)", "false"},
    {"isreal(2K)", "true"},
    {"islist({ 1, 2 })", "true"},
    {"isjovalin([ a = 1 ])", "true"},
    {"isjovalin(Two)", "true"},
    {"isjovalin({ 1 })", "false"},
    {"isboolean(false)", "true"},
    {"isabstime(absTime(0))", "true"},
    {"isreltime(relTime(3))", "true"},
    {"isinteger(1, 2)", "error"},
    {"isinteger()", "error"},
    {"isinteger(Loop)", "!error"},
    {"int(-3.7)", "-3"},
    {"int(true)", "1"},
    {"int(\"abc\")", "error"},
    {"int(undefined)", "undefined"},
    {"int({ 1 })", "error"},
    {"int(\"12K\")", "12288"},
    {"real(\"1.5K\")", "1.536000000000000E+03"},
    {"real(\"\")", "error"},
    {"real(2)", "2.000000000000000E+00"},
    {"string(3)", "\"3\""},
    {"string({ 1, 2 })", "\"{ 1,2 }\""},
    {"string(undefined)", "undefined"},
    {"bool(\"TRUE\")", "true"},
    {"bool(\"False\")", "false"},
    {"bool(\"yes\")", "undefined"},
    {"bool(Trail)", "undefined"},
    {"bool(0.0)", "false"},
    {"bool(real(\"NaN\"))", "true"},
    {"bool(relTime(0.9))", "false"},
    {"bool(relTime(-2))", "true"},
    {"bool(absTime(0))", "error"},
    {"bool(7)", "true"},
    {"bool(undefined)", "undefined"},
    {"bool({ 1 })", "error"},
    {"bool(1, 2)", "error"},

    // Membership, size, aggregates and element comparisons.
    {"member(\"b\", { \"a\", \"B\" })", "true"},
    {"identicalmember(\"b\", { \"a\", \"B\" })", "false"},
    {"member(x, undefined)", "undefined"},
    {"member(undefined, { 1 })", "undefined"},
    {"identicalmember(undefined, { 1 })", "false"},
    {"identicalmember(undefined, { undefined })", "true"},
    {"member({ 1 }, { { 1 } })", "error"},
    {"member(1, 1)", "error"},
    {"member(error, { 1 })", "error"},
    {"identicalmember(error, { error })", "true"},
    {"member(1, { undefined, 1 })", "true"},
    {"member(1, { 1.0 })", "true"},
    {"identicalmember(1, { 1.0 })", "false"},
    {"member(2, { 1.5, 2 })", "true"},
    {"member(3, { })", "false"},
    {"member(1, { Loop })", "!error"},
    {"member(1)", "error"},
    {"size(\"abc\")", "3"},
    {"size({ })", "0"},
    {"size(Two)", "2"},
    {"size(3)", "error"},
    {"size(undefined)", "undefined"},
    {"sum({ })", "0"},
    {"sum({ 1, 2 })", "3"},
    {"sum({ 1, 2.5 })", "3.500000000000000E+00"},
    {"sum({ 1, \"2\" })", "error"},
    {"sum({ 1, undefined })", "error"},
    {"sum(undefined)", "undefined"},
    {"sum(5)", "error"},
    {"avg({ 1, 2 })", "1.500000000000000E+00"},
    {"avg({ 4 })", "4.000000000000000E+00"},
    {"avg({ })", "undefined"},
    {"min({ 3, 1.0, 1 })", "1.000000000000000E+00"},
    {"min({ 3, 1, 2 })", "1"},
    {"max({ 3, 2.5 })", "3.000000000000000E+00"},
    {"max({ })", "undefined"},
    {"MIN({ 4, 2 })", "2"},
    {"max({ 1, true })", "error"},
    {"anycompare(\"<\", { 1, 5 }, 3)", "true"},
    {"allcompare(\"<\", { 1, 5 }, 3)", "false"},
    {"allcompare(\"<\", { }, 3)", "true"},
    {"anycompare(\"<\", { }, 3)", "false"},
    {"anycompare(\"< \", { 1 }, 3)", "error"},
    {"anycompare(\"IS\", { 1 }, 1)", "error"},
    {"anycompare(\"is\", { 1.0, 1 }, 1)", "true"},
    {"allcompare(\"isnt\", { \"a\" }, \"A\")", "true"},
    {"anycompare(\"<\", { 1 }, undefined)", "undefined"},
    {"anycompare(undefined, { 1 }, 1)", "undefined"},
    {"anycompare(3, { 1 }, 1)", "error"},
    {"allcompare(\"==\", { 1, undefined }, 1)", "false"},
    {"anycompare(\"==\", { \"a\", 1 }, 1)", "error"},
    {"anycompare(\"<\", 1, 1)", "error"},
    {"stringListsIntersect(\"a, b\", \"c,b\")", "true"},
    {"stringListsIntersect(\"a b\", \"A B\")", "false"},
    {"stringListsIntersect(\"a;b\", \"b\", \";\")", "true"},
    {"stringListsIntersect(\"a b\", \"b\", \";\")", "false"},
    {"stringListsIntersect(\"a b\", \"b\", \"\")", "true"},
    {"stringListsIntersect(\",,,\", \"a\")", "false"},
    {"stringListsIntersect(x, \"a\")", "undefined"},
    {"stringListsIntersect(\"a\", \"a\", undefined)", "undefined"},
    {"stringListsIntersect(\"a\", \"a\", 1)", "error"},
    {"stringListsIntersect(\"1\", 1)", "error"},
    {"stringListsIntersect(\"a\", Loop)", "error"},
    {"stringListsIntersect(\"a\")", "error"},

    // Strings.
    {"strcat()", "\"\""},
    {"strcat(\"a\", 1, true)", "\"a1true\""},
    {"strcat(\"a\", x, Loop)", "undefined"},
    {"strcat(\"a\", error)", "error"},
    {"join(\",\", { 1, 2, 3 })", "\"1,2,3\""},
    {"join({ 1, 2 })", "\"12\""},
    {"join(\"-\", \"a\", \"b\")", "\"a-b\""},
    {"join(\"-\")", "\"\""},
    {"join()", "\"\""},
    {"join(\",\", { 1, undefined })", "undefined"},
    {"join(\", \", { \"x\" })", "\"x\""},
    {"toupper(\"aB1\")", "\"AB1\""},
    {"tolower(5)", "\"5\""},
    {"tolower(\"\\311A\")", "\"\\311a\""},
    {"toupper(undefined)", "undefined"},
    {"toupper(\"a\", \"b\")", "error"},
    {"substr(\"abcdef\", 2)", "\"cdef\""},
    {"substr(\"abcdef\", -2)", "\"ef\""},
    {"substr(\"abcdef\", 10)", "\"\""},
    {"substr(\"abcdef\", -10)", "\"abcdef\""},
    {"substr(\"abcdef\", 1, 2)", "\"bc\""},
    {"substr(\"abcdef\", 1, -2)", "\"bcd\""},
    {"substr(\"abcdef\", 1, 0)", "\"\""},
    {"substr(\"abcdef\", 1, -10)", "\"\""},
    {"substr(\"abcdef\", 4294967297)", "\"\""},
    {"substr(\"abcdef\", 1.0)", "error"},
    {"substr(\"abcdef\", 1, undefined)", "undefined"},
    {"substr(5, 1)", "error"},
    {"substr(\"abc\")", "error"},
    {"strcmp(\"a\", \"b\")", "-1"},
    {"stricmp(\"A\", \"a\")", "0"},
    {"strcmp(\"A\", \"a\")", "-1"},
    {"strcmp(10, 9)", "-1"},
    {"strcmp(\"b\", \"a\")", "1"},
    {"stricmp(\"Z\", \"a\")", "1"},
    {"strcmp(\"a\", x)", "undefined"},
    {"strcmp(\"a\")", "error"},

    // Regular expressions.
    {"regexp(\"^a\", \"abc\")", "true"},
    {"regexp(\"^a\", \"ABC\")", "false"},
    {"regexp(\"^a\", \"ABC\", \"i\")", "true"},
    {"regexp(\"^a\", \"ABC\", \"I\")", "false"},
    {"regexp(\"^b\", \"a\\nb\")", "false"},
    {"regexp(\"^b\", \"a\\nb\", \"m\")", "true"},
    {"regexp(\"a.b\", \"a\\nb\")", "false"},
    {"regexp(\"a.b\", \"a\\nb\", \"s\")", "true"},
    {"regexp(\"a b\", \"ab\")", "false"},
    {"regexp(\"a b\", \"ab\", \"x\")", "true"},
    {"regexp(\"^A.B$\", \"a\\nb\", \"is\")", "true"},
    {"regexp(\"(\", \"a\")", "error"},
    {"regexp(\"a\", x)", "undefined"},
    {"regexp(\"a\", 1)", "error"},
    {"regexp(\"a\", \"a\", undefined)", "undefined"},
    {"regexp(\"a\", \"a\", 1)", "error"},
    {"regexp(x, error)", "error"},
    {"regexp(\"a\")", "error"},
    {"regexpmember(\"b\", { \"a\", \"b\" })", "true"},
    {"regexpmember(\"b\", { \"a\", undefined })", "undefined"},
    {"regexpmember(\"b\", { \"a\", 1 })", "error"},
    {"regexpmember(\"b\", { })", "false"},
    {"regexpmember(\"B\", { \"b\" }, \"i\")", "true"},
    {"regexpmember(\"(\", { \"a\" })", "error"},
    {"regexpmember(\"a\", { Loop })", "error"},
    {"regexpmember(\"a\", \"a\")", "error"},
    {"replace(\"o\", \"foo\", \"0\")", "\"f0o\""},
    {"replaceall(\"o\", \"foo\", \"0\")", "\"f00\""},
    {"regexps(\"o\", \"foo\", \"0\")", "\"0\""},
    {"regexps(\"o\", \"foo\", \"0\", \"f\")", "\"f0o\""},
    {"regexps(\"o\", \"foo\", \"0\", \"fg\")", "\"f00\""},
    {"regexps(\"o\", \"foo\", \"0\", \"g\")", "\"00\""},
    {"replace(\"(a)(b)\", \"xaby\", \"\\\\2\\\\1\")", "\"xbay\""},
    {"replace(\"(a)(b)\", \"xaby\", \"\\\\0!\")", "\"xab!y\""},
    {"replace(\"(a)(b)\", \"xaby\", \"\\\\3\")", "error"},
    {"replace(\"(a)(b)\", \"xaby\", \"\\\\n\")", "\"x\\\\ny\""},
    {"replace(\"(a)|(b)\", \"b\", \"[\\\\1]\")", "\"[]\""},
    {"replace(\"(a)|(b)\", \"a\", \"[\\\\2]\")", "error"},
    {"replaceall(\"x*\", \"ab\", \"-\")", "\"-a-b-\""},
    {"regexps(\"x*\", \"ab\", \"-\", \"g\")", "\"-a-b-\""},
    {"replaceall(\"a|\", \"bab\", \"-\")", "\"-b--b-\""},
    // After an empty match every match must be non-empty and start where the
    // last one ended, until one such attempt fails.
    {"replaceall(\"(?=b)|b\", \"bb\", \"-\")", "\"---\""},
    {"replaceall(\"(?=b)|b\", \"bab\", \"-\")", "\"--a--\""},
    // A \K in an assertion moves the reported start past the end, or before
    // where the attempt began: a match, but none that a substitution can place.
    {"regexp(\"(?=ab\\\\K)\", \"ab\")", "true"},
    {"replace(\"(?=ab\\\\K)\", \"ab\", \"x\")", "error"},
    {"replaceall(\"(?=ab\\\\K)\", \"ab\", \"-\")", "error"},
    {"replaceall(\"(?<=\\\\K.)\", \"ab\", \"-\")", "error"},
    {"replace(\"a\\\\Kb\", \"xaby\", \"-\")", "\"xa-y\""},
    {"replace(\"z\", \"foo\", \"0\")", "\"foo\""},
    {"regexps(\"z\", \"foo\", \"0\")", "\"\""},
    {"replace(\"O\", \"foo\", \"0\", \"i\")", "\"f0o\""},
    {"replace(\"o\", x, \"0\")", "undefined"},
    {"replace(\"o\", \"foo\", 0)", "error"},
    {"replace(\"o\", \"foo\")", "error"},

    // Time, with the zone fixed to one hour east of UTC in winter.
    {"time(1)", "error"},
    {"currenttime(1)", "error"},
    {"isreltime(timezoneoffset())", "true"},
    {"isreltime(daytime())", "true"},
    {"absTime(0, 3600)", "absTime(\"1970-01-01T01:00:00+01:00\")"},
    {"absTime(0)", "absTime(\"1970-01-01T01:00:00+01:00\")"},
    {"absTime(1.9, 0)", "absTime(\"1970-01-01T00:00:01-00:00\")"},
    {"absTime(absTime(5, 60), 0)", "absTime(\"1970-01-01T00:01:05+00:01\")"},
    {"absTime(0, relTime(-7200))", "absTime(\"1969-12-31T22:00:00-02:00\")"},
    {"absTime(Big)", "absTime(\"2100-01-01T01:00:00+01:00\")"},
    {"absTime(Big + 15552000)", "absTime(\"2100-06-30T02:00:00+02:00\")"},
    {"absTime(true)", "error"},
    {"absTime(undefined)", "undefined"},
    {"absTime(0, \"x\")", "error"},
    {"absTime(0, -1)", "!error"},
    {"absTime(S)", "\"N\""},
    {"absTime(1, 2, 3)", "error"},
    {"relTime(90)", "relTime(\"01:30\")"},
    {"relTime(absTime(100, 60))", "relTime(\"01:40\")"},
    {"relTime(1, 2)", "error"},
    {"relTime()", "error"},
    {"relTime(S)", "error"},
    {"relTime(undefined)", "undefined"},
    {"getdays(relTime(90061))", "1"},
    {"gethours(relTime(90061))", "1"},
    {"getminutes(relTime(90061))", "1"},
    {"getseconds(relTime(90061))", "1"},
    {"gethours(relTime(-3700))", "-1"},
    {"getminutes(relTime(-3700))", "-1"},
    {"getdays(relTime(Big))", "47482"},
    {"getmonth(relTime(5))", "error"},
    {"getyear(5)", "error"},
    {"getyear(undefined)", "error"},
    {"getdays(absTime(0))", "error"},
    {"getyear(absTime(Big))", "2100"},
    {"getdayofweek(absTime(Big))", "5"},
    {"getdayofweek(absTime(1700956800))", "0"},
    {"getdayofyear(absTime(Big))", "0"},
    {"getdayofmonth(absTime(Big))", "1"},
    {"gethours(absTime(Big, 0))", "1"},
    {"getmonth(absTime(1700956800))", "11"},
    {"getminutes(absTime(90))", "1"},
    {"getseconds(absTime(90))", "30"},
    {"interval(90061)", "\"1+01:01:01\""},
    {"interval(3661)", "\"1:01:01\""},
    {"interval(61)", "\"1:01\""},
    {"interval(5)", "\"5\""},
    {"interval(-90)", "\"-1:30\""},
    {"interval(-5)", "\"-5\""},
    {"interval(-90061)", "\"-1+01:01:01\""},
    {"interval(\"1K\")", "\"17:04\""},
    {"interval(Big)", "\"47482+00:00:00\""},
    {"interval(undefined)", "error"},
    {"splittime(relTime(-3700.5)).Days", "0"},
    {"splittime(relTime(-3700.5)).Hours", "-1"},
    {"splittime(relTime(-3700.5)).Minutes", "1"},
    {"splittime(relTime(-3700.5)).Seconds", "4.050000000000000E+01"},
    {"splittime(relTime(-0.5)).Seconds", "-5.000000000000000E-01"},
    {"splittime(relTime(-90000)).Days", "-1"},
    {"splittime(relTime(5)).Type", "\"RelativeTime\""},
    {"splittime(absTime(0, 3600)).Type", "\"AbsoluteTime\""},
    {"splittime(absTime(0, 3600)).Year", "1970"},
    {"splittime(absTime(0, 3600)).Month", "1"},
    {"splittime(absTime(0, 3600)).Day", "1"},
    {"splittime(absTime(0, 3600)).Hours", "1"},
    {"splittime(absTime(0, 3600)).Minutes", "0"},
    {"splittime(absTime(0, 3600)).Seconds", "0"},
    {"splittime(absTime(0, 3600)).Offset", "3600"},
    {"splittime(Big).Year", "2100"},
    {"splittime(Big).Hours", "1"},
    {"size(splittime(absTime(0, 3600)))", "8"},
    {"size(splittime(relTime(1)))", "5"},
    {"splittime(R)", "error"},
    {"splittime(\"x\")", "error"},
    {"splittime()", "error"},
    {"formattime(absTime(0, 0), \"%Y-%m-%d %H:%M:%S\")", "\"1970-01-01 00:00:00\""},
    {"formattime(absTime(Big, 0), \"%Y-%m-%d %H:%M:%S %a\")", "\"2100-01-01 00:00:00 Fri\""},
    {"formattime(Big, \"%Y-%m-%d %H:%M\")", "\"2100-01-01 01:00\""},
    {"formattime(R, \"%j\")", "\"060\""},
    {"formattime([ Day = 1 ], \"%Y-%m-%d\")", "\"1900-01-01\""},
    {"isstring(formattime([ Year = 2147483647; Month = 2147483647; Day = 2147483647 ], \"%j %a\"))",
     "true"},
    {"formattime(absTime(0, 0))", "\"Thu Jan  1 00:00:00 1970\""},
    {"formattime(relTime(5))", "error"},
    {"formattime(undefined)", "error"},
    {"formattime(absTime(0, 0), 5)", "error"},
    {"formattime(0, \"\")", "\"\""},
    {"formattime(0, \"%Y\", 1)", "error"},
    {"isstring(formattime())", "true"},

    // Rounding, power, quantize and random.
    {"floor(3)", "3"},
    {"floor(-1.5)", "-2"},
    {"ceil(-1.5)", "-1"},
    {"ceiling(1.2)", "2"},
    {"round(2.5)", "2"},
    {"round(-2.5)", "-2"},
    {"round(3.5)", "4"},
    {"floor(\"2.7\")", "2"},
    {"floor(undefined)", "error"},
    {"floor(true)", "1"},
    {"floor(\"x\")", "error"},
    {"floor(1, 2)", "error"},
    {"round(1e300)", "9223372036854775807"},
    {"pow(2, 10)", "1024"},
    {"pow(-2, 3)", "-8"},
    {"pow(2, -1)", "5.000000000000000E-01"},
    {"pow(2.0, 3)", "8.000000000000000E+00"},
    {"pow(undefined, 2)", "error"},
    {"pow(2)", "error"},
    {"pow(2, 64)", "9223372036854775807"},
    {"pow(0, 0)", "1"},
    {"pow(-8, 1.0 / 3)", "real(\"NaN\")"},
    {"quantize(7, 3)", "9"},
    {"quantize(6, 3)", "6"},
    {"quantize(7.5, 3)", "9.000000000000000E+00"},
    {"quantize(7, 2.5)", "7.500000000000000E+00"},
    {"quantize(7, 0)", "7"},
    {"quantize(7, 0.0)", "7"},
    {"quantize(-4, 3)", "0"},
    {"quantize(-4.0, 3)", "-3.000000000000000E+00"},
    {"quantize(7, { 2, 8, 10 })", "8"},
    {"quantize(12, { 2, 8, 10 })", "20"},
    {"quantize(12, { })", "12"},
    {"quantize(3, { 2.5, 4 })", "4"},
    {"quantize(3, { 1, \"x\" })", "error"},
    {"quantize(3, { 1, Loop })", "!error"},
    {"quantize(undefined, 3)", "error"},
    {"quantize(3, \"x\")", "error"},
    {"quantize(-9223372036854775807 - 1, -1)", "error"},
    {"quantize(-9223372036854775807 - 1, 1)", "-9223372036854775808"},
    {"quantize(9223372036854775807, 2)", "error"},
    {"quantize(9223372036854775807, -1)", "9223372036854775805"},
    {"random(1, 2)", "error"},
    {"random(\"5\")", "error"},
    {"random(0)", "error"},
    {"random(1)", "0"},
    {"random(-1)", "0"},
    {"random(0.0)", "0.0"},

    // Version comparisons.
    {"versioncmp(\"1.9\", \"1.10\")", "-1"},
    {"versioncmp(\"1.10\", \"1.9\")", "1"},
    {"versioncmp(\"8.9.11\", \"8.9.11\")", "0"},
    {"versioncmp(\"10\", \"9\")", "1"},
    {"versioncmp(\"1.01\", \"1.1\")", "-1"},
    {"versioncmp(\"1.0\", \"1.00\")", "1"},
    {"versioncmp(\"a\", \"b\")", "-1"},
    {"versioncmp(\"1.2\", \"1.2a\")", "-97"},
    {"versioncmp(\"8.9.2\", \"8.10.0\")", "-1"},
    {"versioncmp(10, 9)", "1"},
    {"versioncmp(\"a\\351\", \"a~\")", "-149"},
    {"versioncmp(\"1.0\", \"1.0.0\")", "-46"},
    {"versioncmp(\"v2\", \"v02\")", "1"},
    {"versionGT(\"1.10\", \"1.9\")", "true"},
    {"versionLE(\"1.2.3\", \"1.2.3\")", "true"},
    {"versionLT(\"1.2.3\", \"1.2.3\")", "false"},
    {"versionGE(\"2\", \"10\")", "false"},
    {"versionEQ(\"1.0\", \"1.00\")", "false"},
    {"VERSIONCMP(\"1\", \"2\")", "-1"},
    {"versionle(\"1\", \"2\")", "error"},
    {"versioncmp(\"1\", x)", "undefined"},
    {"versioncmp(\"1\", \"2\", \"3\")", "error"},
    {"versioncmp(\"1\", error)", "error"},
    {"version_in_range(\"8.9.5\", \"8.9.0\", \"8.9.10\")", "true"},
    {"version_in_range(\"8.10.0\", \"8.9.0\", \"8.9.10\")", "false"},
    {"version_in_range(\"8.9.5\", \"8.9.0\", x)", "undefined"},
    {"version_in_range(x, \"8.9.0\", \"8.9.10\")", "error"},
    {"version_in_range(\"1\", \"1\")", "error"},

    // Conditional, evaluation and introspection.
    {"ifThenElse(true, 1, Loop)", "1"},
    {"ifThenElse(0, 1, 2)", "2"},
    {"ifThenElse(2.5, 1, 2)", "1"},
    {"ifThenElse(real(\"NaN\"), 1, 2)", "1"},
    {"ifThenElse(undefined, 1, 2)", "undefined"},
    {"ifThenElse(\"true\", 1, 2)", "error"},
    {"ifThenElse(error, 1, 2)", "error"},
    {"ifThenElse(true, 1)", "error"},
    {"ifThenElse(false, 1, Loop)", "!error"},
    {"eval(\"1 + 2\")", "3"},
    {"eval(3)", "3"},
    {"eval(\"1 +\")", "error"},
    {"eval(S)", "7"},
    {"eval(\"N * 2\")", "14"},
    {"eval(undefined)", "error"},
    {"eval(\"1\", \"2\")", "error"},
    {"eval(\"Self\")", "!error"},
    // Records and lists read by eval stay valid after the call.
    {"size(eval(\"[a = 1; b = 2]\"))", "2"},
    {"eval(\"[a = 1; b = a + 1]\").b", "2"},
    {"sum(eval(\"[b = { 1, 2 }]\").b)", "3"},
    {"eval(\"{ 5, 6 }\")[1]", "6"},
    {"eval(\"my.N\")", "undefined", "7"},
    {"isinteger(CurrentTime)", "false", "true"},
    {"unparse(A)", "\"B + 1\""},
    {"unparse(C)", "\"\""},
    {"unparse(my.A)", "\"\""},
    {"unparse(5)", "error"},
    {"unparse(A, A)", "error"},
    {"unresolved(U)", "\"B,C\""},
    {"unresolved(U, \"c\")", "true"},
    {"unresolved(U, \"x\")", "false"},
    {"unresolved(U, \"^$\")", "false"},
    {"unresolved(D)", "\"\""},
    {"unresolved(Z)", "undefined"},
    {"unresolved(U, 5)", "!error"},
    {"unresolved(U, \"(\")", "error"},
    {"unresolved(5)", "error"},
    {"Inner.X", "\"B,C5\""},
    {"debug(1 + 2)", "3"},
    {"debug(Loop)", "!error"},
    {"debug()", "error"},

    // Names are found whatever their case; unknown names give error.
    {"StrCat(\"a\", \"b\")", "\"ab\""},
    {"nosuchfunction(1)", "error"},
};

// Turns a result into the text the table is written in. Comparing text instead of values keeps
// each row a plain pair of strings and still tells types apart: pow(2, 10) has to print 1024,
// whereas pow(2.0, 3) has to print 8.000000000000000E+00. Any change to how the unparser writes
// reals, strings or times therefore shows up as failures across many rows at once, even if the
// functions themselves are unchanged.
std::string Printed(const Value& value) {
  std::string text;
  // The unparser is a temporary that lives only for this statement. The text is written to the
  // caller's string, so it remains valid after the unparser is gone, and no setting of one
  // unparser object is carried over to the next value.
  JovalinUnParser().UnparseValue(text, value);
  return text;
}

// GoogleTest builds a new fixture object for each test, so the strict and the lenient run each get
// their own parsed record and nothing that evaluation may leave in one record reaches the other
// run.
class BuiltinCases : public ::testing::Test {
 protected:
  // Runs before the test body, so the zone is in force and the record is parsed before the mode is
  // chosen. GoogleTest skips the body after a fatal failure here but still calls the teardown.
  void SetUp() override {
    // The last argument makes this replace a TZ already present in the environment. Without that,
    // rows such as absTime(0), which expects 01:00:00+01:00, would depend on the machine that runs
    // them.
    setenv("TZ", kZone, 1);
    // Makes the C library read the new TZ now. Some conversions, localtime_r among them, are not
    // required to look at the variable again by themselves, so without this call they could go on
    // using the earlier zone.
    tzset();
    // Local to the setup, so the record is used long after this parser has been destroyed.
    JovalinParser parser;
    // The fixture takes ownership of the record the parser returns. A mistake in the record's text
    // would leave the pointer null, which the next check turns into a failure.
    record.reset(parser.ParseRecordString(kRecord, true));
    // Fatal on purpose: the loop dereferences the record for every row without a further test, so
    // the body must not run with a null one.
    ASSERT_NE(record, nullptr);
  }

  // The switch is process-wide; later tests in the same process read strict.
  void TearDown() override { Jovalin::SetLenientSemantics(false); }

  // Evaluates the whole table in one mode. A wrong answer is recorded and the loop goes on, so one
  // run reports all the rows that differ. An expression that does not parse ends the walk at that
  // row, because the fatal assertion returns from this method. Such assertions also need the
  // method to return void.
  void RunAll(bool lenient) {
    // Set before the loop so that parsing and evaluating a row both happen in the same mode. It is
    // not undone here, because the teardown also runs when a row makes this method return early.
    Jovalin::SetLenientSemantics(lenient);
    for (const Case& c : kCases) {
      // Adds the expression's text to any failure in this iteration. Without it a mismatch would
      // show only two printed values, and many rows share an answer such as "error".
      SCOPED_TRACE(c.text);
      // A new parser for each row, so that no state held in a parser object can make one row's
      // outcome depend on the rows before it.
      JovalinParser parser;
      // The tree is owned here and freed at the end of the iteration, since evaluation gets only a
      // plain pointer to it.
      std::unique_ptr<ExprTree> tree(parser.ParseExprString(c.text, true));
      // Checks syntax alone: rows that expect "error" must still parse. Text that is meant to be
      // malformed is therefore passed as a string to a function, as in eval("1 +"), where the
      // failure becomes a value.
      ASSERT_NE(tree, nullptr);
      // Declared after the tree and so destroyed before it. Keep that order, because a list or
      // record result could refer to nodes the tree owns.
      Value value;
      // Evaluating through the record is what lets names in the row find its attributes: eval(S)
      // reads S as "N" and then N as 7. The flag is kept apart from the value, since a failed
      // evaluation still has a value to print and to check.
      const bool ok = record->ComputeExpr(tree.get(), value);
      // The condition groups as (lenient && c.lenient), so the strict run ignores the third string
      // and the lenient run falls back to the common answer when there is none. For eval("my.N")
      // the strict run expects undefined and the lenient run 7.
      const std::string expected = lenient && c.lenient ? c.lenient : c.expected;
      // The parentheses are needed because + binds tighter than ?:. For ifThenElse(true, 1, Loop)
      // the flag is true and the text is "1", which shows that the branch not chosen does not
      // spoil the result. With false as the condition Loop is reached, the flag is false, and the
      // text becomes "!error".
      EXPECT_EQ((ok ? "" : "!") + Printed(value), expected);
    }
  }

  // Filled by the setup and shared by all rows of one test, so a row must not rely on changes made
  // to it by another row.
  std::unique_ptr<Jovalin> record;
};

// Compares against the common answer in every row, including those that also carry a lenient one.
TEST_F(BuiltinCases, Strict) { RunAll(false); }

// Rows without a lenient answer matter here too: they assert that the switch leaves the result as
// it is in strict mode.
TEST_F(BuiltinCases, Lenient) { RunAll(true); }

}  // namespace
}  // namespace builtin_cases_test
}  // namespace jovalin
