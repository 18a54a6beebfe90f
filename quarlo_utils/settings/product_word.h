// The product word ("quarlo", or "pelidor" for the sibling product) and the
// environment-variable and record-attribute names formed from it. Declared
// here, below every room that names things with it; defined with the
// configuration (config/identity/).
#pragma once

#include <span>

namespace quarlo {

struct ProductWord {
  ProductWord();
  // Points the three forms into a packed text: lower, upper and capitalised
  // forms, each ended by a NUL.
  void setPacked(const char* packed);
  // Chooses "pelidor" when the program name holds it in one of its three
  // forms, else "quarlo". Returns true.
  bool chooseFromProgramName(const char* program_name);
  bool init_from_argv(int argc, const char* const* argv);
  bool init_from_argv(int argc, char* const* argv);

  const char* lower;
  const char* upper;
  const char* capitalised;
  int length;
};

// The process-wide product word.
extern ProductWord* product_word;

// One row of a product-named name table. The index column repeats the row's
// position; the start-up checks verify it. kind 0: the format is the name;
// 1, 2, 3: the format with the lower, upper or capitalised form in its "%s".
struct ProductNameRow {
  int index;
  const char* format;
  int kind;
  const char* formed;  // built on first use, then kept for the process
};

// The name of one of the runtime's environment variables (0..18), formed on
// first use and kept: 5 is "PATH", 13 the configuration source, ...
// NULL for an index outside the table.
const char* EnvGetName(int index);

// The name of one of the product-named record attributes (0..4): 2 is the
// platform attribute, 4 the version attribute. NULL outside the table.
const char* attr_name_by_index(int index);

// Start-up checks of the two name tables; 0 when the table holds, else -1
// after a message on standard error. They clear the formed names, so that
// names formed before the product word was chosen are formed again.
int check_env_name_table();
int check_attr_name_table();

// The tables themselves, so that tests can break and restore a row.
std::span<ProductNameRow> env_name_rows();
std::span<ProductNameRow> attr_name_rows();

}  // namespace quarlo
