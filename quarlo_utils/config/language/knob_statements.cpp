/*
 * Tracks nested conditionals as one bit per level in a few 64-bit masks. Each conditional line
 * moves the current level bit or updates that level's bits, and is_active then tells whether
 * ordinary lines count. Lines must arrive in source order, including those under untaken branches,
 * or the nesting is lost.
 */
#include "quarlo_utils/config/language/knob_statements.h"

#include <cctype>
#include <cstring>

#include "quarlo_utils/config/language/knob_conditions.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

// The text after the keyword when line starts with it (any case) followed
// by white space or the end; nullptr otherwise.
const char* after_keyword(const char* line, const char* keyword) {
  const size_t n = strlen(keyword);
  if (strnicmp_ascii(line, keyword, n) != 0) return nullptr;
  // Keeps longer words apart: "if x" yields "x", while "iffy" yields nullptr.
  if (line[n] && !is_blank(line[n])) return nullptr;
  const char* rest = line + n;
  while (*rest && is_blank(*rest)) ++rest;
  return rest;
}

// The reason of a failed condition, as the message's tail.
std::string because(const std::string& reason) {
  return reason.empty() ? std::string() : " because " + reason;
}

}  // namespace

// A true result means only that the line was a conditional, so errmsg has to be checked too.
// Example: "if" with a false condition moves level_bit from 1 to 2 and leaves taken at 1; a true
// "elif" makes taken 3; "else" brings it back to 1; "endif" returns level_bit to 1.
bool ConditionalState::process(const char* line, std::string& errmsg, KnobTable& table,
                               KnobLookupContext& context) {
  if (const char* condition = after_keyword(line, "if")) {
    const bool active = is_active();
    bool truth = false;
    // Under an untaken branch the condition is not evaluated, so its errors go unnoticed, but the
    // level is still opened to match its endif.
    if (active) {
      std::string reason;
      if (!evaluate_if_condition(condition, truth, reason, table, context)) {
        errmsg = std::string(condition) + " is not a valid if condition" + because(reason);
        return true;
      }
    }
    level_bit <<= 1;
    // The 64th nested if shifts the bit out, so 63 levels fit.
    if (level_bit == 0) {
      errmsg = "if nesting too deep!";
      return true;
    }
    awaiting_else |= level_bit;
    if (active && truth) {
      taken |= level_bit;
      ever_taken |= level_bit;
    } else {
      // Both bits need clearing because endif leaves those of the closed level behind.
      taken &= ~level_bit;
      ever_taken &= ~level_bit;
    }
    return true;
  }
  if (const char* condition = after_keyword(line, "elif")) {
    const uint64_t enclosing = level_bit - 1;
    bool truth = false;
    // Evaluated only if no earlier branch of this level was taken and every enclosing level is
    // taken.
    if (!(ever_taken & level_bit) && (taken & enclosing) == enclosing) {
      std::string reason;
      if (!evaluate_if_condition(condition, truth, reason, table, context)) {
        errmsg = std::string(condition) + " is not a valid elif condition" + because(reason);
        return true;
      }
    }
    if (!(awaiting_else & level_bit)) {
      errmsg = inside_if() ? "elif is not allowed after else" : "elif without matching if";
      return true;
    }
    if ((ever_taken & level_bit) || !truth) {
      taken &= ~level_bit;
    } else {
      taken |= level_bit;
      ever_taken |= level_bit;
    }
    return true;
  }
  if (after_keyword(line, "else")) {
    if (!(awaiting_else & level_bit)) {
      errmsg = inside_if() ? "else is not allowed after else" : "else without matching if";
      return true;
    }
    awaiting_else &= ~level_bit;
    if ((taken | ever_taken) & level_bit) {
      taken &= ~level_bit;
    } else {
      // This bit may be set even beneath an untaken outer level; is_active still answers false, as
      // it needs all levels.
      taken |= level_bit;
    }
    return true;
  }
  if (after_keyword(line, "endif")) {
    if (level_bit == 1) {
      *this = ConditionalState();
      errmsg = "endif without matching if";
      return true;
    }
    awaiting_else &= ~level_bit;
    level_bit >>= 1;
    return true;
  }
  return false;
}

bool ConditionalState::is_active() const {
  // Every level from 0 up to the current one must be taken.
  const uint64_t levels = level_bit | (level_bit - 1);
  return (taken & levels) == levels;
}

}  // namespace quarlo
