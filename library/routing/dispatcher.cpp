#include "tarn/interfaces.h"
