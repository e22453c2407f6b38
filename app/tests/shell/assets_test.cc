#include <sys/stat.h>

#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/norva_app.h"
#include "util/fs.h"

namespace norva::shell {
namespace {

namespace stdfs = std::filesystem;
using testing::NorvaApp;

// Percent-encodes every byte outside the unreserved set, as the page does.
std::string assets_encode(std::string_view path) {
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

TEST(AssetsTest, RunFilesAreServedFromBothRootsAndNothingElse) {
  testing::TempDir home;
  testing::TempDir elsewhere;
  const stdfs::path default_runs = home.path() / ".norva" / "runs";
  const stdfs::path moved_runs = elsewhere.path() / "runs";
  stdfs::create_directories(default_runs / "r1");
  stdfs::create_directories(moved_runs / "r2");
  fs::write_file_atomic(default_runs / "r1" / "shot.png", std::string("\x89PNG-bytes", 10));
  fs::write_file_atomic(moved_runs / "r2" / "report.html", "<script>alert(1)</script>");
  fs::write_file_atomic(moved_runs / "r2" / "data.csv", "a,b\n1,2\n");
  fs::write_file_atomic(elsewhere.path() / "secret.txt", "secret");
  fs::write_file_atomic(home.path() / "outside.txt", "outside");
  stdfs::create_symlink(elsewhere.path() / "secret.txt", moved_runs / "r2" / "link-out.txt");
  stdfs::create_hard_link(elsewhere.path() / "secret.txt", moved_runs / "r2" / "hard-link.txt");

  NorvaApp app(NorvaApp::Options{.env = {{"NORVA_RUNS_DIR", moved_runs.string()}}, .home = home.path()});
  auto get = [&](const std::string& target, httplib::Headers extra = {}) {
    httplib::Headers headers = app.session_headers(false);
    headers.insert(extra.begin(), extra.end());
    return app.request("GET", target, headers);
  };

  struct Case {
    std::string what;
    std::string target;
    int status;
  };
  const std::string moved = moved_runs.string();
  const std::vector<Case> refused = {
      {"dot-dot out of the runs dir", "/asset/" + assets_encode(moved + "/r2/../../secret.txt"), 403},
      {"escaped dot-dot", "/asset/" + assets_encode(moved + "/r2/") + "%2e%2e/%2e%2e/secret.txt", 403},
      {"link out", "/asset/" + assets_encode(moved + "/r2/link-out.txt"), 403},
      {"outside both roots", "/asset/" + assets_encode((home.path() / "outside.txt").string()), 403},
      {"relative path", "/asset/" + assets_encode("r2/data.csv"), 403},
      {"NUL byte", "/asset/" + assets_encode(moved + "/r2/data.csv") + "%00.png", 403},
      {"missing inside", "/asset/" + assets_encode(moved + "/r2/nothing.png"), 404},
      {"hard link to a file outside", "/asset/" + assets_encode(moved + "/r2/hard-link.txt"), 403},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto reply = get(c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(get("/asset/" + assets_encode(moved + "/r2/hard-link.txt")).body, "file has more than one hard link");

  const auto png = get("/asset/" + assets_encode((default_runs / "r1" / "shot.png").string()));
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(png.body, std::string("\x89PNG-bytes", 10));


  const auto range = get("/asset/" + assets_encode(moved + "/r2/data.csv"), {{"Range", "bytes=2-4"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "b\n1");

  // A page saved by a run is never run as a page of the app.
  httplib::Client client("127.0.0.1", app.port());
  httplib::Headers headers = app.session_headers(false);
  headers.emplace("Host", app.host());
  const auto html = client.Get(("/asset/" + assets_encode(moved + "/r2/report.html")).c_str(), headers);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 200);
  EXPECT_EQ(html->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(html->get_header_value("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(html->get_header_value("X-Content-Type-Options"), "nosniff");
}

// The peak resident memory of a process so far, in KiB.
std::size_t peak_resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM for pid " << pid;
  return 0;
}

TEST(AssetsTest, LargeFilesAreStreamedInBoundedMemory) {
  testing::TempDir home;
  const stdfs::path video = home.path() / ".norva" / "runs" / "r1" / "video.mp4";
  stdfs::create_directories(video.parent_path());
  constexpr std::size_t kSize = std::size_t{200} << 20;
  { std::ofstream(video, std::ios::binary) << "ab"; }
  stdfs::resize_file(video, kSize);  // sparse: quick to make, 200 MiB to read

  NorvaApp app(NorvaApp::Options{.home = home.path()});
  const std::string target = "/asset/" + assets_encode(video.string());
  httplib::Headers ranged = app.session_headers(false);
  ranged.emplace("Range", "bytes=0-1");
  ASSERT_EQ(app.request("GET", target, ranged).status, 206);  // the server's threads are up
  const std::size_t before = peak_resident_kib(app.process().pid());

  std::vector<std::future<NorvaApp::Reply>> replies;
  for (int i = 0; i < 16; ++i) {
    replies.push_back(std::async(std::launch::async, [&] { return app.request("GET", target, ranged); }));
  }
  for (auto& reply : replies) {
    const NorvaApp::Reply got = reply.get();
    EXPECT_EQ(got.status, 206);
    EXPECT_EQ(got.body, "ab");
  }
  EXPECT_LT(peak_resident_kib(app.process().pid()) - before, 32u * 1024);

  // The whole file streams through in pieces.
  httplib::Client client("127.0.0.1", app.port());
  client.set_read_timeout(std::chrono::seconds(120));
  httplib::Headers headers = app.session_headers(false);
  headers.emplace("Host", app.host());
  std::size_t received = 0;
  std::string head;
  const auto whole = client.Get(target.c_str(), headers, [&](const char* data, std::size_t length) {
    if (head.size() < 2) head.append(data, std::min<std::size_t>(length, 2 - head.size()));
    received += length;
    return true;
  });
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(head, "ab");
  EXPECT_LT(peak_resident_kib(app.process().pid()) - before, 32u * 1024);
}

}  // namespace
}  // namespace norva::shell
