// Finding knob references in configuration text: '$(NAME)',
// '$(NAME:default)', special functions ('$ENV(...)', '$INT(...)', '$F...(...)')
// and, for callers that expand them later, '$$(NAME)' and '$$([expr])'.
//
// A candidate that breaks its body's rules is not a reference, and the
// search resumes just inside its '(' so that references nested in it are
// found: references are therefore replaced innermost first, and text such as
// '$(A-B)' or '$(X:a=b)' stays literal. A candidate the current filter skips
// is passed over whole.
#pragma once

#include <cstddef>
#include <set>
#include <string>

namespace quarlo {

// Reference kinds: -1 a plain knob, 1..11 the special functions in table
// order, 12 the path function '$F<letters>', -2 a double-dollar reference.
inline constexpr int KNOB_REF_PLAIN = -1;
inline constexpr int KNOB_REF_DOUBLE_DOLLAR = -2;
inline constexpr int KNOB_REF_ENV = 1;
inline constexpr int KNOB_REF_DIRNAME = 11;
inline constexpr int KNOB_REF_PATH = 12;

enum class KnobReferenceRule {
  ordinary,       // plain references and special functions
  double_dollar,  // '$$(...)' only
  use_arguments,  // '$(N...)' arguments of a metaknob template
};

// Decides which of the references found a pass leaves alone.
class ConfigMacroBodyCheck {
 public:
  virtual ~ConfigMacroBodyCheck() = default;
  virtual bool ignore_reference(int kind, const char* body, int body_length) = 0;
};

// Skips only '$(DOLLAR)'.
class NoDollarBody : public ConfigMacroBodyCheck {
 public:
  bool ignore_reference(int kind, const char* body, int body_length) override;
};

// Skips everything but '$(DOLLAR)'.
class DollarOnlyBody : public ConfigMacroBodyCheck {
 public:
  bool ignore_reference(int kind, const char* body, int body_length) override;
};

// Accepts only plain and path references to one knob, by its own name or by
// a second name (the name without its local-name or subsystem prefix).
class SelfOnlyBody : public ConfigMacroBodyCheck {
 public:
  SelfOnlyBody(const char* name, int name_length, const char* second = nullptr,
               int second_length = 0)
      : name_(name), name_length_(name_length), second_(second), second_length_(second_length) {}
  bool ignore_reference(int kind, const char* body, int body_length) override;

 private:
  const char* name_;
  int name_length_;
  const char* second_;
  int second_length_;
};

// Accepts plain references whose body begins with a digit (template
// arguments) and reads the argument's index and flags.
class MetaArgOnlyBody : public ConfigMacroBodyCheck {
 public:
  bool ignore_reference(int kind, const char* body, int body_length) override;

  int index = 0;
  int default_offset = 0;  // just past the ':' before a default, else 0
  bool test = false;       // '?'
  bool rest = false;       // '#' or '+'
};

struct KnobNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using KnobNameSet = std::set<std::string, KnobNameLess>;

// Leaves the named knobs, '$(DOLLAR)' and the special functions other than
// $ENV alone, counting each reference it skips.
class SkipKnobsBody : public ConfigMacroBodyCheck {
 public:
  explicit SkipKnobsBody(const KnobNameSet* names) : names_(names) {}
  bool ignore_reference(int kind, const char* body, int body_length) override;
  // How many references were skipped so far.
  int skipCount() const { return skip_count_; }

 private:
  const KnobNameSet* names_;
  int skip_count_ = 0;
};

// Skips nothing.
class DollarDollarBody : public ConfigMacroBodyCheck {
 public:
  bool ignore_reference(int, const char*, int) override { return false; }
};

// Offsets of a reference found in a text.
struct KnobReferencePositions {
  size_t start = 0;          // the '$'
  size_t body = 0;           // just past the '('
  size_t default_start = 0;  // just past the ':' of a default, 0 when none
  size_t end = 0;            // just past the ')'
  // Where a search should resume once the reference is replaced: its start,
  // or the start of an enclosing candidate that the replacement may
  // complete ('$(A$(B))').
  size_t resume = 0;
};

// The next reference at or after start; its kind, or 0 when there is none.
int find_knob_reference(KnobReferenceRule rule, ConfigMacroBodyCheck* filter, const char* text,
                        size_t length, size_t start, KnobReferencePositions& found);

// The same over a std::string.
int next_knob_reference(KnobReferenceRule rule, ConfigMacroBodyCheck* filter,
                        const std::string& text, size_t start, KnobReferencePositions& found);

// The same over a NUL-terminated text that is cut in place on success: a
// NUL at the '$' and at the ')'. left is the text before the reference,
// name the text after the '$' (function name, '(' and body), body the body,
// right the text after the ')'.
int next_knob_reference(KnobReferenceRule rule, ConfigMacroBodyCheck* filter, char* text,
                        size_t start, char*& left, char*& name, char*& body, char*& right);

// '$$(NAME)', '$$(NAME:default)' or '$$([expression])', cut as above.
bool next_dollar_dollar_reference(char* text, size_t start, char*& left, char*& body, char*& right);

// Knob names are non-empty and made of ASCII letters, digits, '_', '.', '/'.
bool is_knob_name_char(int ch);
bool is_knob_name(const char* text);

// Whether "$(" followed by a decimal digit occurs in the text.
bool text_has_meta_argument(const char* text);

// The special function named by prefix (the characters between '$' and
// '('), compared case-sensitively: its kind 1..11, or 0.
int special_knob_function_kind(const char* prefix, size_t length);

}  // namespace quarlo
