/*
 * Splits text into words in one pass, building the current word character by character; finished
 * words go to a local list that is appended to the caller's vector only after the whole text has
 * been read, so a failure leaves it untouched.
 */
#include "libzub1api/browse/flags.h"

namespace zub1sim {
namespace browse {
namespace {

// Only space, tab and newline separate words; a carriage return or other whitespace stays inside a
// word.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

bool splitWords(const std::string& text, std::vector<std::string>& words, std::string& error)
{
    std::vector<std::string> found;
    std::string word;
    // A word exists once any part of it has been read, even an empty pair
    // of quotes: "" is an empty word, not nothing.
    bool inWord = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (isBlank(c)) {
            if (inWord) found.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        if (c == '\\') {
            // A backslash as the last character has nothing to escape, so the text is rejected.
            if (i + 1 == text.size()) {
                error = "ends in a backslash";
                return false;
            }
            // A backslash before a newline joins the lines and adds nothing.
            if (text[++i] != '\n') {
                word += text[i];
                inWord = true;
            }
            continue;
        }
        inWord = true;
        if (c == '\'') {
            const size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) {
                error = "unterminated single quote";
                return false;
            }
            // Single-quoted text is copied byte for byte, backslashes included: 'a\b' gives a\b.
            word.append(text, i + 1, close - i - 1);
            i = close;
            continue;
        }
        if (c == '"') {
            bool closed = false;
            for (++i; i < text.size(); ++i) {
                if (text[i] == '"') {
                    closed = true;
                    break;
                }
                // Before any other character the backslash is kept along with it: "a\x" gives a\x.
                // A backslash that is the last character is kept too, and the quote is then
                // reported unterminated.
                if (text[i] == '\\' && i + 1 < text.size()) {
                    const char next = text[i + 1];
                    if (next == '\n') {
                        ++i;
                        continue;
                    }
                    if (next == '"' || next == '\\' || next == '$' || next == '`') {
                        word += next;
                        ++i;
                        continue;
                    }
                }
                word += text[i];
            }
            if (!closed) {
                error = "unterminated double quote";
                return false;
            }
            continue;
        }
        word += c;
    }
    if (inWord) found.push_back(std::move(word));
    for (std::string& w : found) words.push_back(std::move(w));
    return true;
}

}  // namespace browse
}  // namespace zub1sim
