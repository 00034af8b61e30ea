#include "pkg/platform/json.h"

#include <string>

namespace lunbridge::platform {
namespace {

// Thrown from the parser's callback to stop at the first level too deep.
struct TooDeep {};

}  // namespace

template <class Json>
Result<Json> ParseJson(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return {Json(), Error("unexpected end of JSON input")};
  }
  // The callback sees each array or object as it opens, with the number of
  // levels around it.
  const typename Json::parser_callback_t bound = [](int depth, typename Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    Json doc = Json::parse(text, bound);
    return {std::move(doc), Error()};
  } catch (const TooDeep&) {
    return {Json(), Error("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels")};
  } catch (const nlohmann::json::exception& e) {
    const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e);
    return {Json(), Error("invalid JSON at byte " + std::to_string(pe ? pe->byte : 0))};
  }
}

template Result<nlohmann::json> ParseJson<nlohmann::json>(std::string_view);
template Result<nlohmann::ordered_json> ParseJson<nlohmann::ordered_json>(std::string_view);

}  // namespace lunbridge::platform
