// Text helpers that reproduce the exact forms our messages, logs and wire formats use, one
// header per concept, all of them included here:
//   base/utf8.h      UTF-8 decoding, validation, counting and cutting
//   base/quote.h     quoted strings ("%q") and the plain form of values ("%v")
//   base/duration.h  durations such as "1m30s"
//   base/strings.h   Unicode white space and simple string operations
// URL escaping and queries live in base/url.h, HTTP status texts in base/http_status.h.
#ifndef RUVO_BASE_TEXT_H_
#define RUVO_BASE_TEXT_H_

#include "base/duration.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"

#endif  // RUVO_BASE_TEXT_H_
