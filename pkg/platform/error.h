// Plain error values.
//
// An Error is empty on success; otherwise it carries the message text and,
// where a caller needs to tell causes apart, a kind and a code (a program's
// exit status, an errno value). Callers test kinds, never parse texts.
// Functions that return a value beside an error return Result<T>, unpacked
// with structured bindings: `auto [out, err] = f();`, and built with
// `return {out, err};`.
//
// Neither can be dropped unseen: both are [[nodiscard]], and the build
// treats a call whose Error or Result goes unused as an error. A caller that
// goes on whatever the outcome says so with IgnoreError(...), with a comment
// why where that is not plain. Taking only `.first` of a Result drops its
// error too; it is for reads where a failure means "none" (an absent sysfs
// directory lists no entries).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace lunbridge::platform {

class [[nodiscard]] Error {
 public:
  enum class Kind {
    kNone,        // success
    kGeneric,     // a failure with a text only
    kExitStatus,  // a program ran and ended with a non-zero status: code()
    kNotFound,    // a program could not be found on the search path
    kErrno,       // a system call failed: code() is the errno value
    kDeadline,    // a deadline passed before the work finished
    kSignal,      // a program was ended by a signal: code() is the signal
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kGeneric, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // "open /path: no such file or directory" from an errno value.
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);
  // The lower-case system text of an errno value ("no such file or directory").
  static std::string ErrnoText(int errnum);

  bool ok() const { return kind_ == Kind::kNone; }
  // True when this is a failure, so that `if (err)` reads as "if failed".
  explicit operator bool() const { return !ok(); }

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  int code() const { return code_; }

  // The same cause with a new text, e.g. to prefix context.
  Error WithMessage(std::string message) const {
    Error e = *this;
    e.message_ = std::move(message);
    return e;
  }

 private:
  std::string message_;
  Kind kind_ = Kind::kNone;
  int code_ = 0;
};

// A pair of value and error (`first`, `second`), as std::pair is; a type of
// its own rather than an alias so that it can carry [[nodiscard]].
template <class T>
struct [[nodiscard]] Result : std::pair<T, Error> {
  using std::pair<T, Error>::pair;
};

// Drops an error on purpose, where the design goes on whatever the outcome;
// a comment beside the call says why where that is not plain.
inline void IgnoreError(const Error&) {}
template <class T>
void IgnoreError(const Result<T>&) {}

}  // namespace lunbridge::platform
