// The built-in file tools: `read` (a whole file, a window of its lines, or a media file as a
// content part), `write` (create or replace a file, making missing folders) and `edit` (replace
// an exact piece of text once or everywhere). `write` and `edit` report their change as a
// unified diff in the result metadata.
//
// Contents are read and written byte for byte. The tools keep no state; calls may run at once.
#ifndef RUVO_KESTRIX_BUILTIN_BUILTIN_FILES_H_
#define RUVO_KESTRIX_BUILTIN_BUILTIN_FILES_H_

#include <memory>

#include "kestrix/builtin/builtin_env.h"
#include "kestrix/types.h"

namespace kestrix {

Tool readTool(std::shared_ptr<const builtinEnv> env);
Tool writeTool(std::shared_ptr<const builtinEnv> env);
Tool editTool(std::shared_ptr<const builtinEnv> env);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_BUILTIN_BUILTIN_FILES_H_
