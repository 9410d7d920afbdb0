// The built-in web tools: `webfetch` makes one HTTP GET of an http or https URL and returns the
// body as it came ("html") or reduced to plain text (any other format); `websearch` hands a
// query to the search function the host supplies and lists its results.
//
// Stateless; calls may run at once (the HTTP client is the process's shared one).
#ifndef RUVO_KESTRIX_BUILTIN_BUILTIN_WEB_H_
#define RUVO_KESTRIX_BUILTIN_BUILTIN_WEB_H_

#include <string>
#include <string_view>

#include "kestrix/builtin_config.h"
#include "kestrix/types.h"

namespace kestrix {

// `text` without script and style elements and tags, without blanks at line ends, with at most
// one empty line in a row, trimmed. Entities are left as they are.
std::string stripHTML(std::string_view text);

Tool webfetchTool();
Tool webSearchTool(WebSearchFunc search);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_BUILTIN_BUILTIN_WEB_H_
