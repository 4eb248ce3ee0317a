// The randomisation helpers of common/randomisation.h. They draw from R's
// generator as it stands in memory: loading and saving its state is left to
// the callers (the engines' .C entry points, the generator scope of the
// .Call frame).
#include "common/randomisation.h"

#include "common/uniforms.h"

extern "C" {

int random_int(int a, int b) {
  const double u = tovl::unit_uniform();
  const int width = b - a + 1;
  // Truncation toward zero, not rounding: u < 1 keeps the result <= b.
  return a + static_cast<int>(u * static_cast<double>(width));
}

void double_permute(double* values, int n) {
  if (n <= 0) return;
  // The last position draws too, although its range holds only itself, so
  // a shuffle of n elements always consumes n generator values.
  for (int i = 0; i < n; ++i) {
    const int k = random_int(i, n - 1);
    const double held = values[i];
    values[i] = values[k];
    values[k] = held;
  }
}
}
