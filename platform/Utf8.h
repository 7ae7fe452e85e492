#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::utf8 {

// Whether the bytes are well-formed UTF-8 as the platform decodes text: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF and no cut-off sequence.
bool isValid(std::string_view bytes);

// The length of the well-formed sequence that begins at byte `at` (1 to 4), or 0 when the byte
// there begins none (a stray continuation byte, a lead byte of a broken, overlong or cut-off
// sequence, a surrogate's, one beyond U+10FFFF).
std::size_t sequenceLength(std::string_view bytes, std::size_t at);

// The byte offset at which the character with the given index begins (the text's size when it
// has fewer characters). A byte that begins no well-formed sequence counts as one character, so
// the count bounds what any text, UTF-8 or not, holds up to there.
std::size_t offsetOfCharacter(std::string_view text, std::size_t index);

// The text from character `first` on, at most `count` characters (all when count is npos).
std::string_view characters(std::string_view text, std::size_t first, std::size_t count = std::string_view::npos);

// The text when it has at most `count` characters, else its first `count` characters followed by
// an ellipsis ("\u2026"). Looks at no more of the text than that.
std::string truncated(std::string_view text, std::size_t count);

// The platform's integer scan: leading white space skipped, an optional sign, then decimal
// digits up to the first other character; 0 when there is no digit.
long long integerValue(std::string_view text);

}  // namespace platform::utf8
