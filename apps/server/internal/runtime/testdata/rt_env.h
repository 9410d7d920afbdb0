// Environment variables set for one test and restored after it.
#ifndef RUVO_RUNTIME_TESTDATA_RT_ENV_H_
#define RUVO_RUNTIME_TESTDATA_RT_ENV_H_

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace ruvo::runtime::fake {

// Remembers what each variable held before its first change and puts that back on destruction. It
// cannot be copied, since a copy would restore the same variables a second time.
class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() {
    for (const auto& [name, value] : saved_) {
      // No value means the variable was unset before, which differs from having been empty.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    // Only the first change saves: after setting A to 1 and then 2, the value from before both
    // returns.
    if (saved_.contains(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace ruvo::runtime::fake

#endif  // RUVO_RUNTIME_TESTDATA_RT_ENV_H_
