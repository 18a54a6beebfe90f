// A scanner for printf conversions, so that the configuration's formatting
// macros can check the format they are given before they use it.
#pragma once

namespace quarlo {

// What one conversion asks for.
struct PrintfConversion {
  enum Kind {
    kUnknown = 0,
    kInteger = 1,
    kFloat = 2,
    kChar = 3,
    kString = 4,
    kPointer = 5,
    kV = 6,  // the letters V and v
    kR = 7,  // the letters R and r
    kT = 8,  // the letter T
    kY = 9,  // the letter Y
  };
  int letter;          // the conversion letter
  int kind;            // one of Kind
  int width;           // 0 when absent
  int precision;       // -1 when absent
  int is_short;        // 'h'
  int is_long;         // 'l', and the letters C and S
  int is_long_long;    // 'll' or 'q'
  int is_long_double;  // 'L'
  int alternate_form;  // '#'
  int zero_pad;        // '0'
  int left_adjust;     // '-'
  int blank_positive;  // ' '
  int plus_sign;       // '+'
  int grouping;        // '\''
};

// Finds the next conversion at *cursor and describes it. Returns 1 with the
// cursor just after the conversion letter when one was found and understood;
// 0 otherwise: no conversion, text ending inside one, an unknown letter,
// a '*' width, or %n (which would write through an argument).
int scan_printf_conversion(const char** cursor, PrintfConversion* conversion);

// Reads decimal digits at *cursor and moves past them; the value (INT_MAX
// when it would not fit), 0 when there are none, -1 when the cursor or the
// text is missing.
int scan_decimal(const char** cursor);

bool is_printf_flag(char c);
bool is_printf_length_modifier(char c);

}  // namespace quarlo
