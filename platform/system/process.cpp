#include "platform/system/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// PATH as execvp reads it: the system's default when unset.
std::string search_path() {
  if (const char* p = std::getenv("PATH")) return p;
  std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
  if (fallback.empty()) return "/bin:/usr/bin";
  ::confstr(_CS_PATH, fallback.data(), fallback.size());
  fallback.pop_back();
  return fallback;
}

}  // namespace

ToolFinder::ToolFinder() : ToolFinder(Options{}) {}

ToolFinder::ToolFinder(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = std::make_shared<SteadyClock>();
  if (!options_.is_executable) options_.is_executable = executable_file;
}

std::optional<std::string> ToolFinder::find(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    return options_.is_executable(program) ? std::optional<std::string>(program) : std::nullopt;
  }
  const std::string path = search_path();
  const Instant now = options_.clock->now();
  std::lock_guard lock(mutex_);
  if (search_path_ != path) {
    entries_.clear();
    search_path_ = path;
  }
  if (auto it = entries_.find(program); it != entries_.end()) {
    if (now - it->second.found_at < options_.recheck) return it->second.path;
    entries_.erase(it);
  }
  Entry entry{std::nullopt, now};
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";  // an empty entry is the current directory
    std::string candidate = dir + "/" + program;
    if (options_.is_executable(candidate)) {
      entry.path = std::move(candidate);
      break;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  entries_.emplace(program, entry);
  return entry.path;
}

void ToolFinder::forget(const std::string& program) {
  std::lock_guard lock(mutex_);
  entries_.erase(program);
}

ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args) {
  // Never destroyed: the blocking pool may still be running a tool while the
  // process exits.
  static ToolFinder* const tools = new ToolFinder;
  return run_process(*tools, program, args);
}

ProcessOutput run_process(ToolFinder& tools, const std::string& program, const std::vector<std::string>& args) {
  ProcessOutput result;
  const std::optional<std::string> found = tools.find(program);
  if (!found) return result;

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
  int rc = posix_spawn(&pid, found->c_str(), actions.get(), nullptr, argv.data(), environ);
  close_fd(write_end);
  if (rc != 0) {
    close_fd(read_end);
    tools.forget(program);  // gone or broken since it was found: look again next time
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
