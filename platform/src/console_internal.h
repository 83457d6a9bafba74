#pragma once

// What the rest of the layer asks of the console.

namespace pal::detail {

// A close-on-exec duplicate of the console's output descriptor for a child's stdout and stderr (the caller
// closes it); -1 while no console is open.
int DupConsoleOutput() noexcept;

}  // namespace pal::detail
