#pragma once

// Marks the classes and functions that libtarn exports; everything else stays hidden.
#define TARN_EXPORT __attribute__((visibility("default")))
// Marks the private parts of an exported class (its implementation) as not exported.
#define TARN_HIDDEN __attribute__((visibility("hidden")))
