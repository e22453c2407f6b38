#pragma once

// Binds the Instagram module into the site table at start-up.
namespace norva::sites::instagram {

// Binds the Instagram tool set of the site commands and the login wait as
// the task tools of the "instagram" site.
// Called once, before any task runs.
void bind_instagram_site();

}  // namespace norva::sites::instagram
