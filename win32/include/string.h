/* The memory functions of msvcrt.dll; the compiler also emits calls to these for block copies
   and clears. */
#ifndef PELMOT_WIN32_STRING_H
#define PELMOT_WIN32_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* memcpy(void* destination, const void* source, size_t size);
void* memset(void* destination, int value, size_t size);

#ifdef __cplusplus
}
#endif

#endif
