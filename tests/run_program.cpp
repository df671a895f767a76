#include "tests/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.good()) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> strayFiles(const std::string& folder, const std::vector<std::string>& keep) {
  std::vector<std::string> stray;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) stray.push_back(name);
  }
  return stray;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so the buffer must be writable and holds the real path
  // afterwards.
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/selfpatch-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure there instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// In a child that is set up: becomes `program`, or ends with 127.
[[noreturn]] void execWith(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

RunningProgram startProgram(const std::string& program, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment, const Streams& streams) {
  // The program's ends of its output and error, and the test's: -1 where there is none.
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  for (auto [ends, stream] : {std::pair<int*, Stream>{out, streams[1]}, {err, streams[2]}}) {
    if (stream == Stream::Closed) continue;
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (stream == Stream::Unread) {
      close(ends[0]);  // before the program starts: no write of it can be read
      ends[0] = -1;
    }
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || dup2(in, 0) < 0 || (out[1] >= 0 && dup2(out[1], 1) < 0) || (err[1] >= 0 && dup2(err[1], 2) < 0)) {
      _exit(126);
    }
    for (int fd = 0; fd < 3; ++fd) {
      if (streams[static_cast<size_t>(fd)] == Stream::Closed) close(fd);
    }
    if (std::find(streams.begin(), streams.end(), Stream::Unread) != streams.end()) signal(SIGPIPE, SIG_DFL);
    execWith(program, arguments, environment);
  }
  if (out[1] >= 0) close(out[1]);
  if (err[1] >= 0) close(err[1]);
  return RunningProgram{pid, out[0], err[0]};
}

RunningProgram startOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment) {
  int terminal = -1, side = -1;
  if (openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  fcntl(terminal, F_SETFD, FD_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (setsid() < 0 || ioctl(side, TIOCSCTTY, 0) != 0) _exit(126);
    for (int fd = 0; fd < 3; ++fd) {
      if (dup2(side, fd) < 0) _exit(126);
    }
    close(side);
    execWith(program, arguments, environment);
  }
  close(side);
  // Once the program and all it started have closed the terminal, reading it fails
  // with EIO, which ends finishProgram's reading as the end of a pipe would.
  return RunningProgram{pid, terminal, -1};
}

ProgramResult finishProgram(RunningProgram& program) {
  ProgramResult result;
  // The references make closing a stream set -1 in the caller's RunningProgram too.
  struct Stream {
    int& fd;
    std::string& text;
  } streams[] = {{program.out, result.out}, {program.err, result.err}};
  // Both pipes are drained together, since a child blocked on one full pipe would never close the
  // other.
  while (program.out >= 0 || program.err >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    for (const Stream& s : streams) {
      if (s.fd >= 0) fds[count++] = pollfd{s.fd, POLLIN, 0};
    }
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      // Positions in fds shift once a stream is closed: with out at -1, fds[0] is err, so the
      // descriptor decides.
      Stream& s = program.out == fds[i].fd ? streams[0] : streams[1];
      char buffer[4096];
      ssize_t n = read(s.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(s.fd);
        s.fd = -1;
      } else {
        s.text.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  while (waitpid(program.pid, &status, 0) < 0 && errno == EINTR) {
  }
  program.pid = -1;
  // Exit code 3 gives exitCode 3 and signal 0; death by SIGKILL gives -1 and SIGKILL.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, const Streams& streams) {
  RunningProgram running = startProgram(program, arguments, environment, streams);
  return finishProgram(running);
}

ProgramResult runUntilKilled(const std::string& program, const std::vector<std::string>& arguments,
                             const KillPoint& when, const std::vector<std::string>& environment) {
  auto start = std::chrono::steady_clock::now();
  RunningProgram running = startProgram(program, arguments, environment);
  for (;;) {
    // Looks without reaping, so that finishProgram still gets the status.
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(running.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) {
      throw std::runtime_error("waitid failed");
    }
    // si_pid stays 0 from the initialiser while the child is still running.
    if (info.si_pid == running.pid) break;  // ended on its own
    struct stat st;
    // A missing file counts as not grown yet. With 11-byte lines and size 5000, 454 lines (4994
    // bytes) are too few and 455 (5005) suffice.
    bool grown = !when.file.empty() && stat(when.file.c_str(), &st) == 0 && st.st_size >= when.size;
    bool late = when.after.count() >= 0 && std::chrono::steady_clock::now() - start >= when.after;
    if (grown || late) {
      // The child is still unreaped, so its pid cannot have been reused even if it has just ended.
      kill(running.pid, SIGKILL);
      break;
    }
    // Often enough to stop a large apply at many points, seldom enough to leave it the CPU.
    usleep(200);
  }
  return finishProgram(running);
}
