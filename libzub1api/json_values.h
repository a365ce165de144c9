// Reading JSON values leniently, for the sources that map JSON input (HAR
// captures, the browser's DevTools events) into tables: a value of the
// wrong type is an absent one.
#ifndef WQ5_LIBZUB1API_JSON_VALUES_H
#define WQ5_LIBZUB1API_JSON_VALUES_H

#include <string>

#include <nlohmann/json.hpp>

namespace zub1sim {

// The member `key` of `object`, or null when `object` is no object or has
// none. The null it returns is never destroyed: the library's threads
// convert input until an exit handler stops them, and that handler was
// registered before the first use, so it runs after such an object would be
// destroyed (seen under AddressSanitizer: a live capture delivering its last
// pages at exit read a destroyed map).
inline const nlohmann::json& child(const nlohmann::json& object, const char* key)
{
    static const nlohmann::json& NONE = *new nlohmann::json();
    if (!object.is_object()) return NONE;
    const auto it = object.find(key);
    return it == object.end() ? NONE : *it;
}

// The text member `key` of `object`; empty when it is absent or no text.
inline std::string textOf(const nlohmann::json& object, const char* key)
{
    const nlohmann::json& value = child(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace zub1sim

#endif
