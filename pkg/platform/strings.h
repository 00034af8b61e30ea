// Small text helpers with the usual white-space rules (blank, \t, \n, \v,
// \f, \r count as white space).
//
//   TrimSpace("  a b\n") == "a b"
//   Fields(" a  b\tc ") == {"a", "b", "c"}
//   Split("a,,b", ",") == {"a", "", "b"}; Split("", ",") == {""}
//   RemoveChar("a\nb\n", '\n') == "ab"
//   ReplaceAll("a\nb\n", "\n", "\\n") == "a\\nb\\n"
//   Join({"ip", "1.2.3.4", "lun"}, "-") == "ip-1.2.3.4-lun"
//   ToLower("No Such File") == "no such file"; EqualFold("Cookie", "COOKIE")
//   ParseBool("T") == true; ParseBool("yes") fails
//   CutText(text of 5000 bytes) == its first 4096 bytes + "...[cut, 5000 bytes in all]"
//   CountCodePoints("h\xc3\xa9\xff") == 3
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/error.h"

namespace lunbridge::platform {

bool IsSpace(char c);

// The `\s` class of RE2 patterns: IsSpace without \v. For matching text
// whose form is given as such a pattern.
bool IsPatternSpace(char c);

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

// The runs of non-white-space characters, in order.
std::vector<std::string> Fields(std::string_view s);

// The pieces between the occurrences of `sep` (an empty piece where two
// meet, and at an end that is a separator). `sep` must not be empty.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// `s` with every occurrence of `c` removed.
std::string RemoveChar(std::string s, char c);

// `s` with every occurrence of `from` (not empty) replaced by `to`.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);

// The parts with `sep` between each two.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// `s` with the ASCII letters in lower case.
std::string ToLower(std::string_view s);

// Whether `a` and `b` are equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// One of the spellings 1 t T TRUE true True, 0 f F FALSE false False.
// Error: `invalid boolean value "<s>"`.
Result<bool> ParseBool(std::string_view s);

// A decimal 64-bit integer with an optional sign and nothing around it.
// Errors: `parsing "<s>": invalid syntax` and `parsing "<s>": value out of
// range`.
Result<int64_t> ParseInt(std::string_view s);

// Texts from outside (a storage system's reply body) keep at most this many
// bytes where they go into an error, a status message or a log line.
inline constexpr size_t kMaxOutsideText = 4096;

// `s` itself when it holds at most `max` bytes; otherwise its first `max`
// bytes (fewer, so as not to split a UTF-8 sequence) and a mark saying so.
std::string CutText(std::string_view s, size_t max = kMaxOutsideText);

// The code points of UTF-8 text; a byte that is not part of a valid
// sequence (a stray continuation byte, a truncated or overlong sequence, a
// surrogate, beyond U+10FFFF) counts as one.
size_t CountCodePoints(std::string_view s);

}  // namespace lunbridge::platform
