// Replacing a file whole, atomically.
//
// The new content goes to a temporary file in the same directory, is
// flushed to disk and renamed over the old file, and the directory is
// flushed. The file gets exactly `mode` (FileMode::kExact; it is created
// 0600 and has its final mode before any byte is written), or `mode` less
// the process's umask (FileMode::kLessUmask), as a file created with
// open(2) would. A reader, or a crash at any
// moment, sees either the old file or the new one, never a torn mix.
// A crash may leave a temporary file ("<name>.tmp-XXXXXX") behind.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "pkg/platform/error.h"

namespace lunbridge::platform {

enum class FileMode { kExact, kLessUmask };

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      FileMode rule = FileMode::kExact);

}  // namespace lunbridge::platform
