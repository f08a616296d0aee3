/*
 * Finds, downloads and installs a newer release for this build's target. build checks the
 * configuration up front, so the two tasks can rely on it; check walks the endpoints and yields an
 * Update, which the caller passes to download_and_install. The download goes to an unnamed
 * temporary file, and the same descriptor then serves the signature check and the installation, in
 * that order.
 */
#include "platform/update/updater.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/update/install.hpp"

namespace qmr::update {
namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// An unnamed file in the temporary directory, gone with its descriptor.
class ScratchFile {
 public:
  static Result<ScratchFile> create() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      // A file system without O_TMPFILE: a named file, unlinked at once.
      std::string name = (dir / "quillmere-download-XXXXXX").string();
      // mkostemp writes the chosen letters over the X's in place, so name then holds the real path
      // for unlink.
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return fail("fichier temporaire impossible dans " + dir.string() + " (" + std::strerror(errno) + ")");
    return ScratchFile(fd);
  }
  // The source is left at -1, which the destructor skips, so the descriptor is closed once.
  ScratchFile(ScratchFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ScratchFile& operator=(ScratchFile&&) = delete;
  ~ScratchFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  explicit ScratchFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

std::string build_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

Updater::Updater(UpdaterConfig config, UpdaterSettings settings, SemVer current)
    : config_(std::move(config)), settings_(std::move(settings)), current_(std::move(current)) {}

Result<Updater> Updater::build(UpdaterConfig config) {
  auto settings = parse_updater_settings(config.settings_json);
  if (!settings) return fail(settings.error());
  auto current = parse_semver(config.current_version);
  if (!current) return fail("version en cours : " + current.error());
  // check and download_and_install use http without testing it, so a null client has to be refused
  // here.
  if (!config.http) return fail("client HTTP absent");
  if (!config.executable.is_absolute()) return fail("chemin de l'exécutable inconnu");
  // config may be moved only now: the parsing above still read its strings.
  return Updater(std::move(config), std::move(settings).value(), std::move(current).value());
}

// An endpoint that fails in transport, status, body or format hands over to the next one. The
// first readable description settles the result, even if a later endpoint has a newer version.
// When all fail, only the last failure is reported.
rt::Task<Result<std::optional<Update>>> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    std::string url = fill_target(endpoint, config_.target);
    // url is copied here because the error text below still needs it.
    net::HttpRequest request{"GET", url, {{"Accept", "application/json"}}, std::nullopt};
    auto response = co_await config_.http->send(std::move(request));
    if (!response) {
      last_error = "description de version injoignable : " + response.error();
      continue;
    }
    const auto& r = response.value();
    if (!is_success(r.status)) {
      last_error = "description de version : réponse HTTP " + std::to_string(r.status) + " (" + url + ")";
      continue;
    }
    if (r.body_error) {
      last_error = "description de version injoignable : " + *r.body_error;
      continue;
    }
    auto release = parse_release_description(r.body);
    if (!release) {
      last_error = release.error();
      continue;
    }
    ReleaseDescription& d = release.value();
    // Equal counts as not newer: running 1.4.0 against a described 1.4.0 gives an empty optional.
    // This comes before the platform lookup, so a target missing from the description matters only
    // for a newer release.
    if (!(d.version > current_)) co_return std::optional<Update>{};
    auto entry = d.platforms.find(config_.target);
    if (entry == d.platforms.end())
      co_return fail("description de version : rien pour la cible " + config_.target);
    co_return std::optional<Update>{Update{d.version_text, entry->second}};
  }
  co_return fail(last_error);
}

// update is held by reference across the suspensions, so the caller must keep it, and this
// Updater, alive until the task ends.
rt::Task<Result<void>> Updater::download_and_install(const Update& update) const {
  auto scratch = ScratchFile::create();
  if (!scratch) co_return fail("téléchargement impossible : " + scratch.error());
  // scratch lives in the coroutine frame, which keeps fd open until both awaited steps are over.
  const int fd = scratch.value().fd();
  net::HttpRequest request{"GET", update.artifact.url, {}, std::nullopt};
  const net::DownloadLimits limits = config_.download;
  auto response = co_await config_.http->download(std::move(request), fd, limits);
  if (!response) co_return fail("téléchargement impossible : " + response.error());
  auto& r = response.value();
  if (!is_success(r.status))
    co_return fail("téléchargement : réponse HTTP " + std::to_string(r.status) + " (" + update.artifact.url + ")");
  if (r.body_error) co_return fail("téléchargement impossible : " + *r.body_error);

  // Hashing and copying tens of megabytes belong on the blocking pool.
  auto job = [&] { return verify_and_install_file(settings_.pubkey, update.artifact.signature, fd, config_.executable); };
  // job refers to locals of this frame, which stays suspended here until run_blocking answers.
  auto done = co_await rt::run_blocking(job);
  // done wraps two results: its own error comes from run_blocking, while the value inside is the
  // outcome of verification and installation, passed on unchanged.
  if (!done) co_return fail("installation impossible : " + done.error());
  co_return std::move(done).value();
}

// The signature is parsed and verified before install_executable is reached, so a failure at
// either step returns with the executable untouched.
Result<void> verify_and_install(const PublicKey& key, std::string_view signature_text, std::string_view contents,
                                const std::filesystem::path& executable) {
  auto sig = parse_signature(signature_text);
  if (!sig) return fail(sig.error());
  if (auto ok = verify(key, sig.value(), contents); !ok) return ok;
  return install_executable(executable, contents);
}

// Both steps take the same open descriptor instead of a path, so the file installed is the one
// verified.
Result<void> verify_and_install_file(const PublicKey& key, std::string_view signature_text, int fd,
                                     const std::filesystem::path& executable) {
  auto sig = parse_signature(signature_text);
  if (!sig) return fail(sig.error());
  if (auto ok = verify_file(key, sig.value(), fd); !ok) return ok;
  return install_executable_from(executable, fd);
}

}  // namespace qmr::update
