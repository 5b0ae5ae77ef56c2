// The outputs a run can make of a dump, one row each, as cbfstool keeps its commands in a
// table. The driver opens the dump, asks the row to vet what it will write, prints the dump's
// header line where there are several, and runs the row.
//
// Adding an output: a value of output_kind (outputs/run_options.h) and the option that
// chooses it (cli/command_line.cpp, with the help, the manual and the completion), a module
// of outputs/ whose one entry point takes the dump_context, and its row in outputs.cpp.
#pragma once

#include "outputs/dump_context.h"
#include "outputs/run_options.h"

namespace flashimg {

struct output_row {
  output_kind kind;
  // Fails where a file the output would write cannot be had, before anything of the dump is
  // printed; nullptr where the output writes no file of its own, or finds out as it goes.
  void (*vet)(dump_context&);
  // Makes the output: reads the dump through the context, writes to its streams and files.
  void (*make)(dump_context&);
};

const output_row& output_for(output_kind kind);

}  // namespace flashimg
