#pragma once

// Marks the classes and functions that libtarn exports; everything else stays hidden.
#define TARN_EXPORT __attribute__((visibility("default")))
