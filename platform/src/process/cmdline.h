// Windows command-line rules shared by CreateProcess, GetCommandLine and
// CommandLineToArgvW. Internal to the platform library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace winp {

// Splits a command line the way CommandLineToArgvW does. The first token ends
// at a blank outside quotes, quotes removed and backslashes literal; later
// tokens follow the backslash-quote rules. An empty line gives no tokens.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// Quotes one argument so that split_command_line gives it back unchanged.
// `first` uses the program-name rule (no escapes).
std::u16string quote_argument(std::u16string_view arg, bool first);

}  // namespace winp
