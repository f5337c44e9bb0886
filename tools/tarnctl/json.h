#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarnctl {

// `text` as UTF-8 with the escapes of a JSON string, without its quotes: what a peer sent,
// made safe to print on a terminal, where a control character could move the cursor, clear
// the screen or make one line look like two.
std::string escapedText(std::u16string_view text);

// A JSON object of text fields, in the order given, as UTF-8 on one line (no line end): every
// quote, backslash and control character is escaped, and so is a lone surrogate, which has no
// UTF-8 form. Keys are plain ASCII names.
std::string
jsonObject(std::initializer_list<std::pair<std::string_view, std::u16string_view>> fields);

} // namespace tarnctl
