#include "sites/race.h"

#include <random>

namespace norva::sites {

bool race_coin_flip() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(generator);
}

}  // namespace norva::sites
