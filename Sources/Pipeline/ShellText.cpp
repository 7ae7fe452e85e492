/*
 * Turns values into shell words that the shell reads literally: word leaves a value made only of
 * plain characters bare and double-quotes anything else, and storedArgument re-escapes what the
 * child-step initialiser stored.
 */
#include "Pipeline/ShellText.h"

namespace ShellText {

std::string doubleQuoted(std::string_view value) {
    std::string quoted = "\"";
    for (const char c : value) {
        // These four are the only characters still special inside double quotes: a$b comes out as
        // "a\$b".
        if (c == '\\' || c == '"' || c == '$' || c == '`') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::string word(std::string_view value) {
    const bool plain = !value.empty() && value.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                 "0123456789_-+=.,/:@%") == std::string_view::npos;
    return plain ? std::string(value) : doubleQuoted(value);
}

std::string storedArgument(std::string_view stored) {
    // At least two bytes, so a lone quote is not taken as both its own opening and closing quote.
    if (stored.size() >= 2 && stored.front() == '"' && stored.back() == '"') {
        return doubleQuoted(stored.substr(1, stored.size() - 2));
    }
    if (!stored.empty() && stored.front() == '-') {
        return word(stored);
    }
    return doubleQuoted(stored);
}

}  // namespace ShellText
