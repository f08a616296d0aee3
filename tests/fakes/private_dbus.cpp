/*
 * Starts a separate message bus as a child process, connects to it through GIO and runs mock
 * services on it. The daemon prints its address on a pipe; the test's own connection and the mocks
 * both use that address. Setup problems do not throw but leave the address or the connection
 * empty, so check ok() before using call() or start_mock(). Members are destroyed in reverse
 * order: the connection is released first, then the mocks are killed, then the daemon.
 */
#include "fakes/private_dbus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

// POSIX leaves it to the program to declare this variable; the C library's header does so only
// with its extensions on.
extern char** environ;

namespace qmr::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool capture_stdout) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of this and later children; the copy made by dup2 for
  // stdout does not inherit the flag. A stray write end in another child would keep read_line()
  // from seeing end of file. If the pipe fails, pid_ stays -1 and started() is false.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture_stdout) posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the spawn call. The cast is needed because
  // posix_spawn takes non-const char pointers.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, hence the absolute argv[0].
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent has just closed its own write end, so a read returns end of file once the child's
  // side is gone. Without capture_stdout nobody writes, and read_line() gives none.
  stdout_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  // The guard matters: kill() with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Retried when a signal interrupts it, otherwise the killed child would remain a zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::optional<std::string> ChildProcess::read_line() {
  std::string line;
  char c;
  for (;;) {
    // Reads one byte at a time so nothing beyond the line feed is consumed and another call
    // continues with the next line. Text cut off by end of file is dropped: "abc" without a line
    // feed gives none.
    ssize_t n = ::read(stdout_fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

bool dbusmock_available() {
  pid_t pid = -1;
  const char* argv[] = {"/usr/bin/python3", "-c", "import dbusmock", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit code is meaningful only after a normal exit, so a python killed by a signal counts as
  // not available.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

PrivateBus::PrivateBus(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::filesystem::path config = dir / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>"
                           "<listen>unix:dir="
                        << dir.string()
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // Through sh only to silence the daemon's complaint that it may not raise
  // its descriptor limit in a container.
  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/bin/sh", "-c", "exec /usr/bin/dbus-daemon --config-file=\"$1\" --nofork --nopidfile --print-address=1 2>/dev/null",
      "sh", config.string()});
  // Tells only that sh was launched. Since sh execs the daemon, both have the same pid and the
  // destructor's kill reaches the daemon itself; a daemon that cannot start shows up as end of
  // file in the read below.
  if (!daemon_->started()) return;
  address_ = daemon_->read_line().value_or("");
  if (address_.empty()) return;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (c != nullptr) {
    // With this flag on, GIO would end the test process when the bus goes away.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    connection_.reset(c);
  }
}

GVariant* PrivateBus::call(const char* dest, const char* path, const char* iface, const char* method,
                           GVariant* params, std::string* error) {
  GError* e = nullptr;
  // A floating `params` is consumed by the call. The caller owns the reply and must unref it. The
  // call gives up after 10000 milliseconds, and `error` is written only on failure.
  GVariant* reply = g_dbus_connection_call_sync(connection_.get(), dest, path, iface, method, params, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
  if (e != nullptr) {
    if (error != nullptr) *error = e->message;
    g_error_free(e);
  }
  return reply;
}

bool PrivateBus::has_owner(const std::string& name) {
  GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     g_variant_new("(s)", name.c_str()));
  // A failed call counts as not owned, so wait_for_owner() simply keeps polling.
  if (r == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned != FALSE;
}

bool PrivateBus::wait_for_owner(const std::string& name, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (has_owner(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline catches a name taken during the final sleep, and gives a zero
  // limit its single check.
  return has_owner(name);
}

bool PrivateBus::start_mock(const std::vector<std::string>& args, const std::string& name, bool system) {
  // dbusmock picks its bus from the environment: point the one it uses at us.
  const char* var = system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
  std::optional<std::string> old;
  if (const char* v = std::getenv(var)) old = v;
  ::setenv(var, address_.c_str(), 1);
  std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child receives its copy of the environment at spawn, so the variable can be put back right
  // after this line, before the mock has even connected. Until then the change is visible to the
  // whole process. The child is kept even if it never gets its name, so that it is killed with the
  // bus.
  mocks_.push_back(std::make_unique<ChildProcess>(argv, /*capture_stdout=*/false));
  if (old) ::setenv(var, old->c_str(), 1);
  else ::unsetenv(var);
  return mocks_.back()->started() && wait_for_owner(name);
}

}  // namespace qmr::test
