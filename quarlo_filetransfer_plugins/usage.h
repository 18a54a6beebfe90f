// The plugin's usage, on standard output: first the line its callers know,
// "Usage: PROGRAM SOURCE DEST", then every form of the command line.
#pragma once

namespace quarlo {

// `program` is argv[0] as given; `most_tries` the retry loop's bound.
void print_usage(const char* program, int most_tries);

}  // namespace quarlo
