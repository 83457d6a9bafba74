#pragma once

// The layer's public API; everything not marked stays inside libtavrin-pal.so.
#define PAL_API __attribute__((visibility("default")))
