#pragma once

#include <cstddef>

namespace mabrin {

// Blocks of one size, recycled through a small cache per thread and a shared list between them, so a record
// made on one thread and freed on another costs no heap call in steady state. Sanitizer builds go to the
// heap every time, so every block is checked.
void* TakeRecordBlock(size_t size);
void GiveRecordBlock(void* block) noexcept;

}  // namespace mabrin
