// JSON documents read from outside the process (storage replies, token
// cache files, persistence files): parsed without recursion, refused when
// nested deeper than kMaxJsonDepth, and never quoted in an error.
//
// The library's parser keeps its own stack, but copying, comparing and
// writing a document recurse once per level; the bound keeps every later
// use of a parsed document far from the end of a thread's stack.
//
// Errors: "unexpected end of JSON input" (nothing but blanks), "invalid JSON
// at byte N" (N counts from 1), "invalid JSON: nested deeper than 256
// levels". The document is moved out, never copied.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/platform/error.h"

namespace lunbridge::platform {

// Levels of arrays and objects a document may hold; real documents of this
// system use fewer than ten.
inline constexpr int kMaxJsonDepth = 256;

// Defined for nlohmann::json and nlohmann::ordered_json.
template <class Json = nlohmann::ordered_json>
Result<Json> ParseJson(std::string_view text);

}  // namespace lunbridge::platform
