// The outputs a run can make of a dump, one whole row each, as cbfstool keeps its commands in
// a table and bloaty its data sources: the option that chooses it, its --help line, the
// options it takes, whether it writes an image, and what it does. The command line parses
// the rows' options, refuses what a row does not take and prints --help from them; the
// manual page and the completion follow --help (tests/output_options_test.sh holds them to
// it). The driver opens the dump, asks the row to vet what it will write, prints the dump's
// header line where there are several, and runs the row.
//
// Adding an output: a module of outputs/ whose one entry point takes the dump_context, its
// row in outputs.cpp, and its entry in the manual page.
#pragma once

#include <span>
#include <string>

#include "outputs/dump_context.h"
#include "outputs/output_row.h"
#include "outputs/run_options.h"

namespace flashimg {

std::span<const output_row> output_rows();
// The row the options chose: the image's where no option chose one.
const output_row& output_for(const run_options& options);

// The option groups the run's output follows, with what its other options add.
inline unsigned groups_taken(const run_options& options) { return groups_taken(output_for(options), options); }

// Whether the checks read the filesystems of the data partitions.
inline bool reads_filesystems(const run_options& options) { return reads_filesystems(output_for(options), options); }

}  // namespace flashimg
