// Stands in for the uninstall worker: writes how it was started into the
// folder named by CORVALE_TEST_STAND_IN ("worker-invocation": its arguments,
// one a line, then "stdout=" and where its standard output goes), then does
// what "worker-behaviour" there says: the exit status, a file to create (or
// "-"), and whether to stay after creating it (1) until the test opens the
// pipe "worker-release" there for writing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* folder = std::getenv("CORVALE_TEST_STAND_IN");
  if (!folder) return 99;
  {
    std::ofstream out(std::string(folder) + "/worker-invocation");
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
    char target[4096] = {};
    const ssize_t n = ::readlink("/proc/self/fd/1", target, sizeof target - 1);
    out << "stdout=" << (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("none")) << "\n";
  }
  int status = 0;
  std::string create = "-";
  int held = 0;
  std::ifstream behaviour(std::string(folder) + "/worker-behaviour");
  behaviour >> status >> create >> held;
  if (create != "-") {
    const int fd = ::open(create.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  if (held != 0) {
    // Opening a pipe for reading returns once it has a writer.
    const int fd = ::open((std::string(folder) + "/worker-release").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return status;
}
