// ZUB1_BROWSER_FLAGS taken apart into words as a POSIX shell would, without
// running one: blanks separate words; single quotes keep everything up to
// the next single quote; double quotes keep blanks, and in them a backslash
// only escapes ", \, $, ` and a newline; outside quotes a backslash keeps the
// next character; a backslash before a newline joins the lines. Nothing is
// expanded: $HOME, * and ~ stay as they are written.
#ifndef WQ5_LIBZUB1API_BROWSE_FLAGS_H
#define WQ5_LIBZUB1API_BROWSE_FLAGS_H

#include <string>
#include <vector>

namespace zub1sim {
namespace browse {

// The words of `text`, appended to `words`. False, with `error` saying why
// ("unterminated double quote", ...), when a quote is not closed or the text
// ends in a backslash; `words` is then left as it was.
bool splitWords(const std::string& text, std::vector<std::string>& words, std::string& error);

}  // namespace browse
}  // namespace zub1sim

#endif
