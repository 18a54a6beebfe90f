/*
 * Converts a list of argument strings to and from the V1, V2 and Windows command-line texts, and
 * moves it in and out of job records. The readers strip an outer layer of quoting where there is
 * one, then split the raw text onto the end of args_list; the text writers walk the list and add
 * to the caller's string. Reading V1 text under syntax 0 sets a flag that later changes how
 * ToWindowsCommandLine and InsertIntoJovalin write the whole list, so the syntax has to be chosen
 * before V1 text is read.
 */
#include "quarlo_utils/process/quarlo_arglist.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

bool is_arg_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The oldest peer that reads "Arguments" and "Environment".
bool peer_reads_v2_arguments(const VersionStamp* peer) { return peer->isAtLeast(6, 7, 15); }

}  // namespace

ArgList::ArgList() = default;
ArgList::~ArgList() = default;

// The syntax chosen with SetV1Syntax survives, so a cleared list is refilled under the same V1
// rules.
void ArgList::Clear() {
  args_list.clear();
  input_was_unknown_platform_v1_ = false;
}

int ArgList::Count() const { return args_list.number(); }

const char* ArgList::ArgAt(int index) const {
  if (index < 0 || index >= args_list.number()) return nullptr;
  return args_list.at(index).c_str();
}

void ArgList::AddArg(const char* arg) {
  ASSERT(arg);
  // The append runs inside ASSERT, so ASSERT has to evaluate its argument in every build or
  // arguments would be lost.
  ASSERT(args_list.Append(MyString(arg)));
}

void ArgList::AddArg(const MyString& arg) { ASSERT(args_list.Append(arg)); }

void ArgList::AddArg(int arg) {
  MyString text;
  text.assignFormatted("%d", arg);
  ASSERT(args_list.Append(text));
}

// The list inserts at its cursor: after rewind(), pos + 1 calls of next() make item pos the
// current one. For pos 1 in a, b, c that is two calls, ending on b. The place after the last item
// has no item to stop on, so it becomes an append.
void ArgList::InsertArg(const char* arg, int pos) {
  ASSERT(pos >= 0 && pos <= Count());
  ASSERT(arg);
  if (pos == Count()) {
    ASSERT(args_list.Append(MyString(arg)));
    return;
  }
  args_list.rewind();
  MyString ignored;
  for (int i = 0; i <= pos; ++i) args_list.next(ignored);
  ASSERT(args_list.insertHere(MyString(arg)));
}

// Unlike in InsertArg, pos must name an existing item: Count() itself is refused.
void ArgList::RemoveArg(int pos) {
  ASSERT(pos >= 0 && pos < Count());
  args_list.rewind();
  MyString ignored;
  for (int i = 0; i <= pos; ++i) args_list.next(ignored);
  args_list.removeCurrent();
}

void ArgList::AppendArgsFromArgList(const ArgList& other) {
  // Replaces this list's own flag, even when other's is false; arguments already here are from
  // then on written by other's setting.
  input_was_unknown_platform_v1_ = other.input_was_unknown_platform_v1_;
  SimpleListWalker<MyString> walker(other.args_list);
  const MyString* arg = nullptr;
  while (walker.next(arg)) ASSERT(args_list.Append(*arg));
}

void ArgList::SetV1SyntaxToCurrentPlatform() { v1_syntax_ = 1; }

// The terminator takes the same branch as white space, so the last word is stored before the loop
// ends. begun keeps runs of blanks from producing empty arguments: "a  b" gives a and b. Quotes
// are ordinary characters here.
void ArgList::split_unix_v1(const char* args) {
  MyString buf;
  bool begun = false;
  for (const char* p = args;; ++p) {
    if (*p == '\0' || is_arg_space(*p)) {
      if (begun) ASSERT(args_list.Append(buf));
      buf = "";
      begun = false;
      if (*p == '\0') break;
    } else {
      buf += *p;
      begun = true;
    }
  }
}

// A quoted section may start and end inside a word: a"b c"d is the one argument ab cd. When an
// unterminated quote makes the call fail, the arguments finished before it stay in the list.
bool ArgList::split_windows_v1(const char* args, MyString* error_msg) {
  const char* p = args;
  while (*p) {
    const char* start = p;
    MyString buf;
    while (*p && !is_arg_space(*p)) {
      if (*p != '"') {
        buf += *p++;
        continue;
      }
      const char* quote = p++;
      bool closed = false;
      while (*p) {
        if (*p == '\\') {
          int n = 0;
          while (p[n] == '\\') ++n;
          if (p[n] == '"') {
            for (int i = 0; i < n / 2; ++i) buf += '\\';
            p += n + 1;
            if (n % 2 == 1) {
              buf += '"';
              continue;
            }
            closed = true;
            break;
          }
          // No quote follows the run, so its backslashes are plain text, as in C:\dir.
          for (int i = 0; i < n; ++i) buf += '\\';
          p += n;
        } else if (*p == '"') {
          ++p;
          closed = true;
          break;
        } else {
          buf += *p++;
        }
      }
      if (!closed) {
        MyString msg;
        msg.assignFormatted("Unterminated quote in windows argument string starting here: %s",
                            quote);
        append_error_message(msg.c_str(), error_msg);
        return false;
      }
    }
    // Compares positions, not buf: "" moves p by two and gives an empty argument, while white
    // space at the very start of the text leaves p at start and gives none.
    if (p != start) ASSERT(args_list.Append(buf));
    while (is_arg_space(*p)) ++p;
  }
  return true;
}

bool ArgList::AppendArgsV1Raw(const char* args, MyString* error_msg) {
  if (args == nullptr) return true;
  switch (v1_syntax_) {
    case 1: return split_windows_v1(args, error_msg);
    case 0:
      // Remembers that quotes and backslashes were not interpreted, so that ToWindowsCommandLine
      // can pass the words on unchanged and InsertIntoJovalin stays with V1 when no peer is given.
      input_was_unknown_platform_v1_ = true;
      split_unix_v1(args);
      return true;
    case 2: split_unix_v1(args); return true;
    default: EXCEPT("Unexpected v1_syntax=%d in AppendArgsV1Raw", v1_syntax_);
  }
}

// On an unbalanced quote the arguments before it have already been added, and error_msg is
// replaced rather than extended.
bool ArgList::AppendArgsFromV2Raw(const char* args, MyString* error_msg) {
  return split_args_v2raw(args, &args_list, error_msg);
}

// A null text fails here as not being quoted, whereas the readers that also accept V1 treat it as
// no arguments.
bool ArgList::AppendArgsFromV2Quoted(const char* args, MyString* error_msg) {
  if (!IsV2QuotedString(args)) {
    append_error_message("Expecting double-quoted input string (V2 format).", error_msg);
    return false;
  }
  MyString v2;
  if (!v2_quoted_to_v2_raw(args, &v2, error_msg)) return false;
  return AppendArgsFromV2Raw(v2.c_str(), error_msg);
}

// The first character after white space decides, so V1 raw text that begins with a double quote is
// taken for V2.
bool ArgList::AppendArgsFromV1RawOrV2Quoted(const char* args, MyString* error_msg) {
  if (IsV2QuotedString(args)) {
    MyString v2;
    if (!v2_quoted_to_v2_raw(args, &v2, error_msg)) return false;
    return AppendArgsFromV2Raw(v2.c_str(), error_msg);
  }
  return AppendArgsV1Raw(args, error_msg);
}

// The two forms cannot be confused here: in escaped V1 a leading double quote is written \", so
// the text starts with a backslash.
bool ArgList::AppendArgsFromV1EscapedOrV2Quoted(const char* args, MyString* error_msg) {
  if (IsV2QuotedString(args)) {
    MyString v2;
    if (!v2_quoted_to_v2_raw(args, &v2, error_msg)) return false;
    return AppendArgsFromV2Raw(v2.c_str(), error_msg);
  }
  MyString v1;
  if (!v1_escaped_to_v1_raw(args, &v1, error_msg)) return false;
  return AppendArgsV1Raw(v1.c_str(), error_msg);
}

bool ArgList::AppendArgsFromV1OrV2Raw(const char* args, MyString* error_msg) {
  if (args == nullptr) return true;
  // A leading space is the mark ToV1OrV2RawString puts before V2 text; it is dropped before
  // splitting.
  if (args[0] == ' ') return AppendArgsFromV2Raw(args + 1, error_msg);
  return AppendArgsV1Raw(args, error_msg);
}

bool ArgList::AppendArgsFromJovalin(const jovalin::Jovalin* ad, MyString* error_msg) {
  std::string text;
  // "Arguments" wins even when it is an empty string; "Args" is then not looked at. With neither,
  // the list is left alone and the call succeeds.
  if (ad->ComputeAttrString("Arguments", text)) return AppendArgsFromV2Raw(text.c_str(), error_msg);
  if (ad->ComputeAttrString("Args", text)) return AppendArgsV1Raw(text.c_str(), error_msg);
  return true;
}

char** ArgList::ToStringArray() const {
  // One slot more than there are arguments, for the closing null by which free_string_array finds
  // the end.
  char** args_array = static_cast<char**>(std::malloc((Count() + 1) * sizeof(char*)));
  ASSERT(args_array);
  SimpleListWalker<MyString> walker(args_list);
  const MyString* arg = nullptr;
  int i = 0;
  while (walker.next(arg)) {
    args_array[i] = strdup(arg->c_str());
    ASSERT(args_array[i]);
    ++i;
  }
  args_array[i] = nullptr;
  return args_array;
}

// Adds to result as it goes, so after a failure result may hold the arguments before the offending
// one. Callers must cut it back or pass a scratch string.
bool ArgList::ToV1RawString(MyString* result, MyString* error_msg) const {
  ASSERT(result);
  SimpleListWalker<MyString> walker(args_list);
  const MyString* arg = nullptr;
  while (walker.next(arg)) {
    if (!is_safe_arg_v1_value(arg->c_str())) {
      if (error_msg) {
        error_msg->assignFormatted("Cannot represent '%s' in V1 arguments syntax.", arg->c_str());
      }
      return false;
    }
    if (!result->isEmpty()) *result += ' ';
    *result += *arg;
  }
  return true;
}

bool ArgList::ToV2RawString(MyString* result, int start_arg) const {
  ASSERT(result);
  append_list_v2raw(&args_list, result, start_arg);
  return true;
}

bool ArgList::ToV2QuotedString(MyString* result, MyString* error_msg) const {
  (void)error_msg;
  ASSERT(result);
  // Built apart from result, so that only the new text has its double quotes doubled, not what the
  // caller already had there.
  MyString v2_raw;
  ToV2RawString(&v2_raw);
  v2_raw_to_v2_quoted(v2_raw, result);
  return true;
}

bool ArgList::ToV1EscapedOrV2QuotedString(MyString* result, MyString* error_msg) const {
  ASSERT(result);
  MyString v1_raw;
  // No error text is asked for: an argument V1 cannot hold is no failure here, it only selects V2.
  if (ToV1RawString(&v1_raw, nullptr)) {
    v1_raw_to_v1_escaped(v1_raw, result);
    return true;
  }
  return ToV2QuotedString(result, error_msg);
}

bool ArgList::ToV1OrV2RawString(MyString* result, MyString* error_msg) const {
  (void)error_msg;
  ASSERT(result);
  const int old_length = result->length();
  if (ToV1RawString(result, nullptr)) return true;
  // Removes what the failed V1 attempt added, then writes the space that marks V2. With an empty
  // result, the arguments a and "b c" first leave "a", and end as two spaces followed by a b' 'c:
  // the mark, then the separator append_arg_v2raw adds. The splitter skips the second space.
  result->truncateAt(old_length);
  *result += ' ';
  ToV2RawString(result);
  return true;
}

bool ArgList::ToV1OrV2RawStringFromJovalin(const jovalin::Jovalin* ad, MyString* result,
                                           MyString* error_msg) {
  // The record's arguments join this list for good, and any it held before are written out ahead
  // of them.
  if (!AppendArgsFromJovalin(ad, error_msg)) return false;
  return ToV1OrV2RawString(result, error_msg);
}

bool ArgList::ToWindowsCommandLine(MyString* result, int skip_args) const {
  ASSERT(result);
  SimpleListWalker<MyString> walker(args_list);
  const MyString* arg = nullptr;
  for (int index = 0; walker.next(arg); ++index) {
    if (index < skip_args) continue;
    if (!result->isEmpty()) *result += ' ';
    const char* text = arg->c_str();
    // These words were split at white space with their quotes left in, so joining them with spaces
    // hands the program its own quoting; quoting again would change it.
    if (input_was_unknown_platform_v1_) {
      *result += text;
      continue;
    }
    // An empty argument must still reach the program, as "". Line breaks
    // are quoted too: the command-line reader splits at them.
    if (text[0] != '\0' && std::strpbrk(text, " \t\r\n\"") == nullptr) {
      *result += text;
      continue;
    }
    *result += '"';
    for (const char* p = text; *p;) {
      if (*p == '\\') {
        int n = 0;
        while (p[n] == '\\') ++n;
        // Backslashes only escape before a double quote, ours included.
        const int copies = (p[n] == '"' || p[n] == '\0') ? 2 * n : n;
        // p then rests on the quote or the terminator, which the next round handles. One backslash
        // before a quote becomes \\\" in all, which split_windows_v1 reads back as \".
        for (int i = 0; i < copies; ++i) *result += '\\';
        p += n;
      } else if (*p == '"') {
        *result += "\\\"";
        ++p;
      } else {
        *result += *p++;
      }
    }
    *result += '"';
  }
  return true;
}

// For reading only: backslashes in an argument are not escaped, so the text cannot be split back
// reliably.
void ArgList::ToLogString(MyString* result) const {
  ASSERT(result);
  SimpleListWalker<MyString> walker(args_list);
  const MyString* arg = nullptr;
  while (walker.next(arg)) {
    if (!result->isEmpty()) *result += ' ';
    for (const char* p = arg->c_str(); *p; ++p) {
      switch (*p) {
        case '\t': *result += "\\t"; break;
        case '\n': *result += "\\n"; break;
        case '\v': *result += "\\v"; break;
        case '\r': *result += "\\r"; break;
        case ' ': *result += "\\ "; break;
        default: *result += *p; break;
      }
    }
  }
}

// A given peer version alone decides the syntax; the flag counts only without one. On success just
// one of the two attributes is left, so the record cannot carry two differing sets of arguments.
bool ArgList::InsertIntoJovalin(jovalin::Jovalin* ad, const VersionStamp* peer_version,
                                MyString* error_msg) const {
  const bool has_args = ad->LookupExpr("Args") != nullptr;
  const bool has_arguments = ad->LookupExpr("Arguments") != nullptr;
  const bool v1_only =
      peer_version ? !peer_reads_v2_arguments(peer_version) : input_was_unknown_platform_v1_;
  if (!v1_only) {
    MyString v2_raw;
    ToV2RawString(&v2_raw);
    ad->InsertCString("Arguments", v2_raw.c_str());
    if (has_args) ad->DeleteAttr("Args");
    return true;
  }
  // The V1 text is made before anything changes, so that arguments V1
  // cannot carry leave the record as it was.
  MyString v1_raw;
  if (!ToV1RawString(&v1_raw, error_msg)) {
    append_error_message("Failed to convert arguments to V1 syntax.", error_msg);
    return false;
  }
  // A leftover "Arguments" would win over the new "Args" in AppendArgsFromJovalin.
  if (has_arguments) ad->DeleteAttr("Arguments");
  ad->InsertCString("Args", v1_raw.c_str());
  return true;
}

void ArgList::ArgsTextFromJovalin(const jovalin::Jovalin* ad, MyString* result) {
  std::string text;
  if (ad->ComputeAttrString("Arguments", text) || ad->ComputeAttrString("Args", text)) {
    *result = text;
  }
}

// ---- free helpers -------------------------------------------------------------

bool IsV2QuotedString(const char* str) {
  // The cast matters: isspace is undefined for negative char values.
  if (str == nullptr) return false;
  while (std::isspace(static_cast<unsigned char>(*str))) ++str;
  return *str == '"';
}

bool is_safe_arg_v1_value(const char* str) {
  return str != nullptr && std::strpbrk(str, " \t\r\n") == nullptr;
}

// begun is kept apart from buf so that '' yields an empty argument. Quoted sections join the text
// around them: a' 'b 'it''s' '' gives "a b", "it's" and "".
bool split_args_v2raw(const char* args, SimpleList<MyString>* args_list, MyString* error_msg) {
  if (args == nullptr || args[0] == '\0') return true;
  MyString buf;
  bool begun = false;
  const char* p = args;
  while (*p) {
    if (is_arg_space(*p)) {
      if (begun) ASSERT(args_list->Append(buf));
      buf = "";
      begun = false;
      ++p;
    } else if (*p == '\'') {
      const char* quote = p++;
      begun = true;
      for (;;) {
        if (*p == '\0') {
          if (error_msg) error_msg->assignFormatted("Unbalanced quote starting here: %s", quote);
          return false;
        }
        if (*p == '\'') {
          if (p[1] == '\'') {
            buf += '\'';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        buf += *p++;
      }
    } else {
      buf += *p++;
      begun = true;
    }
  }
  if (begun) ASSERT(args_list->Append(buf));
  return true;
}

bool split_args_v2raw_array(const char* args, char*** args_array, MyString* error_msg) {
  // The scratch list frees its strings on return; the array holds copies of its own, for the
  // caller to release with free_string_array.
  ArgList list;
  if (!list.AppendArgsFromV2Raw(args, error_msg)) {
    *args_array = nullptr;
    return false;
  }
  *args_array = list.ToStringArray();
  return true;
}

void append_arg_v2raw(const char* arg, MyString* result) {
  ASSERT(arg);
  ASSERT(result);
  if (!result->isEmpty()) *result += ' ';
  if (arg[0] == '\0') {
    *result += "''";
    return;
  }
  for (const char* p = arg; *p; ++p) {
    if (is_arg_space(*p) || *p == '\'') {
      // Continue the quoted section just written, else open one.
      if ((*result)[result->length() - 1] == '\'') {
        // A quote at the end here can only close a section of this same argument, since a
        // separator comes before a new one. Dropping it lets the section go on: a, two spaces, b
        // becomes a'  'b, not a' '' 'b, which would read back with a quote in it.
        result->truncateAt(result->length() - 1);
      } else {
        *result += '\'';
      }
      if (*p == '\'') *result += '\'';
      *result += *p;
      *result += '\'';
    } else {
      *result += *p;
    }
  }
}

void append_list_v2raw(const SimpleList<MyString>* args_list, MyString* result, int start_arg) {
  SimpleListWalker<MyString> walker(*args_list);
  const MyString* arg = nullptr;
  for (int index = 0; walker.next(arg); ++index) {
    if (index >= start_arg) append_arg_v2raw(arg->c_str(), result);
  }
}

void append_argv_v2raw(const char* const* args_array, MyString* result, int start_arg) {
  if (args_array == nullptr) return;
  for (int i = 0; args_array[i]; ++i) {
    if (i >= start_arg) append_arg_v2raw(args_array[i], result);
  }
}

// Removes only the outer layer: "say ""hi"" 'a b'" becomes say "hi" 'a b', with the single quotes
// left for split_args_v2raw. v2_raw is added to, and may hold text after a failure.
bool v2_quoted_to_v2_raw(const char* v1_input, MyString* v2_raw, MyString* errmsg) {
  if (v1_input == nullptr) return true;
  ASSERT(v2_raw);
  ASSERT(IsV2QuotedString(v1_input));
  while (std::isspace(static_cast<unsigned char>(*v1_input))) ++v1_input;
  ASSERT(*v1_input == '"');
  const char* p = v1_input + 1;
  for (;;) {
    if (*p == '\0') {
      append_error_message("Unterminated double-quote.", errmsg);
      return false;
    }
    if (*p == '"') {
      if (p[1] == '"') {
        *v2_raw += '"';
        p += 2;
        continue;
      }
      break;
    }
    *v2_raw += *p++;
  }
  // Keeps the closing quote's position for the message. In "a"b" the quote after a closes the
  // text, and b" is reported as trailing.
  const char* quote = p++;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p != '\0') {
    MyString msg;
    msg.assignFormatted(
        "Unexpected characters following double-quote.  Did you forget to escape the "
        "double-quote by repeating it?  Here is the quote and trailing characters: %s\n",
        quote);
    append_error_message(msg.c_str(), errmsg);
    return false;
  }
  return true;
}

void v2_raw_to_v2_quoted(const MyString& v2_raw, MyString* v2_quoted) {
  const MyString escaped = v2_raw.escapeChars("\"", '"');
  v2_quoted->appendFormatted("\"%s\"", escaped.c_str());
}

bool v1_escaped_to_v1_raw(const char* v1_input, MyString* v1_raw, MyString* errmsg) {
  if (v1_input == nullptr) return true;
  ASSERT(v1_raw);
  ASSERT(!IsV2QuotedString(v1_input));
  for (const char* p = v1_input; *p; ++p) {
    if (*p == '\\' && p[1] == '"') {
      *v1_raw += '"';
      ++p;
    } else if (*p == '"') {
      if (errmsg) {
        MyString msg;
        msg.assignFormatted("Found illegal unescaped double-quote: %s", p);
        append_error_message(msg.c_str(), errmsg);
      }
      return false;
    } else {
      *v1_raw += *p;
    }
  }
  return true;
}

// Backslashes are not escaped themselves, yet the text survives the way back: raw \" is written
// \\", where v1_escaped_to_v1_raw copies the first backslash and turns the remaining \" into a
// quote.
void v1_raw_to_v1_escaped(const MyString& v1_raw, MyString* v1_escaped) {
  for (const char* p = v1_raw.c_str(); *p; ++p) {
    if (*p == '"') *v1_escaped += '\\';
    *v1_escaped += *p;
  }
}

void free_string_array(char** array) {
  if (array == nullptr) return;
  for (char** p = array; *p; ++p) std::free(*p);
  std::free(array);
}

void append_error_message(const char* msg, MyString* error_msg) {
  if (error_msg == nullptr) return;
  if (!error_msg->isEmpty()) *error_msg += '\n';
  *error_msg += msg;
}

}  // namespace quarlo
