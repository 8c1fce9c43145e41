// A process killed in the middle of a burst of writes leaves a history that
// opens and reads, missing only the records it had not written yet.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/RecordValues.h"
#include "support/tests/StoreFixtures.h"

extern char** environ;

namespace ostrel::storetest {
namespace {

constexpr const char* kChildVariable = "CORVALE_STORE_KILL_CHILD_FOLDER";
constexpr const char* kChildSession = "5B1C9A2E-0D3F-4E6A-9B8C-7D6E5F4A3B2C";
constexpr int kProgressFd = 3;
constexpr std::uint64_t kAcceptedBeforeKill = 500;

cf::Value liveEvent(std::uint64_t sequence, std::string_view kind, std::string_view session) {
  return Dict({{"date", D(support::currentTimeSince2001())},
               {"sessionId", S(session)},
               {"sessionSequence", U(1)},
               {"eventSequence", U(sequence)},
               {"kind", S(kind)},
               {"message", S("burst: event " + std::to_string(sequence))}});
}

// The writer that the test below starts and kills; skipped in a normal run.
TEST(StoreKillChild, WritesUntilKilled) {
  const char* folder = std::getenv(kChildVariable);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of StoreKill";
  Store store(folder, liveEvent(1, "session-start", kChildSession), {}, {}, {});
  std::uint64_t sequence = 2;
  for (;;) {
    const int result = store.enqueue(Family::events, liveEvent(sequence, "route", kChildSession));
    if (result == Store::accepted) {
      if (sequence % 50 == 0) {
        const std::string line = std::to_string(sequence) + "\n";
        if (::write(kProgressFd, line.data(), line.size()) < 0) return;
      }
      ++sequence;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // the budget is full
    }
  }
}

TEST(StoreKill, KillDuringABurstLeavesAReadableHistory) {
  TempFolder temp;
  const std::string folder = temp / "Diagnostics";

  // Everything the child needs is prepared before fork: it only execs.
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.push_back(std::string(kChildVariable) + "=" + folder);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=StoreKillChild.WritesUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(progress[1], kProgressFd);
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(progress[1]);

  // Kill once the child is well into its burst.
  std::string buffer;
  std::uint64_t accepted = 0;
  char chunk[256];
  while (accepted < kAcceptedBeforeKill) {
    const ssize_t n = ::read(progress[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      accepted = std::stoull(buffer.substr(0, end));
      buffer.erase(0, end + 1);
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(progress[0]);
  ASSERT_GE(accepted, kAcceptedBeforeKill) << "the child stopped early";
  ASSERT_TRUE(WIFSIGNALED(status));

  auto store = std::make_unique<Store>(folder, liveEvent(1, "session-start", kSession), cf::Value(),
                                       cf::Value(), support::BackgroundDiagnostics{});
  {
    const Snapshot snapshot = takeSnapshot(
        *store, support::currentTimeSince2001() + cf::kAbsoluteTimeIntervalSince1970);
    ASSERT_TRUE(snapshot.valid);
    EXPECT_EQ(counter(snapshot, "malformedRows"), 0u);
    std::vector<std::uint64_t> sequences;
    for (const cf::Value& e : snapshot.events.asArray()) {
      if (e.find("sessionId")->asString() == kChildSession) {
        sequences.push_back(*e.find("eventSequence")->asUInt64());
      }
    }
    // Written records form an unbroken prefix; at most the queued tail is missing.
    ASSERT_GE(sequences.size(), kAcceptedBeforeKill - 64);
    for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i + 1);
  }
  const std::weak_ptr<void> state = StoreTestAccess::state(*store);
  store.reset();
  waitGone(state);
  RawDb raw(historyPath(folder));
  EXPECT_EQ(raw.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace ostrel::storetest
