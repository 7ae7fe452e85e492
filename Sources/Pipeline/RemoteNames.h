#pragma once

#include <string>

// The names and texts of the remote document made safe to show and to name the bundle with.
namespace RemoteNames {

// Remote text made safe to show: every control character, the line and paragraph separators,
// the invisible format characters (every bidirectional control, U+200B, U+FEFF: category Cf)
// and every default-ignorable code point (the Hangul fillers, variation selectors, tags), which
// could break a row, reverse what it reads or hide a character, removed. The zero-width
// non-joiner and joiner (U+200C, U+200D) stay only between two visible non-ASCII characters,
// where Persian and Indic spelling and emoji sequences need them.
std::string cleanedText(const std::string& text);
// A remote name made safe to be a file name: cleanedText, and the path and shell-meaningful
// characters ":/&?\\" removed.
std::string cleanedName(const std::string& name);
// Whether a cleaned name can name the bundle "<name>.app": it has a visible character (one that
// is neither removed by cleaning nor blank: white space, U+00A0, the Braille blank U+2800, the
// Hangul fillers), its first visible character is not "." (which would hide the bundle, or read
// as hidden, or name "." or ".."), and the bundle's name is within the 255-byte limit of a
// file name.
bool isUsableName(const std::string& name);

}  // namespace RemoteNames
