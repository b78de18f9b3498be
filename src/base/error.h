// Error values. An Error is cheap to copy; an empty Error means success (like a nil error).
// A failed Error carries its full message, an optional wrapped cause, a kind, and an optional
// typed detail. Errors are immutable after construction, so they may be shared across threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind {
  kNone = 0,          // success
  kGeneric,           // any other failure
  kCancelled,         // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kNotFound,          // a file, object or key does not exist
  kExitCode,          // a process ended with a non-zero status (see Error::status)
  kConnect,           // an RPC failed with a Connect protocol code (see Error::code)
  kPanic,             // an exception escaped a task or worker
};

// Extra typed information attached to an error; see As<T>.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;  // success

  // A new failure with the given message.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kGeneric);
  // A failure whose text is `message` and which wraps `cause` (the %w of Errorf).
  static Error Wrap(std::string message, Error cause, ErrorKind kind = ErrorKind::kGeneric);
  // A failure carrying a process exit status.
  static Error ExitCode(std::string message, int status);
  // A failure carrying a Connect protocol code ("unavailable", "unimplemented", ...),
  // optionally wrapping its cause (a context's error, a transport failure).
  static Error Connect(std::string message, std::string code, Error cause = {});
  // A failure with a typed detail that As<T> can find.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          ErrorKind kind = ErrorKind::kGeneric, Error cause = {});

  // True when this is a failure.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The whole text ("" for success).
  const std::string& message() const;
  // Go-style: the text, or "<nil>" for success.
  std::string String() const { return ok() ? "<nil>" : message(); }
  ErrorKind kind() const;
  // The wrapped cause (success when none).
  const Error& Unwrap() const;
  int status() const;
  const std::string& code() const;
  const ErrorDetail* detail() const;

  // Identity: two errors are the same when they come from the same construction (sentinels).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;  // defined in error.cpp
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when `err` or any error it wraps is the very same error as `target` (a sentinel).
bool Is(const Error& err, const Error& target);
// True when `err` or any error it wraps has the given kind.
bool IsKind(const Error& err, ErrorKind kind);
// The first error in the chain of `err` with the given kind (success when none).
Error FindKind(const Error& err, ErrorKind kind);
// The first detail of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; *e; e = &e->Unwrap()) {
    if (auto* d = dynamic_cast<const T*>(e->detail())) return d;
  }
  return nullptr;
}

// Result<T> is a value or an error.
template <class T>
using Result = std::expected<T, Error>;

// Helper to return an error from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace base
