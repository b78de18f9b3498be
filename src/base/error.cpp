/*
 * Builds failures as shared, immutable Rep records and answers queries on them, with a null Rep
 * meaning success. Each factory allocates a new Rep, so every construction has its own identity
 * for SameAs and Is. Accessors on a success Error fall back to static empty values. Is, IsKind and
 * FindKind walk the cause chain through Unwrap until they reach a success.
 */
#include "base/error.h"

namespace base {

namespace {
// Static fallbacks let the accessors return references even for a success Error, whose Rep is
// null.
const std::string kEmpty;
const Error kSuccess;
}  // namespace

struct Error::Rep {
  std::string message;
  ErrorKind kind = ErrorKind::kGeneric;
  int status = 0;
  std::string code;
  std::shared_ptr<const ErrorDetail> detail;
  Error cause;
};

Error Error::New(std::string message, ErrorKind kind) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  return Error(std::move(rep));
}

Error Error::Wrap(std::string message, Error cause, ErrorKind kind) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  rep->cause = std::move(cause);
  return Error(std::move(rep));
}

Error Error::ExitCode(std::string message, int status) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = ErrorKind::kExitCode;
  rep->status = status;
  return Error(std::move(rep));
}

Error Error::Connect(std::string message, std::string code, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = ErrorKind::kConnect;
  rep->code = std::move(code);
  rep->cause = std::move(cause);
  return Error(std::move(rep));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        ErrorKind kind, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind == ErrorKind::kNone ? ErrorKind::kGeneric : kind;  // a failure is never "none"
  rep->detail = std::move(detail);
  rep->cause = std::move(cause);
  return Error(std::move(rep));
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }
const std::string& Error::code() const { return rep_ ? rep_->code : kEmpty; }

// A success Error, and a failure that wraps nothing, both yield a success cause, and that is what
// ends every chain walk below.
const Error& Error::Unwrap() const { return rep_ ? rep_->cause : kSuccess; }
ErrorKind Error::kind() const { return rep_ ? rep_->kind : ErrorKind::kNone; }
int Error::status() const { return rep_ ? rep_->status : 0; }
const ErrorDetail* Error::detail() const { return rep_ ? rep_->detail.get() : nullptr; }

bool Is(const Error& err, const Error& target) {
  // The loop below never visits a success, so a success target matches only a success err.
  if (!target) return !err;
  for (const Error* e = &err; *e; e = &e->Unwrap()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

bool IsKind(const Error& err, ErrorKind kind) { return static_cast<bool>(FindKind(err, kind)); }

Error FindKind(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; *e; e = &e->Unwrap()) {
    // Returns a copy that shares the matched Rep, so Is can still recognise it as the same error.
    if (e->kind() == kind) return *e;
  }
  return {};
}

}  // namespace base
