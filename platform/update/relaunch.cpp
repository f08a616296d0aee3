/*
 * Remembers how the process was started so that it can later replace itself with the program at
 * the same path. record_launch fills one mutex-guarded record; relaunch_hidden copies it, prepares
 * arguments, environment and descriptors, then calls execve. With no path recorded, it fails
 * before changing anything.
 */
#include "platform/update/relaunch.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include "platform/update/process_env.hpp"

namespace qmr::update {
namespace {

struct Launch {
  std::mutex mutex;
  std::filesystem::path executable;
  std::vector<std::string> args;
};

Launch& launch() {
  // Allocated once and never freed, so the record stays usable while static objects are destroyed
  // at exit.
  static Launch* l = new Launch;
  return *l;
}

// Fallback for kernels without close_range (before 5.11).
bool mark_cloexec_from_proc() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return false;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, the three standard streams, which the new
    // instance keeps, and the descriptor of this directory listing, which closedir closes.
    if (end == e->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
  return true;
}

}  // namespace

Result<void> record_launch(int argc, const char* const* argv) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path silently, so a result that fills all 4096 bytes counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size())
    return fail(std::string("chemin de l'exécutable introuvable (") + std::strerror(errno) + ")");
  buf.resize(static_cast<size_t>(n));
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  record_launch(std::filesystem::path(buf), std::move(args));
  return success();
}

void record_launch(std::filesystem::path executable, std::vector<std::string> args) {
  auto& l = launch();
  std::lock_guard lock(l.mutex);
  l.executable = std::move(executable);
  l.args = std::move(args);
  // Programs expect argv[0], so an empty list gets the executable's path.
  if (l.args.empty()) l.args.push_back(l.executable.string());
}

std::filesystem::path launched_executable() {
  auto& l = launch();
  std::lock_guard lock(l.mutex);
  return l.executable;
}

Result<void> relaunch_hidden() {
  std::filesystem::path exe;
  std::vector<std::string> args;
  {
    auto& l = launch();
    std::lock_guard lock(l.mutex);
    exe = l.executable;
    // Copied under the lock, so the rest runs without holding it.
    args = l.args;
  }
  if (exe.empty()) return fail("relance impossible : chemin de l'exécutable inconnu");

  env::set(kRelaunchHiddenVar, "1");
  std::vector<std::string> envs = env::exec_environment();
  // These arrays hold pointers into the strings of `args` and `envs`, which must not change or go
  // away before execve. The null at the end of each is how execve finds its length.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Nothing of this process's descriptors (the bus connection, sockets, the
  // window process's socket) may leak into the new instance.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0 && !mark_cloexec_from_proc())
    return fail(std::string("relance impossible : descripteurs (") + std::strerror(errno) + ")");
  ::execve(exe.c_str(), argv.data(), envp.data());
  return fail("relance impossible : " + exe.string() + " (" + std::strerror(errno) + ")");
}

}  // namespace qmr::update
