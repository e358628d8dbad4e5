#pragma once

// Drawing helpers without state.

struct CGSize {
  double width;
  double height;
};

struct CGRect {
  double x;
  double y;
  double width;
  double height;
};

namespace DrawHelper {

// The size at which an image of the given size is drawn inside bound,
// keeping its aspect ratio. With fitOnlyLarger an image that already fits
// keeps its own size; otherwise it is scaled until it touches the bound.
CGSize GetFitSize(CGSize size, CGSize bound, bool fitOnlyLarger);

}  // namespace DrawHelper
