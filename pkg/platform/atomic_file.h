// Replacing a file whole, atomically.
//
// The new content goes to a temporary file in the same directory (created
// with mode 0600, then given `mode`), is flushed to disk and renamed over
// the old file, and the directory is flushed. A reader, or a crash at any
// moment, sees either the old file or the new one, never a torn mix.
// A crash may leave a temporary file ("<name>.tmp-XXXXXX") behind.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "pkg/platform/error.h"

namespace lunbridge::platform {

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace lunbridge::platform
