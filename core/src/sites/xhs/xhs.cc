#include "sites/xhs/xhs.h"

namespace norva::sites::xhs {

XhsTiming& xhs_timing() {
  static XhsTiming timing;
  return timing;
}

}  // namespace norva::sites::xhs
