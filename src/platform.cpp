// Compile-time checks of the platform properties that the entry points and
// routines rely on. The unit sits at the top of src/, where R's package
// checks look for a package's sources; the routines live in sub-folders.
#include <climits>
#include <limits>

static_assert(sizeof(int) * CHAR_BIT == 32,
              "the .C entry points read R's integers as 32-bit int counts");
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8,
              "results are defined in IEEE double precision");
