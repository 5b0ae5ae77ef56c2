// Text from outside (paths, labels, app descriptions) made safe to show on one line.
#pragma once

#include <string>
#include <string_view>

namespace flashimg {

// text on one line as a POSIX shell reads it back: unchanged when it holds only safe
// characters, otherwise in single quotes, with any byte that is not printable ASCII as a
// $'\ooo' escape ('no'$'\n''such.bin'), as GNU ls quotes names for the shell.
std::string shell_quote(const std::string& text);

// Text from the dump as one printable line: other bytes and the backslash as \xNN.
std::string printable(std::string_view text);

}  // namespace flashimg
