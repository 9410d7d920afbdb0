#include "base/error.h"

namespace base {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, 0})) {}

Error Error::Sentinel(std::string message, int status) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, status}));
}

int Error::status() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_->status != 0) return e->rep_->status;
  }
  return 0;
}

bool Error::Is(const Error& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ == sentinel.rep_) return true;
  }
  return false;
}

Error Error::WithStatus(int status) const {
  return Error(std::make_shared<const Rep>(
      Rep{rep_->message, std::make_shared<const Error>(*this), status}));
}

Error Wrap(const Error& cause, std::string message) {
  return Error(std::make_shared<const Error::Rep>(
      Error::Rep{std::move(message), std::make_shared<const Error>(cause), 0}));
}

Error Prefix(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  return Wrap(cause, std::move(message));
}

}  // namespace base
