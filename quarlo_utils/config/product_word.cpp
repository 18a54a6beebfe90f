/*
 * Holds the product word in three spellings and builds environment-variable names from it. The
 * word starts as quarlo and may be switched by the program name; EnvGetName then fills a row's
 * format with it on first use and keeps the result. A later change of word does not reach names
 * already formed, so check_env_name_table has to run after the choice to drop them.
 */
#include "quarlo_utils/config/product_word.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Lower, upper and capitalised forms, each ended by a NUL.
const char quarlo_packed[] = "quarlo\0QUARLO\0Quarlo";
const char pelidor_packed[] = "pelidor\0PELIDOR\0Pelidor";

ProductWord default_word;

struct EnvNameRow {
  int index;
  const char* format;
  int kind;  // 0: the format is the name; 1: lower form; 2: upper form
  char* formed;
};

// EnvGetName uses its argument as the position in this array, so each row's index must equal its
// place; check_env_name_table verifies that.
EnvNameRow env_names[] = {
    {0, "%s_INHERIT", 2, nullptr},           {1, "%s_STACK_SIZE", 2, nullptr},
    {2, "%s_CORESIZE", 2, nullptr},          {3, "GZIP", 0, nullptr},
    {4, "%s_IDS", 2, nullptr},               {5, "PATH", 0, nullptr},
    {6, "%s_ID", 2, nullptr},                {7, "SCHEDD_NAME", 0, nullptr},
    {8, "%s_CORE_SIZE", 2, nullptr},         {9, "_%s_NOCHECK", 2, nullptr},
    {10, "PARALLEL_SHADOW_SINFUL", 0, nullptr}, {11, "_%s_LOWPORT", 1, nullptr},
    {12, "_%s_HIGHPORT", 1, nullptr},        {13, "%s_CONFIG", 2, nullptr},
    {14, "%s_CONFIG_ROOT", 2, nullptr},      {15, "RENDEZVOUS_DIRECTORY", 0, nullptr},
    {16, "DAEMON_DEATHTIME", 0, nullptr},    {17, "%s_PARENT_ID", 2, nullptr},
    {18, "%s_PRIVATE_INHERIT", 2, nullptr},
};
constexpr int env_name_count = sizeof env_names / sizeof env_names[0];

// Holds the names dropped from the table; they are never freed, because callers received the
// pointers themselves.
std::vector<char*>& retired_names() {
  static auto* names = new std::vector<char*>;
  return *names;
}

}  // namespace

ProductWord* product_word = &default_word;

ProductWord::ProductWord() { setPacked(quarlo_packed); }

// Keeps pointers into packed, which must therefore outlive this object. The three forms must have
// equal length: for quarlo, length is 6, so upper starts at offset 7 and capitalised at 14.
void ProductWord::setPacked(const char* packed) {
  lower = upper = capitalised = packed;
  length = static_cast<int>(strlen(packed));
  if (length > 0) {
    upper = lower + length + 1;
    capitalised = upper + length + 1;
  }
}

// The search is case-sensitive and covers the whole string, including any directory part. A null
// name selects quarlo.
bool ProductWord::chooseFromProgramName(const char* program_name) {
  const bool sibling = program_name && (strstr(program_name, "pelidor") ||
                                        strstr(program_name, "Pelidor") ||
                                        strstr(program_name, "PELIDOR"));
  setPacked(sibling ? pelidor_packed : quarlo_packed);
  return true;
}

bool ProductWord::init_from_argv(int argc, const char* const* argv) {
  return chooseFromProgramName(argc > 0 ? argv[0] : nullptr);
}

const char* EnvGetName(int index) {
  if (index < 0 || index >= env_name_count) return nullptr;
  EnvNameRow& row = env_names[index];
  if (row.formed) return row.formed;
  char* formed = nullptr;
  switch (row.kind) {
    case 0:
      formed = strdup(row.format);
      break;
    case 1:
    case 2: {
      // The two characters of %s are counted although the word replaces them, so the size is
      // always enough: "%s_CONFIG" with quarlo gets 9 + 6 + 1 = 16 bytes, and QUARLO_CONFIG needs
      // 14.
      const size_t size = strlen(row.format) + product_word->length + 1;
      formed = static_cast<char*>(malloc(size));
      if (formed) {
        snprintf(formed, size, row.format,
                 row.kind == 1 ? product_word->lower : product_word->upper);
      }
      break;
    }
    default:
      dprintf(D_ALWAYS, "EnvGetName(): SHOULD NEVER HAPPEN!\n");
      break;
  }
  // If allocation failed this stays null, so the next call tries again.
  row.formed = formed;
  return formed;
}

// If EnvGetName(13) gave QUARLO_CONFIG before pelidor was chosen, it gives PELIDOR_CONFIG after
// this call. A misplaced row stops the loop, leaving that row and the later ones uncleared.
int check_env_name_table() {
  for (int i = 0; i < env_name_count; ++i) {
    if (env_names[i].index != i) {
      fprintf(stderr, "Environ sanity check failed!!\n");
      return -1;
    }
    // Callers may still hold a name formed earlier: it stays alive.
    if (env_names[i].formed) retired_names().push_back(env_names[i].formed);
    env_names[i].formed = nullptr;
  }
  return 0;
}

}  // namespace quarlo
