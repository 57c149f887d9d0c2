/*
 * Formats into a 128-byte buffer and returns at most 127 bytes as Latin-1, so longer results are
 * cut off.
 */
#include "ui/text_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

QString Format(const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0) return QString();
  return QString::fromLatin1(buffer, std::min<int>(length, sizeof buffer - 1));
}
