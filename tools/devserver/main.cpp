// quillmere-devserver: the development server as a program, for scripts/run
// and for trying the agent by hand.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devserver/devserver.hpp"

namespace {

const char kUsage[] =
    "usage: quillmere-devserver [--port N] [--host 127.0.0.1] [--cert FILE --key FILE]\n"
    "                           [--phone NAME:PLATFORM:MODE]... [--computer NAME[:STATE[:BATTERY]]]...\n"
    "                           [--quiet]\n"
    "  --phone     pairs a simulated phone with the first pairing code the agent fetches\n"
    "  --computer  adds another computer of the same user\n"
    "The operator interface is under /dev/ on the same port (GET /dev/ lists it).\n";

// Empty fields are kept: "a::b" gives "a", "", "b", and an empty string gives one empty field, so
// callers may read f[0] unchecked. For the last field the count runs past the end, which substr
// clamps.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  qmr::devserver::Options options;
  // Replaces the library default of 0 so the address stays the same between runs; --port 0 asks
  // for any free port again.
  options.port = 8787;
  bool quiet = false;
  std::vector<std::string> phones, computers;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      // Moves i onto the value, so the loop does not read it as an option next.
      return argv[++i];
    };
    if (a == "--port") {
      try {
        options.port = static_cast<std::uint16_t>(std::stoi(value()));
      } catch (const std::exception&) {
        std::fprintf(stderr, "--port needs a number\n");
        return 2;
      }
    } else if (a == "--host") {
      options.host = value();
    } else if (a == "--cert") {
      options.cert_file = value();
    } else if (a == "--key") {
      options.key_file = value();
    } else if (a == "--phone") {
      phones.push_back(value());
    } else if (a == "--computer") {
      computers.push_back(value());
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // True when exactly one is set. Neither means http, both mean https.
  if (options.cert_file.empty() != options.key_file.empty()) {
    std::fprintf(stderr, "--cert and --key go together\n");
    return 2;
  }
  // Shared by the request log and the pairing thread, so that their lines do not mix. Static
  // storage lets the captureless lambda below use it.
  static std::mutex out_mutex;
  if (!quiet)
    options.log = [](const std::string& line) {
      std::lock_guard l(out_mutex);
      std::printf("[devserver] %s\n", line.c_str());
      std::fflush(stdout);
    };

  // Signals are taken by sigwait below, not by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to precede the threads started below: they inherit this mask, and one with SIGINT
  // unblocked could take it by default action and end the process without the shutdown at the end.
  // A signal that comes early stays pending until sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qmr::devserver::DevServer server(options);
  if (auto started = server.start(); !started.ok()) {
    std::fprintf(stderr, "quillmere-devserver: %s\n", started.error().c_str());
    return 1;
  }
  for (const auto& c : computers) {
    auto f = split(c, ':');
    std::optional<int> battery;
    // "Studio::80" keeps the state at "unlocked" and sets the battery to 80; with no third field
    // the battery stays unset.
    if (f.size() > 2 && !f[2].empty()) battery = std::atoi(f[2].c_str());
    server.add_computer(f[0], "macos", "laptop", f.size() > 1 && !f[1].empty() ? f[1] : "unlocked", battery, true);
  }
  std::printf("quillmere-devserver: listening on %s (operator interface: %s/dev/)\n", server.base_url().c_str(),
              server.base_url().c_str());
  std::fflush(stdout);

  std::atomic<bool> stopping{false};
  std::thread pairer;
  if (!phones.empty()) {
    pairer = std::thread([&server, &stopping, phones] {
      // The limit of a year stands for no limit. Testing stopping as well lets the program end
      // when no code was ever fetched.
      server.wait_until([&] { return stopping || server.model().latest_code().has_value(); },
                        std::chrono::hours(24 * 365));
      if (stopping) return;
      for (const auto& p : phones) {
        auto f = split(p, ':');
        // The model reads an empty code as the latest one and leaves codes in place after use, so
        // several phones can pair with one code.
        auto id = server.pair_phone("", f[0], f.size() > 1 ? f[1] : "ios", f.size() > 2 ? f[2] : "auto");
        std::lock_guard l(out_mutex);
        if (id.ok())
          std::printf("[devserver] phone %s paired as %s\n", f[0].c_str(), id.value().c_str());
        else
          std::printf("[devserver] phone %s not paired: %s\n", f[0].c_str(), id.error().c_str());
        std::fflush(stdout);
      }
    });
  }

  int sig = 0;
  sigwait(&signals, &sig);
  // Set before the wake-up, or the waiter would find its condition still false and sleep on. The
  // pairing thread uses the server, so it is joined before stop.
  stopping = true;
  server.wake_waiters();
  if (pairer.joinable()) pairer.join();
  server.stop();
  return 0;
}
