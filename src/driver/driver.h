// One run of flashimg: the options, then each dump in turn, and how a run fails.
#pragma once

#include <cstdio>

namespace flashimg {

// Runs flashimg with a command line as main receives it. Standard output goes to out,
// errors and warnings to err. Returns the exit status: 0 after a completed run (or --help,
// --version), 1 after the usage text or a usage error, 2 when any dump failed; each
// failure is reported as one line on err.
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace flashimg
