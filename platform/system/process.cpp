#include "platform/system/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qmr::sys {
namespace {

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&a_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&a_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_{};
  bool ok_ = false;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args) {
  ProcessOutput result;

  // Close-on-exec on both ends: a tool started at the same moment by another
  // thread must not inherit our write end, or our read would never see EOF.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  int read_end = fds[0];
  int write_end = fds[1];

  SpawnActions actions;
  bool prepared = actions.ok() &&
                  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
                  posix_spawn_file_actions_adddup2(actions.get(), write_end, STDOUT_FILENO) == 0 &&
                  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors of the agent that lack close-on-exec (sockets) stay with us.
  prepared = prepared && posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) == 0;
#endif
  if (!prepared) {
    close_fd(read_end);
    close_fd(write_end);
    return result;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  close_fd(write_end);
  if (rc != 0) {
    close_fd(read_end);
    return result;
  }
  result.started = true;

  // Read to the end before waiting, so a tool that prints more than a pipe
  // holds never blocks on us.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(read_end, buf, sizeof buf);
    if (n > 0) {
      result.stdout_bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  close_fd(read_end);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace qmr::sys
