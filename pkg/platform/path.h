// Lexical path helpers with the usual slash-separated semantics: no file
// system access, no link resolution.
//
//   Clean("/a//b/./c/../d/")  == "/a/b/d"   ("" gives ".")
//   Join("/sys/block", "sdb", "device", "delete") == "/sys/block/sdb/device/delete"
//   Base("../../sdb") == "sdb", Base("/a/b/") == "b", Base("") == "."
//   Dir("/a/b/c") == "/a/b", Dir("c") == "."
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace lunbridge::platform {

// The shortest equivalent path: repeated slashes collapse, "." elements go,
// ".." removes the element before it (and is dropped at the root).
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The last element, trailing slashes ignored.
std::string BasePath(std::string_view path);

// Everything but the last element, cleaned.
std::string DirPath(std::string_view path);

}  // namespace lunbridge::platform
