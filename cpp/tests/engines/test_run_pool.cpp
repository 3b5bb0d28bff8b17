/*
 * Drives RunPool through its life cycle: jobs go in as an action with optional drop and fail
 * callbacks, and the tests watch what each kind of shutdown does with running and queued jobs.
 * Where a worker has to be busy, a job parks it in a Gate and the test polls with wait_for until
 * the job is inside, since the counters mean nothing before that. shutdown() can return while jobs
 * still run, so wait_finished() comes before reading what they wrote. The last test is separate
 * and checks how the cache file name is put together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "zavo/common/errors.hpp"
#include "zavo/engines/future.hpp"
#include "zavo/engines/model_cache.hpp"
#include "zavo/engines/run_pool.hpp"

using namespace std::chrono_literals;
using zavo::engines::RunPool;

namespace {

// A job that waits until released, so tests can hold the pool's workers busy.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // Raised before the job blocks and read by the test thread without the mutex, hence atomic.
    std::atomic<int> entered{0};
    void pass() {
        ++entered;
        std::unique_lock lock(mutex);
        // A job that arrives after release() passes at once, and nothing closes the gate again, so
        // a Gate serves one release.
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex so a job between its check of open and its sleep cannot miss the
            // notification.
            open = true;
        }
        cv.notify_all();
    }
};

// A time-out records a fatal failure but returns from this helper only; the calling test carries
// on.
void wait_for(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace

TEST(RunPool, OneWorkerRunsJobsInOrderAndWaitsForThemAtShutdown) {
    RunPool pool(0, "t");
    // A request for 0 workers becomes one, and the order check below depends on there being just
    // one.
    EXPECT_EQ(pool.max_workers(), 1u);
    std::vector<int> order;
    std::mutex mutex;
    for (int i = 0; i < 20; ++i)
        pool.submit({[&, i] {
                         std::lock_guard lock(mutex);
                         order.push_back(i);
                     },
                     {}});
    EXPECT_EQ(pool.shutdown(false), 0u);
    EXPECT_TRUE(pool.wait_finished(30s));
    // Read without the lock because no job runs any more; the size check also guards the indexing
    // below.
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
    EXPECT_THROW(pool.submit({[] {}, {}}), zavo::RuntimeError);
}

TEST(RunPool, CancelledShutdownDropsQueuedJobsAndLetsRunningOnesFinish) {
    Gate gate;
    std::atomic<int> ran{0}, dropped{0};
    auto pool = std::make_unique<RunPool>(2, "t");
    for (int i = 0; i < 5; ++i)
        pool->submit({[&] {
                          gate.pass();
                          ++ran;
                      },
                      [&] { ++dropped; }});
    // With both workers held at the gate, the 5 jobs split for certain into 2 busy and 3 queued.
    wait_for([&] { return gate.entered == 2; });
    EXPECT_EQ(pool->busy(), 2u);
    EXPECT_EQ(pool->queued(), 3u);
    EXPECT_EQ(pool->shutdown(true), 3u);
    // The drop callbacks have run by the time shutdown() returns, so no wait is needed.
    EXPECT_EQ(dropped, 3);
    EXPECT_EQ(pool->queued(), 0u);
    EXPECT_FALSE(pool->wait_finished(20ms));
    EXPECT_FALSE(pool->wait_idle(20ms));
    gate.release();
    EXPECT_TRUE(pool->wait_finished(30s));
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(dropped, 3);
}

TEST(RunPool, DestroyingThePoolDropsQueuedJobs) {
    Gate gate;
    std::atomic<int> dropped{0};
    std::atomic<bool> finished{false};
    {
        // The worker is still in the gate when this scope ends. A destructor that joined it would
        // hang, as release() comes later.
        RunPool pool(1, "t");
        pool.submit({[&] {
                         gate.pass();
                         finished = true;
                     },
                     [&] { ++dropped; }});
        wait_for([&] { return gate.entered == 1; });
        pool.submit({[] {}, [&] { ++dropped; }});
    }
    EXPECT_EQ(dropped, 1);
    gate.release();  // the running job finishes after its pool is gone
    // The job holds references to this test's locals, so they must not go out of scope before it
    // has used them.
    wait_for([&] { return finished.load(); });
}

TEST(RunPool, AJobThatThrowsCompletesItsFutureWithTheErrorAndThePoolGoesOn) {
    RunPool pool(1, "t");
    auto failed = std::make_shared<zavo::engines::EventFuture>();
    auto next = std::make_shared<zavo::engines::EventFuture>();
    auto fail_with = [](std::shared_ptr<zavo::engines::EventFuture> future) {
        return [future](std::exception_ptr error) { future->set_error(error); };
    };
    pool.submit({[] { throw zavo::ValueError("bad blob"); }, {}, fail_with(failed)});
    // A job without a fail action: its error is logged, the worker lives on.
    pool.submit({[] { throw std::runtime_error("no one waits"); }, {}, {}});
    // The pool has one worker, so this job runs only if that thread outlived both exceptions.
    pool.submit({[next] { next->set_result(std::any(7)); }, {}, fail_with(next)});
    pool.shutdown(false);
    ASSERT_TRUE(pool.wait_finished(30s));
    ASSERT_TRUE(failed->done());
    try {
        failed->result();
        FAIL() << "the future of a job that threw has no error";
    } catch (const zavo::ValueError& e) {
        EXPECT_STREQ(e.what(), "bad blob");
    }
    ASSERT_TRUE(next->done());
}

TEST(RunPool, WaitingFromAPoolThreadIsRefused) {
    RunPool pool(1, "t");
    std::atomic<bool> refused{false};
    // The only worker would be waiting for its own end, so the pool throws instead of blocking.
    pool.submit({[&] {
                     try {
                         pool.wait_finished(1ms);
                     } catch (const zavo::RuntimeError&) {
                         refused = true;
                     }
                 },
                 {}});
    pool.shutdown(false);
    EXPECT_TRUE(pool.wait_finished(30s));
    EXPECT_TRUE(refused);
}

TEST(RunPool, AThreadThatReusesAnEndedWorkersIdIsNotAPoolThread) {
    RunPool pool(1, "t");
    std::thread::id worker_id;
    pool.submit({[&] { worker_id = std::this_thread::get_id(); }, {}});
    pool.shutdown(false);
    ASSERT_TRUE(pool.wait_finished(30s));
    std::this_thread::sleep_for(50ms);  // let the worker's thread end for good
    // A later thread often gets the ended worker's id; it must still be let to wait.
    bool reused = false;
    // Each thread is joined before the next starts, so reused needs no atomic.
    for (int i = 0; i < 50 && !reused; ++i) {
        std::thread later([&] {
            if (std::this_thread::get_id() != worker_id) return;
            reused = true;
            EXPECT_FALSE(pool.on_pool_thread());
            EXPECT_NO_THROW(pool.wait_finished(1ms));
        });
        later.join();
    }
    if (!reused) GTEST_SKIP() << "no later thread got the ended worker's id";
}

TEST(ModelCache, NameCarriesEveryKeyAndADigestOfTheLocation) {
    const auto a = zavo::engines::onnx_cache_file_name("model", "cpu", "1.2.3", 1234, 1700000000, "/a/model.onnx");
    EXPECT_EQ(a.rfind("model-cpu-ort1.2.3-1234-1700000000-", 0), 0u);
    // The prefix is followed by 12 digest characters and the 5 of ".onnx".
    EXPECT_EQ(a.size(), std::string("model-cpu-ort1.2.3-1234-1700000000-").size() + 12 + 5);
    EXPECT_EQ(a.substr(a.size() - 5), ".onnx");
    // Only the folder differs here, so the digest alone keeps the two names apart.
    EXPECT_NE(a, zavo::engines::onnx_cache_file_name("model", "cpu", "1.2.3", 1234, 1700000000, "/b/model.onnx"));
    EXPECT_EQ(a, zavo::engines::onnx_cache_file_name("model", "cpu", "1.2.3", 1234, 1700000000, "/a/model.onnx"));
}
