#include "quarlo_filetransfer_plugins/usage.h"

#include <stdio.h>

namespace quarlo {

void print_usage(const char* program, int most_tries) {
  printf("Usage: %s SOURCE DEST\n", program);
  printf("       %s SOURCE DEST -diagnostic\n", program);
  printf("       %s -jovalin\n", program);
  printf("       %s --help\n", program);
  printf(
      "\n"
      "Moves one file, then prints its statistics record on standard output.\n"
      "  URL FILE      download URL (http, https, ftp or file; PREFIX+https://...\n"
      "                is fetched as https://...) into the file FILE\n"
      "  URL -         download URL to standard output; the record follows the body\n"
      "  FILE URL      upload the local file FILE to URL (any SOURCE that is no\n"
      "                http, https, ftp or file URL is a local file)\n"
      "  -diagnostic   after DEST: libcurl's account of each try, and which try\n"
      "                it was and when the next comes, on standard error\n"
      "  -jovalin      alone: print what the plugin can do\n"
      "A failed connection, a partial or stalled transfer, or a send or receive\n"
      "error is tried again, %d tries at most, each after a wait a second longer\n"
      "than the one before. Exit status 0 when the file arrived, else 1.\n",
      most_tries);
}

}  // namespace quarlo
