#pragma once
// lwIP port definitions for the tunnel core (Linux and Windows, C library available).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define LWIP_NO_STDINT_H 0
#define LWIP_NO_INTTYPES_H 0
#define LWIP_ERRNO_INCLUDE <errno.h>
#define LWIP_RAND() zv_lwip_rand()

#ifdef __cplusplus
extern "C" {
#endif
uint32_t zv_lwip_rand(void);
void zv_lwip_assert(const char* msg, const char* file, int line);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) zv_lwip_assert((x), __FILE__, __LINE__)
