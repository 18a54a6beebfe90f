// ArgList: the ordered command-line arguments of a program to be started.
//
// Syntaxes read and written:
//   V1 raw, Unix    arguments separated by white space, no quoting.
//   V1 raw, Windows the Windows command-line rules (double quotes, and
//                   backslashes that only matter before a double quote).
//   V1 escaped      V1 raw with each double quote written as \".
//   V2 raw          white-space separated; 'single quotes' protect white
//                   space, '' inside them stands for one quote, and '' alone
//                   is the empty argument.
//   V2 quoted       V2 raw between double quotes, inner double quotes doubled.
//   V1-or-V2 raw    V1 raw when every argument fits, else a space and V2 raw.
// Job records carry the V2 raw text in "Arguments" and V1 raw in "Args".
//
// Error arguments are optional: messages are added after a newline
// (append_error_message), except the ones noted as replacing the text.
#pragma once

#include "quarlo_utils/containers/SimpleList.h"
#include "quarlo_utils/strings/MyString.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class VersionStamp;

class ArgList {
 public:
  ArgList();
  ~ArgList();

  void Clear();
  int Count() const;
  // The argument's text ("" for an empty one); NULL past the end.
  const char* ArgAt(int index) const;

  void AddArg(const char* arg);
  void AddArg(const MyString& arg);
  void AddArg(int arg);
  void InsertArg(const char* arg, int pos);
  void RemoveArg(int pos);
  void AppendArgsFromArgList(const ArgList& other);

  // 0 unknown (split as Unix and remembered), 1 Windows, 2 Unix.
  void SetV1Syntax(int v1_syntax) { v1_syntax_ = v1_syntax; }
  void SetV1SyntaxToCurrentPlatform();
  bool InputWasUnknownPlatformV1() const { return input_was_unknown_platform_v1_; }

  bool AppendArgsV1Raw(const char* args, MyString* error_msg);
  bool AppendArgsFromV2Raw(const char* args, MyString* error_msg);
  bool AppendArgsFromV2Quoted(const char* args, MyString* error_msg);
  bool AppendArgsFromV1RawOrV2Quoted(const char* args, MyString* error_msg);
  bool AppendArgsFromV1EscapedOrV2Quoted(const char* args, MyString* error_msg);
  bool AppendArgsFromV1OrV2Raw(const char* args, MyString* error_msg);
  // "Arguments" (V2 raw) when it is a string, else "Args" (V1 raw).
  bool AppendArgsFromJovalin(const jovalin::Jovalin* ad, MyString* error_msg);

  // A malloc'd array of malloc'd copies, NULL last (free_string_array).
  char** ToStringArray() const;
  bool ToV1RawString(MyString* result, MyString* error_msg) const;
  bool ToV2RawString(MyString* result, int start_arg = 0) const;
  bool ToV2QuotedString(MyString* result, MyString* error_msg) const;
  bool ToV1EscapedOrV2QuotedString(MyString* result, MyString* error_msg) const;
  bool ToV1OrV2RawString(MyString* result, MyString* error_msg) const;
  bool ToV1OrV2RawStringFromJovalin(const jovalin::Jovalin* ad, MyString* result,
                                    MyString* error_msg);
  // The command line for process creation, from argument skip_args on.
  bool ToWindowsCommandLine(MyString* result, int skip_args = 0) const;
  // The arguments for a log line, white space shown as \t, \n, \v, \r, "\ ".
  void ToLogString(MyString* result) const;

  // Stores the arguments in the record in the syntax the peer understands:
  // V2 in "Arguments", or V1 in "Args" for a peer older than 6.7.15 (or no
  // peer, when the arguments were read without knowing the platform). When
  // V1 cannot represent them the record stays as it was and the call fails.
  bool InsertIntoJovalin(jovalin::Jovalin* ad, const VersionStamp* peer_version,
                         MyString* error_msg) const;
  // The text of "Arguments", else of "Args", unconverted; result untouched
  // when neither is a string.
  static void ArgsTextFromJovalin(const jovalin::Jovalin* ad, MyString* result);

 private:
  bool split_windows_v1(const char* args, MyString* error_msg);
  void split_unix_v1(const char* args);

  SimpleList<MyString> args_list;
  bool input_was_unknown_platform_v1_ = false;
  int v1_syntax_ = 0;
};

bool IsV2QuotedString(const char* str);
bool is_safe_arg_v1_value(const char* str);

// Splits V2 raw text into a list; on an unbalanced quote replaces
// error_msg's text and fails.
bool split_args_v2raw(const char* args, SimpleList<MyString>* args_list, MyString* error_msg);
bool split_args_v2raw_array(const char* args, char*** args_array, MyString* error_msg);
void append_arg_v2raw(const char* arg, MyString* result);
void append_list_v2raw(const SimpleList<MyString>* args_list, MyString* result, int start_arg);
void append_argv_v2raw(const char* const* args_array, MyString* result, int start_arg);

bool v2_quoted_to_v2_raw(const char* v1_input, MyString* v2_raw, MyString* errmsg);
void v2_raw_to_v2_quoted(const MyString& v2_raw, MyString* v2_quoted);
bool v1_escaped_to_v1_raw(const char* v1_input, MyString* v1_raw, MyString* errmsg);
void v1_raw_to_v1_escaped(const MyString& v1_raw, MyString* v1_escaped);

void free_string_array(char** array);
// Adds msg to error_msg after a newline when it is not empty; nothing for NULL.
void append_error_message(const char* msg, MyString* error_msg);

}  // namespace quarlo
