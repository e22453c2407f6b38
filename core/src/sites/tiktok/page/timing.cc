#include "sites/tiktok/page/timing.h"

namespace norva::sites::tiktok {

TikTokTiming& tiktok_timing() {
  static TikTokTiming timing;
  return timing;
}

}  // namespace norva::sites::tiktok
