// The system's text for an errno value, in the user's language. Safe on any thread.
#pragma once

#include <string>

namespace platform {

std::string ErrorText(int code);

}  // namespace platform
