# Links the libraries that Debian ships as static archives into the
# programs instead of loading their shared objects: gRPC, protobuf, absl,
# re2, c-ares, zlib and yaml-cpp. A process that maps and relocates a few
# dozen shared objects pays for each in resident memory and start-up time;
# the archives bring in only what is used. The C and C++ runtimes, libraries
# without an archive, and OpenSSL stay shared: the distribution's security
# updates of libssl and libcrypto must reach the driver without a rebuild.
# gRPC's archives reach OpenSSL through the same OpenSSL:: targets, so they
# use the shared objects too.
#
# Each imported library target found so far is pointed at its archive when
# one lies beside the shared object.
function(lunbridge_use_static_archives)
  get_directory_property(_targets IMPORTED_TARGETS)
  foreach(t IN LISTS _targets)
    if(t MATCHES "^OpenSSL::")
      continue()
    endif()
    get_target_property(_type ${t} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY")
      # Targets made from pkg-config data (re2) name their library "-lre2".
      get_target_property(_libs ${t} INTERFACE_LINK_LIBRARIES)
      if(NOT _libs)
        continue()
      endif()
      set(_new "")
      foreach(l IN LISTS _libs)
        if(l MATCHES "^-l(.+)$")
          set(_name "${CMAKE_MATCH_1}")
          if(NOT _name MATCHES "^(c|m|dl|rt|pthread|atomic|ssl|crypto)$")
            find_file(_archive_${_name} lib${_name}.a PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH)
            if(_archive_${_name})
              set(l "${_archive_${_name}}")
            endif()
          endif()
        endif()
        list(APPEND _new "${l}")
      endforeach()
      set_target_properties(${t} PROPERTIES INTERFACE_LINK_LIBRARIES "${_new}")
      continue()
    endif()
    if(NOT _type MATCHES "^(SHARED|UNKNOWN)_LIBRARY$")
      continue()
    endif()
    foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_NONE IMPORTED_LOCATION_RELEASE
                 IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION_DEBUG IMPORTED_LOCATION_NOCONFIG)
      get_target_property(_loc ${t} ${prop})
      if(NOT _loc OR NOT _loc MATCHES "\\.so(\\.[0-9.]+)?$")
        continue()
      endif()
      string(REGEX REPLACE "\\.so(\\.[0-9.]+)?$" ".a" _archive "${_loc}")
      if(EXISTS "${_archive}")
        set_target_properties(${t} PROPERTIES ${prop} "${_archive}")
      endif()
    endforeach()
  endforeach()
endfunction()
