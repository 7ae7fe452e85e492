/*
 * Checks and walks UTF-8 text by sequences. sequenceLength judges the one sequence at a byte
 * offset, giving its length or 0. The other functions build on it: they check whole strings, find
 * the byte offset of the nth character, cut or shorten runs of characters, and read a leading
 * decimal integer.
 */
#include "platform/Utf8.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace platform::utf8 {

// Gives the length in bytes of the well-formed sequence starting at `at`, or 0 when it is
// malformed or runs past the end; `at` must lie inside `bytes`. Example: E0 A0 80 gives 3, while
// E0 80 80 gives 0, as its second byte is below 0xA0.
std::size_t sequenceLength(std::string_view bytes, std::size_t at) {
    const auto byteAt = [&bytes](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    const unsigned char lead = byteAt(at);
    if (lead < 0x80) {
        return 1;
    }
    // The sequence's length and the range of its second byte, which rules out overlong forms,
    // surrogates and code points beyond U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size is checked before any later byte is read, so the loop below stays in bounds.
    if (at + length > bytes.size() || byteAt(at + 1) < low || byteAt(at + 1) > high) {
        return 0;
    }
    for (std::size_t next = 2; next < length; ++next) {
        if ((byteAt(at + next) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

bool isValid(std::string_view bytes) {
    for (std::size_t index = 0; index < bytes.size();) {
        const std::size_t length = sequenceLength(bytes, index);
        if (length == 0) {
            return false;
        }
        index += length;
    }
    return true;
}

std::size_t offsetOfCharacter(std::string_view text, std::size_t index) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < index; ++seen) {
        // A malformed byte steps one byte and counts as one character, so the walk always moves
        // on; an index past the end gives text.size().
        at += std::max<std::size_t>(sequenceLength(text, at), 1);
    }
    return at;
}

std::string_view characters(std::string_view text, std::size_t first, std::size_t count) {
    const std::size_t begin = offsetOfCharacter(text, first);
    const std::string_view rest = text.substr(begin);
    // `count` is taken from `first` on, within the rest of the text.
    return count == std::string_view::npos ? rest : rest.substr(0, offsetOfCharacter(rest, count));
}

std::string truncated(std::string_view text, std::size_t count) {
    const std::string_view head = characters(text, 0, count);
    // The ellipsis is added only when characters were cut off: "héllo" with count 2 gives "hé…".
    return head.size() == text.size() ? std::string(text) : std::string(head) + "\u2026";
}

long long integerValue(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // Leading white space and one sign are skipped, and digits are read up to the first non-digit;
    // with no digits the result is 0.
    long long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const int digit = text[at] - '0';
        // Checked before multiplying, so value * 10 + digit never passes LLONG_MAX.
        if (value > (LLONG_MAX - digit) / 10) {
            return negative ? LLONG_MIN : LLONG_MAX;  // saturates, as the platform's scan does
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace platform::utf8
