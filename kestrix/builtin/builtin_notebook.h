// The built-in `notebook_edit` tool: replaces, inserts or deletes one cell of a Jupyter notebook
// (".ipynb", a JSON document with a "cells" list) and writes the whole notebook back, indented
// by one space with keys in sorted order, reporting the change as a unified diff.
//
// Stateless; two edits of one file at the same time are not coordinated.
#ifndef RUVO_KESTRIX_BUILTIN_BUILTIN_NOTEBOOK_H_
#define RUVO_KESTRIX_BUILTIN_BUILTIN_NOTEBOOK_H_

#include <memory>
#include <string_view>

#include "kestrix/builtin/builtin_env.h"
#include "kestrix/types.h"

namespace kestrix {

// The lines of a cell source: cut after every line feed (each piece keeps it), empty pieces
// dropped; always a list.
Json notebookSource(std::string_view text);

Tool notebookEditTool(std::shared_ptr<const builtinEnv> env);

}  // namespace kestrix

#endif  // RUVO_KESTRIX_BUILTIN_BUILTIN_NOTEBOOK_H_
