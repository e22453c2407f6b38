#pragma once

// Binds the TikTok module into the site table at start-up.
namespace norva::sites::tiktok {

// Binds the TikTok tool set, the handlers of its site commands and, for an
// agent task whose sources include TikTok, the login wait
// wait_for_tiktok_login on the run's tab. Call once, before tasks run.
void bind_tiktok_site();

}  // namespace norva::sites::tiktok
