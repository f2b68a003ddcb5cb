/* msvcrt.dll's allocator, which machine objects and the delay lines come from. */
#ifndef PELMOT_WIN32_STDLIB_H
#define PELMOT_WIN32_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void free(void* memory);

#ifdef __cplusplus
}
#endif

#endif
