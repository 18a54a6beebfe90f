// The product word ("quarlo", or "pelidor" for the sibling product) and the
// environment-variable names formed from it.
#pragma once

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

  const char* lower;
  const char* upper;
  const char* capitalised;
  int length;
};

// The process-wide product word.
extern ProductWord* product_word;

// The name of one of the runtime's environment variables (0..18), formed on
// first use and kept: 5 is "PATH", 13 the configuration source, ...
const char* EnvGetName(int index);

// Start-up check of the name table; 0 when it holds, else -1 after a
// message on standard error. Clears the formed names, so that names formed
// before the product word was chosen are formed again.
int check_env_name_table();

}  // namespace quarlo
