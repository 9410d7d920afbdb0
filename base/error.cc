/*
 * Builds errors as shared Reps and answers questions by walking the cause chain from the outermost
 * error inwards. Wrap, Prefix and WithStatus put a new link in front, through which the status,
 * identity and details of the causes stay reachable. WithDetailOf instead copies the Rep and
 * points its identity back at the original, so the chain grows no longer.
 */
#include "base/error.h"

#include <string.h>

namespace base {

// A new Rep with the given fields, its own identity and no details.
std::shared_ptr<const Error::Rep> Error::NewRep(std::string message,
                                                std::shared_ptr<const Error> cause, int status) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = std::move(cause);
  rep->status = status;
  return rep;
}

Error::Error(std::string message) : rep_(NewRep(std::move(message), nullptr, 0)) {}

Error Error::Sentinel(std::string message, int status) {
  return Error(NewRep(std::move(message), nullptr, status));
}

int Error::status() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // 0 stands for no status, so such links are passed over and the nearest real one wins.
    if (e->rep_->status != 0) return e->rep_->status;
  }
  return 0;
}

bool Error::Is(const Error& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->Identity() == sentinel.Identity()) return true;
  }
  return false;
}

Error Error::WithStatus(int status) const {
  // The new Rep has no details of its own; making this error the cause keeps them, and its
  // identity, within reach.
  return Error(NewRep(rep_->message, std::make_shared<const Error>(*this), status));
}

Error Error::WithDetailOf(Tag tag, std::shared_ptr<const void> detail) const {
  Rep rep = *rep_;
  // A copy of a copy takes over the first Rep's identity, so all of them compare equal in Is().
  rep.identity = rep_->identity ? rep_->identity : rep_;
  // Erasing first keeps at most one detail per tag; with a null detail, erasing is all that
  // happens.
  std::erase_if(rep.details, [tag](const auto& d) { return d.first == tag; });
  if (detail) rep.details.emplace_back(tag, std::move(detail));
  return Error(std::make_shared<const Rep>(std::move(rep)));
}

const void* Error::FindDetail(Tag tag) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    for (const auto& [t, detail] : e->rep_->details) {
      if (t == tag) return detail.get();
    }
  }
  return nullptr;
}

Error Wrap(const Error& cause, std::string message) {
  return Error(Error::NewRep(std::move(message), std::make_shared<const Error>(cause), 0));
}

Error Prefix(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  return Wrap(cause, std::move(message));
}

std::string ErrnoText(int errnum) {
  // This text is not translated, so messages do not change with the locale.
  const char* desc = ::strerrordesc_np(errnum);
  if (desc == nullptr) return fmt::format("errno {}", errnum);
  std::string text(desc);
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace base
