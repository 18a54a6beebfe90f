/*
 * Builds environment variable and attribute names from the current product word and caches each
 * one in its table row. ProductWord points at three spellings inside one packed string, picked by
 * the program's name, and the lookups print one of them into a row's format on first request. A
 * name formed before the word is chosen keeps the earlier word until a table check clears it, so
 * the word has to be set first.
 */
#include "quarlo_utils/settings/product_word.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Lower, upper and capitalised forms, each ended by a NUL.
const char quarlo_packed[] = "quarlo\0QUARLO\0Quarlo";
// The three forms must be equally long: setPacked finds the second and third from the length of
// the first alone.
const char pelidor_packed[] = "pelidor\0PELIDOR\0Pelidor";

ProductWord default_word;

// Each index must equal the row's position, because EnvGetName subscripts the table directly. The
// third field picks the word form: 0 takes the format as it stands, 1 the lower form, 2 the upper
// one.
ProductNameRow env_names[] = {
    {0, "%s_INHERIT", 2, nullptr},
    {1, "%s_STACK_SIZE", 2, nullptr},
    {2, "%s_CORESIZE", 2, nullptr},
    {3, "GZIP", 0, nullptr},
    {4, "%s_IDS", 2, nullptr},
    {5, "PATH", 0, nullptr},
    {6, "%s_ID", 2, nullptr},
    {7, "SCHEDD_NAME", 0, nullptr},
    {8, "%s_CORE_SIZE", 2, nullptr},
    {9, "_%s_NOCHECK", 2, nullptr},
    {10, "PARALLEL_SHADOW_SINFUL", 0, nullptr},
    {11, "_%s_LOWPORT", 1, nullptr},
    {12, "_%s_HIGHPORT", 1, nullptr},
    {13, "%s_CONFIG", 2, nullptr},
    {14, "%s_CONFIG_ROOT", 2, nullptr},
    {15, "RENDEZVOUS_DIRECTORY", 0, nullptr},
    {16, "DAEMON_DEATHTIME", 0, nullptr},
    {17, "%s_PARENT_ID", 2, nullptr},
    {18, "%s_PRIVATE_INHERIT", 2, nullptr},
};

ProductNameRow attr_names[] = {
    {0, "%sLoadAvg", 3, nullptr},      {1, "%sAdmin", 3, nullptr},   {2, "%sPlatform", 3, nullptr},
    {3, "Total%sLoadAvg", 3, nullptr}, {4, "%sVersion", 3, nullptr},
};

// Names cleared by a check may still be held by callers: they stay alive
// (and reachable) for the life of the process.
std::vector<const char*>& retired_names() {
  static auto* names = new std::vector<const char*>;
  return *names;
}

const char* word_form(int kind) {
  switch (kind) {
    case 1: return product_word->lower;
    case 2: return product_word->upper;
    case 3: return product_word->capitalised;
    default: return nullptr;
  }
}

// The format printed with the word form; the format's "%s" leaves room for
// the terminating NUL. NULL when the allocation fails.
char* form_name(const char* format, int kind) {
  // For "%s_IDS" and "QUARLO" this gives 6 + 6 + 1 = 13 bytes, of which "QUARLO_IDS" and its NUL
  // use 11.
  const size_t size = strlen(format) + product_word->length + 1;
  char* formed = static_cast<char*>(malloc(size));
  if (formed) snprintf(formed, size, format, word_form(kind));
  return formed;
}

// Stops at the first row out of place and leaves the later rows as they are. Rows before it are
// already cleared, so their names are formed again with the word current at the next request.
int check_name_table(std::span<ProductNameRow> rows, const char* message) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].index != static_cast<int>(i)) {
      fputs(message, stderr);
      return -1;
    }
    if (rows[i].formed) retired_names().push_back(rows[i].formed);
    rows[i].formed = nullptr;
  }
  return 0;
}

}  // namespace

ProductWord* product_word = &default_word;

ProductWord::ProductWord() { setPacked(quarlo_packed); }

void ProductWord::setPacked(const char* packed) {
  // With "quarlo" the length is 6, so upper starts at offset 7 and capitalised at 14. All three
  // point into packed, which must outlive this object; an empty text leaves them on the same empty
  // string.
  lower = upper = capitalised = packed;
  length = static_cast<int>(strlen(packed));
  if (length > 0) {
    upper = lower + length + 1;
    capitalised = upper + length + 1;
  }
}

bool ProductWord::chooseFromProgramName(const char* program_name) {
  // The search covers the whole path, so a directory name can select the sibling word too. A NULL
  // name selects the default.
  const bool sibling =
      program_name && (strstr(program_name, "pelidor") || strstr(program_name, "Pelidor") ||
                       strstr(program_name, "PELIDOR"));
  setPacked(sibling ? pelidor_packed : quarlo_packed);
  return true;
}

bool ProductWord::init_from_argv(int argc, const char* const* argv) {
  return chooseFromProgramName(argc > 0 ? argv[0] : nullptr);
}

bool ProductWord::init_from_argv(int argc, char* const* argv) {
  return chooseFromProgramName(argc > 0 ? argv[0] : nullptr);
}

const char* EnvGetName(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(env_names))) return nullptr;
  ProductNameRow& row = env_names[index];
  if (row.formed) return row.formed;
  switch (row.kind) {
    case 0: row.formed = strdup(row.format); break;
    case 1:
    case 2: row.formed = form_name(row.format, row.kind); break;
    default: dprintf(D_ALWAYS, "EnvGetName(): SHOULD NEVER HAPPEN!\n"); break;
  }
  // Still NULL after a failed allocation, so the next call tries again.
  return row.formed;
}

const char* attr_name_by_index(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(attr_names))) return nullptr;
  ProductNameRow& row = attr_names[index];
  if (row.formed) return row.formed;
  switch (row.kind) {
    // The row can share the literal because formed names are retired, not freed.
    case 0: row.formed = row.format; break;
    case 1:
    case 2:
    case 3: row.formed = form_name(row.format, row.kind); break;
    default: break;
  }
  return row.formed;
}

int check_env_name_table() {
  return check_name_table(env_names, "Environ sanity check failed!!\n");
}

int check_attr_name_table() {
  return check_name_table(attr_names, "Attribute sanity check failed!!\n");
}

std::span<ProductNameRow> env_name_rows() { return env_names; }
std::span<ProductNameRow> attr_name_rows() { return attr_names; }

}  // namespace quarlo
