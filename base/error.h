// Errors as values: a message, an optional cause (the wrapped error), an identity that sentinel
// errors are recognised by along the cause chain, and an optional HTTP status.
//
// An Error is immutable and cheap to copy (a shared pointer). Safe to share across threads.
#ifndef RUVO_BASE_ERROR_H_
#define RUVO_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string message);

  // A sentinel: an error whose identity callers test with Is(). Copies share the identity.
  // status is the HTTP status the API layer answers with when it meets this error (0: none).
  static Error Sentinel(std::string message, int status = 0);

  // The full text, the cause's text included when the wrapper wrote it into its message.
  const std::string& message() const { return rep_->message; }
  const std::string& what() const { return rep_->message; }

  // The wrapped error, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }

  // The first HTTP status along the chain (this error first), 0 when none carries one.
  int status() const;

  // True when this error or one of its causes is `sentinel` (same identity).
  bool Is(const Error& sentinel) const;

  // A copy of this error that carries `status` (a new identity).
  Error WithStatus(int status) const;

  bool operator==(const Error&) const = delete;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    int status = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  friend Error Wrap(const Error& cause, std::string message);
  std::shared_ptr<const Rep> rep_;
};

// Result<T> holds a T or an Error. Result<void> is success or an Error.
template <typename T>
using Result = std::expected<T, Error>;

// Errorf formats a new error with no cause: Errorf("bad addr {}", Quote(addr)).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wrap returns an error whose text is `message` (written in full by the caller) and whose cause
// is `cause`, like Go's fmt.Errorf("...%w...", cause).
Error Wrap(const Error& cause, std::string message);

// Wrapf formats the whole message; it usually ends in cause.message().
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// Prefix returns "prefix: cause" with the cause kept: the common "pkg: %w" form.
Error Prefix(std::string_view prefix, const Error& cause);

// True when err is (or wraps) sentinel.
inline bool Is(const Error& err, const Error& sentinel) { return err.Is(sentinel); }

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Errorf(format, std::forward<Args>(args)...));
}

}  // namespace base

#endif  // RUVO_BASE_ERROR_H_
