#include "sites/site_definitions.h"

#include <algorithm>

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "runtime/site_profile.h"
#include "sites/site_runner.h"
#include "sites/site_skill.h"
#include "sites/web/tools.h"

namespace norva::sites {
namespace {

// Tool sets and handlers the site modules bound, by site (and subcommand).
struct Bindings {
  std::mutex mutex;
  std::map<std::string, SiteToolsBuilder, std::less<>> tools;        // guarded by mutex
  std::map<std::string, SiteToolsBuilder, std::less<>> agent_tools;  // guarded by mutex
  std::map<std::string, SiteToolsBuilder, std::less<>> login_waits;  // guarded by mutex
  std::map<std::pair<std::string, std::string>, SiteToolHandler> commands;  // guarded by mutex
  std::map<std::string, std::shared_ptr<const SiteFacts>, std::less<>> facts;  // guarded by mutex
  std::map<std::string, SiteTaskSection, std::less<>> task_sections;          // guarded by mutex
};

Bindings& bindings() {
  static Bindings instance;
  return instance;
}

SiteToolsBuilder bound_builder(std::map<std::string, SiteToolsBuilder, std::less<>> Bindings::*table,
                               std::string_view site, std::string_view what) {
  return [table, site, what](std::shared_ptr<cdp::PageSession> page, const std::any& second, const std::any& third,
                             std::stop_token stop) -> SiteToolSet {
    SiteToolsBuilder builder;
    {
      std::lock_guard lock(bindings().mutex);
      const auto& map = bindings().*table;
      if (const auto it = map.find(site); it != map.end()) builder = it->second;
    }
    if (!builder) throw Error(fmt::format("the {} of site {} are not available in this build", what, site));
    return builder(std::move(page), second, third, std::move(stop));
  };
}

SiteNotesLoader skill_notes(std::string_view site) {
  return [site](std::string_view base) { return load_site_skill_notes(site, base); };
}

// Whether the command's result tells where the call's files went (media
// downloads, the X post reader).
enum class IncludeRun : bool { No, Yes };

// The generic command: build the site's tool set and run the named tool
// through the site tool runner. A handler a site module bound takes over.
SiteToolSpec command(std::string_view site, std::string_view subcommand, std::string_view tool,
                     std::string_view description, std::vector<SiteToolArg> args,
                     IncludeRun include_run = IncludeRun::No) {
  const bool with_run = include_run == IncludeRun::Yes;
  SiteToolHandler handler = [site, subcommand, tool, with_run](std::shared_ptr<cdp::PageSession> page,
                                                               nlohmann::json input,
                                                               SiteToolRunOptions options) -> SiteToolRun {
    SiteToolHandler bound;
    {
      std::lock_guard lock(bindings().mutex);
      const auto it = bindings().commands.find({std::string(site), std::string(subcommand)});
      if (it != bindings().commands.end()) bound = it->second;
    }
    if (bound) return bound(std::move(page), std::move(input), std::move(options));
    return [site, subcommand, tool, with_run, page = std::move(page), input = std::move(input),
            options = std::move(options)](std::stop_token stop) mutable {
      const SiteDefinition* definition = site_definition(site);
      SiteToolRunRequest request;
      request.tools = definition->build_tools(page, {}, {}, stop);
      request.page = std::move(page);
      request.site = site;
      request.subcommand = subcommand;
      request.tool = tool;
      request.input = std::move(input);
      request.include_run = with_run;
      request.debug_snapshots = options.debug_snapshots;
      request.events = std::move(options.events);
      return run_site_tool(std::move(request), std::move(stop));
    };
  };
  return SiteToolSpec{subcommand, tool, description, std::move(args), std::move(handler), with_run};
}

// The x commands.
std::vector<SiteToolSpec> x_commands() {
  return {
      command("x", "search", "search",
              "Search X across Top, Latest, People, Media, or Lists and optionally click visible posts for details and replies.",
              {
                  {std::nullopt, "query", "QUERY", "Search query", SiteArgKind::Text, true},
                  {"filter", "filter", "TAB", "Result tab: top, latest, people, media, or lists. Defaults to top.", SiteArgKind::Text, false},
                  {"num", "num", "N", "Number of posts to collect by scrolling. Defaults to 10.", SiteArgKind::Number, false},
                  {"deep", "deep", "N", "Open up to N collected posts by clicking the current Top or Latest search timeline. Defaults to 0.", SiteArgKind::Number, false},
                  {"num-comments", "num_comments", "N", "Visible replies to collect per deeply read post. Defaults to 8.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the search page to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("x", "home", "home",
              "Read the X home timeline. tab selects For you, Following, or another tab visible on the account. For you is the default.",
              {
                  {"tab", "tab", "TAB", "Home tab label: for you, following, or another visible tab such as News. Defaults to for you.", SiteArgKind::Text, false},
                  {"num", "num", "N", "Number of posts to collect by scrolling. Defaults to 10.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the timeline to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("x", "notifications", "notifications",
              "Read the X notifications timeline. Clicks the sidebar Notifications link and scrolls. Opens the notifications URL only if that link is missing or the click does not land.",
              {
                  {"tab", "tab", "TAB", "Notifications tab: all or mentions. Defaults to all.", SiteArgKind::Text, false},
                  {"num", "num", "N", "Number of notification rows to collect by scrolling. Defaults to 20.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the notifications page to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("x", "followers", "followers",
              "Read people who follow the signed-in account and still show Follow back. Clicks Profile, then Followers. A profile URL is only used if those clicks do not land.",
              {
                  {"num", "num", "N", "Number of Follow back accounts to collect by scrolling. Defaults to 20.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the followers page to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("x", "profile", "profile",
              "Read an X profile across Posts, Replies, Reposts, Media, Highlights, Articles, or Likes and optionally click visible timeline posts for details and replies.",
              {
                  {std::nullopt, "profile", "HANDLE_OR_URL", "X username or profile URL.", SiteArgKind::Text, true},
                  {"tab", "tab", "TAB", "Timeline tab: posts, replies, reposts, media, highlights, articles, or likes. Defaults to posts, or the tab in a profile URL.", SiteArgKind::Text, false},
                  {"num", "num", "N", "Number of visible posts to collect by scrolling. Defaults to 10.", SiteArgKind::Number, false},
                  {"deep", "deep", "N", "Open up to N collected posts by clicking the current profile timeline. Defaults to 0.", SiteArgKind::Number, false},
                  {"num-comments", "num_comments", "N", "Visible replies to collect per deeply read post. Defaults to 8.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the profile to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("x", "get-posts", "get_posts",
              "Read X posts by URL or numeric id, including visible replies and media.",
              {
                  {"post", "posts", "URL_OR_ID", "X post URL or numeric id. Repeat to read multiple posts.", SiteArgKind::TextList, true},
                  {"num-comments", "num_comments", "N", "Visible replies to collect per post. Defaults to 8; 0 skips replies.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for each post to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }, IncludeRun::Yes),
      command("x", "reply", "reply",
              "Reply to one X post using verified pointer and keyboard events. --inline clicks the reply icon on a post already visible in the home, search, or profile timeline, then returns to that timeline.",
              {
                  {std::nullopt, "post", "URL_OR_ID", "Target X post URL or numeric id.", SiteArgKind::Text, true},
                  {"text", "text", "TEXT", "Exact reply text. The command refuses to replace an existing draft.", SiteArgKind::Text, true},
                  {"inline", "inline", "", "Reply from the timeline reply icon. Does not open the post URL. The post must be in the current home, search, or profile timeline.", SiteArgKind::Switch, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for hydration and post-submit reconciliation. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("x", "post", "post",
              "Publish one X post by typing into the home timeline composer and clicking Post.",
              {
                  {"text", "text", "TEXT", "Exact post text. The command refuses to replace an existing draft.", SiteArgKind::Text, true},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the composer and post-submit reconciliation. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("x", "like", "like",
              "Like one X post. Does nothing when that post is already liked.",
              {
                  {std::nullopt, "post", "URL_OR_ID", "Target X post URL or numeric id.", SiteArgKind::Text, true},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for hydration and post-click reconciliation. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("x", "follow", "follow",
              "Follow one X account from its profile header. --hover uses the card that appears over a name in the current timeline, then moves the pointer away. Does nothing when that account is already followed.",
              {
                  {std::nullopt, "profile", "HANDLE_OR_URL", "X username or profile URL.", SiteArgKind::Text, true},
                  {"hover", "hover", "", "Follow from the hover card on a name in the current timeline, then move the pointer away. Does not open the profile URL.", SiteArgKind::Switch, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for hydration and post-click reconciliation. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("x", "hover", "hover",
              "Hover a person's name in the current home, search, or profile timeline, read the card, then move the pointer away so the card closes.",
              {
                  {std::nullopt, "profile", "HANDLE", "X username visible in the current timeline.", SiteArgKind::Text, true},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait to find the name and the hover card. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("x", "page_state", "page_state",
              "Open or reuse X and print page, login, challenge, and rate-limit state.",
              {
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for X. Defaults to 30.", SiteArgKind::Number, false},
              }),
  };
}

// The dy commands.
std::vector<SiteToolSpec> dy_commands() {
  return {
      command("dy", "search", "search",
              "Search Douyin and print video result cards as JSON.",
              {
                  {std::nullopt, "query", "QUERY", "Search query", SiteArgKind::Text, true},
                  {"num", "num", "N", "Number of video cards to collect by scrolling. Defaults to 10.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for page/search transitions. Use 300+ when Douyin web is throttled.", SiteArgKind::Number, false},
              }),
      command("dy", "get-videos", "get_videos",
              "Read Douyin video details and top comments by video id or URL.",
              {
                  {"video", "videos", "ID_OR_URL", "Douyin video id or URL. Repeat to read multiple videos.", SiteArgKind::TextList, true},
                  {"num-comments", "num_comments", "N", "Top comments to collect per video. Defaults to 8; 0 skips comments.", SiteArgKind::Number, false},
                  {"download-media", "download_media", "", "Download the playable video and cover into the run directory.", SiteArgKind::Switch, false},
                  {"transcribe-audio", "transcribe_audio", "", "Download the video and transcribe its audio through the norva cloud transcription service.", SiteArgKind::Switch, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for each video page transition. Defaults to 30.", SiteArgKind::Number, false},
              }, IncludeRun::Yes),
      command("dy", "author", "author_scan",
              "Read a Douyin author profile and collect their visible video cards.",
              {
                  {std::nullopt, "author", "ID_OR_URL", "Douyin author id or profile URL.", SiteArgKind::Text, true},
                  {"num", "num", "N", "Number of video cards to collect by scrolling. Omit for the first visible screen.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the author page transition. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("dy", "page_state", "page_state",
              "Open or reuse Douyin and print page state as JSON.",
              {
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for a non-blank Douyin page. Use 300+ when the web page is throttled.", SiteArgKind::Number, false},
              }),
  };
}

// The xhs commands.
std::vector<SiteToolSpec> xhs_commands() {
  return {
      command("xhs", "get-notes", "get_notes",
              "Read one or more Xiaohongshu notes directly by note id and xsec token.",
              {
                  {"note", "notes", "NOTE_ID=XSEC_TOKEN", "Note id and xsec token (repeatable).", SiteArgKind::TextList, true},
                  {"num-comments", "num_comments", "N", "Comments to load per note. Default 8; 0 skips comments.", SiteArgKind::Number, false},
                  {"download-media", "download_media", "DOWNLOAD_MEDIA", "Download note images/videos into the run_dir.", SiteArgKind::Switch, false},
                  {"ocr", "ocr", "OCR", "OCR every note image, or a video note's cover, locally.", SiteArgKind::Switch, false},
                  {"transcribe-audio", "transcribe_audio", "TRANSCRIBE_AUDIO", "For video notes, transcribe the audio with the cloud transcription service or, otherwise, with the local Whisper small model.", SiteArgKind::Switch, false},
              }),
      command("xhs", "search", "search",
              "Search Xiaohongshu. By default opens each result and returns note bodies + top comments (a topic scan). With --preview, returns only the result cards (titles/likes/covers) without opening any note.",
              {
                  {std::nullopt, "query", "QUERY", "Search query", SiteArgKind::Text, true},
                  {"filter", "filters", "GROUP=OPTION", "Search-result filter as `group=option` (repeatable), e.g. `--filter publish_time=一天内 --filter note_type=图文`. Groups: sort, note_type, publish_time, search_scope, distance.", SiteArgKind::GroupOptions, false},
                  {"num-notes", "num_notes", "N", "How many notes/cards to collect, scrolling the feed to reach it. Default 10.", SiteArgKind::Number, false},
                  {"num-comments", "num_comments", "N", "Comments to load per note, scrolling the comment area and expanding reply threads to reach it (replies count toward N). Default 5; ignored with --preview.", SiteArgKind::Number, false},
                  {"download-media", "download_media", "DOWNLOAD_MEDIA", "Download note images/videos into the run_dir and include local_path fields. Ignored with --preview.", SiteArgKind::Switch, false},
                  {"ocr", "ocr", "OCR", "OCR each opened note (PP-OCRv6 small, local): every carousel image, or a video note's cover. Downloads what it reads on its own; video files still require --download-media. With --preview, OCRs each result card's cover instead.", SiteArgKind::Switch, false},
                  {"transcribe-audio", "transcribe_audio", "TRANSCRIBE_AUDIO", "For opened video notes, download the video file and transcribe the audio with the cloud transcription service or, otherwise, with the local Whisper small model; ignored with --preview.", SiteArgKind::Switch, false},
                  {"preview", "preview", "PREVIEW", "Preview mode: return result cards only (titles/likes/covers), without opening notes or reading bodies/comments.", SiteArgKind::Switch, false},
              }),
      command("xhs", "author", "author_scan",
              "Open a Xiaohongshu author's profile and print their header (avatar, bio, xhs id, IP location, gender, follower/following/like counts) plus their notes. By default opens each note for its body + top comments; with --preview, returns only the note cards.",
              {
                  {std::nullopt, "author_id", "AUTHOR_ID", "Author id — the trailing segment of /user/profile/<id>.", SiteArgKind::Text, true},
                  {"num-notes", "num_notes", "N", "Scroll the profile grid to collect this many notes (default 10).", SiteArgKind::Number, false},
                  {"num-comments", "num_comments", "N", "Comments to load per note, scrolling the comment area and expanding reply threads to reach it (replies count toward N). Default 5; ignored with --preview.", SiteArgKind::Number, false},
                  {"download-media", "download_media", "DOWNLOAD_MEDIA", "Download each note's images/videos into the run_dir and include local_path fields. Only applies when notes are opened (not --preview).", SiteArgKind::Switch, false},
                  {"ocr", "ocr", "OCR", "OCR each opened note (PP-OCRv6 small, local): every carousel image, or a video note's cover. Downloads what it reads on its own; video files still require --download-media. With --preview, OCRs each note card's cover instead.", SiteArgKind::Switch, false},
                  {"transcribe-audio", "transcribe_audio", "TRANSCRIBE_AUDIO", "For opened video notes, download the video file and transcribe the audio with the cloud transcription service or, otherwise, with the local Whisper small model; ignored with --preview.", SiteArgKind::Switch, false},
                  {"preview", "preview", "PREVIEW", "Preview mode: return note cards only (titles/likes/covers), without opening each note for its body + comments.", SiteArgKind::Switch, false},
              }),
      command("xhs", "albums", "albums",
              "List the signed-in account's Xiaohongshu favorites albums from 我 → 收藏 → 专辑.",
              {
              }),
      command("xhs", "album", "album",
              "Open one of your Xiaohongshu favorites albums from 我 → 收藏 → 专辑 and return its note cards.",
              {
                  {std::nullopt, "album", "ALBUM", "Album name shown on the 专辑 tab.", SiteArgKind::Text, true},
                  {"num-notes", "num_notes", "N", "Maximum notes to return. Omit to collect until the album stops loading.", SiteArgKind::Number, false},
              }),
      command("xhs", "comment", "comment",
              "Comment on one Xiaohongshu note using verified pointer and keyboard events.",
              {
                  {std::nullopt, "note", "NOTE_URL", "Complete Xiaohongshu note URL (preserve xsec_token when present).", SiteArgKind::Text, true},
                  {"text", "text", "TEXT", "Exact comment text. The command refuses to replace an existing draft.", SiteArgKind::Text, true},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for hydration and post-submit reconciliation. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("xhs", "prepare-publish", "prepare_publish",
              "Upload images and fill a Xiaohongshu note, then persist a receipt without publishing it.",
              {
                  {"media", "media", "IMAGE_PATH", "Local JPG, JPEG, PNG, or WebP image (repeatable, 1-18).", SiteArgKind::TextList, true},
                  {"title", "title", "TITLE", "Note title (1-20 characters).", SiteArgKind::Text, true},
                  {"text", "text", "TEXT", "Note body (1-1000 characters).", SiteArgKind::Text, true},
              }),
      command("xhs", "commit-action", "commit_action",
              "Verify a prepared XHS note and click the final publish control exactly once.",
              {
                  {"action-id", "action_id", "ACTION_ID", "Action id returned by prepare-publish.", SiteArgKind::Text, true},
              }),
      command("xhs", "reconcile-action", "reconcile_action",
              "Read the XHS note manager to resolve a committed or commit-unknown publish action.",
              {
                  {"action-id", "action_id", "ACTION_ID", "Action id returned by prepare-publish.", SiteArgKind::Text, true},
              }),
  };
}

// The tiktok commands.
std::vector<SiteToolSpec> tiktok_commands() {
  return {
      command("tiktok", "search", "search",
              "Search TikTok and print video result cards as JSON.",
              {
                  {std::nullopt, "query", "QUERY", "Search query", SiteArgKind::Text, true},
                  {"num", "num", "N", "Number of video cards to collect by scrolling. Defaults to 10.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for each page the command opens to answer (TikTok's start page, then the search); once TikTok answers, the results get at least 20 s to show. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("tiktok", "get-videos", "get_videos",
              "Read TikTok video details and top comments by id or URL.",
              {
                  {"video", "videos", "ID_OR_URL", "TikTok video id or URL. Repeat to read multiple videos.", SiteArgKind::TextList, true},
                  {"num-comments", "num_comments", "N", "Top comments to collect per video. Defaults to 8; 0 skips comments.", SiteArgKind::Number, false},
                  {"download-media", "download_media", "", "Download the playable video and cover into the run directory.", SiteArgKind::Switch, false},
                  {"transcribe-audio", "transcribe_audio", "", "Download the video and transcribe its audio through the norva cloud transcription service.", SiteArgKind::Switch, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for each page the command opens to answer (TikTok's start page, then each post's page, or its player page when that page does not load); once TikTok answers, each post gets at least 20 s to show. Defaults to 30.", SiteArgKind::Number, false},
              }, IncludeRun::Yes),
      command("tiktok", "author", "author_scan",
              "Read a TikTok author profile and collect visible video cards.",
              {
                  {std::nullopt, "author", "HANDLE_OR_URL", "TikTok author handle or profile URL.", SiteArgKind::Text, true},
                  {"num", "num", "N", "Number of video cards to collect by scrolling. Omit for the first visible screen.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for each page the command opens to answer (TikTok's start page, then the author's profile); once TikTok answers, the profile gets at least 20 s to show. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("tiktok", "page_state", "page_state",
              "Open or reuse TikTok and print page state as JSON.",
              {
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for a non-blank TikTok page. Defaults to 30.", SiteArgKind::Number, false},
              }),
  };
}

// The linkedin commands.
std::vector<SiteToolSpec> linkedin_commands() {
  return {
      command("linkedin", "search", "search",
              "Search LinkedIn people, companies, or content and print result cards as JSON.",
              {
                  {std::nullopt, "query", "QUERY", "Search query", SiteArgKind::Text, true},
                  {"type", "result_type", "TYPE", "Result type: people, content, companies, or all. Defaults to people.", SiteArgKind::Text, false},
                  {"num", "num", "N", "Number of results to collect by scrolling. Defaults to 10.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the search page to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("linkedin", "profile", "profile",
              "Read a LinkedIn profile landing page.",
              {
                  {std::nullopt, "profile", "ID_OR_URL", "LinkedIn profile id or /in/ URL.", SiteArgKind::Text, true},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the profile page to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("linkedin", "history", "history",
              "Read complete visible work or education history from a LinkedIn profile details route.",
              {
                  {std::nullopt, "profile", "ID_OR_URL", "LinkedIn profile id or /in/ URL.", SiteArgKind::Text, true},
                  {"section", "section", "SECTION", "History section: experience or education. Defaults to experience.", SiteArgKind::Text, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the details page to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("linkedin", "company", "company",
              "Read a LinkedIn company or showcase landing page.",
              {
                  {std::nullopt, "company", "ID_OR_URL", "LinkedIn company id or /company/ or /showcase/ URL.", SiteArgKind::Text, true},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the company page to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("linkedin", "company-people", "company_people",
              "Read the visible People you may know suggestions on a LinkedIn company people page.",
              {
                  {std::nullopt, "company", "ID_OR_URL", "LinkedIn company id or company/people URL.", SiteArgKind::Text, true},
                  {"num", "num", "N", "Maximum visible profile suggestions to return. Defaults to 10.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the company people page to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("linkedin", "related-people", "related_people",
              "Read explicitly labelled related-people sections on a LinkedIn profile or company page.",
              {
                  {std::nullopt, "target", "ID_OR_URL", "LinkedIn profile id, company id, or page URL.", SiteArgKind::Text, true},
                  {"num", "num", "N", "Maximum visible related profiles to return. Defaults to 10.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the page to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("linkedin", "get-posts", "get_posts",
              "Read LinkedIn posts by URL, including comments.",
              {
                  {"post", "posts", "URL", "LinkedIn post or feed-update URL. Repeat to read multiple posts.", SiteArgKind::TextList, true},
                  {"num-comments", "num_comments", "N", "Comments to collect per post. Defaults to 8; 0 skips comments.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for each post page to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }, IncludeRun::Yes),
      command("linkedin", "comment", "comment",
              "Comment on one LinkedIn post using verified pointer and keyboard events.",
              {
                  {std::nullopt, "post", "URL", "Target LinkedIn /posts/ or /feed/update/ URL.", SiteArgKind::Text, true},
                  {"text", "text", "TEXT", "Exact comment text. The command refuses to replace an existing draft.", SiteArgKind::Text, true},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for hydration and post-submit reconciliation. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("linkedin", "page_state", "page_state",
              "Open or reuse LinkedIn and print page state as JSON.",
              {
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for a LinkedIn page. Defaults to 30.", SiteArgKind::Number, false},
              }),
  };
}

// The instagram commands.
std::vector<SiteToolSpec> instagram_commands() {
  return {
      command("instagram", "search", "search",
              "Search Instagram posts and Reels. Default opens each result and returns its caption, media, and comments. --preview returns grid cards only. Use search_accounts to find people.",
              {
                  {std::nullopt, "query", "QUERY", "Search query", SiteArgKind::Text, true},
                  {"num", "num", "N", "Number of posts or Reels to open. Defaults to 10. With --preview, number of grid cards.", SiteArgKind::Number, false},
                  {"num-comments", "num_comments", "N", "Comments to collect per opened post. Defaults to 8; 0 skips comments. Ignored with --preview.", SiteArgKind::Number, false},
                  {"preview", "preview", "PREVIEW", "Return search-grid cards only, without opening posts.", SiteArgKind::Switch, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for each page to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("instagram", "search_accounts", "search_accounts",
              "Find Instagram accounts from the homepage search dropdown, in the order shown.",
              {
                  {std::nullopt, "query", "QUERY", "Name or username to look up", SiteArgKind::Text, true},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the suggestion dropdown. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("instagram", "profile", "profile",
              "Read an Instagram profile and collect visible post and reel cards. A private profile returns private and private_notice instead of a public grid.",
              {
                  {std::nullopt, "profile", "HANDLE_OR_URL", "Instagram username or profile URL.", SiteArgKind::Text, true},
                  {"num", "num", "N", "Number of post or reel cards to collect by scrolling. Defaults to 10.", SiteArgKind::Number, false},
                  {"deep", "deep", "N", "Open up to N grid cards by trusted page click and return full details. Defaults to 0.", SiteArgKind::Number, false},
                  {"num-comments", "num_comments", "N", "Comments to collect for each deeply read post. Defaults to 8.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for the profile page to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("instagram", "get-posts", "get_posts",
              "Read Instagram posts or Reels by URL or shortcode, including comments and playable video.",
              {
                  {"post", "posts", "URL_OR_SHORTCODE", "Instagram post/reel URL or shortcode. Repeat to read multiple items.", SiteArgKind::TextList, true},
                  {"num-comments", "num_comments", "N", "Comments to collect per post. Defaults to 8; 0 skips comments.", SiteArgKind::Number, false},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for each post page to hydrate. Defaults to 30.", SiteArgKind::Number, false},
              }, IncludeRun::Yes),
      command("instagram", "comment", "comment",
              "Comment on one Instagram post or Reel using verified pointer and keyboard events.",
              {
                  {std::nullopt, "post", "URL_OR_SHORTCODE", "Target Instagram post/Reel URL or shortcode.", SiteArgKind::Text, true},
                  {"text", "text", "TEXT", "Exact comment text. The command refuses to replace an existing draft.", SiteArgKind::Text, true},
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for hydration and post-submit reconciliation. Defaults to 30.", SiteArgKind::Number, false},
              }),
      command("instagram", "page_state", "page_state",
              "Open or reuse Instagram and print page state as JSON.",
              {
                  {"wait-seconds", "wait_seconds", "SECONDS", "Maximum wait for an Instagram page. Defaults to 30.", SiteArgKind::Number, false},
              }),
  };
}

SiteDefinition site(std::string_view id, std::string_view label, std::string_view display_name,
                    std::string_view start_url, std::vector<SiteToolSpec> commands) {
  SiteDefinition definition{id, label, start_url, bound_builder(&Bindings::tools, id, "tools"),
                            skill_notes(id), std::move(commands), std::nullopt, std::nullopt};
  definition.display_name = display_name;
  return definition;
}

struct Table {
  SiteDefinition x = [] {
    SiteDefinition definition = site("x", "X (x.com)", "X", "", x_commands());
    definition.hosts = {"x.com", "twitter.com"};
    return definition;
  }();
  SiteDefinition dy = [] {
    SiteDefinition definition = site("dy", "Douyin (douyin.com)", "Douyin", "", dy_commands());
    definition.hosts = {"douyin.com", "iesdouyin.com"};
    definition.throttled_tools = {"search"};
    definition.script_label = "Douyin";
    definition.page_diagnosis = PageDiagnosis::kPageState;
    return definition;
  }();
  SiteDefinition xhs = [] {
    SiteDefinition definition =
        site("xhs", "Xiaohongshu (xiaohongshu.com)", "Xiaohongshu", "https://www.xiaohongshu.com/explore",
             xhs_commands());
    definition.build_agent_tools = bound_builder(&Bindings::agent_tools, "xhs", "agent tools");
    definition.load_agent_notes = skill_notes("xhs");
    definition.script_label = "XHS";
    definition.page_diagnosis = PageDiagnosis::kLoginState;
    definition.hosts = {"xiaohongshu.com", "xhslink.com"};
    definition.task_notes = TaskNotes::kWhenNamed;
    definition.task_tools = TaskTools::kModule;
    definition.speed = BrowserActionSpeed::kInstant;
    definition.throttled_tools = {"search", "get_notes", "author_scan"};
    return definition;
  }();
  SiteDefinition tiktok = [] {
    SiteDefinition definition = site("tiktok", "TikTok (tiktok.com)", "TikTok", "", tiktok_commands());
    definition.hosts = {"tiktok.com"};
    return definition;
  }();
  SiteDefinition linkedin = [] {
    SiteDefinition definition = site("linkedin", "LinkedIn (linkedin.com)", "LinkedIn", "", linkedin_commands());
    // A task takes the login wait alone; it reads through the package.
    definition.build_agent_tools = bound_builder(&Bindings::agent_tools, "linkedin", "agent tools");
    definition.named_task_needs_agent_tools = true;
    definition.hosts = {"linkedin.com"};
    definition.speed = BrowserActionSpeed::kSlow;
    return definition;
  }();
  SiteDefinition instagram = [] {
    SiteDefinition definition = site("instagram", "Instagram (instagram.com)", "Instagram", "", instagram_commands());
    definition.hosts = {"instagram.com"};
    definition.citation_rule = "For Instagram keep the site prefix, as in `[title](note:instagram:<id>)`; ";
    definition.speed = BrowserActionSpeed::kInstant;
    return definition;
  }();
  // The public web: the web reading tools on the run's tab, no commands.
  SiteDefinition web = [] {
    SiteDefinition definition{
      web::kSiteId,
      web::kSiteLabel,
      web::kStartUrl,
      [](std::shared_ptr<cdp::PageSession> page, const std::any&, const std::any&, std::stop_token) {
        return web::web_site_tools(std::move(page), nullptr).get();
      },
      [](std::string_view base) { return web::web_research_notes(base); },
      {},
      std::nullopt,
      std::nullopt};
    definition.display_name = "Web";
    definition.task_notes = TaskNotes::kWhenTaken;
    definition.task_tools = TaskTools::kBuiltIn;
    return definition;
  }();
  // The order of a task's "auto" selection.
  std::array<const SiteDefinition*, 7> ordered = {&xhs, &dy, &tiktok, &instagram, &linkedin, &x, &web};
  // The site a task takes when it names none.
  const SiteDefinition* default_site = &xhs;
  // The one order of a task's login waits, whatever the order of its sites.
  std::array<const SiteDefinition*, 5> login_wait_order = {&instagram, &tiktok, &dy, &linkedin, &x};
};

const Table& table() {
  static const Table instance;
  return instance;
}

}  // namespace

const SiteDefinition* site_definition(std::string_view id) {
  for (const SiteDefinition* definition : table().ordered) {
    if (definition->id == id) return definition;
  }
  return nullptr;
}

std::shared_ptr<const SiteFacts> SiteDefinition::facts() const {
  std::lock_guard lock(bindings().mutex);
  const auto it = bindings().facts.find(id);
  return it == bindings().facts.end() ? nullptr : it->second;
}

std::span<const SiteDefinition* const> site_definitions() { return table().ordered; }

const SiteDefinition& default_site() { return *table().default_site; }

void bind_runtime_site_profiles() {
  std::vector<runtime::SiteProfile> profiles;
  for (const SiteDefinition* site : site_definitions()) {
    runtime::SiteProfile profile;
    profile.id = std::string(site->id);
    profile.speed = site->speed;
    profile.throttled_tools.assign(site->throttled_tools.begin(), site->throttled_tools.end());
    profile.hosts.assign(site->hosts.begin(), site->hosts.end());
    profiles.push_back(std::move(profile));
  }
  runtime::bind_site_profiles(std::move(profiles));
}

void bind_site_tools(std::string_view site, SiteToolsBuilder builder) {
  std::lock_guard lock(bindings().mutex);
  bindings().tools.insert_or_assign(std::string(site), std::move(builder));
}

void bind_site_agent_tools(std::string_view site, SiteToolsBuilder builder) {
  std::lock_guard lock(bindings().mutex);
  bindings().agent_tools.insert_or_assign(std::string(site), std::move(builder));
}

void bind_site_command(std::string_view site, std::string_view subcommand, SiteToolHandler handler) {
  std::lock_guard lock(bindings().mutex);
  bindings().commands.insert_or_assign({std::string(site), std::string(subcommand)}, std::move(handler));
}

void bind_site_facts(std::string_view site, SiteFacts facts) {
  auto bound = std::make_shared<const SiteFacts>(std::move(facts));
  std::lock_guard lock(bindings().mutex);
  bindings().facts.insert_or_assign(std::string(site), std::move(bound));
}

std::shared_ptr<const SiteFacts> site_facts(std::string_view site) {
  const SiteDefinition* definition = site_definition(site);
  return definition == nullptr ? nullptr : definition->facts();
}

std::shared_ptr<const ArchiveReader> site_archive_reader(std::string_view site, std::string_view tool) {
  const std::shared_ptr<const SiteFacts> facts = site_facts(site);
  if (facts == nullptr) return nullptr;
  const auto it = facts->archive_readers.find(tool);
  if (it == facts->archive_readers.end()) return nullptr;
  return {facts, &it->second};
}

bool site_command_bound(std::string_view site, std::string_view subcommand) {
  std::lock_guard lock(bindings().mutex);
  if (bindings().commands.contains({std::string(site), std::string(subcommand)})) return true;
  return bindings().tools.find(site) != bindings().tools.end();
}

void bind_site_login_wait(std::string_view site, SiteToolsBuilder builder) {
  std::lock_guard lock(bindings().mutex);
  bindings().login_waits.insert_or_assign(std::string(site), std::move(builder));
}

SiteToolSet site_login_wait_tools(const std::shared_ptr<cdp::PageSession>& page, std::span<const std::string> sites,
                                  std::stop_token stop) {
  SiteToolSet tools;
  for (const SiteDefinition* definition : table().login_wait_order) {
    const std::string_view site = definition->id;
    if (std::find(sites.begin(), sites.end(), site) == sites.end()) continue;
    SiteToolsBuilder builder;
    {
      std::lock_guard lock(bindings().mutex);
      const auto& map = bindings().login_waits;
      if (const auto it = map.find(site); it != map.end()) builder = it->second;
    }
    if (!builder) continue;
    for (auto& tool : builder(page, std::any(), std::any(), stop)) tools.push_back(std::move(tool));
  }
  return tools;
}

void bind_site_task_section(std::string_view site, SiteTaskSection section) {
  std::lock_guard lock(bindings().mutex);
  bindings().task_sections.insert_or_assign(std::string(site), std::move(section));
}

std::string site_task_section(std::string_view site, const std::shared_ptr<cdp::PageSession>& page,
                              std::stop_token stop) {
  SiteTaskSection section;
  {
    std::lock_guard lock(bindings().mutex);
    const auto it = bindings().task_sections.find(site);
    if (it == bindings().task_sections.end()) return {};
    section = it->second;
  }
  return section ? section(page, std::move(stop)) : std::string();
}

bool site_agent_tools_bound(std::string_view site) {
  const SiteDefinition* definition = site_definition(site);
  if (definition == nullptr) return false;
  std::lock_guard lock(bindings().mutex);
  const auto& table = definition->build_agent_tools ? bindings().agent_tools : bindings().tools;
  return table.find(site) != table.end();
}

}  // namespace norva::sites
