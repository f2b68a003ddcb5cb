/* Formatted printing into a buffer. msvcrt.dll's _vsnprintf leaves the buffer unterminated when
   the text does not fit, so snprintf is the runtime's own (win32/runtime.cpp) and terminates
   always, returning the length the whole text would have, as C99 does. */
#ifndef PELMOT_WIN32_STDIO_H
#define PELMOT_WIN32_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

/* From msvcrt.dll, for the runtime's snprintf. */
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
int _vscprintf(const char* format, va_list args);

#ifdef __cplusplus
}
#endif

#endif
