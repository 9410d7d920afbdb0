// The built-in tools that talk to the host and the conversation rather than the machine:
// `question` asks the host one or more questions through a pending host request and returns
// the answer's data when the call is run again with it; `todowrite` renders the model's to-do
// list as a checklist and hands it back in the result metadata.
//
// Stateless; calls may run at once.
#ifndef RUVO_KESTRIX_BUILTIN_BUILTIN_QUESTION_H_
#define RUVO_KESTRIX_BUILTIN_BUILTIN_QUESTION_H_

#include <string>
#include <vector>

#include "kestrix/types.h"

namespace kestrix {

// One line per question: its text, and " (options: a, b)" when it offers options.
std::string renderQuestionPrompt(const Json& questions);
// The options of one question as texts (numbers in their shortest form); none unless a
// non-empty list.
std::vector<std::string> questionOptions(const Json& options);

Tool questionTool();
Tool todowriteTool();

}  // namespace kestrix

#endif  // RUVO_KESTRIX_BUILTIN_BUILTIN_QUESTION_H_
