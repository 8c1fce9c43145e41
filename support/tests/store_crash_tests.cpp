// A process killed in the middle of a burst of writes leaves a history that
// opens and reads, missing only the records it had not written yet; so does
// one killed while another process writes the same history.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/RecordValues.h"
#include "support/StoreImpl.h"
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

// Two writers of one history: the first creates it, the second opens it
// beside the first and is killed in the middle of its writes. The writers
// are this program again, run as StoreSharedChild.

constexpr const char* kSharedFolderVariable = "CORVALE_STORE_SHARED_CHILD_FOLDER";
constexpr const char* kSharedSessionVariable = "CORVALE_STORE_SHARED_CHILD_SESSION";
constexpr const char* kSharedVisitVariable = "CORVALE_STORE_SHARED_CHILD_VISIT";
constexpr int kControlFd = 4;

// A writer that reports, after each record, whether its write was stored or
// refused (and counted); it finishes at the end of its control input.
TEST(StoreSharedChild, WritesUntilToldOrKilled) {
  const char* folder = std::getenv(kSharedFolderVariable);
  const char* session = std::getenv(kSharedSessionVariable);
  if (folder == nullptr || session == nullptr) {
    GTEST_SKIP() << "runs only as a child of StoreShared";
  }
  const auto report = [](const std::string& line) {
    const std::string text = line + "\n";
    return ::write(kProgressFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  // The other writer may hold the file when a store opens: it tries again.
  const auto openStore = [&](std::string_view sessionId) {
    auto store = std::make_unique<Store>(folder, liveEvent(1, "session-start", sessionId),
                                         cf::Value(), cf::Value(), support::BackgroundDiagnostics{});
    bool opened = false;
    int code = 0;
    for (int attempt = 0; attempt < 1000 && !opened; ++attempt) {
      StoreTestAccess::run(*store, [&](Store::Impl& impl) {
        opened = impl.ensureOpen(true);
        code = impl.lastSQLiteError;
      });
    }
    if (!opened) report("unopened " + std::to_string(code));
    return opened ? std::move(store) : nullptr;
  };
  const auto closeStore = [](std::unique_ptr<Store> store) {
    const std::weak_ptr<void> state = StoreTestAccess::state(*store);
    store.reset();
    waitGone(state);
  };
  // A visit first: a store that opens the history beside the other writer and closes it.
  if (const char* visit = std::getenv(kSharedVisitVariable)) {
    auto visitor = openStore(visit);
    if (visitor == nullptr) return;
    closeStore(std::move(visitor));
  }
  auto store = openStore(session);
  if (store == nullptr || !report("opened")) return;
  const auto rejections = [&store] {
    std::uint64_t count = 0;
    StoreTestAccess::run(*store, [&](Store::Impl& impl) {
      std::lock_guard lock(impl.mutex);
      count = impl.rejectedThisSession;
    });
    return count;
  };
  for (std::uint64_t sequence = 2;; ++sequence) {
    pollfd control{kControlFd, POLLIN, 0};
    if (::poll(&control, 1, 0) != 0) break;  // end of input, or the parent is gone
    const std::uint64_t before = rejections();
    const int admission = store->enqueue(Family::events, liveEvent(sequence, "route", session));
    ASSERT_EQ(admission, Store::accepted);
    const bool stored = rejections() == before;
    if (!report(std::to_string(sequence) + (stored ? " stored" : " refused"))) return;
  }
  closeStore(std::move(store));
}

// One writer process as the parent sees it: its reports and its control pipe.
class Writer {
 public:
  // `visit`: the session of a store that opens and closes the history first.
  Writer(const std::string& folder, const std::string& session, const char* visit = nullptr)
      : session_(session) {
    int progress[2];
    int control[2];
    if (::pipe2(progress, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    // Everything the child needs is prepared before fork: it only execs.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.push_back(std::string(kSharedFolderVariable) + "=" + folder);
    environment.push_back(std::string(kSharedSessionVariable) + "=" + session);
    if (visit) environment.push_back(std::string(kSharedVisitVariable) + "=" + visit);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=StoreSharedChild.WritesUntilToldOrKilled";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(progress[1], kProgressFd);
      ::dup2(control[0], kControlFd);
      ::execve(self.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(progress[1]);
    ::close(control[0]);
    progress_ = progress[0];
    control_ = control[1];
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
  ~Writer() {
    if (pid_ > 0) kill();
    if (progress_ >= 0) ::close(progress_);
    if (control_ >= 0) ::close(control_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The next report; empty when the writer has gone.
  std::string next() {
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        note(line);
        return line;
      }
      char chunk[256];
      const ssize_t n = ::read(progress_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads reports until `count` more writes have been reported.
  bool writes(std::size_t count) {
    const std::size_t target = stored_.size() + refused_.size() + count;
    while (stored_.size() + refused_.size() < target) {
      if (next().empty()) return false;
    }
    return true;
  }

  // Ends the writer with SIGKILL and reads the reports it left; its status.
  int kill() {
    ::kill(pid_, SIGKILL);
    const int status = wait();
    while (!next().empty()) {
    }
    return status;
  }

  // Lets the writer finish: it closes its store and exits; its status.
  int finish() {
    ::close(control_);
    control_ = -1;
    while (!next().empty()) {
    }
    return wait();
  }

  const std::string& session() const { return session_; }
  const std::set<std::uint64_t>& stored() const { return stored_; }
  const std::set<std::uint64_t>& refused() const { return refused_; }
  std::uint64_t last() const {
    return std::max(stored_.empty() ? 1 : *stored_.rbegin(),
                    refused_.empty() ? 1 : *refused_.rbegin());
  }

 private:
  void note(const std::string& line) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || line.front() < '0' || line.front() > '9') return;
    const std::uint64_t sequence = std::stoull(line.substr(0, space));
    (line.substr(space + 1) == "stored" ? stored_ : refused_).insert(sequence);
  }

  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  std::string session_;
  pid_t pid_ = -1;
  int progress_ = -1;
  int control_ = -1;
  std::string buffer_;
  std::set<std::uint64_t> stored_{1};  // the session start, once opened
  std::set<std::uint64_t> refused_;
};

TEST(StoreShared, SecondWriterKilledBesideTheFirstLeavesBothHistoriesWhole) {
  TempFolder temp;
  const std::string folder = temp / "Diagnostics";
  constexpr std::size_t kWrites = 150;

  Writer first(folder, kSession);
  ASSERT_EQ(first.next(), "opened");  // created the file
  ASSERT_TRUE(first.writes(kWrites));
  {
    Writer second(folder, kChildSession, kOtherSession);
    ASSERT_EQ(second.next(), "opened");
    ASSERT_TRUE(second.writes(kWrites));
    ASSERT_TRUE(first.writes(kWrites));
    const int status = second.kill();
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(first.writes(kWrites));
    const int finished = first.finish();
    ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << finished;

    RawDb raw(historyPath(folder));
    EXPECT_EQ(raw.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    for (const Writer* writer : {&first, &second}) {
      std::set<std::uint64_t> found;
      for (const std::string& row :
           raw.rows("SELECT sequence FROM history WHERE family=1 AND session='" +
                    writer->session() + "'")) {
        found.insert(std::stoull(row));
      }
      // Every write reported stored is there and none reported refused; only
      // the write that the kill interrupted may be there unreported.
      std::set<std::uint64_t> unreported;
      for (std::uint64_t sequence : found) {
        if (writer->refused().count(sequence) != 0) {
          ADD_FAILURE() << writer->session() << ": refused " << sequence << " is stored";
        } else if (writer->stored().count(sequence) == 0) {
          unreported.insert(sequence);
        }
      }
      std::size_t missing = 0;
      for (std::uint64_t sequence : writer->stored()) missing += found.count(sequence) == 0;
      EXPECT_EQ(missing, 0u) << writer->session() << ": stored writes gone, of "
                             << writer->stored().size();
      const std::set<std::uint64_t> allowed =
          writer == &second ? std::set<std::uint64_t>{writer->last() + 1}
                            : std::set<std::uint64_t>{};
      EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), unreported.begin(),
                                unreported.end()))
          << writer->session() << ": " << unreported.size() << " writes stored unreported";
    }
  }
}

}  // namespace
}  // namespace ostrel::storetest
