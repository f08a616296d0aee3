/*
 * Holds the basic test equipment: long-lived io_contexts, an app handle that records events, a
 * scripted session control, a log capture and a temporary directory. CoreFixture puts the app,
 * clock, session and directory into a config and builds a Core from it.
 */
#include "fakes/test_support.hpp"

#include <random>

#include "support/log.hpp"

namespace qmr::test {

boost::asio::io_context& kept_io_context() {
  static std::mutex mutex;
  // Allocated and never freed, so the contexts and the coroutines suspended in them are not torn
  // down at process exit. The unique_ptr elements keep each returned reference valid when the
  // vector grows.
  static auto* kept = new std::vector<std::unique_ptr<boost::asio::io_context>>;
  std::lock_guard l(mutex);
  return *kept->emplace_back(std::make_unique<boost::asio::io_context>());
}

Result<void> FakeAppHandle::emit(std::string_view event, const std::string& payload) {
  // Checked before recording, so refused emits do not appear in payloads() or count().
  if (fail_emits) return fail("émission impossible");
  std::lock_guard l(mutex_);
  events_.emplace_back(std::string(event), payload);
  return success();
}

std::vector<std::string> FakeAppHandle::payloads(std::string_view event) const {
  std::lock_guard l(mutex_);
  std::vector<std::string> out;
  for (const auto& [e, p] : events_)
    if (e == event) out.push_back(p);
  return out;
}

size_t FakeAppHandle::count(std::string_view event) const { return payloads(event).size(); }

std::int32_t FakeSessionControl::lock_now() {
  ++lock_calls;
  return lock_result;
}

std::optional<bool> FakeSessionControl::screen_is_locked() {
  int a = locked_answer;
  // Any negative value means the state is unknown. Otherwise 1 gives true and the rest, such as 0,
  // give false.
  if (a < 0) return std::nullopt;
  return a == 1;
}

LogCapture::LogCapture()
    : mutex_(std::make_shared<std::mutex>()), lines_(std::make_shared<std::vector<std::string>>()) {
  // The sink shares ownership of the mutex and the list, so a call still in progress while the
  // capture is destroyed has valid storage.
  set_log_sink([m = mutex_, l = lines_](std::string_view line) {
    std::lock_guard g(*m);
    l->emplace_back(line);
  });
}

// Installs an empty sink instead of the previous one, so captures do not nest.
LogCapture::~LogCapture() { set_log_sink({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard g(*mutex_);
  return *lines_;
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("qmr-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write bits a test may have removed, then delete.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the iterator steps into a directory, since one without owner permissions could
    // be neither listed nor emptied.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  // Uses the error code form because an exception leaving a destructor would terminate the
  // process.
  std::filesystem::remove_all(path_, ec);
}

CoreFixture::CoreFixture(AppState first, Stored stored, std::string api_base) {
  CoreConfig c;
  c.app = app;
  c.api_base = std::move(api_base);
  c.store_path = dir.path() / "state.json";
  c.clock = clock;
  c.session = session;
  c.first_state = std::move(first);
  c.stored = std::move(stored);
  core = std::make_shared<Core>(std::move(c));
}

}  // namespace qmr::test
