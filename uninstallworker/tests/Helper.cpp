// Stand-ins for the end-to-end tests, chosen by the name they run under.
//
// "pkexec" (installed setuid root): does what <own path>.control says:
// "grant" runs the program as root with PKEXEC_UID set, "dismiss" exits 126,
// "refuse" exits 127, "late" writes its pid to <own path>.pid and waits
// 170 s before granting.
//
// "Corvale" (the application): writes "ready" to argv[1], waits for SIGTERM,
// then writes whether the file argv[2] exists and exits.
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t gTerminated = 0;

void onTerm(int) { gTerminated = 1; }

std::string selfPath() {
  char buffer[PATH_MAX];
  return ::realpath("/proc/self/exe", buffer) ? std::string(buffer) : std::string();
}

int pkexec(int argc, char** argv, const std::string& self) {
  std::ifstream in(self + ".control");
  std::string control;
  std::getline(in, control);
  if (argc != 2 || argv[1][0] != '/') return 127;
  if (control == "dismiss") return 126;
  if (control == "refuse") return 127;
  if (control == "late") {
    std::ofstream(self + ".pid") << ::getpid() << "\n";
    ::sleep(170);
  } else if (control != "grant") return 127;
  const std::string uid = std::to_string(::getuid());
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 127;
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "PKEXEC_UID=" + uid};
  for (const char* name : {"CORVALE_SYSTEM_ROOT", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* const programArgv[] = {argv[1], nullptr};
  ::execve(argv[1], programArgv, envp.data());
  return 127;
}

int application(int argc, char** argv) {
  if (argc != 3) return 64;
  struct sigaction action {};
  action.sa_handler = onTerm;
  ::sigaction(SIGTERM, &action, nullptr);
  sigset_t term, none;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigemptyset(&none);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  std::ofstream(argv[1]) << "ready\n";
  while (!gTerminated) ::sigsuspend(&none);
  struct stat st {};
  std::ofstream(argv[1]) << (::lstat(argv[2], &st) == 0 ? "terminated with marker\n" : "terminated without marker\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = selfPath();
  const std::string name = self.substr(self.rfind('/') + 1);
  if (name == "pkexec") return pkexec(argc, argv, self);
  if (name == "Corvale") return application(argc, argv);
  return 64;
}
