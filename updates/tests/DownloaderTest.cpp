/*
 * Runs the update downloader against a local test server and checks what reaches the opener, what
 * stays in the cache folder and which results and percentages are reported. Most fixture tests
 * follow one path: build a package, script the server's answer, make a manifest naming the package
 * and its digest, then let download() run the main loop until the completion has arrived. The
 * collected Run is inspected afterwards, together with the cache folder and the server's log. The
 * last two tests need no server and drive the opener and the percent calculation directly.
 */
#include <gtest/gtest.h>

#include "platform/cf/Json.h"
#include "platform/desktop/Opener.h"
#include "updates/Downloader.h"
#include "updates/tests/PackageSupport.h"

namespace ostrel::updates {
namespace {

using namespace std::chrono_literals;

class DownloaderTest : public testing::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    ASSERT_TRUE(server_.start(root_ / "server"));
  }

  // Builds a feed manifest for build 150. An empty path leaves "pkg" an empty string instead of a
  // bare host address, which is how a manifest without a package is made; an empty sha256 likewise
  // stays empty.
  std::shared_ptr<const CRUpdateManifest> manifest(const std::string& path,
                                                   const std::string& sha256) {
    const std::string doc = std::string(R"({"schema":1,"build":150,"version":"1.5","date":"2026-04-01",)") +
                            R"("pkg":")" + (path.empty() ? "" : "https://" + std::string(kDownloadHost) + path) +
                            R"(","sha256":")" + sha256 + R"(","notes":{"en":"New."}})";
    return CRUpdateManifest::manifestFromData(doc, std::string("application/json"));
  }

  struct Run {
    std::vector<std::int32_t> progress;
    std::vector<std::string> opened;
    // Stays empty until the completion runs, so "not finished" can be told from "finished with
    // false".
    std::optional<bool> result;
  };

  // Downloads and waits for the completion.
  Run download(std::shared_ptr<const CRUpdateManifest> m,
               std::function<void(CRUpdateDownloader&)> whileRunning = {},
               CRUpdateDownloader::Opener opener = {}) {
    Run run;
    EXPECT_NE(m, nullptr);
    // The default opener only records the path and starts nothing. It refers to the local run,
    // which outlives the downloader because it is declared first.
    if (!opener) opener = [&run](const std::string& path) { run.opened.push_back(path); };
    auto d = CRUpdateDownloader::create(m, opener, server_.options(1800, kMaxPackageBytes), {},
                                        publicKey_);
    d->startWithProgress([&run](std::int32_t p) { run.progress.push_back(p); },
                         [&run](bool ok) {
                           EXPECT_FALSE(run.result) << "completion ran twice";
                           run.result = ok;
                         });
    // Called after the start but before the main loop is run here, so a test can act on a download
    // that is still in progress.
    if (whileRunning) whileRunning(*d);
    EXPECT_TRUE(testing::runMainUntil([&run] { return run.result.has_value(); }));
    // Runs what is still queued after the first completion, so a second completion or a late
    // opener call shows up before the results are returned.
    testing::drainMain();
    return run;
  }

  // Files left in the cache folder.
  std::vector<std::string> cached() const {
    std::vector<std::string> names;
    // With the error code, a cache folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(
             CRUpdateDownloader::updatesDirectoryLocation(), ignored))
      names.push_back(e.path().filename().string());
    return names;
  }

  // Scripts a 200 answer whose body is the given file. The extra text goes right behind the
  // closing quote of the file name, so it must begin with a comma, as in , "no_length": true.
  void serve(const std::string& path, const std::string& file, const std::string& extra = "") {
    server_.setScript(R"({")" + path + R"(": {"status": 200, "body_file": ")" + file + "\"" +
                      extra + "}}");
  }

  testing::TestServer server_;
};

TEST_F(DownloaderTest, VerifiedPackageGoesToTheOpenerOnce) {
  const std::string pkg = makePackage("good", info("150"));
  serve("/Corvale-1.5.pkg", pkg);
  const Run run = download(manifest("/Corvale-1.5.pkg", *fileSha256(pkg)));
  EXPECT_EQ(run.result, true);
  ASSERT_EQ(run.opened.size(), 1u);
  EXPECT_EQ(std::filesystem::path(run.opened[0]).parent_path(),
            CRUpdateDownloader::updatesDirectoryLocation());
  EXPECT_EQ(fileSha256(run.opened[0]), fileSha256(pkg));
  // The opened package is the sole file left, so no partial download remains beside it.
  EXPECT_EQ(cached(), std::vector<std::string>{std::filesystem::path(run.opened[0]).filename()});
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.back(), 100);
  // Strictly rising values: a repeated percentage fails here just as a falling one does.
  for (size_t i = 1; i < run.progress.size(); ++i) EXPECT_LT(run.progress[i - 1], run.progress[i]);
  const auto log = server_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(cf::json::read(log[0])->find("method")->asString(), "GET");
}

TEST_F(DownloaderTest, FailuresKeepNothing) {
  const std::string good = makePackage("good", info("150"));
  const std::string older = makePackage("older", info("141"));
  const std::string digest = *fileSha256(good);
  struct Case {
    const char* name;
    std::string script;
    std::string digest;
  };
  const std::string file = R"(, "body_file": ")";
  // Each row has one reason to fail. The older package comes with its own matching digest, so only
  // its build 141 against the manifest's 150 can refuse it. The announced 536870913 bytes are 512
  // * 1024 * 1024 + 1, one over the limit, although the file sent is small.
  const Case cases[] = {
      {"404 with a body", R"({"/p.pkg": {"status": 404, "body": "missing"}})", digest},
      {"redirect", R"({"/p.pkg": {"status": 302, "headers": [["Location", "https://)" +
                       std::string(kWebsiteHost) + R"(/p.pkg"]]}})", digest},
      {"digest mismatch", R"({"/p.pkg": {"status": 200)" + file + good + R"("}})", std::string(64, 'b')},
      {"older build", R"({"/p.pkg": {"status": 200)" + file + older + R"("}})", *fileSha256(older)},
      {"over 512 MiB announced", R"({"/p.pkg": {"status": 200, "length": 536870913)" + file + good + R"("}})", digest},
      {"cut short", R"({"/p.pkg": {"status": 200, "length": 999999)" + file + good + R"("}})", digest},
  };
  for (const Case& c : cases) {
    server_.setScript(c.script);
    const auto started = std::chrono::steady_clock::now();
    const Run run = download(manifest("/p.pkg", c.digest));
    EXPECT_EQ(run.result, false) << c.name;
    EXPECT_TRUE(run.opened.empty()) << c.name;
    EXPECT_TRUE(cached().empty()) << c.name;
    // Bounds the wait: the cut-short answer promises 999999 bytes that never come, and must not
    // hold the download until a long timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << c.name;
  }
}

TEST_F(DownloaderTest, NoPackageOrDigestFailsAtOnceWithoutTraffic) {
  const std::string digest(64, 'a');
  for (const auto& m : {manifest("", digest), manifest("/p.pkg", "")}) {
    auto d = CRUpdateDownloader::create(m, [](const std::string&) {},
                                        server_.options(1800, kMaxPackageBytes), {}, publicKey_);
    std::optional<bool> result;
    d->startWithProgress({}, [&](bool ok) { result = ok; });
    // The main loop has not been run since the start, so this holds only when the completion is
    // called before startWithProgress returns.
    EXPECT_EQ(result, false);
  }
  EXPECT_TRUE(server_.log().empty());
}

TEST_F(DownloaderTest, SecondStartAndCancelReportFalse) {
  const std::string pkg = makePackage("good", info("150"));
  // The answer stalls after its first byte, which keeps the first download running while the
  // second start and the cancel are made.
  server_.setScript(R"({"/p.pkg": {"status": 200, "body": "abc", "stall_after": 1}})");
  std::optional<bool> second;
  const Run run = download(manifest("/p.pkg", *fileSha256(pkg)), [&](CRUpdateDownloader& d) {
    // The second start gets its own completion with false; the first one's completion is still
    // pending and is answered after the cancel.
    d.startWithProgress({}, [&](bool ok) { second = ok; });
    d.cancel();
  });
  EXPECT_EQ(second, false);
  EXPECT_EQ(run.result, false);
  EXPECT_TRUE(run.opened.empty());
  EXPECT_TRUE(cached().empty());
}

TEST_F(DownloaderTest, UnknownSizeStaysAtZero) {
  const std::string pkg = makePackage("good", info("150"));
  serve("/p.pkg", pkg, R"(, "no_length": true)");
  const Run run = download(manifest("/p.pkg", *fileSha256(pkg)));
  EXPECT_EQ(run.result, true);
  // Without an announced length there is no percentage to work out. The loop accepts zeros or no
  // report at all, but no invented value.
  for (std::int32_t p : run.progress) EXPECT_EQ(p, 0);
}

TEST_F(DownloaderTest, InstallerNotStartableOpensTheDownloadPage) {
  const std::string pkg = makePackage("good", info("150"));
  serve("/p.pkg", pkg);
  std::vector<std::string> launched;
  int fallbacks = 0;
  const Run run = download(manifest("/p.pkg", *fileSha256(pkg)), {}, [&](const std::string& path) {
    // The launcher answers false at once, which must lead to the fallback exactly once. The
    // download's own result stays true, since the package was fetched and verified before the
    // opener was called.
    CRUpdateDownloader::openPackage(
        path,
        [&](const std::string& p, std::function<void(bool)> done) {
          launched.push_back(p);
          done(false);
        },
        [&] { ++fallbacks; });
  });
  EXPECT_EQ(run.result, true);
  EXPECT_EQ(launched.size(), 1u);
  EXPECT_EQ(fallbacks, 1);
  EXPECT_EQ(CRUpdateDownloader::downloadPageURL(),
            std::string("https://") + kWebsiteHost + "/download");
}

TEST(DownloaderOpener, InstallerProgramElseTheDownloadPage) {
  // Both outcomes must spawn the installer program with the path as its single argument; only the
  // failed one may open the page as well. The path is just text to the fake opener, so no such
  // file is needed.
  for (auto status : {desktop::OpenResult::Opened, desktop::OpenResult::Failed}) {
    auto desktopOpener = std::make_shared<desktop::FakeOpener>();
    desktopOpener->answer.status = status;
    CRUpdateDownloader::installerOpener(desktopOpener)("/cache/Corvale-1.5-abcdef12.pkg");
    // Runs queued main-loop work before the fake's records are read.
    testing::drainMain();
    EXPECT_EQ(desktopOpener->spawned, (std::vector<std::vector<std::string>>{
                                          {kInstallerProgram, "/cache/Corvale-1.5-abcdef12.pkg"}}));
    EXPECT_EQ(desktopOpener->openedURLs,
              status == desktop::OpenResult::Opened
                  ? std::vector<std::string>{}
                  : std::vector<std::string>{std::string("https://") + kWebsiteHost + "/download"});
  }
}

TEST(DownloaderProgress, WholePercentWithoutRepeats) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::int64_t>> steps;
    std::vector<std::int32_t> reported;
  };
  // Steps are bytes written and bytes expected. Of 1000, 5 gives 0 again and 19 gives 1 again, so
  // five steps report just 0, 1, 2. Totals of -1 and 0 both count as unknown and give a single 0.
  // Ten of five would be 200 percent and is held at 100.
  const Case cases[] = {
      {"0 0 1 1 2", {{0, 1000}, {5, 1000}, {10, 1000}, {19, 1000}, {20, 1000}}, {0, 1, 2}},
      {"unknown total", {{100, -1}, {5000, -1}, {100000, 0}}, {0}},
      {"rounded down", {{1, 3}, {2, 3}, {3, 3}}, {33, 66, 100}},
      {"beyond the total", {{10, 5}}, {100}},
  };
  for (const Case& c : cases) {
    auto m = CRUpdateManifest::manifestFromData(
        R"({"schema":1,"build":1,"version":"1","date":"2026-04-01","pkg":"","sha256":"","notes":{"en":"x"}})",
        std::string("application/json"));
    auto d = CRUpdateDownloader::create(m, [](const std::string&) {});
    std::vector<std::int32_t> reported;
    // Sets the progress handler without starting a download, so noteProgress can be fed by hand
    // and the manifest needs neither package nor digest.
    d->setProgressForTesting([&](std::int32_t p) { reported.push_back(p); });
    for (const auto& [w, e] : c.steps) d->noteProgress(w, e);
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::updates
