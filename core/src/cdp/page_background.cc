#include "cdp/page_background.h"

#include <utility>

#include "util/task_pool.h"

namespace norva::cdp {

namespace {

TaskPool& page_background_pool() {
  static TaskPool pool(2, "page_background");
  return pool;
}

}  // namespace

void spawn_page_background_task(std::function<void(std::stop_token)> work) {
  page_background_pool().spawn(std::move(work));
}

}  // namespace norva::cdp
