// --csv: the table as ESP-IDF's partition CSV on standard output.
#pragma once

#include "outputs/dump_context.h"

namespace flashimg {

// Warns where the table has no checksum entry, which the CSV cannot say.
void write_csv(dump_context& ctx);

}  // namespace flashimg
