// The exported magnitude of the power statistics (declared in
// common/power_statistics.h).
#include "common/power_statistics.h"

extern "C" double abss(double v) { return v < 0 ? -v : v; }
