// Fakes and small helpers for the tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/core.hpp"

namespace qmr::test {

// An io_context that lives until the process exits. A thread that posts into
// an io_context (the blocking pool, the resolver, a raiser) can still be
// returning from the post after the handler it queued has run and io.run()
// has come back; destroying the io_context then races with that thread.
boost::asio::io_context& kept_io_context();

// Records every emitted event; can be told to fail.
class FakeAppHandle : public AppHandle {
 public:
  Result<void> emit(std::string_view event, const std::string& payload) override;
  std::vector<std::string> payloads(std::string_view event = "app-state") const;
  size_t count(std::string_view event = "app-state") const;
  std::atomic<bool> fail_emits{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class FakeSessionControl : public SessionControl {
 public:
  std::int32_t lock_now() override;
  std::optional<bool> screen_is_locked() override;
  std::atomic<std::int32_t> lock_result{0};
  std::atomic<int> lock_calls{0};
  std::atomic<int> locked_answer{-1};  // -1: no answer, 0 false, 1 true
};

// Captures log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::vector<std::string>> lines_;
};

// A fresh directory under the system's temp dir, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A Core with fakes in every slot; `clock` may be shared with the test.
struct CoreFixture {
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  std::shared_ptr<FakeSessionControl> session = std::make_shared<FakeSessionControl>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TempDir dir;
  std::shared_ptr<Core> core;

  explicit CoreFixture(AppState first = {}, Stored stored = {}, std::string api_base = "http://127.0.0.1:9/");
};

}  // namespace qmr::test
