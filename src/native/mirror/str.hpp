// Python 2.7 string operations that the printed lines are made with.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velquist::native::mirror {

// pattern.format(*fields) for a pattern whose only fields are "{}" (and "{{", "}}").
std::string format(std::string_view pattern, std::initializer_list<std::string_view> fields);

// str(n) of an int.
std::string str(long long n);

// s.endswith(suffix)
bool endswith(std::string_view s, std::string_view suffix);

}  // namespace velquist::native::mirror
