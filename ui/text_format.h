// printf-style formatting into a QString, for the figures the windows show. Any thread.
#pragma once

#include <QString>

// The text std::snprintf makes of format and its arguments.
QString Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
