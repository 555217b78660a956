#pragma once
// The texts sent to the language models. They are part of the requests and
// are sent exactly as written here.

#include <string>
#include <string_view>

namespace loquanta::ai {

// System prompt of every edit request, whatever the provider.
extern const std::string_view SYSTEM_PROMPT;

// System prompt of a clean-up request at `level` ("light", "medium", "high");
// any other level gets the "light" prompt.
std::string_view cleanup_prompt(std::string_view level);

// The user message of an edit: the instruction and, when the selection holds
// anything but white space, the selection as it stands (untrimmed).
std::string edit_user_prompt(std::string_view instruction, std::string_view selected);

// The user message of a clean-up request.
std::string cleanup_user_prompt(std::string_view text);

}  // namespace loquanta::ai
