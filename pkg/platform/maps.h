// Reading a map where a missing key means "not given": request secrets,
// parameters and volume contexts.
//
//   ValueOrEmpty(params, "acl") == params["acl"] when present, else ""
#pragma once

namespace lunbridge::platform {

// The value under `key`, or a value-initialised one when `m` has none.
// For std::map, std::unordered_map and google::protobuf::Map alike.
template <class Map>
typename Map::mapped_type ValueOrEmpty(const Map& m, const typename Map::key_type& key) {
  const auto it = m.find(key);
  return it == m.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace lunbridge::platform
