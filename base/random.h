// Random identifiers from the system's cryptographic random source.
#ifndef RUVO_BASE_RANDOM_H_
#define RUVO_BASE_RANDOM_H_

#include <cstddef>
#include <string>

namespace base {

// `n` bytes from the kernel's random source written as 2*n lower-case hex digits (high nibble
// first). The source never fails on the systems we run on; should it, the process aborts rather
// than hand out a guessable token or id. Safe across threads.
std::string RandomHex(size_t n);

}  // namespace base

#endif  // RUVO_BASE_RANDOM_H_
