// Text from outside (paths, labels, app descriptions) made safe to show on one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace flashimg {

// Whether names and labels may show printable UTF-8 as it is, as they may in a UTF-8
// locale; otherwise every byte outside printable ASCII is escaped. Off until set.
void show_utf8(bool on);
bool showing_utf8();

// The length of the printable character that starts text at at: 1 for printable ASCII,
// 2 to 4 for a printable UTF-8 character where show_utf8 is on; 0 for anything else (a
// control byte, a byte of an invalid sequence, a character a terminal acts on or hides,
// such as the bidirectional overrides).
std::size_t printable_at(std::string_view text, std::size_t at);

// text on one line as a POSIX shell reads it back: unchanged when it holds only safe
// characters, otherwise in single quotes, with any byte that is not printable ASCII as a
// $'\ooo' escape ('no'$'\n''such.bin'), as GNU ls quotes names for the shell.
std::string shell_quote(const std::string& text);

// Text from the dump as one printable line: other bytes and the backslash as \xNN.
std::string printable(std::string_view text);

// Words as prose lists them: "a", "a or b", "a, b or c" (last_joint " or ", " and ").
std::string word_list(const std::vector<std::string>& words, std::string_view last_joint);

}  // namespace flashimg
