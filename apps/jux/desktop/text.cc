#include "jux/desktop/text.h"

#include "base/utf8.h"

namespace ruvo::jux::text {

std::string Bounded(std::string_view s, size_t max_chars) {
  std::string valid = base::ReplaceInvalidUTF8(s);
  if (max_chars == 0) return {};
  if (base::RuneCount(valid) <= max_chars) return valid;
  std::string out(base::TruncateRunes(valid, max_chars - 1));
  out += "…";
  return out;
}


}  // namespace ruvo::jux::text
