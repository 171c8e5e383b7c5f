// Formatting of file paths into the fixed 261-unit buffers the upload objects
// use (a path of at most 260 characters and its NUL).
#pragma once

#include "platform/win32/types.h"

constexpr int MAX_PATH = 260;

// Formats into buffer and returns the character count. A path that would be
// longer than MAX_PATH is refused, never cut: the result is -1 and the buffer
// holds an empty string.
int FormatPath(WCHAR (&buffer)[MAX_PATH + 1], const WCHAR* format, ...);
