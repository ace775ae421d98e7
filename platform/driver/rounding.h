// Rounding to the nearest whole number, halves away from zero, as std::lround
// does, without the maths library: the drivers need nothing else from it, and
// not loading it is a third of a MiB less for every program.
#pragma once

namespace qvo::drv {

// For |x| below 2^52, where x minus its whole part is exact.
inline long round_nearest(double x) {
  long whole = long(x);
  double part = x - double(whole);
  return whole + (part >= 0.5) - (part <= -0.5);
}

}  // namespace qvo::drv
