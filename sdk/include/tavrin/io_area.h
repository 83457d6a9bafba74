#pragma once

// The buffer area of an I/O operation, as devices see it through IoStepBlock::area and
// IVeskIoOperation::GetIoParams(2).

#include <cstddef>
#include <cstdint>

#include "tavrin/interfaces.h"
#include "tavrin/types.h"

struct tag_OSBUFFER_IOAREA {
    uint32_t transferred;    // bytes transferred so far
    uint32_t fileBytes;      // bytes transferred from entries without a pointer
    uint32_t size;           // bytes still requested
    uint32_t minimum;        // bytes that must still be transferred before the operation completes
    uint32_t count;          // entries in use
    uint32_t capacity;       // room of the entry array
    IoBufferEntry* entries;  // a null pointer in an entry stands for bytes that come from a file
    IBuffer* buffer;         // the operation's data buffer (one reference), or null
};

static_assert(sizeof(tag_OSBUFFER_IOAREA) == 40);
static_assert(offsetof(tag_OSBUFFER_IOAREA, transferred) == 0 &&
              offsetof(tag_OSBUFFER_IOAREA, fileBytes) == 4 && offsetof(tag_OSBUFFER_IOAREA, size) == 8 &&
              offsetof(tag_OSBUFFER_IOAREA, minimum) == 12 && offsetof(tag_OSBUFFER_IOAREA, count) == 16 &&
              offsetof(tag_OSBUFFER_IOAREA, capacity) == 20 && offsetof(tag_OSBUFFER_IOAREA, entries) == 24 &&
              offsetof(tag_OSBUFFER_IOAREA, buffer) == 32);
