/*
 * Walks a byte buffer with two indexes: nextLine moves currentIndex to the next NUL or LF, cuts
 * the line from startIndex, and sets both indexes just past the terminator. isEnd becomes true
 * once startIndex reaches the buffer's size.
 */
#include "Tasks/DataIterator.h"

#include "platform/Utf8.h"

namespace {

// A fixed set of ASCII white space, independent of locale.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<std::string> DataIterator::nextLine() {
    while (currentIndex < _data.size() && _data[currentIndex] != '\0' && _data[currentIndex] != '\n') {
        ++currentIndex;
    }
    std::string line = _data.substr(startIndex, currentIndex - startIndex);
    // A last line without a terminator is still returned. For "a\nb" the lines are "a" and "b";
    // for "a\n" there is only "a", with no empty line after it.
    startIndex = currentIndex = currentIndex + 1;
    // A line that is not valid UTF-8 is still consumed, so the iterator moves on.
    if (!platform::utf8::isValid(line)) {
        return std::nullopt;
    }
    return line;
}

std::optional<std::string> DataIterator::nextLineTrimmed() {
    auto line = nextLine();
    if (line) {
        *line = trimmed(*line);
    }
    return line;
}

void DataIterator::enumerateDataByLinesUsingBlock(const std::string& data,
                                                  const std::function<void(const std::optional<std::string>&)>& block) {
    DataIterator iterator(data);
    while (!iterator.isEnd()) {
        block(iterator.nextLine());
    }
}

std::string DataIterator::trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}
