#include "platform/error_text.h"

#include <cstring>

namespace platform {
namespace {

// strerror_r comes in two shapes: the XSI one fills the buffer and returns an int, the GNU one
// returns a pointer that may or may not point into the buffer. Overloading on the return type
// picks the right reading without depending on feature-test macros.
[[maybe_unused]] const char* ReadResult(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* ReadResult(const char* result, const char* /*buffer*/) {
  return result;
}

}  // namespace

std::string ErrorText(int code) {
  char buffer[512];
  buffer[0] = '\0';
  const char* text = ReadResult(strerror_r(code, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "Error " + std::to_string(code);
  return text;
}

}  // namespace platform
