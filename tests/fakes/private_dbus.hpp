// Private D-Bus daemons and python3-dbusmock services for integration tests,
// so that nothing touches the machine's real buses.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qmr::test {

// A child process that is killed and reaped at destruction.
class ChildProcess {
 public:
  // Starts `argv` (argv[0] absolute) with stderr on ours and stdout on a
  // pipe (or on /dev/null without `capture_stdout`).
  explicit ChildProcess(const std::vector<std::string>& argv, bool capture_stdout = true);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The first line the child printed, without its line feed (blocks).
  std::optional<std::string> read_line();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
};

// Whether /usr/bin/python3 can import dbusmock.
bool dbusmock_available();

// A dbus-daemon of our own, with a configuration that lets us own any name.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir);
  const std::string& address() const { return address_; }
  bool ok() const { return !address_.empty() && connection_ != nullptr; }
  // A connection of the test's own, for driving the mocks.
  GDBusConnection* connection() const { return connection_.get(); }

  // Calls a method; none on a D-Bus error (its text in `error`).
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* params,
                 std::string* error = nullptr);
  bool has_owner(const std::string& name);
  bool wait_for_owner(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(15));

  // Starts `/usr/bin/python3 -m dbusmock <args>` on this bus and waits until
  // it owns `name`.
  bool start_mock(const std::vector<std::string>& args, const std::string& name, bool system);

 private:
  struct Unref {
    void operator()(GDBusConnection* c) const { g_object_unref(c); }
  };
  std::unique_ptr<ChildProcess> daemon_;
  std::vector<std::unique_ptr<ChildProcess>> mocks_;
  std::string address_;
  std::unique_ptr<GDBusConnection, Unref> connection_;
};

}  // namespace qmr::test
