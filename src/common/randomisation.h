// The randomisation helpers that the permutation p-value engines and the
// resampling routines share: a uniform integer from R's generator and an
// in-place shuffle.
#ifndef TOVL_COMMON_RANDOMISATION_H
#define TOVL_COMMON_RANDOMISATION_H

extern "C" {

/// Uniform integer in [a, b] from one unif_rand() draw; needs a <= b.
/// Throws std::runtime_error, naming the generator, for a draw outside
/// [0, 1) or NaN, which would give an index outside the range.
int random_int(int a, int b);

/// Shuffles values[0..n) in place, forward Fisher-Yates; draws n values.
void double_permute(double* values, int n);
}

#endif
