#include "sites/dy/page/timing.h"

namespace norva::sites::dy {

DyTiming& dy_timing() {
  static DyTiming timing;
  return timing;
}

}  // namespace norva::sites::dy
