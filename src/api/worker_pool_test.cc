#include "api/worker_pool.h"
#include "testing/eventually.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tx::api {
namespace {

using tx::testing::Eventually;
// Tasks that wait until the gate opens.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Blocks until n tasks wait at the gate.
  void AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(WorkerPoolTest, LanesKeepTheirWorkersApart) {
  WorkerPool pool(WorkerLimits{.general = 2, .owner = 1, .outside = 1});
  Gate gate;
  std::atomic<int> ran{0};
  // Both general workers and the one outside worker are taken.
  for (int i = 0; i < 2; ++i) pool.Run(WorkerPool::Lane::kGeneral, [&] { gate.Wait(); });
  pool.Run(WorkerPool::Lane::kOutside, [&] { gate.Wait(); });
  gate.AwaitWaiting(3);
  // A further general and outside task wait; the owner's runs on its
  // reserve at once.
  uint64_t general = pool.Run(WorkerPool::Lane::kGeneral, [&] { ++ran; });
  uint64_t outside = pool.Run(WorkerPool::Lane::kOutside, [&] { ++ran; });
  Gate owner_done;
  pool.Run(WorkerPool::Lane::kOwner, [&] { owner_done.Wait(); });
  owner_done.AwaitWaiting(1);
  owner_done.Open();
  EXPECT_EQ(ran.load(), 0);
  // A waiting task can be taken back; it never runs.
  EXPECT_TRUE(pool.Withdraw(outside));
  EXPECT_FALSE(pool.Withdraw(outside));
  gate.Open();
  // The general one runs once a worker frees.
  EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }));
  EXPECT_FALSE(pool.Withdraw(general));
  pool.Close();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(pool.Run(WorkerPool::Lane::kGeneral, [&] { ++ran; }), 0u);  // closed
}

TEST(WorkerPoolTest, TasksAFreeWorkerTakesAreNeverWithdrawn) {
  // However long a new thread takes to start, or an idle one to wake, its
  // task is not one waiting for a worker.
  for (bool idle_worker : {false, true}) {
    SCOPED_TRACE(idle_worker ? "an idle worker" : "a new worker");
    WorkerPool pool(WorkerLimits{.general = 1, .owner = 1, .outside = 1});
    std::atomic<int> ran{0};
    if (idle_worker) {
      pool.Run(WorkerPool::Lane::kOutside, [&] { ++ran; });
      ASSERT_TRUE(Eventually([&] { return ran.load() == 1; }));
      // Back waiting, not just past its task.
      ASSERT_TRUE(Eventually([&] { return pool.Idle(WorkerPool::Lane::kOutside) == 1; }));
    }
    uint64_t ticket = pool.Run(WorkerPool::Lane::kOutside, [&] { ++ran; });
    EXPECT_FALSE(pool.Withdraw(ticket));
    EXPECT_TRUE(Eventually([&] { return ran.load() == (idle_worker ? 2 : 1); }));
  }
}

TEST(WorkerPoolTest, OwnerTasksUseAFreeGeneralWorkerFirst) {
  WorkerPool pool(WorkerLimits{.general = 1, .owner = 1, .outside = 1});
  Gate gate;
  // The owner's first task takes the free general worker, the second the
  // reserve; a third waits for either.
  pool.Run(WorkerPool::Lane::kOwner, [&] { gate.Wait(); });
  pool.Run(WorkerPool::Lane::kOwner, [&] { gate.Wait(); });
  gate.AwaitWaiting(2);
  std::atomic<bool> third{false};
  pool.Run(WorkerPool::Lane::kOwner, [&] { third = true; });
  EXPECT_FALSE(third.load());
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return third.load(); }));
}

}  // namespace
}  // namespace tx::api
