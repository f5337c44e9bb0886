#include "tarn/variant.h"
