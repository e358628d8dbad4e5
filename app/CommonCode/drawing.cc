/*
 * Scales a size into a bound at its own aspect ratio: the side that overshoots more meets the
 * bound, so 800x600 in 400x400 gives 400x300.
 */
#include "app/CommonCode/drawing.h"

namespace DrawHelper {

CGSize GetFitSize(CGSize size, CGSize bound, bool fitOnlyLarger) {
  if (fitOnlyLarger && size.width <= bound.width && size.height <= bound.height)
    return size;
  double rw = size.width / bound.width;
  double rh = size.height / bound.height;
  if (rw > rh)
    return {bound.width, size.height / rw};
  return {size.width / rh, bound.height};
}

}  // namespace DrawHelper
