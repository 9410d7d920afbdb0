// Errors as values: a message, an optional cause (the wrapped error), an identity that sentinel
// errors are recognised by along the cause chain, an optional HTTP status and optional typed
// details (the fields of a typed error, read back with Detail<T>()).
//
// An Error is immutable and cheap to copy (a shared pointer). Safe to share across threads.
#ifndef RUVO_BASE_ERROR_H_
#define RUVO_BASE_ERROR_H_

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

  // A copy of this error that also carries `detail`, a typed value read back with Detail<T>().
  // The copy keeps the message, the cause chain, the status, the details of other types and the
  // identity (Is() treats the copy and this error as the same error, a sentinel included); a
  // detail of the same type that this error carried itself is replaced. A null `detail` gives a
  // copy without this error's own detail of type T.
  template <class T>
  Error WithDetail(std::shared_ptr<const T> detail) const {
    return WithDetailOf(DetailTag<std::remove_cv_t<T>>(), std::move(detail));
  }

  // The first detail of type T along the chain (this error first), or nullptr when none carries
  // one. The pointer stays valid while this error (or a copy of it) lives.
  template <class T>
  const T* Detail() const {
    return static_cast<const T*>(FindDetail(DetailTag<std::remove_cv_t<T>>()));
  }

  bool operator==(const Error&) const = delete;

 private:
  // A per-type tag: the address of one variable per detail type (never written; not const so
  // that no constant merging can give two types the same address). No RTTI is needed.
  using Tag = const void*;
  template <class T>
  static Tag DetailTag() {
    static char tag = 0;
    return &tag;
  }

  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    int status = 0;
    // The error whose identity this one shares (set on copies made by WithDetail); null when this
    // Rep is its own identity. Held so that the identity's address is never reused while in use.
    std::shared_ptr<const Rep> identity;
    std::vector<std::pair<Tag, std::shared_ptr<const void>>> details;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static std::shared_ptr<const Rep> NewRep(std::string message, std::shared_ptr<const Error> cause,
                                           int status);
  const Rep* Identity() const { return rep_->identity ? rep_->identity.get() : rep_.get(); }
  Error WithDetailOf(Tag tag, std::shared_ptr<const void> detail) const;
  const void* FindDetail(Tag tag) const;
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

// The system's description of an errno value in the form Go prints it: the C library's text
// with its first letter lowered when the second is a lower-case letter ("No such file or
// directory" -> "no such file or directory", "RFS specific error" kept), "errno N" for a value
// the library does not know.
std::string ErrnoText(int errnum);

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
