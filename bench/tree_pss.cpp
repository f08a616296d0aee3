// Memory of a process tree counted among its own processes only.
//
// Plain PSS divides a shared page among every process on the machine that
// maps it, so the figure of one tree depends on what else runs (other WebKit
// or Chromium processes share the same library pages). Here each resident
// page (by its physical frame, from /proc/PID/pagemap) is divided among the
// tree's processes that map it: the tree's total is the memory the tree would
// hold alone, and the per-process shares add up to it. Needs root (frame
// numbers are hidden from others).
//
// Usage: bench_tree_pss PID...
// Prints one line a process: "pid comm tree_pss_kib anon_kib rss_kib gl_llvm"
// (gl_llvm: 1 when a Mesa driver or libLLVM is mapped), then "total ...".
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uint64_t kPresent = 1ULL << 63;
constexpr std::uint64_t kPfnMask = (1ULL << 55) - 1;

struct Process {
  int pid = 0;
  std::string comm;
  std::vector<std::uint64_t> frames;  // one entry per resident page and mapping
  long anon_kib = 0;
  long rss_kib = 0;
  bool gl_llvm = false;
};

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

long rollup_field(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

bool is_gl_or_llvm(const std::string& path) {
  for (const char* name : {"libLLVM", "_dri.so", "libEGL_mesa", "libGLX_mesa", "libglapi", "libgallium"}) {
    if (path.find(name) != std::string::npos) return true;
  }
  return false;
}

bool scan(Process& p) {
  const std::string dir = "/proc/" + std::to_string(p.pid);
  p.comm = read_line(dir + "/comm");
  int fd = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::ifstream maps(dir + "/maps");
  std::string line;
  std::vector<std::uint64_t> buf(1 << 16);
  const long page = ::sysconf(_SC_PAGESIZE);
  while (std::getline(maps, line)) {
    std::istringstream ls(line);
    std::string range, perms, offset, dev, inode, path;
    ls >> range >> perms >> offset >> dev >> inode;
    std::getline(ls >> std::ws, path);
    if (path == "[vsyscall]") continue;
    if (is_gl_or_llvm(path)) p.gl_llvm = true;
    const auto dash = range.find('-');
    std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16) / page;
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16) / page;
    while (start < end) {
      const std::uint64_t n = std::min<std::uint64_t>(end - start, buf.size());
      ssize_t got = ::pread(fd, buf.data(), n * 8, static_cast<off_t>(start * 8));
      if (got <= 0) break;
      for (ssize_t i = 0; i < got / 8; ++i) {
        if ((buf[i] & kPresent) && (buf[i] & kPfnMask) != 0) p.frames.push_back(buf[i] & kPfnMask);
      }
      start += static_cast<std::uint64_t>(got / 8);
    }
  }
  ::close(fd);
  p.anon_kib = rollup_field(p.pid, "Anonymous");
  p.rss_kib = rollup_field(p.pid, "Rss");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PID...\n", argv[0]);
    return 2;
  }
  std::vector<Process> procs;
  for (int i = 1; i < argc; ++i) {
    Process p;
    p.pid = std::atoi(argv[i]);
    if (scan(p)) procs.push_back(std::move(p));
  }
  std::unordered_map<std::uint64_t, std::uint32_t> users;
  for (const auto& p : procs)
    for (auto f : p.frames) ++users[f];
  const double kib_per_page = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
  double total = 0;
  long anon = 0, rss = 0;
  for (const auto& p : procs) {
    double share = 0;
    for (auto f : p.frames) share += 1.0 / users[f];
    share *= kib_per_page;
    total += share;
    anon += p.anon_kib;
    rss += p.rss_kib;
    std::printf("%d %s %.0f %ld %ld %d\n", p.pid, p.comm.c_str(), share, p.anon_kib, p.rss_kib, p.gl_llvm ? 1 : 0);
  }
  std::printf("total - %.0f %ld %ld %zu\n", total, anon, rss, users.size());
  return 0;
}
