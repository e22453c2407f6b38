#pragma once

#include "sites/site_definitions.h"

namespace norva::sites::x {

// What the generic list collection knows of X: the scrolling companion of
// each of its list-reading tools. Nothing of X is archived as posts or media
// by the generic archives. Bound with the X tools.
SiteFacts x_site_facts();

}  // namespace norva::sites::x
