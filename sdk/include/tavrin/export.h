#pragma once

// Marks the extern "C" factories a module exports; its version script can only export visible symbols.
#define TAVRIN_EXPORT extern "C" __attribute__((visibility("default")))
