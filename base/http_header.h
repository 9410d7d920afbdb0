// An ordered list of HTTP header fields, shared by the HTTP server and client.
#ifndef RUVO_BASE_HTTP_HEADER_H_
#define RUVO_BASE_HTTP_HEADER_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::http {

// Names are compared without regard to ASCII case and are kept as written. A value type; not
// safe for concurrent mutation.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  Header(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of this name with one field, at the place of the first (at the end when
  // there was none).
  void Set(std::string_view name, std::string_view value);
  // Removes every field of this name.
  void Del(std::string_view name);

  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The client's name for the same list.
using Headers = Header;

}  // namespace base::http

#endif  // RUVO_BASE_HTTP_HEADER_H_
